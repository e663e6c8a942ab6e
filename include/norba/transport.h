/* Transport device record and the command-packet protocol.
 *
 * A dev_t is a small table of operations plus the transport's open handle.
 * Two transports fill it: HID (DEVTYPE_HID) and USB control
 * (DEVTYPE_LIBUSB).
 *
 * POSIX already names a type dev_t, so the record is only ever spelled with
 * its struct tag in C ("struct dev_t *"), and lives in namespace norba in
 * C++. NB_DEV_T names it in either language. */
#ifndef NORBA_TRANSPORT_H
#define NORBA_TRANSPORT_H

#include <stdint.h>
#include <stddef.h>

#include <norba/export.h>

#ifdef __cplusplus
namespace norba {
struct dev_t;
}
#define NB_DEV_T ::norba::dev_t
#else
#define NB_DEV_T struct dev_t
#endif

/* Transport types for dev_open. */
#define DEVTYPE_LIBUSB 0
#define DEVTYPE_HID 2

/* Packet types. Only PKTYPE_CMD and PKTYPE_DATA travel. */
enum {
    PKTYPE_NONE = 0,
    PKTYPE_RESET = 1,
    PKTYPE_CMD = 2,
    PKTYPE_DATA = 3,
    PKTYPE_INVALID = 255
};

#define NB_PKT_PAYLOAD 128
#define NB_CMD_NAME_SIZE 11
#define NB_CMD_DATA_SIZE 52
#define NB_CMD_PKT_SIZE 64
/* Largest exchange length _dev_send_cmd accepts. */
#define NB_CMD_MAX_LEN 130

#ifdef __cplusplus
namespace norba {
#endif

/* The transport device record. Slots a transport leaves empty are null. */
struct dev_t {
    /* Raw write; no transport fills it. */
    int (*write)(NB_DEV_T *dev, uint8_t *buf, uint32_t len);
    /* Raw read of one input unit (HID: one 65-byte input report whose ID the
     * caller puts in buf[0]). */
    int (*read)(NB_DEV_T *dev, uint8_t *buf, uint32_t len);
    /* Sends one packet of type carrying the first len bytes of buf.
     * 0 or more on success, negative on failure. */
    int (*send_pkv)(NB_DEV_T *dev, uint8_t type, uint8_t *buf, uint32_t len);
    /* Receives one packet of the expected type into len bytes of buf.
     * The received type (0 or more), negative on failure or time-out. */
    int (*recv_pkv)(NB_DEV_T *dev, uint8_t type, uint8_t *buf, uint32_t len);
    /* Discards waiting input. */
    int (*flush)(NB_DEV_T *dev);
    /* Releases the transport's handle; dev_close frees the record. */
    int (*close)(NB_DEV_T *dev);
    /* One command exchange; set by dev_open for the transport. */
    int (*send_cmd)(NB_DEV_T *dev, const char *cmd, uint8_t *data, uint32_t len);
    /* The transport's open device handle. */
    void *handle;
    /* The transport's heap copy of its open parameters; freed with the
     * record by dev_close. */
    void *priv;
};

/* A packet in memory. */
typedef struct pkt_t {
    uint8_t type;
    uint8_t len;
    uint8_t data[NB_PKT_PAYLOAD];
} pkt_t;

/* The 64-byte command packet on the wire. */
typedef struct cmd_pkt_t {
    char cmd[NB_CMD_NAME_SIZE]; /* name, NUL-terminated, at most 10 chars */
    uint8_t status;             /* 0 in a request; the outcome in a reply */
    uint8_t data[NB_CMD_DATA_SIZE];
} cmd_pkt_t;

#ifdef __cplusplus
}  // namespace norba
using norba::pkt_t;
using norba::cmd_pkt_t;
#endif

/* Reply status bytes. */
#define NB_CMD_STATUS_OK 0x00
#define NB_CMD_STATUS_NOT_FOUND 0xFE
#define NB_CMD_STATUS_ERROR 0xFF

/* Receive failure inside the transport (also the raw read's time-out). */
#define NB_ERR_RECV (-138)

NB_BEGIN_DECLS

/* Creates a record and opens the transport of type (DEVTYPE_LIBUSB with a
 * libusb_priv, DEVTYPE_HID with a libhid_priv). Null when memory runs out,
 * the type is unknown or no device is found. */
NB_EXPORT NB_DEV_T *dev_open(uint8_t type, void *priv);
/* Closes the transport, frees the record and its priv copy; 1, or -6 for a
 * null record. */
NB_EXPORT int dev_close(NB_DEV_T *dev);
/* Fronts of the record's slots: -6 for a null record, -1 for an empty
 * slot, otherwise the slot's result. */
NB_EXPORT int dev_write(NB_DEV_T *dev, uint8_t *buf, uint32_t len);
NB_EXPORT int dev_read(NB_DEV_T *dev, uint8_t *buf, uint32_t len);
NB_EXPORT int dev_flush(NB_DEV_T *dev);
NB_EXPORT int dev_send_cmd(NB_DEV_T *dev, const char *cmd, uint8_t *data, uint32_t len);
/* Sends one data packet and waits for its acknowledgement: 0, or negative. */
NB_EXPORT int dev_send_data(NB_DEV_T *dev, uint8_t *data, uint32_t len);

NB_END_DECLS

#endif
