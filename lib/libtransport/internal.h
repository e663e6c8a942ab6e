// The transports' internal routines: reached from outside only through the
// slots of a device record and the dev_* fronts, never exported.
#pragma once

#include <norba/export.h>
#include <norba/transport.h>

#include <cstdint>

extern "C" {

// The command exchange over packets. data holds at least len bytes: its
// first len - 12 bytes are the arguments, and on success its first len
// bytes receive the reply's data field. len must be 12 to 116 (the reply
// copy has to stay inside the packet payload). 0, or -1 (protocol failure),
// or the transport's negative send result.
NB_INTERNAL int _dev_send_cmd(NB_DEV_T *dev, const char *cmd, uint8_t *data, uint32_t len);
// One packet out / in through send_pkv / recv_pkv. _recv_packet stores the
// received type in pkt->type and returns 0, or -138.
NB_INTERNAL int _send_packet(NB_DEV_T *dev, pkt_t *pkt);
NB_INTERNAL int _recv_packet(NB_DEV_T *dev, pkt_t *pkt);

// HID read slot: buf[0] holds the wanted report ID, buf holds 65 bytes. 0,
// -138 when nothing arrives within 200 ms, -1 otherwise (including a
// report with another ID, which is not copied).
NB_INTERNAL int _hid_read(NB_DEV_T *dev, uint8_t *buf, uint32_t len);
// Diagnostics: logs every receiver (vendor 0x20A0) at level D.
NB_INTERNAL void list_devs(void);

// The USB port path that nb_select_device chose ("1-2", "3-1.4"); empty
// when any receiver will do.
NB_INTERNAL const char *nb_selected_port(void);
// The port path of the USB device above a hidraw node (/dev/hidrawN), read
// from sysfs; empty when it cannot be told.
NB_INTERNAL int nb_hidraw_port(const char *node, char *port, unsigned size);

// English text of a libusb error code.
NB_INTERNAL const char *libusb_strerr(int err);

}  // extern "C"
