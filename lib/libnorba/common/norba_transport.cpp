// Opening a receiver over HID and reading its version with "getversion".
#include <norba/norba.h>
#include <norba/transport.h>
#include <norba/transport_hid.h>

#include <cstdio>
#include <cstring>

#include "liblog/logging.h"
#include "libnorba/common/open_attempts.h"
#include "libutil/endian.h"

namespace norba {

namespace {

constexpr uint16_t kVid = 0x20A0;
constexpr uint16_t kPidBootloader = 0x0005;
constexpr uint16_t kPidFirmware = 0x0006;
constexpr uint32_t kVersionExchange = 32;
constexpr int kUnknownDev = -UNKNOWN_DEV;

// The "getversion" reply within the data field, little-endian. version_t
// keeps the values in memory; its own layout has padding the wire lacks.
constexpr size_t kOffMajor = 0;
constexpr size_t kOffMinor = 2;
constexpr size_t kOffPatch = 4;
constexpr size_t kOffHash = 6;
constexpr size_t kOffType = 10;


// Reads the reply's data field, which is device data: the type text is
// bounded to its field.
version_t parse_version(const uint8_t *buf)
{
    version_t v{};
    v.major_version = get_le16(buf + kOffMajor);
    v.minor_version = get_le16(buf + kOffMinor);
    v.patch_version = get_le16(buf + kOffPatch);
    v.scm_hash = get_le32(buf + kOffHash);
    std::memcpy(v.type, buf + kOffType, NB_VERSION_TYPE_SIZE);
    v.type[NB_VERSION_TYPE_SIZE - 1] = '\0';
    return v;
}

// One "getversion" exchange: 0 and the version, or the exchange's result.
int query_version(dev_t *dev, version_t &v)
{
    uint8_t buf[kVersionExchange] = {};
    int ret = dev_send_cmd(dev, "getversion", buf, kVersionExchange);
    if (ret < 0)
        return ret;
    v = parse_version(buf);
    return 0;
}

int query_part(dev_t *dev, uint16_t version_t::*part)
{
    if (!dev)
        return -1;
    version_t v;
    int ret = query_version(dev, v);
    if (ret < 0)
        return ret;
    LOGV("Version: %d.%d.%d\n", v.major_version, v.minor_version, v.patch_version);
    return v.*part;
}

int transport_new_get_version(dev_t *dev, uint8_t *buf)
{
    if (!dev)
        return -1;
    int ret = dev_send_cmd(dev, "getversion", buf, kVersionExchange);
    if (ret < 0)
        return ret;
    version_t v = parse_version(buf);
    LOGV("Version: %d.%d.%d 0x%X [%s]\n", v.major_version, v.minor_version, v.patch_version, v.scm_hash, v.type);
    return 0;
}

// One HID identity: open it, read its version and bind the driver of the
// state and version. The table and device go through the out-pointers.
int hid_attempt(nb_iface_t **iface, dev_t **dev, uint16_t pid, int interface, int state)
{
    libhid_priv params{};
    params.VID = kVid;
    params.PID = pid;
    params.iface = interface;
    dev_t *d = dev_open(DEVTYPE_HID, &params);
    if (!d) {
        LOGV("no hid device found\n");
        return -1;
    }
    *dev = d;
    uint8_t buf[kVersionExchange] = {};
    if (transport_new_get_version(d, buf) < 0) {
        std::printf("Error getting version\n");
        return kUnknownDev;
    }
    version_t v = parse_version(buf);
    nb_iface_t *t = determine_iface(state, v.major_version, v.minor_version);
    if (!t) {
        LOGV("device not found\n");
        return kUnknownDev;
    }
    t->dev = d;
    *iface = t;
    LOGD(" [Device Found]\n");
    if (state == NB_FW_STATE_BOOTLOADER)
        LOGV("bootloader: %d\n", state);
    else
        LOGV("FIRMWARE: %d\n", state);
    return state;
}

int _nb_open_libhid_btldr(nb_iface_t **iface, dev_t **dev)
{
    return hid_attempt(iface, dev, kPidBootloader, -1, NB_FW_STATE_BOOTLOADER);
}

int _nb_open_libhid_app(nb_iface_t **iface, dev_t **dev, int interface)
{
    LOGD("trying to open 0x20A0, 0x0006\n");
    return hid_attempt(iface, dev, kPidFirmware, interface, NB_FW_STATE_FIRMWARE);
}

}  // namespace

// GCC gives extern "C" definitions inside a namespace the namespace's
// (hidden) visibility instead of their exported declarations'.
#pragma GCC visibility push(default)
extern "C" {

int nb_open_hid(nb_iface_t **iface, dev_t **dev, unsigned int VID, const char *manufacturer, int interface)
{
    (void)VID;
    (void)manufacturer;
    return open_attempts(__func__, iface, dev, _nb_open_libhid_btldr, [interface](nb_iface_t **i, dev_t **d) {
        return _nb_open_libhid_app(i, d, interface);
    });
}

float transport_get_version(dev_t *dev)
{
    if (!dev)
        return -1.0f;
    version_t v;
    int ret = query_version(dev, v);
    if (ret < 0)
        return static_cast<float>(ret);
    float minor = v.minor_version;
    return static_cast<float>(v.major_version) + (v.minor_version < 10 ? minor / 10.0f : minor / 100.0f);
}

int transport_major_version(dev_t *dev)
{
    return query_part(dev, &version_t::major_version);
}

int transport_minor_version(dev_t *dev)
{
    return query_part(dev, &version_t::minor_version);
}

int transport_patch_version(dev_t *dev)
{
    return query_part(dev, &version_t::patch_version);
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
