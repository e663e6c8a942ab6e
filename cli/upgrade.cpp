// The image and upgrade operations: firmware images, judged before
// anything is sent, and the upgrade through the receiver's bootloader.
#include <norba/image.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "files.h"
#include "interrupt.h"
#include "operations.h"
#include "service.h"

namespace norbacli {

namespace {

// No receiver's flash holds more; a larger file is not an image for one.
constexpr std::size_t kMaxImageSize = 16 * 1024 * 1024;
// The page size every generation-3 bootloader uses: what `image` judges an
// image with a header against.
constexpr uint32_t kUsualPage = NB_PAGE_MAX_HID;
// The flash sizes of the receivers with bootloaders 1 and 2, whose images
// have no header.
constexpr uint32_t kUsualFlashBl12[] = NB_USUAL_FLASH_BL12;

// Reads an image file.
Result read_image(const std::string &path, std::vector<uint8_t> &data)
{
    if (std::string why = read_input_file(path, kMaxImageSize, data); !why.empty())
        return failure(kFailed, "cannot read %s: %s", path.c_str(), why.c_str());
    return success(nullptr);
}

// The checks that need no receiver. An image with the application header
// is for a generation-3 bootloader: header, 64-byte pages. A file without
// one may be an image for bootloaders 1 and 2: 128-byte pages that fit the
// largest flash those receivers have.
int judge_alone(const std::vector<uint8_t> &img, bool headerless)
{
    nb_image_rules_t rules{};
    if (headerless) {
        rules.page_size = NB_PAGE_MAX_USB;
        rules.max_page_size = NB_PAGE_MAX_USB;
        rules.capacity = *std::max_element(std::begin(kUsualFlashBl12), std::end(kUsualFlashBl12)) -
                         NB_FLASH_RESERVE_BL12;
    } else {
        rules.page_size = kUsualPage;
        rules.max_page_size = NB_PAGE_MAX_HID;
        rules.header_required = 1;
    }
    return nb_image_judge(img.data(), img.size(), &rules);
}

// The checks with the rules of the receiver's bootloader (its page size
// and, for bootloaders 1 and 2, its flash), before anything is written: an
// image verdict, or -1 when the receiver's rules cannot be read.
int judge_for_receiver(const std::vector<uint8_t> &img)
{
    nb_image_rules_t rules{};
    if (nb_image_rules_of_receiver(&rules) < 0)
        return -1;
    return nb_image_judge(img.data(), img.size(), &rules);
}

std::string version_of(const nb_image_info_t &info)
{
    return std::to_string(info.app_major_version) + "." + std::to_string(info.app_minor_version) + "." +
           std::to_string(info.app_patch_version);
}

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string receiver_version()
{
    const int major = nb_major_version(), minor = nb_minor_version(), patch = nb_patch_version();
    if (major < 0 || minor < 0)
        return "?";
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch < 0 ? 0 : patch);
}

// The receiver's SKU when it can tell (firmware 4.x, bootloader 3.1 on):
// empty when it has none, or no valid installed application. A receiver
// whose SKU could not be read is looked for again: one that has gone is
// reported (false), never judged by bytes that were not read.
bool receiver_sku(Session &s, std::string &sku)
{
    sku.clear();
    if (!s.rx.supports([](const nb_iface_t &t) { return t.nb_get_sku != nullptr; }))
        return true;
    if (const char *text = nb_get_sku())
        return sku = printable(text), true;
    nb_close_device();
    if (nb_open_device(0x20A0, "") != s.rx.state)
        return false;
    sku = printable(nb_get_sku());
    return true;
}

// Buttons the receiver open now holds, or -1 when it cannot tell.
int buttons_of(const Receiver &rx)
{
    if (rx.state != NB_FW_STATE_FIRMWARE ||
        !rx.supports([](const nb_iface_t &t) { return t.nb_keys_recorded != nullptr; }))
        return -1;
    return std::max(nb_keys_recorded(), -1);
}

// The library's progress callback: each new percentage told to the
// service's subscribers and to the operation's events.
struct Progress {
    Events &events;
    int told = -1;
};

void tell_progress(int percent, void *priv)
{
    auto *p = static_cast<Progress *>(priv);
    if (percent != p->told) {
        p->told = percent;
        publish({{"event", "progress"}, {"percent", percent}});
    }
    p->events.progress(percent);
}

// Where a failed upgrade left the receiver, and what to do next. `before`
// is the receiver's version before the upgrade.
std::string after_failure(Session &s, int rc, const std::string &before)
{
    const std::string again = "run 'norba upgrade " + s.opt.file + "' again";
    if (rc == -EWRONGDEV)
        return "the image is for another product; the receiver restarted its installed firmware";
    // The sequence leaves the receiver closed on most failures: look again.
    nb_close_device();
    const int state = nb_open_device(0x20A0, "");
    if (state == NB_FW_STATE_BOOTLOADER)
        return "the receiver is still in its bootloader: " + again;
    if (state == NB_FW_STATE_FIRMWARE) {
        // Its bootloader refused the image before writing anything and
        // started the installed firmware again: another attempt with the
        // same image would end the same way.
        if (s.rx.state == NB_FW_STATE_FIRMWARE && receiver_version() == before)
            return "the receiver's bootloader refused the image (see above) and the receiver runs its firmware " +
                   before + " as before: nothing was written";
        return "the receiver is running its firmware " + receiver_version() + ": " + again + " if it is not the new one";
    }
    return "the receiver did not come back: unplug it, plug it in again and " + again;
}

// After an upgrade that came back without the buttons the receiver held:
// load the backup taken before it, or say where it is.
void keep_buttons(int before, const std::string &backup, wire::Json &j, Events &events)
{
    Receiver now = bound_receiver(nb_fw_state());
    const int after = buttons_of(now);
    const bool can_load = now.supports(slot::load);
    std::free(now.caps);
    if (before <= 0 || after >= before || backup.empty())
        return;
    if (after < 0) {
        // This firmware cannot count its buttons: say where they are kept.
        events.note(strprintf("The receiver held %d buttons before the upgrade; if the new firmware came back without "
                              "them, load the backup taken before it: norba load %s",
                              before, backup.c_str()));
        return;
    }
    if (can_load && nb_load_config(backup.c_str()) == 0) {
        j["restored"] = backup;
        events.note(strprintf("The new firmware came back without its %d buttons: restored them from %s", before,
                              backup.c_str()));
        return;
    }
    j["buttons_lost"] = before - after;
    events.note(strprintf("The new firmware came back without %d of its %d buttons; the backup taken before the "
                          "upgrade is %s (it could not be loaded into this firmware)",
                          before - after, before, backup.c_str()));
}

}  // namespace

