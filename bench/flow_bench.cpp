// Modelled bus time of the long flows against their floor.
//
// Each row runs one flow through libnorba against the virtual receiver with
// its latency model on: every HID output report and every input report
// takes one USB frame, a control or interrupt transfer one frame, a read
// that finds nothing queued its whole time-out, and the library's sleeps
// (virtual clock: nothing really waits) their length. The floor of a flow
// is the number of exchanges its protocol needs times the frames of one
// exchange (2 for HID: one OUT and one IN report; 1 for a control
// transfer), plus the waits the protocol mandates. A flow may take at most
// 5 % more than its floor; the program exits with 1 when one does not.
//
// Rows whose receiver the virtual receiver cannot build yet (or whose
// driver refuses the flow) print as pending, so that the rows of older
// receivers and of firmware uploads are filled in as those land.
//   flow_bench [--frame-ms X] [--buttons N]
#include <norba/norba.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include <norba/bootloader_ctrl.h>

#include "image_gen.h"
#include "models/bl3_model.h"
#include "models/bl_ctrl_model.h"
#include "models/gen4_model.h"
#include "models/legacy_model.h"
#include "sim.h"
#include "virtual_clock/virtual_clock.h"

namespace {

namespace fs = std::filesystem;

constexpr double kTolerance = 0.05;

// A protocol's exchange count for an image of L bytes.
using Count = std::function<unsigned(unsigned L)>;

unsigned chunks(unsigned len, unsigned chunk)
{
    return (len + chunk - 1) / chunk;
}

struct Row {
    const char *flow;
    const char *model;  // receiver to build (nbsim::make_model)
    const char *expected;  // the protocol's count, as text
    Count count;
    double frames_per_exchange;
    double mandated_ms;  // waits the protocol mandates
    std::function<int(const fs::path &dir)> run;
    // L of this row when it is not the generation-4 image's (0).
    unsigned length = 0;
};

// Older receivers' rows: a memory of this many buttons (5 header bytes and
// 6 bytes a button).
constexpr unsigned kLegacyButtons = 100;
constexpr unsigned kLegacyLength = 5 + 6 * kLegacyButtons;
// Uploads: an image of 48 KiB.
constexpr unsigned kUploadLength = 48 * 1024;

struct Options {
    double frame_ms = 1.0;
    unsigned buttons = 100;
};

fs::path scratch()
{
    static const fs::path dir = fs::temp_directory_path() / ("norba-flow-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

// An image of n buttons as a file, for loads.
fs::path config_file(unsigned n)
{
    nbsim::Gen4Model source(10);
    source.max_patterns = n;
    for (uint32_t i = 0; i < n; ++i)
        source.add_pattern({0x3000u + i, 120, 0xFFFFFFFFu, 0, 1, 0, static_cast<uint8_t>(4 + i % 40)});
    const auto img = source.image();
    const fs::path file = scratch() / "load.cfg";
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(img.data(), 1, img.size(), f) != img.size())
        std::exit(2);
    std::fclose(f);
    return file;
}

int save(const fs::path &dir)
{
    return nb_save_config((dir / "saved.cfg").c_str());
}

int load(const fs::path &)
{
    return nb_load_config((scratch() / "load.cfg").c_str());
}

// An image of another kLegacyButtons buttons as a file, for loads on 3.12.
int load_legacy(const fs::path &)
{
    nbsim::LegacyFirmware source(3, 12, false);
    for (uint32_t i = 0; i < kLegacyButtons; ++i)
        source.add_button({0x5000u + i, 0, static_cast<uint8_t>(4 + i % 40)});
    const fs::path file = scratch() / "load312.cfg";
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(source.memory.data(), 1, source.size(), f) != source.size())
        std::exit(2);
    std::fclose(f);
    return nb_load_config(file.c_str());
}

nbsim::image::Bytes upload_image(uint16_t major, uint16_t minor, const char *sku)
{
    nbsim::image::Recipe r;
    r.major = major;
    r.minor = minor;
    r.name = sku;
    r.header_version = major >= 4 ? 2 : 0;  // bootloaders 1 and 2 take images without a header
    r.length = kUploadLength;
    return nbsim::image::make(r);
}

int upload_bl3(const fs::path &)
{
    auto img = upload_image(4, 10, "NB-IR4-STD");
    nb_iface_t *t = determine_iface(NB_FW_STATE_BOOTLOADER, 3, 3);
    const int rc = t ? t->nb_upload_fw(img.data(), img.size(), nullptr, nullptr) : -1;
    std::free(t);
    return rc;
}

int upload_bl2(const fs::path &)
{
    auto img = upload_image(3, 12, "NB-IR3-STD");
    return nb_ver2_upload_fw(img.data(), img.size(), nullptr, nullptr);
}

int normalize(const fs::path &)
{
    return nb_normalize_config();
}

// Rows: generation 4, the older receivers' save and load, and the uploads
// of a 48 KiB image through each bootloader.
const Row kRows[] = {
    {"save", "fw4.10", "1 + ceil(L/47)", [](unsigned L) { return 1 + chunks(L, 47); }, 2, 0, save},
    {"load", "fw4.10", "ceil(L/47)", [](unsigned L) { return chunks(L, 47); }, 2, 0, load},
    {"save", "fw4.2", "1 + ceil(L/15)", [](unsigned L) { return 1 + chunks(L, 15); }, 2, 0, save},
    {"load", "fw4.2", "L", [](unsigned L) { return L; }, 2, 0, load},
    {"normalize", "fw4.10", "1 + ceil(L/15) + L + 1", [](unsigned L) { return 2 + chunks(L, 15) + L; }, 2, 0,
     normalize},
    // Two size bytes, then every byte: one control transfer each.
    {"save", "fw3.12", "2 + L", [](unsigned L) { return 2 + L; }, 1, 0, save, kLegacyLength},
    {"load", "fw3.12", "L", [](unsigned L) { return L; }, 1, 0, load_legacy, kLegacyLength},
    // 256 KiB flash, 16 KiB bootloader, 8 KiB kept, 64-byte pages: 3712
    // pages to erase, one "erasesec" per four; 2 "flash_info", 3 reads of
    // 64 words (header, SKU, test mark), "uncrypt", "program", one data
    // packet per page, "checkapp", "enterapp".
    {"upload 48 KiB", "bl3.3", "2+192+928+2+L/64+2", [](unsigned L) { return 2 + 192 + 928 + 2 + L / 64 + 2; }, 2, 0,
     upload_bl3, kUploadLength},
    // Device information, the upgrade mark read and set, per 128-byte page
    // the page and its status, the mark read and cleared, the leave value
    // written and the leave request.
    {"upload 48 KiB", "bl2.0", "3 + 2*L/128 + 4", [](unsigned L) { return 3 + 2 * (L / 128) + 4; }, 1, 0, upload_bl2,
     kUploadLength},
};

// The table goes to the real standard output; the library's own output
// (hex dumps, progress bars) to /dev/null.
FILE *g_table = nullptr;

void pending(const Row &r, const char *why)
{
    std::fprintf(g_table, "| %-13s | %-6s | %-22s | %8s | %8s | %10s | %10s | %7s | %s\n", r.flow, r.model, r.expected, "-", "-",
                "-", "-", "-", why);
}

// Runs one row; false when the flow took more than the tolerance allows.
bool run_row(const Row &r, const Options &o)
{
    nb_close_device();
    nbsim::reset();
    nbsim::Model *m = nbsim::plug(r.model);
    if (!m || !r.run || !r.count) {
        pending(r, "not in this build yet");
        return true;
    }
    if (auto *g = dynamic_cast<nbsim::Gen4Model *>(m)) {
        g->max_patterns = o.buttons;
        g->store.resize(nbsim::Gen4Model::kPatterns + nbsim::Gen4Model::kPatternSize * o.buttons, 0xFF);
        const uint32_t te[] = {100, 200, 100};
        for (uint32_t i = 0; i < o.buttons; ++i)
            g->add_pattern({0x1000u + i, te[i % 3], 0xFFFFFFFFu, 0, 1, 0, static_cast<uint8_t>(4 + i % 40)});
    }
    if (auto *l = dynamic_cast<nbsim::LegacyFirmware *>(m)) {
        for (uint32_t i = 0; i < kLegacyButtons; ++i)
            l->add_button({0x1000u + i, 0, static_cast<uint8_t>(4 + i % 40)});
    }
    if (auto *b = dynamic_cast<nbsim::Bl3Model *>(m))
        b->install(upload_image(4, 9, "NB-IR4-STD"));  // an older application of the same SKU
    if (auto *b = dynamic_cast<nbsim::CtrlBootloader *>(m))
        b->set_geometry(nbsim::CtrlBootloader::kPageSize, kUploadLength + nbsim::CtrlBootloader::kReserve);
    if (nb_open_device(0x20A0, nullptr) < 0) {
        pending(r, "does not open");
        return true;
    }
    const unsigned L = r.length ? r.length
                                : static_cast<unsigned>(nbsim::Gen4Model::kPatterns +
                                                        nbsim::Gen4Model::kPatternSize * o.buttons);
    if (auto *g = dynamic_cast<nbsim::Gen4Model *>(m); g && g->image_size() != L) {
        pending(r, "could not prepare the image");
        return false;
    }
    nbsim::schedule_clear();
    nbsim::clear_transfers();
    nbsim::latency() = nbsim::Latency{true, o.frame_ms};
    nbsim::clear_modelled();
    nbsim::vclock::reset_counts();
    const int rc = r.run(scratch());
    const double modelled = nbsim::modelled_ms();
    // An upload restarts the receiver: its exchanges are counted in the
    // bus log (every transfer but the HID input reports).
    unsigned used = 0;
    for (const nbsim::Transfer &t : nbsim::transfers())
        used += t.kind != nbsim::Transfer::Kind::InputReport;
    nbsim::latency().enabled = false;
    if (rc == -12) {
        pending(r, "not supported by this driver");
        return true;
    }
    const unsigned expected = r.count(L);
    const double floor = expected * r.frames_per_exchange * o.frame_ms + r.mandated_ms;
    const double ratio = modelled / floor;
    const bool ok = rc == 0 && ratio <= 1.0 + kTolerance;
    std::fprintf(g_table, "| %-13s | %-6s | %-22s | %8u | %8u | %10.1f | %10.1f | %6.1f%% | %s\n", r.flow, r.model, r.expected,
                expected, used, floor, modelled, (ratio - 1.0) * 100.0,
                rc != 0 ? "FAILED" : ok ? "ok" : "OVER");
    if (nbsim::vclock::sleeps())
        std::fprintf(g_table, "|               |        |   sleeps: %u, %.1f ms\n", nbsim::vclock::sleeps(),
                    static_cast<double>(nbsim::vclock::slept_us()) / 1000.0);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--frame-ms") == 0)
            o.frame_ms = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--buttons") == 0)
            o.buttons = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    if (o.frame_ms <= 0 || o.buttons == 0 || o.buttons > 4000) {
        std::fprintf(stderr, "usage: flow_bench [--frame-ms X] [--buttons 1..4000]\n");
        return 2;
    }
    // The library's hex dumps and progress bars would drown the table.
    std::fflush(stdout);
    const int table = dup(STDOUT_FILENO);
    if (table < 0 || !std::freopen("/dev/null", "w", stdout))
        return 2;
    FILE *out = fdopen(table, "w");
    if (!out)
        return 2;
    g_table = out;
    set_loglevel(std::getenv("NB_BENCH_LOG") ? 4 : 0);
    config_file(o.buttons);

    std::fprintf(out, "Flows over the latency model: frame %.3g ms; image of %u buttons, L = %u bytes\n\n", o.frame_ms,
                 o.buttons,
                 static_cast<unsigned>(nbsim::Gen4Model::kPatterns + nbsim::Gen4Model::kPatternSize * o.buttons));
    std::fprintf(out, "| %-13s | %-6s | %-22s | %8s | %8s | %10s | %10s | %7s | %s\n", "flow", "model",
                 "exchanges (protocol)", "expected", "used", "floor ms", "model ms", "over", "verdict");
    std::fprintf(out, "|---------------|--------|------------------------|----------|----------|------------|------------|"
                      "---------|--------\n");
    bool all_ok = true;
    for (const Row &r : kRows) {
        all_ok &= run_row(r, o);
        std::fflush(out);
    }
    nb_close_device();
    nbsim::reset();
    fs::remove_all(scratch());
    return all_ok ? 0 : 1;
}
