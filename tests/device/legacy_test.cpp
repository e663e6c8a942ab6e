// Firmware generations 1 to 3 through the virtual receiver, against the real
// libnorba.so.
//
// This executable keeps a clock of its own: the library's waits read the
// time with gettimeofday and pause with nanosleep, and both resolve to the
// definitions below, so a 100-second wait passes at once and its polls can
// be counted.
#include <gtest/gtest.h>

#include <norba/image.h>
#include <norba/norba.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "case_printer.h"
#include "image_gen.h"
#include "log_capture.h"
#include "models/bl_ctrl_model.h"
#include "models/legacy_model.h"
#include "sim.h"

namespace {
// Virtual time in microseconds, shared by the two replacements below. Only nanosleep moves it, so
// it stands still while code runs, and a wait loop that read the time without sleeping would not
// end. Tests use differences of it, so the starting value does not matter.
uint64_t g_now_us = 1'700'000'000'000'000ull;
}  // namespace

// Default visibility puts the symbol in the executable's dynamic table, where the shared library's
// call can find it ahead of the C library's. Hidden, the library would go back to real time and
// the time-out tests would take minutes.
extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval *__restrict tv,
                                                                   void *__restrict tz) noexcept
{
    (void)tz;
    // One counter split into whole seconds and the rest: 1'700'000'000'100'000 gives 1700000000 s
    // and 100000 us.
    tv->tv_sec = static_cast<time_t>(g_now_us / 1000000u);
    tv->tv_usec = static_cast<suseconds_t>(g_now_us % 1000000u);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int nanosleep(const struct timespec *req, struct timespec *rem)
{
    // Sleeping is just adding the requested time, so a 100 ms pause moves the clock by 100000.
    // Nanoseconds are cut to whole microseconds: a pause below 1 us returns without moving the
    // clock.
    g_now_us += static_cast<uint64_t>(req->tv_sec) * 1000000u + static_cast<uint64_t>(req->tv_nsec) / 1000u;
    // The sleep is never interrupted, so no time is left over.
    if (rem)
        *rem = timespec{};
    return 0;
}

namespace {

using nbsim::Bytes;
using nbsim::LegacyFirmware;
using Press = LegacyFirmware::Press;
using Button = LegacyFirmware::Button;

// Requests of the receiver, by (bmRequestType, bRequest).
constexpr uint16_t kRecord = 0xC001, kState = 0xC005, kNormal = 0xC000, kDeleteKey = 0xC004;
// All of these carry the device-to-host bit 0x80, kPoke included although it writes: the direction
// bit says nothing about whether a request changes the memory. Tests count kPoke to see how many
// bytes were written.
constexpr uint16_t kPeek = 0xC202, kPoke = 0xC203, kBootloader = 0xC205;

// Packs both setup bytes into one number that compares with the constants above: type 0xC2 with
// request 2 gives 0xC202.
uint16_t request_of(const nbsim::ControlSetup &s)
{
    return static_cast<uint16_t>(s.bmRequestType << 8 | s.bRequest);
}

// Three buttons: 'a', vol_up and '1'.
const std::vector<Button> kThree = {{0x11111111, 0x00, 0x04}, {0x22222222, 0xE9, 0x66}, {0x33333333, 0x00, 0x1E}};

// Reads in binary so the bytes can be compared one for one with the receiver's memory. A file that
// cannot be opened gives an empty string, not a failure.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces an existing file, so a case starts from exactly these bytes.
void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the first n bytes, which must not exceed the model's memory. Tests pass 23 for three
// buttons: 5 bytes of size and settings, then 3 * 6 bytes of buttons.
Bytes head(const LegacyFirmware &m, size_t n)
{
    return Bytes(m.memory.begin(), m.memory.begin() + static_cast<long>(n));
}

class Legacy : public ::testing::Test {
protected:
    // Clears what an earlier test left plugged in. mkdtemp writes the final name over the X's, so
    // the template has to be a writable array.
    void SetUp() override
    {
        nbsim::reset();
        char tmpl[] = "/tmp/nb-legacyXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        {
            // The device is closed while its model still exists, because the reset below unplugs
            // it. The inner scope ends this capture before the rest of the cleanup.
            nbtest::LogCapture quiet;
            nb_close_device();
        }
        nbsim::reset();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Plugs and opens the model of a name such as "fw2.1" or
    // "fw3.12-marvox", without auto-press; the requests of opening are
    // forgotten.
    LegacyFirmware *open(const std::string &name)
    {
        // The name decides everything about the model: "fw3.12-marvox" becomes major 3, minor 12
        // and the variant flag. It has to be one that parses, since n is read right afterwards.
        auto n = nbsim::parse_model_name(name);
        EXPECT_TRUE(n.has_value()) << name;
        m = nbsim::plug_as(std::make_unique<LegacyFirmware>(n->major, n->minor, n->variant == "marvox"));
        EXPECT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_FIRMWARE);
        // Opening sends requests of its own. Dropping them lets a test state exact counts, or
        // expect an empty list, for the one call it makes.
        forget();
        return m;
    }
    // There are two records to empty: the model's list of the requests it received, and the
    // simulator's list of transfers, which also shows interrupt transfers. Forgetting one alone
    // would leave stale entries for tests that read the other.
    void forget()
    {
        m->requests.clear();
        nbsim::clear_transfers();
    }
    size_t count_of(uint16_t request) const
    {
        size_t n = 0;
        for (const auto &s : m->requests)
            n += request_of(s) == request;
        return n;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Not owned: the simulator takes the model when it is plugged in. The pointer goes stale on a
    // reset and when the receiver restarts as a bootloader or as new firmware, so tests then fetch
    // the model again from nbsim::plugged().
    LegacyFirmware *m = nullptr;
    std::string dir;
    // A member, so it exists before SetUp and outlasts TearDown. Messages of several calls pile up
    // in it, so a match shows that a message was logged during the test, not which call logged it.
    nbtest::LogCapture log{5};
};

// Standard output of one call (progress bars, hex dumps, key tables).
template <typename F>
std::string stdout_of(F &&f)
{
    // Text still buffered from before would otherwise land in the capture. The flush after f
    // pushes out what the library printed. Googletest allows one capture of standard output at a
    // time, so these calls must not be nested, and an ASSERT inside f leaves only f, not the test.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// ---- behaviour every generation shares

class LegacyEveryGeneration : public Legacy, public ::testing::WithParamInterface<const char *> {};

TEST_P(LegacyEveryGeneration, EmptyMemory)
{
    open(GetParam());
    EXPECT_EQ(nb_keys_recorded(), 0);
    // Buttons take 6 bytes after the 5 leading ones: 169 of them end at 5 + 169 * 6 = 1019, while
    // a 170th would end at 1025, above the largest configuration of 1023 bytes.
    EXPECT_EQ(nb_keys_remaining(), 169);
    int rc = -1;
    EXPECT_NE(stdout_of([&] { rc = nb_display_config(); }).find("No Keys Found"), std::string::npos);
    EXPECT_EQ(rc, 0);
}

TEST_P(LegacyEveryGeneration, ImplausibleSizeIsRefusedEverywhere)
{
    open(GetParam());
    m->set_buttons(kThree);
    // One more than the largest size accepted. It is set after the buttons, so the memory still
    // holds three good ones and only the size field can cause the refusals.
    m->set_size(1024);
    const Bytes before = m->memory;
    EXPECT_EQ(nb_keys_recorded(), -1);
    EXPECT_EQ(nb_keys_remaining(), -1);
    EXPECT_EQ(nb_display_config(), -1);
    EXPECT_EQ(nb_save_config(path("cfg").c_str()), -1);
    // Generation 1 has no delete by index and answers -12 instead, which
    // Generation1HasNoDeleteIndex checks.
    if (std::string(GetParam()) != "fw1.0") {
        EXPECT_EQ(nb_delete_index(0), -1);
    }
    EXPECT_TRUE(log.contains("something seems wrong, please format\n"));
    // Only the two size bytes were read, again and again; nothing written.
    for (const auto &s : m->requests) {
        EXPECT_EQ(request_of(s), kPeek);
        // wValue is the address being read, and the size field fills addresses 0 and 1. A higher
        // address would mean that the library went on to read buttons under a size it had
        // rejected.
        EXPECT_LE(s.wValue, 1);
    }
    EXPECT_EQ(m->memory, before);
    struct stat st {};
    // The refusal has to come before the output file is created, or a failed save would leave an
    // empty file or wipe an older one.
    EXPECT_NE(stat(path("cfg").c_str(), &st), 0);
}

// Names are looked up before anything is sent, so an unknown one costs no traffic and the
// 30-second wait is not entered. The 300-character name checks that length alone does no harm, and
// a null pointer gives the same -8 as an unknown name.
TEST_P(LegacyEveryGeneration, UnknownKeysSendNothing)
{
    open(GetParam());
    const std::string too_long(300, 'a');
    for (const std::string &key : {std::string("no_such_key"), std::string("\x01"), std::string(""), too_long}) {
        SCOPED_TRACE(key.size());
        EXPECT_EQ(nb_set_record(key.c_str(), 30), -8);
        EXPECT_EQ(nb_delete_buttons(key.c_str()), -8);
    }
    EXPECT_EQ(nb_set_record(nullptr, 0), -8);
    EXPECT_TRUE(log.contains("Key does not exist\n"));
    EXPECT_TRUE(m->requests.empty());
}

TEST_P(LegacyEveryGeneration, SaveAndLoadRoundTripByteForByte)
{
    open(GetParam());
    m->set_buttons(kThree);
    m->memory[2] = 0x25;
    m->memory[3] = 0xC6;
    m->memory[4] = 0x5A;  // not interpreted; travels in the file
    // The size field counts itself and the settings bytes, so the saved file is 5 + 3 * 6 = 23
    // bytes, the same bytes in the same order as in memory.
    const Bytes saved = head(*m, 23);
    const std::string file = path("living-room.cfg");
    int rc = -1;
    stdout_of([&] { rc = nb_save_config(file.c_str()); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_text(file), std::string(saved.begin(), saved.end()));

    ASSERT_EQ(nb_format_config(), 0);
    EXPECT_TRUE(m->buttons().empty());
    // Formatting has its own traffic; without this the count of 23 below would not be that of the
    // load alone.
    forget();
    stdout_of([&] { rc = nb_load_config(file.c_str()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(head(*m, 23), saved);
    EXPECT_EQ(m->buttons(), kThree);
    // One poke per byte of the file: a load writes the configuration and nothing behind it.
    EXPECT_EQ(count_of(kPoke), 23u);
}

TEST_P(LegacyEveryGeneration, RefusedFilesLeaveTheMemoryUntouched)
{
    open(GetParam());
    m->set_buttons(kThree);
    const Bytes before = m->memory;
    Bytes mismatched = head(*m, 23);
    // The size is stored high byte first, so this turns 23 (0x00 0x17) into 17 while the file
    // keeps its 23 bytes.
    mismatched[1] = 17;
    Bytes big(1024, 0);
    // 0x0400 is 1024, the file's true length, so the size field agrees and only the upper limit
    // can refuse it. The four-byte file below likewise states its own length, 4, and fails on the
    // lower limit alone.
    big[0] = 0x04;
    big[1] = 0x00;
    struct Case {
        const char *name;
        Bytes bytes;
        const char *message;
    };
    const Case cases[] = {
        {"empty", {}, "a configuration holds 5 to 1023"},
        {"short", {0x00, 0x04, 0x36, 0x06}, "a configuration holds 5 to 1023"},
        {"mismatch", mismatched, "its size field says 17 bytes, the file has 23"},
        {"big", big, "a configuration holds 5 to 1023"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.bytes);
        EXPECT_EQ(nb_load_config(path(c.name).c_str()), -1);
        EXPECT_TRUE(log.contains(c.message));
    }
    // A file that cannot be opened is -6, apart from the -1 for a file whose content is refused.
    EXPECT_EQ(nb_load_config(path("missing").c_str()), -6);
    EXPECT_TRUE(log.contains("could not open file\n"));
    EXPECT_TRUE(m->requests.empty());
    EXPECT_EQ(m->memory, before);
}

TEST_P(LegacyEveryGeneration, SavingRefusesBadNames)
{
    open(GetParam());
    const std::string name(301, 'x');
    EXPECT_EQ(nb_save_config(name.c_str()), -6);
    EXPECT_TRUE(log.contains("file name too long\n"));
    EXPECT_EQ(nb_save_config(nullptr), -6);
    // The generations word this message differently: generation 1 starts it with a capital letter.
    EXPECT_TRUE(log.contains(std::string(GetParam()) == "fw1.0" ? "File (NULL) is invalid\n"
                                                                : "file (NULL) is invalid\n"));
    EXPECT_TRUE(m->requests.empty());
}

TEST_P(LegacyEveryGeneration, HashStateAndReboot)
{
    open(GetParam());
    EXPECT_EQ(nb_fw_scm_hash(), m->version.scm_hash);
    EXPECT_EQ(nb_reboot(), 0);
    EXPECT_EQ(nb_clear_state(), 0);
    nbsim::inject(m, nbsim::Fault::TransferError, -1);
    // The hash is unsigned, so an error has no sign to show: -16 comes back as 0xFFFFFFF0, and a
    // caller has to compare with the converted value.
    EXPECT_EQ(nb_fw_scm_hash(), static_cast<uint32_t>(-16));
}

INSTANTIATE_TEST_SUITE_P(Models, LegacyEveryGeneration, ::testing::Values("fw1.0", "fw2.0", "fw3.12"),
                         [](const auto &p) {
                             // Googletest accepts only letters, digits and underscores in these
                             // names. The dot is at index 3 as long as the major version has one
                             // digit, which holds for the three models here.
                             std::string name(p.param);
                             name[3] = '_';  // fw1.0 -> fw1_0
                             return name;
                         });

// ---- recording

TEST_F(Legacy, RecordRequestValues)
{
    struct Case {
        const char *model;
        const char *key;
        uint16_t value, index;
    };
    // The usage travels in wValue and the modifier in wIndex. "a" and "A" share usage 0x04 and
    // differ by the shift bit 0x02; vol_up puts 0xE9 in the modifier's place.
    for (const Case &c : {Case{"fw2.1", "a", 0x04, 0}, Case{"fw2.1", "vol_up", 0x66, 0xE9},
                          Case{"fw1.0", "vol_up", 0x66, 0xE9}, Case{"fw3.12", "A", 0x04, 0x02}}) {
        SCOPED_TRACE(std::string(c.model) + " " + c.key);
        // SetUp resets the simulator once per test, not per case. Without this, a second model
        // would be plugged in beside the first.
        nbsim::reset();
        open(c.model);
        // A wait of 0 sends the record request and returns at once, so exactly one request is
        // expected and the model is still waiting for a press.
        EXPECT_EQ(nb_set_record(c.key, 0), 0);
        ASSERT_EQ(m->requests.size(), 1u);
        EXPECT_EQ(request_of(m->requests[0]), kRecord);
        EXPECT_EQ(m->requests[0].wValue, c.value);
        EXPECT_EQ(m->requests[0].wIndex, c.index);
        EXPECT_EQ(m->requests[0].wLength, 0);
        // The model's state constant, not the request constant of the same name at the top of this
        // file.
        EXPECT_EQ(m->state, LegacyFirmware::kRecord);
        nb_close_device();
    }
}

TEST_F(Legacy, RecordByNumbersMapsBrowserCodesFromGeneration2On)
{
    struct Case {
        const char *model;
        int modifier, key;
        uint16_t value, index;
        const char *log;
    };
    // A recognised browser code changes both numbers: 0x224 with key 0x66 is sent as modifier 0x80
    // and key 0x68. An unknown code such as 0x300 is logged and sent unchanged, and 0xE9 passes
    // without a message. Generation 1 does no mapping, so 0x224 goes out as it is.
    for (const Case &c : {Case{"fw2.1", 0x224, 0x66, 0x68, 0x80, nullptr},
                          Case{"fw3.12", 0x223, 0x66, 0x68, 0x20, nullptr},
                          Case{"fw2.0", 0x1B8, 0x66, 0x68, 0x10, nullptr},
                          Case{"fw2.1", 0x300, 0x66, 0x66, 0x300, "no match for: 0x300\n"},
                          Case{"fw2.1", 0xE9, 0x66, 0x66, 0xE9, nullptr},
                          Case{"fw1.0", 0x224, 0x66, 0x66, 0x224, nullptr}}) {
        SCOPED_TRACE(c.model);
        nbsim::reset();
        open(c.model);
        EXPECT_EQ(nb_set_record_api(0, c.modifier, c.key, 0), 0);
        ASSERT_EQ(m->requests.size(), 1u);
        EXPECT_EQ(m->requests[0].wValue, c.value);
        EXPECT_EQ(m->requests[0].wIndex, c.index);
        // Recording by numbers asks for one byte of reply, where recording by name asks for none.
        EXPECT_EQ(m->requests[0].wLength, 1);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
        nb_close_device();
    }
}

TEST_F(Legacy, WaitOutcomesOfThePollingGenerations)
{
    struct Case {
        Press press;
        int result;
        const char *message;
    };
    open("fw3.12");
    for (const Case &c : {Case{Press::Natural, 0, nullptr},
                          Case{Press::Exists, -5, "Error: button already exists\n"},
                          Case{Press::NoSpace, -4, "Error: no space left on device\n"},
                          Case{Press::NotFound, -6, "Error: key not found\n"},
                          Case{Press::Playback, 0, "Unknown error, contact support: 0\n"}}) {
        // The press shows at the third state request. The wait therefore has to end after exactly
        // three polls, long before its 30 seconds are over, whatever the outcome. The Playback
        // case leaves record mode without an outcome: it is logged as unknown, yet the result is
        // 0.
        m->press_after(3, c.press);
        forget();
        EXPECT_EQ(nb_set_record("vol_up", 30), c.result);
        EXPECT_EQ(count_of(kState), 3u);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        }
    }
    // The natural press stored vol_up.
    ASSERT_EQ(m->buttons().size(), 1u);
    EXPECT_EQ(m->buttons()[0].usage, 0x66);
    EXPECT_EQ(m->buttons()[0].modifier, 0xE9);
    EXPECT_EQ(nb_keys_recorded(), 1);
    EXPECT_EQ(nb_keys_remaining(), 168);
}

TEST_F(Legacy, WaitIsCappedAt100Seconds)
{
    open("fw2.1");
    struct Case {
        int wait;
        size_t polls;
    };
    // One poll every 100 ms for the time-out; 0 and anything above 100
    // mean 100 s.
    for (const Case &c : {Case{3, 30}, Case{0, 1000}, Case{500, 1000}, Case{100, 1000}}) {
        SCOPED_TRACE(c.wait);
        // Puts the model into record mode without waiting, so that nb_set_interrupt has something
        // to wait for. Its request is then forgotten, which leaves only the polls and the return
        // to normal mode in the list.
        ASSERT_EQ(nb_set_record("a", 0), 0);
        forget();
        const uint64_t start = g_now_us;
        EXPECT_EQ(nb_set_interrupt(c.wait), -17);
        EXPECT_EQ(count_of(kState), c.polls);
        EXPECT_EQ(g_now_us - start, c.polls * 100000u);
        // Back to the normal mode after the time-out.
        ASSERT_FALSE(m->requests.empty());
        // Without this last request the receiver would stay in record mode and take a later button
        // press as the one to learn.
        EXPECT_EQ(request_of(m->requests.back()), kNormal);
        EXPECT_EQ(m->state, LegacyFirmware::kPlayback);
    }
    EXPECT_TRUE(log.contains("timeout\n"));
}

TEST_F(Legacy, Generation1WaitsOnItsInterruptEndpoint)
{
    open("fw1.0");
    struct Case {
        uint8_t byte;
        int result;
        const char *message;
    };
    // The byte from the endpoint is the outcome: 1, 2 and 3 become -4, -5 and -6, while 0 and an
    // unknown value such as 7 are returned unchanged.
    for (const Case &c : {Case{0, 0, nullptr}, Case{1, -4, "error: no space on device\n"},
                          Case{2, -5, "error: button exists\n"}, Case{3, -6, "error: key not found\n"},
                          Case{7, 7, nullptr}}) {
        SCOPED_TRACE(c.byte);
        m->raw_answer = c.byte;
        forget();
        EXPECT_EQ(nb_set_record("a", 30), c.result);
        auto all = nbsim::transfers();
        // The record request followed by one interrupt transfer; there is no polling in between.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1].kind, nbsim::Transfer::Kind::Interrupt);
        // 0x80 is the device-to-host bit and 3 the endpoint number.
        EXPECT_EQ(all[1].setup.bmRequestType, 0x83);  // the endpoint
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
    // A natural press stores the button; the state is never asked for.
    m->press_after(1, Press::Natural);
    EXPECT_EQ(nb_set_record("b", 1), 0);
    ASSERT_EQ(m->buttons().size(), 1u);
    EXPECT_EQ(m->buttons()[0].usage, 0x05);
    forget();
    EXPECT_EQ(nb_get_state(), 0);
    EXPECT_TRUE(nbsim::transfers().empty());
    // Nobody presses: the interrupt transfer times out, the receiver goes
    // back to normal mode.
    EXPECT_EQ(nb_set_record("c", 30), -7);
    EXPECT_EQ(request_of(m->requests.back()), kNormal);
    EXPECT_EQ(count_of(kState), 0u);
}

// ---- deleting

TEST_F(Legacy, DeleteIndex)
{
    open("fw2.1");
    m->set_buttons(kThree);
    const Bytes before = m->memory;
    // Removing one button takes 6 bytes off the size, 23 to 17. The whole configuration is written
    // again rather than only the changed bytes, hence 17 pokes below.
    stdout_of([&] { EXPECT_EQ(nb_delete_index(2), 0); });
    EXPECT_EQ(m->size(), 17);
    EXPECT_EQ(m->buttons(), (std::vector<Button>{kThree[0], kThree[1]}));
    // Written back for the new size; the old last button stays behind it.
    EXPECT_EQ(count_of(kPoke), 17u);
    EXPECT_EQ(Bytes(m->memory.begin() + 17, m->memory.begin() + 23), Bytes(before.begin() + 17, before.begin() + 23));
    EXPECT_TRUE(log.contains("going to delete key at index: 2\n"));
    EXPECT_TRUE(log.contains("new size: 17\n"));

    forget();
    // Index 2 was valid a moment ago; with two buttons left, only 0 and 1 are. The index 1 << 30
    // is there for overflow: times 6 bytes it no longer fits in 32 bits, so a bounds check done on
    // the product could be fooled.
    EXPECT_EQ(nb_delete_index(2), -1);
    EXPECT_EQ(nb_delete_index(-1), -1);
    EXPECT_EQ(nb_delete_index(1 << 30), -1);
    EXPECT_TRUE(log.contains("index invalid\n"));
    EXPECT_EQ(count_of(kPoke), 0u);

    stdout_of([&] { EXPECT_EQ(nb_delete_index(0), 0); });
    EXPECT_EQ(m->buttons(), (std::vector<Button>{kThree[1]}));
}

TEST_F(Legacy, DeleteIndexRefusesAButtonTheSizeDoesNotHold)
{
    open("fw3.12");
    m->set_buttons(kThree);
    // 10 is plausible, but button 0 would end at 11.
    m->set_size(10);
    // Plausibility of the size and the room for the button are separate checks. Were the second
    // one missing, 10 - 6 = 4 would be written back as the size, below the 5 bytes that every
    // configuration needs.
    EXPECT_EQ(nb_delete_index(0), -1);
    EXPECT_TRUE(log.contains("index invalid\n"));
    EXPECT_EQ(count_of(kPoke), 0u);
}

TEST_F(Legacy, DeleteByKeyAndByButton)
{
    open("fw3.12");
    m->set_buttons(kThree);
    // Deleting by name is a single request whose reply carries the outcome, and the firmware's own
    // code is returned as it is. nb_set_delete, further down, waits for a press instead and turns
    // "not found" into -6.
    EXPECT_EQ(nb_delete_buttons("vol_up"), LegacyFirmware::kDone);
    ASSERT_EQ(m->requests.size(), 1u);
    EXPECT_EQ(request_of(m->requests[0]), kDeleteKey);
    EXPECT_EQ(m->requests[0].wValue, 0x66);
    EXPECT_EQ(m->requests[0].wIndex, 0xE9);
    EXPECT_EQ(m->buttons(), (std::vector<Button>{kThree[0], kThree[2]}));
    EXPECT_EQ(nb_delete_buttons("vol_up"), LegacyFirmware::kNotFound);

    m->press_after(1, Press::Natural);
    EXPECT_EQ(nb_set_delete(1), 0);
    EXPECT_EQ(m->buttons(), (std::vector<Button>{kThree[0]}));
    m->press_after(1, Press::NotFound);
    EXPECT_EQ(nb_set_delete(1), -6);
}

TEST_F(Legacy, Generation1HasNoDeleteIndex)
{
    open("fw1.0");
    m->set_buttons(kThree);
    // The generation 1 table leaves this slot null, as EachRevisionAddsItsSlots shows. The front
    // then answers -12 without any traffic.
    EXPECT_EQ(nb_delete_index(0), -12);
    EXPECT_TRUE(m->requests.empty());
}

// ---- settings: one table of bit-fields

struct SettingCase {
    const char *name;
    int (*set)(int);
    int (*get)(void);
    // Offset in the configuration. Byte 3 holds single bits: 0x40 is noise cancelling and 0x20 and
    // 0x10 are stored inverted, so switching profiles on clears 0x20 (0x26 becomes 0x06) and
    // switching modifiers off sets 0x10 (0x06 becomes 0x16).
    int byte;
    uint8_t before;
    int value;
    int result;
    // The whole byte, so a setter that disturbs a neighbouring field fails here. For a refused
    // value it equals before.
    uint8_t after;
    // What the getter reports afterwards, which need not be the value set: noise 3 reads back as 1
    // and noise 2 as 0.
    int read_back;
};
NB_PRINT_CASE(SettingCase, c.name)

class LegacySettings : public Legacy, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(LegacySettings, ChangeOnlyTheirBits)
{
    const SettingCase &c = GetParam();
    open("fw3.12");
    // Written straight into the model's memory and not through the library, so the request list
    // stays empty until the setter runs.
    m->memory[static_cast<size_t>(c.byte)] = c.before;
    EXPECT_EQ(c.set(c.value), c.result);
    EXPECT_EQ(m->memory[static_cast<size_t>(c.byte)], c.after);
    if (c.result < 0) {
        // A value out of range has to be refused before the byte is even read. An accepted one
        // makes the firmware reload its settings exactly once.
        EXPECT_TRUE(m->requests.empty());
    } else {
        EXPECT_EQ(m->reloads, 1);
    }
    // Comes last because the getter sends requests, which would spoil the empty-list check above.
    EXPECT_EQ(c.get(), c.read_back);
}

// Byte 2 holds two fields: the delay in the low three bits and the sensitivity in bits 4 and 5.
// Sensitivity 2 adds 0x20, turning 0xC6 into 0xE6; delay 7 turns 0xF0 into 0xF7. The first value
// that does not fit a field, 4 or 8, is refused with -8 and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacySettings,
    ::testing::Values(
        SettingCase{"sensitivity_2", nb_set_sensitivity, nb_get_sensitivity, 2, 0xC6, 2, 0, 0xE6, 2},
        SettingCase{"sensitivity_4", nb_set_sensitivity, nb_get_sensitivity, 2, 0xC6, 4, -8, 0xC6, 0},
        SettingCase{"sensitivity_neg", nb_set_sensitivity, nb_get_sensitivity, 2, 0xC6, -1, -8, 0xC6, 0},
        SettingCase{"delay_7", nb_set_interkey_delay, nb_get_interkey_delay, 2, 0xF0, 7, 0, 0xF7, 7},
        SettingCase{"delay_8", nb_set_interkey_delay, nb_get_interkey_delay, 2, 0xC6, 8, -8, 0xC6, 6},
        SettingCase{"noise_1", nb_set_noise_cancel, nb_get_noise_cancel, 3, 0x86, 1, 0, 0xC6, 1},
        SettingCase{"noise_2", nb_set_noise_cancel, nb_get_noise_cancel, 3, 0xC6, 2, 0, 0x86, 0},
        SettingCase{"noise_3", nb_set_noise_cancel, nb_get_noise_cancel, 3, 0x06, 3, 0, 0x46, 1},
        SettingCase{"noise_4", nb_set_noise_cancel, nb_get_noise_cancel, 3, 0x06, 4, -8, 0x06, 0},
        SettingCase{"profiles_on", nb_set_builtin_profile_support, nb_get_builtin_profile_support, 3, 0x26, 1, 0,
                    0x06, 1},
        SettingCase{"profiles_off", nb_set_builtin_profile_support, nb_get_builtin_profile_support, 3, 0x06, 0, 0,
                    0x26, 0},
        SettingCase{"profiles_2", nb_set_builtin_profile_support, nb_get_builtin_profile_support, 3, 0x06, 2, -8,
                    0x06, 1},
        SettingCase{"modifiers_off", nb_set_sequence_modifiers, nb_get_sequence_modifiers, 3, 0x06, 0, 0, 0x16, 0},
        SettingCase{"modifiers_on", nb_set_sequence_modifiers, nb_get_sequence_modifiers, 3, 0xFF, 1, 0, 0xEF,
                    1}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Legacy, SleepDetectionIsToldToTheFirmware)
{
    open("fw2.1");
    m->memory[3] = 0x46;
    EXPECT_EQ(nb_set_sleep_detect(1), 0);
    // The flag is bit 7 of byte 3: 0x46 with 0x80 is 0xC6. Unlike the settings in the table above,
    // this one does not trigger a reload; the firmware's switch is changed directly.
    EXPECT_EQ(m->memory[3], 0xC6);
    EXPECT_TRUE(m->sleep_switch);
    EXPECT_EQ(m->reloads, 0);
    EXPECT_EQ(nb_get_sleep_detect(), 1);
    EXPECT_EQ(nb_set_sleep_detect(0), 0);
    EXPECT_EQ(m->memory[3], 0x46);
    EXPECT_FALSE(m->sleep_switch);
    forget();
    EXPECT_EQ(nb_set_sleep_detect(2), -8);
    EXPECT_TRUE(log.contains("invalid argument\n"));
    EXPECT_TRUE(m->requests.empty());
}

TEST_F(Legacy, FailedRequestsAreReported)
{
    open("fw2.1");
    nbsim::inject(m, nbsim::Fault::TransferError, -1);
    // Errors are negative, so they cannot be mistaken for a setting or a number of keys.
    EXPECT_EQ(nb_get_sensitivity(), -16);
    nbsim::inject(m, nbsim::Fault::TransferError, -1);
    EXPECT_EQ(nb_keys_recorded(), -16);
    EXPECT_TRUE(log.contains("Error reading high byte of size\n"));
    nbsim::inject(m, nbsim::Fault::NoReply);
    EXPECT_EQ(nb_set_record("a", 0), -7);  // recording by name passes the request's result on
    nbsim::inject(m, nbsim::Fault::TransferError, -1);
    EXPECT_EQ(nb_format_config(), -16);
}

// ---- files across generations

TEST_F(Legacy, Generation2FileLoadsIntoGeneration1)
{
    open("fw2.1");
    m->set_buttons(kThree);
    const Bytes saved = head(*m, 23);
    const std::string file = path("gen2.cfg");
    stdout_of([&] { ASSERT_EQ(nb_save_config(file.c_str()), 0); });
    nb_close_device();
    // Only the file carries over: the generation 2 model is gone, so matching bytes in the next
    // one must come from the load.
    nbsim::reset();

    open("fw1.0");
    stdout_of([&] { EXPECT_EQ(nb_load_config(file.c_str()), 0); });
    EXPECT_EQ(head(*m, 23), saved);
    EXPECT_EQ(nb_keys_recorded(), 3);
    const std::string table = stdout_of([] { nb_display_config(); });
    EXPECT_NE(table.find("vol_up"), std::string::npos) << table;
}

// ---- identity

TEST_F(Legacy, SkuAnswers)
{
    open("fw3.12");
    struct Case {
        uint8_t byte;
        const char *sku;
    };
    // Only 0 selects "norba-be"; the unknown 7 is answered like 1. With no answer at all, below,
    // the result is a null pointer.
    for (const Case &c : {Case{0, "norba-be"}, Case{1, "norba"}, Case{7, "norba"}}) {
        m->sku = c.byte;
        char *sku = nullptr;
        stdout_of([&] { sku = nb_get_sku(); });
        ASSERT_NE(sku, nullptr);
        EXPECT_STREQ(sku, c.sku);
    }
    m->sku.reset();
    EXPECT_EQ(nb_get_sku(), nullptr);
    EXPECT_TRUE(log.contains("message error\n"));
}

TEST_F(Legacy, BootloaderEntryIsJudgedByTheMissingAnswer)
{
    struct Case {
        const char *model;
        const char *bootloader;
        uint16_t pid;
    };
    for (const Case &c : {Case{"fw3.12", "bl2.0", 0x0002}, Case{"fw1.0", "bl1.0", 0x0000}}) {
        SCOPED_TRACE(c.model);
        nbsim::reset();
        open(c.model);
        m->set_buttons(kThree);
        // Copied now because the model is replaced when the bootloader starts, and m may not be
        // read after that.
        const Bytes memory = m->memory;
        const uint64_t start = g_now_us;
        EXPECT_EQ(nb_device_set_dfu(), 0);
        // Generation 2 on pauses a second for the receiver to leave.
        EXPECT_EQ(g_now_us - start, std::string(c.model) == "fw1.0" ? 0u : 1000000u);
        auto ctl = nbsim::control_transfers();
        ASSERT_EQ(ctl.size(), 1u);
        EXPECT_EQ(ctl[0].setup.wValue, 90);
        ASSERT_EQ(nbsim::plugged().size(), 1u);
        EXPECT_EQ(nbsim::plugged()[0]->name(), c.bootloader);
        EXPECT_EQ(nbsim::plugged()[0]->identity().pid, c.pid);
        // The bootloader has the receiver's EEPROM, its settings bytes first.
        const auto kept = nbsim::plugged()[0]->save();
        ASSERT_EQ(kept.count("eeprom"), 1u);
        EXPECT_EQ(kept.at("eeprom"), memory);
        nb_close_device();
        EXPECT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_BOOTLOADER);
        nb_close_device();
    }
    // A receiver that answers stayed in its firmware.
    nbsim::reset();
    open("fw2.1");
    // Request 5 of type 0xC2 is the bootloader request. Answering it with one byte stands for
    // firmware that did not restart, which has to be reported as -1.
    m->on(0xC2, 5, [](const nbsim::ControlSetup &, std::span<uint8_t> data) {
        data[0] = 0;
        return 1;
    });
    EXPECT_EQ(nb_device_set_dfu(), -1);
    EXPECT_EQ(nbsim::plugged()[0], m);
}

TEST_F(Legacy, ProductVariant)
{
    struct Case {
        // The product slot is filled from 3.0 on, so the fw2.1 case is reported as standard
        // although its model is a marvox.
        const char *model;
        int product;
    };
    // Before 3.0 the front answers the standard receiver without asking.
    for (const Case &c : {Case{"fw3.12", NB_PRODUCT_STANDARD}, Case{"fw3.12-marvox", NB_PRODUCT_MARVOX},
                          Case{"fw3.0-marvox", NB_PRODUCT_MARVOX}, Case{"fw2.1-marvox", NB_PRODUCT_STANDARD}}) {
        SCOPED_TRACE(c.model);
        nbsim::reset();
        open(c.model);
        EXPECT_EQ(nb_product_type(), c.product);
        nb_close_device();
    }
}

TEST_F(Legacy, UpgradeThroughBootloader2)
{
    open("fw3.12-marvox");
    nbsim::image::Recipe spec;
    spec.major = 3;
    spec.minor = 12;
    // The installed firmware is also 3.12, so the patch number is what tells the new one apart
    // afterwards.
    spec.patch = 1;
    spec.header_version = 0;  // bootloader 2 takes images without a header
    nbsim::image::Bytes img = nbsim::image::make(spec);
    int rc = -1;
    const std::string out = stdout_of(
        [&] { rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, "norba", nullptr, nullptr, 5); });
    ASSERT_EQ(rc, 0) << out;
    // Into bootloader 2 by the bootloader request, the pages written there,
    // and back in the new firmware of the same edition.
    EXPECT_NE(out.find("Bootloader Detected"), std::string::npos) << out;
    EXPECT_NE(out.find("FW Detected"), std::string::npos) << out;
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_FIRMWARE);
    EXPECT_EQ(nb_major_version(), 3);
    EXPECT_EQ(nb_minor_version(), 12);
    ASSERT_EQ(nbsim::plugged().size(), 1u);
    // The receiver has restarted twice and m is stale. The cast also proves that firmware, not a
    // bootloader, is plugged in now.
    auto *now = dynamic_cast<LegacyFirmware *>(nbsim::plugged()[0]);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->name(), "fw3.12-marvox");
    EXPECT_EQ(now->version.patch, 1);
    EXPECT_EQ(now->identity().pid, 0x0004);
    EXPECT_EQ(nb_keys_remaining(), 169);
}

// The buttons and settings live in the receiver's EEPROM, which the
// bootloader hands back and an upload does not touch.
TEST_F(Legacy, ButtonsAndSettingsSurviveTheBootloaderAndAnUpgrade)
{
    struct Case {
        const char *model;
        bool leave_on_request;  // bootloader 1 cannot leave on request
        uint16_t major, minor;  // the firmware the upgrade writes
    };
    for (const Case c : {Case{"fw3.12", true, 3, 12}, Case{"fw2.1", true, 2, 6}, Case{"fw1.0", false, 1, 5}}) {
        SCOPED_TRACE(c.model);
        nbsim::reset();
        open(c.model);
        m->set_buttons(kThree);
        m->memory[2] = 0x25;  // sensitivity and inter-key delay
        if (c.leave_on_request) {
            ASSERT_EQ(nb_device_set_dfu(), 0);
            nb_close_device();
            ASSERT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_BOOTLOADER);
            ASSERT_EQ(nb_leave_bootloader(), 0);
            nb_close_device();
            ASSERT_EQ(nbsim::plugged().size(), 1u);
            auto *back = dynamic_cast<LegacyFirmware *>(nbsim::plugged()[0]);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->buttons(), kThree);
            EXPECT_EQ(back->memory[2], 0x25);
            // The restarted firmware is a new model object, so the fixture's pointer has to follow
            // it.
            m = back;
            ASSERT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_FIRMWARE);
        }
        nbsim::image::Recipe spec;
        spec.header_version = 0;
        spec.major = c.major;
        spec.minor = c.minor;
        spec.patch = 2;
        Bytes img = nbsim::image::make(spec);
        int rc = -1;
        stdout_of([&] {
            nbtest::LogCapture quiet(0);
            rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, nullptr, nullptr, 5);
        });
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(nbsim::plugged().size(), 1u);
        auto *now = dynamic_cast<LegacyFirmware *>(nbsim::plugged()[0]);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->version.major, c.major);
        EXPECT_EQ(now->version.minor, c.minor);
        EXPECT_EQ(now->buttons(), kThree);
        // Bit 7 of this byte is left out of the comparison:
        // ImageRefusedInTheBootloaderRestartsTheFirmware reads it as the mark that an upgrade was
        // started. The other bits are the user's settings and must be unchanged.
        EXPECT_EQ(now->memory[2] & 0x7F, 0x25);
        EXPECT_EQ(nb_keys_recorded(), 3);
        nb_close_device();
    }
}

