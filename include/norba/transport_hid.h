/* HID transport: fills a dev_t for a receiver found by vendor ID, product
 * ID and interface number, and moves packets as numbered HID reports. */
#ifndef NORBA_TRANSPORT_HID_H
#define NORBA_TRANSPORT_HID_H

#include <norba/transport.h>

/* Open parameters of the HID transport. */
typedef struct libhid_priv {
    uint16_t VID;
    uint16_t PID;
    int iface; /* interface number to match; -1 matches any */
} libhid_priv;

/* Time-outs in milliseconds. */
#define NB_HID_RECV_TIMEOUT_MS 10000
#define NB_HID_READ_TIMEOUT_MS 200
/* A flush drains what is queued without waiting, then waits this long, once,
 * for a report still on its way. */
#define NB_HID_FLUSH_WAIT_MS 20

NB_BEGIN_DECLS

/* Opens the first matching receiver that opens and fills dev's slots; p is
 * a libhid_priv. 0, or -1. */
NB_EXPORT int hid_dev_open(NB_DEV_T *dev, void *p);
/* Drains the queued input without waiting and closes; always 0 (a second
 * close logs and returns 0). */
NB_EXPORT int hid_dev_close(NB_DEV_T *dev);
/* send_pkv: report 2 (cmd, 32), 6 (cmd, 64) or 4 (data, padded to 64).
 * Bytes written (33 or 65) or negative. */
NB_EXPORT int hid_send_packet(NB_DEV_T *dev, uint8_t type, uint8_t *buf, uint32_t len);
/* recv_pkv: report 1 (cmd, 32), 5 (cmd, 64) or 3 (data ack). The packet
 * type on success, negative on failure. */
NB_EXPORT int hid_recv_packet(NB_DEV_T *dev, uint8_t type, uint8_t *buf, uint32_t len);
/* Drains every queued input report, whatever its ID, ending with one wait
 * of NB_HID_FLUSH_WAIT_MS; always 0. Runs at open. */
NB_EXPORT int hid_flush(NB_DEV_T *dev);

NB_END_DECLS

#endif