FirmwareWriteGuard::FirmwareWriteGuard()
    : guard_(interrupt::Guard::Mode::Confirm,
             "\nStopping now leaves the receiver in its bootloader; the upgrade goes on. "
             "Press Ctrl-C again to stop anyway.\n",
             "\nStopped: the receiver is in its bootloader; run 'norba upgrade FILE' again.\n")
{
}

namespace ops {

Result image(Session &s, Events &)
{
    std::vector<uint8_t> img;
    if (Result r = read_image(s.opt.file, img); !r.ok())
        return r;
    nb_image_info_t info{};
    const int header = nb_image_read_header(img.data(), img.size(), &info);
    // No header at all: possibly an image for bootloaders 1 and 2.
    const bool headerless = header == NB_IMAGE_NO_SIGNATURE;
    const int verdict = header == NB_IMAGE_OK || headerless ? judge_alone(img, headerless) : header;
    const size_t len = img.size();

    wire::Json j{{"file", s.opt.file}, {"length", len}};
    wire::Json &pages = j["pages"] = wire::Json::object();
    for (uint32_t page : {64u, 128u})
        pages[std::to_string(page)] = len % page ? wire::Json() : wire::Json(len / page);
    j["bootloaders"] = headerless ? "1, 2" : "3";
    if (headerless) {
        wire::Json &fits = j["fits"] = wire::Json::object();
        for (uint32_t flash : kUsualFlashBl12)
            fits[std::to_string(flash)] = len <= flash - NB_FLASH_RESERVE_BL12;
    }
    if (header == NB_IMAGE_OK) {
        j["header_version"] = info.header_version;
        j["version"] = version_of(info);
        j["sku"] = printable(info.app_name);
        j["build"] = printable(info.app_type);
        j["branch"] = printable(info.build_branch);
        j["scm_hash"] = hex32(info.app_scm_hash);
        j["app_size"] = info.app_size;
        j["app_crc"] = hex32(info.app_crc);
        j["built"] = info.build_timestamp;
        j["built_on"] = printable(info.build_machine) + " " + printable(info.build_arch);
        if (info.header_version == 2) {
            j["encrypted"] = info.encrypted != 0;
            j["tested"] = info.tested == 0;
            j["boot_flag"] = info.boot_flag == NB_APP_BOOT_OK;
        }
    }
    if (verdict == NB_IMAGE_OK) {
        j["valid"] = true;
        j["problem"] = nullptr;
        return success(std::move(j));
    }
    j["valid"] = false;
    j["problem"] = nb_image_verdict_text(verdict);
    Result r = failure(kFailed, "%s fails the checks: %s", s.opt.file.c_str(), nb_image_verdict_text(verdict));
    r.data = std::move(j);
    return r;
}

Result upgrade(Session &s, Events &events)
{
    const Options &o = s.opt;
    std::vector<uint8_t> img;
    if (Result r = read_image(o.file, img); !r.ok())
        return r;
    // Judged before anything is written to the receiver, with the rules of
    // the bootloader it is (or restarts into).
    const int verdict = judge_for_receiver(img);
    if (verdict < 0)
        return failure(kFailed, "%s was not written: the receiver's flash geometry cannot be read", o.file.c_str());
    if (verdict != NB_IMAGE_OK)
        return failure(kFailed, "%s was not written: %s", o.file.c_str(), nb_image_verdict_text(verdict));
    nb_image_info_t info{};
    const bool has_header = nb_image_read_header(img.data(), img.size(), &info) == NB_IMAGE_OK;
    if (has_header) {
        const std::string image_sku = printable(info.app_name);
        std::string sku;
        if (!receiver_sku(s, sku))
            return failure(kNoReceiver,
                           "%s was not written: the receiver stopped answering while its product was read; check "
                           "that it is plugged in and run 'norba upgrade %s' again",
                           o.file.c_str(), o.file.c_str());
        if (!sku.empty() && sku != image_sku)
            return failure(kFailed, "%s was not written: it is for %s, the receiver is %s", o.file.c_str(),
                           image_sku.c_str(), sku.c_str());
    }
    const std::string from = s.rx.describe();
    const std::string before = receiver_version();
    wire::Json j{{"file", o.file}, {"from", from}};
    j["image_version"] = has_header ? wire::Json(version_of(info)) : wire::Json();
    const std::string to = upgrade_target(j);
    if (o.dry_run) {
        j["dry_run"] = true;
        j["valid"] = true;
        return success(std::move(j));
    }
    if (!o.yes) {
        if (!can_ask(s))
            return failure(kUsage, "upgrade rewrites the receiver's firmware: add --yes to confirm (there is no "
                                   "terminal to ask)");
        if (!events.confirm("Write " + to + " to the receiver (" + from + ")?"))
            return failure(kFailed, "upgrade cancelled: nothing was changed");
    }
    std::string backup;
    if (s.rx.state == NB_FW_STATE_FIRMWARE && s.rx.supports(slot::save)) {
        const Result saved = backup_configuration(s, events);
        if (!saved.ok())
            return saved;
        backup = saved.data["backup"];
        j["backup"] = backup;
    }
    const int buttons = buttons_of(s.rx);

    events.hold_firmware_write();
    events.note(strprintf("Upgrading %s to %s; do not unplug the receiver", from.c_str(), to.c_str()));
    Progress progress{events};
    const int rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, "", &progress, tell_progress, o.timeout);
    if (rc != 0) {
        const std::string where = after_failure(s, rc, before);
        j["upgraded"] = false;
        j["error"] = rc;
        j["receiver"] = where;
        Result r = library_failure(kFailed, rc, "upgrade failed (error %d): %s", rc, where.c_str());
        r.data = std::move(j);
        return r;
    }
    keep_buttons(buttons, backup, j, events);
    j["upgraded"] = true;
    j["to"] = "firmware " + receiver_version();
    return success(std::move(j));
}

}  // namespace ops

std::string upgrade_target(const wire::Json &upgrade)
{
    const wire::Json &version = upgrade.at("image_version");
    // An image without a header does not say which firmware it holds.
    return version.is_string() ? "firmware " + version.get<std::string>()
                               : "the firmware of " + upgrade.at("file").get<std::string>();
}

}  // namespace norbacli