// An image the receiver's bootloader refuses (more than its flash holds,
// which the firmware could not tell) sends the receiver back to its
// installed firmware, untouched, instead of leaving it in the bootloader.
TEST_F(Legacy, ImageRefusedInTheBootloaderRestartsTheFirmware)
{
    // A bootloader with less flash than usual, registered under a name so that the receiver can
    // restart into it. That has to happen before the upgrade call looks the name up.
    nbsim::register_model("bl2.7", [](const nbsim::ModelName &) -> std::unique_ptr<nbsim::Model> {
        auto bl = std::make_unique<nbsim::CtrlBootloader>(2, 7);
        bl->set_geometry(128, 16384);
        return bl;
    });
    open("fw3.12");
    m->bootloader = "bl2.7";
    m->set_buttons(kThree);
    nbsim::image::Recipe spec;
    spec.header_version = 0;
    spec.length = 16384;  // fits the largest usual flash, not this one
    nbsim::image::Bytes img = nbsim::image::make(spec);
    int rc = 0;

    const std::string out = stdout_of(
        [&] { rc = nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, nullptr, nullptr, 5); });
    // The refusal is still reported as a failure, although the receiver is back in working
    // firmware.
    EXPECT_EQ(rc, -13);
    EXPECT_TRUE(log.contains("the bootloader cannot take this image: the image is larger than the receiver's "
                             "application flash"))
        << log.text();
    EXPECT_NE(out.find("Restarting the installed firmware"), std::string::npos) << out;
    nb_close_device();
    ASSERT_EQ(nbsim::plugged().size(), 1u);
    auto *back = dynamic_cast<LegacyFirmware *>(nbsim::plugged()[0]);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name(), "fw3.12");
    EXPECT_EQ(back->buttons(), kThree);
    EXPECT_FALSE(back->memory[2] & 0x80) << "no upgrade was started";
}

