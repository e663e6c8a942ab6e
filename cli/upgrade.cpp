// norba upgrade and norba image: firmware images, judged before anything
// is sent, and the upgrade through the receiver's bootloader.
#include <norba/image.h>
#include <norba/timelib.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "render.h"
#include "service.h"
#include "files.h"
#include "interrupt.h"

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

// Reads an image file; an exit status (the failure already reported).
int read_image(const std::string &path, std::vector<uint8_t> &data)
{
    if (std::string why = read_input_file(path, kMaxImageSize, data); !why.empty())
        return fail(kFailed, "cannot read %s: %s", path.c_str(), why.c_str());
    return kOk;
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

std::string date_of(uint32_t seconds)
{
    char date[64] = {};
    epoch_to_date(seconds, date, sizeof date);
    return date;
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

// Progress from the library's callback, on standard error: a bar on a
// terminal, a line at every tenth otherwise (logs stay short).
struct Progress {
    bool tty = false;
    bool show = true;
    int last = -1;
    int told = -1;  // the last percentage told to the service's subscribers
};

void show_progress(int percent, void *priv)
{
    auto *p = static_cast<Progress *>(priv);
    if (percent != p->told) {
        p->told = percent;
        publish({{"event", "progress"}, {"percent", percent}});
    }
    if (!p->show)
        return;
    if (p->tty ? percent == p->last : percent / 10 == p->last / 10 && p->last >= 0)
        return;
    p->last = percent;
    if (p->tty) {
        const int cells = percent / 5;
        std::fprintf(stderr, "\rWriting [%.*s%*s] %3d%%", cells, "====================", 20 - cells, "", percent);
        if (percent >= 100)
            std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "Writing: %d%%\n", percent);
    }
    std::fflush(stderr);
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
void keep_buttons(Session &s, int before, const std::string &backup, Json &j)
{
    Receiver now = bound_receiver(nb_fw_state());
    const int after = buttons_of(now);
    const bool can_load = now.supports(slot::load);
    std::free(now.caps);
    if (before <= 0 || after >= before || backup.empty())
        return;
    if (after < 0) {
        // This firmware cannot count its buttons: say where they are kept.
        s.note("The receiver held %d buttons before the upgrade; if the new firmware came back without them, load the "
               "backup taken before it: norba load %s",
               before, backup.c_str());
        return;
    }
    if (can_load && nb_load_config(backup.c_str()) == 0) {
        j.key("restored").string(backup);
        s.note("The new firmware came back without its %d buttons: restored them from %s", before, backup.c_str());
        return;
    }
    j.key("buttons_lost").number(before - after);
    s.note("The new firmware came back without %d of its %d buttons; the backup taken before the upgrade is %s "
           "(it could not be loaded into this firmware)",
           before - after, before, backup.c_str());
}

}  // namespace

int cmd_image(Session &s)
{
    std::vector<uint8_t> img;
    if (int code = read_image(s.opt.file, img); code != kOk)
        return code;
    nb_image_info_t info{};
    const int header = nb_image_read_header(img.data(), img.size(), &info);
    // No header at all: possibly an image for bootloaders 1 and 2.
    const bool headerless = header == NB_IMAGE_NO_SIGNATURE;
    const int verdict = header == NB_IMAGE_OK || headerless ? judge_alone(img, headerless) : header;
    const bool valid = verdict == NB_IMAGE_OK;
    const size_t len = img.size();
    auto fits = [len](uint32_t flash) { return len <= flash - NB_FLASH_RESERVE_BL12; };

    if (s.opt.json) {
        Json j;
        j.begin_object().key("file").string(s.opt.file).key("length").number(static_cast<long long>(len));
        j.key("pages").begin_object();
        for (uint32_t page : {64u, 128u}) {
            j.key(std::to_string(page));
            len % page ? j.null() : j.number(static_cast<long long>(len / page));
        }
        j.end_object();
        j.key("bootloaders").string(headerless ? "1, 2" : "3");
        if (headerless) {
            j.key("fits").begin_object();
            for (uint32_t flash : kUsualFlashBl12)
                j.key(std::to_string(flash)).boolean(fits(flash));
            j.end_object();
        }
        if (header == NB_IMAGE_OK) {
            j.key("header_version").number(info.header_version).key("version").string(version_of(info));
            j.key("sku").string(printable(info.app_name)).key("build").string(printable(info.app_type));
            j.key("branch").string(printable(info.build_branch)).key("scm_hash").string(hex32(info.app_scm_hash));
            j.key("app_size").number(info.app_size).key("app_crc").string(hex32(info.app_crc));
            j.key("built").number(info.build_timestamp);
            if (info.header_version == 2) {
                j.key("encrypted").boolean(info.encrypted != 0).key("tested").boolean(info.tested == 0);
                j.key("boot_flag").boolean(info.boot_flag == NB_APP_BOOT_OK);
            }
        }
        j.key("valid").boolean(valid).key("problem");
        valid ? j.null() : j.string(nb_image_verdict_text(verdict));
        s.emit(j.end_object());
        return valid ? kOk : kFailed;
    }

    FILE *out = s.out();
    auto line = [out](const char *label, const std::string &v) { std::fprintf(out, "%-16s %s\n", label, v.c_str()); };
    auto pages = [len](uint32_t page) {
        return len % page ? std::string("not whole pages of ") + std::to_string(page)
                          : std::to_string(len / page) + " of " + std::to_string(page) + " bytes";
    };
    line("File:", s.opt.file);
    line("Length:", std::to_string(len) + " bytes");
    line("Pages:", pages(64) + ", " + pages(128));
    if (headerless) {
        line("Kind:", "no application header: an image for bootloaders 1 and 2 (128-byte pages)");
        std::string list;
        for (uint32_t flash : kUsualFlashBl12)
            list += (list.empty() ? "" : ", ") + std::to_string(flash) + "-byte flash " + (fits(flash) ? "yes" : "no");
        line("Fits:", list);
    }
    if (header == NB_IMAGE_OK) {
        line("Kind:", "application header: an image for bootloader 3");
        line("Header version:", std::to_string(info.header_version));
        line("Version:", version_of(info));
        line("SKU:", printable(info.app_name));
        line("Build:", printable(info.app_type));
        line("Branch:", printable(info.build_branch));
        line("SCM hash:", hex32(info.app_scm_hash));
        line("App size:", std::to_string(info.app_size) + " bytes");
        line("App CRC:", hex32(info.app_crc));
        line("Built:", date_of(info.build_timestamp) + " on " + printable(info.build_machine) + " " +
                           printable(info.build_arch));
        if (info.header_version == 2) {
            line("Encrypted:", info.encrypted ? "yes" : "no");
            line("Tested:", info.tested == 0 ? "yes" : "no");
            line("Boot flag:", info.boot_flag == NB_APP_BOOT_OK ? "okay" : "hold");
        }
    }
    line("Checks:", valid ? "passes" : std::string("fails: ") + nb_image_verdict_text(verdict));
    return valid ? kOk : kFailed;
}

int cmd_upgrade(Session &s)
{
    const Options &o = s.opt;
    std::vector<uint8_t> img;
    if (int code = read_image(o.file, img); code != kOk)
        return code;
    // Judged before anything is written to the receiver, with the rules of
    // the bootloader it is (or restarts into).
    const int verdict = judge_for_receiver(img);
    if (verdict < 0)
        return fail(kFailed, "%s was not written: the receiver's flash geometry cannot be read", o.file.c_str());
    if (verdict != NB_IMAGE_OK)
        return fail(kFailed, "%s was not written: %s", o.file.c_str(), nb_image_verdict_text(verdict));
    nb_image_info_t info{};
    const bool has_header = nb_image_read_header(img.data(), img.size(), &info) == NB_IMAGE_OK;
    if (has_header) {
        const std::string image_sku = printable(info.app_name);
        std::string sku;
        if (!receiver_sku(s, sku))
            return fail(kNoReceiver,
                        "%s was not written: the receiver stopped answering while its product was read; check that it "
                        "is plugged in and run 'norba upgrade %s' again",
                        o.file.c_str(), o.file.c_str());
        if (!sku.empty() && sku != image_sku)
            return fail(kFailed, "%s was not written: it is for %s, the receiver is %s", o.file.c_str(),
                        image_sku.c_str(), sku.c_str());
    }
    const std::string from = s.rx.describe();
    const std::string before = receiver_version();
    // An image without a header does not say which firmware it holds.
    const std::string to = has_header ? "firmware " + version_of(info) : "the firmware of " + o.file;

    Json j;
    j.begin_object().key("file").string(o.file).key("from").string(from).key("image_version");
    has_header ? j.string(version_of(info)) : j.null();
    if (o.dry_run) {
        if (o.json)
            s.emit(j.key("dry_run").boolean(true).key("valid").boolean(true).end_object());
        else if (!o.quiet)
            std::fprintf(s.out(), "%s passes the checks: %s would be upgraded to %s\n", o.file.c_str(), from.c_str(),
                         to.c_str());
        return kOk;
    }
    if (!o.yes) {
        if (!can_ask(s))
            return fail(kUsage, "upgrade rewrites the receiver's firmware: add --yes to confirm (there is no terminal "
                                "to ask)");
        if (!ask_user(s, "Write " + to + " to the receiver (" + from + ")?"))
            return fail(kFailed, "upgrade cancelled: nothing was changed");
    }
    std::string backup;
    if (s.rx.state == NB_FW_STATE_FIRMWARE && s.rx.supports(slot::save)) {
        Terminal events(s);
        const Result saved = backup_configuration(s, events);
        if (!saved.ok())
            return report(saved);
        backup = saved.data["backup"];
        j.key("backup").string(backup);
    }
    const int buttons = buttons_of(s.rx);

    // Stopping mid-upload leaves the receiver in its bootloader: the first
    // Ctrl-C only warns, a second one stops.
    interrupt::Guard guard(interrupt::Guard::Mode::Confirm,
                           "\nStopping now leaves the receiver in its bootloader; the upgrade goes on. "
                           "Press Ctrl-C again to stop anyway.\n",
                           "\nStopped: the receiver is in its bootloader; run 'norba upgrade FILE' again.\n");
    s.note("Upgrading %s to %s; do not unplug the receiver", from.c_str(), to.c_str());
    Progress progress;
    progress.tty = !o.json && !o.quiet &&
                   (s.progress_terminal >= 0 ? s.progress_terminal == 1 : isatty(STDERR_FILENO) == 1);
    progress.show = !o.json && !o.quiet;
    const int rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, "", &progress, show_progress, o.timeout);
    if (rc != 0) {
        const std::string where = after_failure(s, rc, before);
        if (o.json)
            s.emit(j.key("upgraded").boolean(false).key("error").number(rc).key("receiver").string(where).end_object());
        return fail_with(kFailed, rc, "upgrade failed (error " + std::to_string(rc) + "): " + where);
    }
    keep_buttons(s, buttons, backup, j);
    const std::string now = receiver_version();
    if (o.json)
        s.emit(j.key("upgraded").boolean(true).key("to").string("firmware " + now).end_object());
    else if (!o.quiet)
        std::fprintf(s.out(), "Upgraded the receiver from %s to firmware %s\n", from.c_str(), now.c_str());
    return kOk;
}

}  // namespace norbacli
