/* USB control transport: fills a dev_t for a receiver found by vendor ID,
 * product ID and manufacturer string, and carries control or interrupt
 * transfers described by a record. */
#ifndef NORBA_TRANSPORT_LIBUSB_H
#define NORBA_TRANSPORT_LIBUSB_H

#include <norba/transport.h>

#define NB_MFR_SIZE 45
#define NB_CTRL_BUF_SIZE 256

/* Open parameters of the USB control transport. */
typedef struct libusb_priv {
    uint16_t VID;
    uint16_t PID;
    uint8_t interface;       /* interface to claim */
    uint8_t port;            /* carried, unused */
    char mfr[NB_MFR_SIZE];   /* manufacturer string the device must report */
    uint8_t debug;
} libusb_priv;

/* One control request; the data stage lives in buf. */
typedef struct libusb_msg {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint8_t buf[NB_CTRL_BUF_SIZE];
    uint16_t wLength;     /* at most 256 */
    unsigned int timeout; /* milliseconds */
} libusb_msg;

/* One interrupt transfer. */
typedef struct __attribute__((packed)) libusb_interrupt {
    unsigned char endpoint;
    unsigned char *buf;
    int length;
    int *transferred;
    unsigned int timeout;
} libusb_interrupt;

/* The name that selects an interrupt transfer in libusb_dev_send_cmd. */
#define NB_LIBUSB_INTERRUPT_CMD "libusb_interrupt"

NB_BEGIN_DECLS

/* p is a libusb_priv. 0; libusb's negative code when it cannot start or
 * list devices; -1 otherwise. */
NB_EXPORT int libusb_dev_open(NB_DEV_T *dev, void *p);
/* Resets, releases, closes and ends libusb. 0, or -1 when not open. */
NB_EXPORT int libusb_dev_close(NB_DEV_T *dev);
/* cmd "libusb_interrupt": data is a libusb_interrupt (0 on success);
 * otherwise data is a libusb_msg (bytes of the data stage). len is the
 * size of the record data points to: a shorter buffer is refused with -1.
 * -19 without an open handle; libusb's negative result on failure. */
NB_EXPORT int libusb_dev_send_cmd(NB_DEV_T *dev, const char *cmd, uint8_t *data, uint32_t len);
/* Inert: do nothing, return 0. */
NB_EXPORT int libusb_send_packet(NB_DEV_T *dev, uint8_t type, uint8_t *buf, uint32_t len);
NB_EXPORT int libusb_recv_packet(NB_DEV_T *dev, uint8_t type, uint8_t *buf, uint32_t len);
NB_EXPORT int libusb_flush(NB_DEV_T *dev);

NB_END_DECLS

#endif