// Firmware cannot report its flash: the checks before it leaves use the
// rules of the bootloader it restarts into.
TEST_F(Legacy, FirmwareJudgesWithItsBootloadersRules)
{
    struct Case {
        const char *model;
        int header_version;
        uint32_t length;
        int verdict;
    };
    // 4160 bytes are 32.5 blocks of 128, so whole 64-byte pages are not enough. 32896 is 257
    // blocks of 128: it is aligned, so only its size can be the reason. The last case has a good
    // length and is turned down for its header version.
    for (const Case c : {Case{"fw3.12", 0, 4096, NB_IMAGE_OK}, Case{"fw1.0", 0, 32768, NB_IMAGE_OK},
                         Case{"fw3.12", 0, 4160, NB_IMAGE_UNALIGNED},  // 65 pages of 64 bytes
                         Case{"fw3.12", 0, 32896, NB_IMAGE_TOO_LARGE}, Case{"fw2.1", 2, 4096, NB_IMAGE_FOR_NEWER}}) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.length));
        nbsim::reset();
        open(c.model);
        nbsim::image::Recipe spec;
        spec.header_version = c.header_version;
        spec.length = c.length;
        const Bytes img = nbsim::image::make(spec);
        nb_image_rules_t rules{};
        ASSERT_EQ(nb_image_rules_of_receiver(&rules), 0);
        EXPECT_EQ(nb_image_judge(img.data(), img.size(), &rules), c.verdict);
        // The same model object is still plugged in; a trip through the bootloader would have
        // replaced it.
        EXPECT_EQ(nbsim::plugged()[0], m) << "judged without leaving the firmware";
        nb_close_device();
    }
}

// ---- binding: every firmware row of generations 0 to 3 and 255

struct BindCase {
    int major;
    int minor;
    // Builds the table expected for this version.
    nb_iface_t *(*init)(void);
};
NB_PRINT_CASE(BindCase, c.major << "." << c.minor)

class LegacyBinding : public ::testing::TestWithParam<BindCase> {};

TEST_P(LegacyBinding, BindsTheTableOfItsRevision)
{
    const BindCase &c = GetParam();
    nbtest::LogCapture quiet;
    // Both tables are allocated for the caller and released with free. They are compared as raw
    // memory, so one slot pointing to another function is enough to fail.
    std::unique_ptr<nb_iface_t, decltype(&std::free)> bound(determine_iface(2, c.major, c.minor), std::free);
    std::unique_ptr<nb_iface_t, decltype(&std::free)> want(c.init(), std::free);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(std::memcmp(bound.get(), want.get(), sizeof(nb_iface_t)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LegacyBinding,
    ::testing::Values(BindCase{0, 3, nb_fw_ver1_init}, BindCase{1, 0, nb_fw_ver1_init},
                      BindCase{1, 9, nb_fw_ver1_init}, BindCase{2, 0, nb_fw_ver2_init},
                      BindCase{2, 1, nb_fw_ver2p1_init}, BindCase{2, 6, nb_fw_ver2p1_init},
                      BindCase{2, 7, nb_fw_ver2_init}, BindCase{3, 0, nb_fw_ver3p0_init},
                      BindCase{3, 1, nb_fw_ver3p0_init}, BindCase{3, 2, nb_fw_ver3p0_init},
                      BindCase{3, 6, nb_fw_ver3p0_init}, BindCase{3, 7, nb_fw_ver3p0_init},
                      BindCase{3, 3, nb_fw_ver3p9_init}, BindCase{3, 9, nb_fw_ver3p9_init},
                      BindCase{3, 11, nb_fw_ver3p9_init}, BindCase{3, 12, nb_fw_ver3p9_init},
                      BindCase{3, 40, nb_fw_ver3p9_init}, BindCase{255, 4, nb_fw_ver2_init}),
    [](const auto &p) {
        return std::to_string(p.param.major) + "_" + std::to_string(p.param.minor);
    });

TEST(LegacyTables, EachRevisionAddsItsSlots)
{
    nbtest::LogCapture quiet;
    struct Row {
        nb_iface_t *(*init)(void);
        bool index, profiles, modifiers, sku;
    };
    // Going down the rows, a slot once filled stays filled. A null slot is how a table says that
    // its firmware lacks the function.
    for (const Row &r : {Row{nb_fw_ver1_init, false, false, false, false},
                         Row{nb_fw_ver2_init, true, false, false, false},
                         Row{nb_fw_ver2p1_init, true, true, false, false},
                         Row{nb_fw_ver3p0_init, true, true, true, false},
                         Row{nb_fw_ver3p9_init, true, true, true, true}}) {
        std::unique_ptr<nb_iface_t, decltype(&std::free)> t(r.init(), std::free);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->nb_delete_index != nullptr, r.index);
        EXPECT_EQ(t->nb_set_builtin_profile_support != nullptr, r.profiles);
        EXPECT_EQ(t->nb_get_builtin_profile_support != nullptr, r.profiles);
        EXPECT_EQ(t->nb_set_sequence_modifiers != nullptr, r.modifiers);
        EXPECT_EQ(t->nb_get_sku != nullptr, r.sku);
        // The product slot arrives together with the sequence modifiers, so it shares their
        // column.
        EXPECT_EQ(t->nb_product_type != nullptr, r.modifiers);
        // Every generation records, deletes, keeps settings and files.
        EXPECT_NE(t->nb_set_record, nullptr);
        EXPECT_NE(t->nb_set_interrupt, nullptr);
        EXPECT_NE(t->nb_set_sensitivity, nullptr);
        EXPECT_NE(t->nb_save_config, nullptr);
        EXPECT_NE(t->nb_device_set_dfu, nullptr);
        // None of these generations can transmit.
        EXPECT_EQ(t->nb_transmit_raw, nullptr);
    }
}

}  // namespace
