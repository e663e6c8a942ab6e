// The firmware 4.0 driver against the virtual receiver: its table,
// recording and the button wait, state commands, the configuration store,
// version, log, header and SKU, debug pipes and ROM tables.
#include <norba/fw4.h>
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "case_printer.h"
#include "fw4_fixture.h"

namespace {

using namespace fw4test;

// ---- the 4.0 table

TEST(Fw4p0Table, SetsExactlyTheBaseSlots)
{
// Byte offsets identify the slots, so the loop below can walk the table by position and look each
// one up in the set.
#define SLOT(name) offsetof(nb_iface_t, name)
    const std::set<size_t> expected = {
        SLOT(nb_set_record),      SLOT(nb_set_record_api), SLOT(nb_set_record_api_new), SLOT(nb_set_delete),
        SLOT(nb_set_interrupt),   SLOT(nb_get_state),      SLOT(nb_set_normal),         SLOT(nb_clear_state),
        SLOT(nb_format_config),   SLOT(nb_set_boot_flag),  SLOT(nb_device_set_dfu),     SLOT(nb_eeprom_peek),
        SLOT(nb_eeprom_poke),     SLOT(nb_fw_scm_hash),    SLOT(nb_log),                SLOT(nb_get_sku),
        SLOT(nb_enable_rom_table), SLOT(nb_get_rom_table), SLOT(nb_set_debug_pipe),     SLOT(nb_get_debug_pipe),
        SLOT(nb_save_config),     SLOT(nb_load_config),    SLOT(nb_display_config),
    };
#undef SLOT
    nb_iface_t *t = nb_fw_ver4p0_init();
    ASSERT_NE(t, nullptr);
    // One function fills both slots, which is why the command test further down sees "clearstate"
    // twice.
    EXPECT_EQ(t->nb_set_normal, t->nb_clear_state);
    // The walk stops before dev and steps by one pointer, so it relies on the members ahead of dev
    // being function pointers without gaps. A slot set but not listed fails just like a listed
    // slot left null.
    for (size_t off = 0; off < offsetof(nb_iface_t, dev); off += sizeof(void *)) {
        void *slot;
        // The slots have different function types, so the pointer's bytes are copied out instead
        // of being read through one type.
        std::memcpy(&slot, reinterpret_cast<const char *>(t) + off, sizeof slot);
        EXPECT_EQ(slot != nullptr, expected.count(off) == 1) << "slot at offset " << off;
    }
    EXPECT_EQ(t->dev, nullptr);
    // The init function hands over a heap block that the caller must release with free().
    std::free(t);
}

// ---- recording

class Fw4Record : public Fw4Device {
protected:
    void SetUp() override { open(0); }
};

// The first three argument bytes are report id, modifier and key. "A" differs from "a" only in the
// modifier byte, 0x02, with the same key 0x04.
TEST_F(Fw4Record, KeyNamesBecomeRecordBytes)
{
    struct Case {
        const char *input;
        Bytes bytes;
    };
    const Case cases[] = {
        {"a", {0x01, 0x00, 0x04}},
        {"vol_up", {0x02, 0xE9, 0x00}},
        {"A", {0x01, 0x02, 0x04}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        // Emptied for each input, so that the count of one "record" below refers to this input
        // alone.
        m->received.clear();
        EXPECT_EQ(nb_set_record(c.input, 0), 0);
        ASSERT_EQ(count_of("record"), 1u);
        Bytes args = m->received_of("record").back().args;
        EXPECT_EQ(Bytes(args.begin(), args.begin() + 3), c.bytes);
        // The command carries 20 argument bytes: the three of the key, then 17 that must be zero.
        EXPECT_EQ(Bytes(args.begin() + 3, args.end()), Bytes(17, 0));
        // No wait asked: the state is never read.
        EXPECT_EQ(count_of("ir_state"), 0u);
    }
    // These three lines come from the "vol_up" case, whose modifier 0xE9 is logged in decimal as
    // 233.
    EXPECT_TRUE(log.contains("r_id: 2\n"));
    EXPECT_TRUE(log.contains("mod: 233\n"));
    EXPECT_TRUE(log.contains("key: 0\n"));
}

TEST_F(Fw4Record, UnknownKeySendsNothing)
{
    for (const char *input : {"no_such_key", ""}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(nb_set_record(input, 0), -8);
        EXPECT_TRUE(log.contains("Key does not exist"));
    }
    // A null name must be handled like an unknown one: the same -8, and still no command, as the
    // count after it shows.
    EXPECT_EQ(nb_set_record(nullptr, 0), -8);
    EXPECT_EQ(count_of("record"), 0u);
}

TEST_F(Fw4Record, NumbersOfTheVersionOneForm)
{
    struct Case {
        int mode, modifier, key;
        Bytes bytes;
    };
    // The mode is 0 in all four rows, yet the first byte comes out as 2, 3, 4 and 1: the driver
    // derives the report id from the other numbers, and passes modifier and key on as given.
    const Case cases[] = {
        {0, 0xE9, 0x66, {0x02, 0xE9, 0x66}},  // key byte sent unchanged
        {0, 0x01, 0x67, {0x03, 0x01, 0x67}},
        {0, 0x04, 0x68, {0x04, 0x04, 0x68}},
        {0, 0x02, 0x04, {0x01, 0x02, 0x04}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(nb_set_record_api(c.mode, c.modifier, c.key, 0), 0);
        EXPECT_EQ(last_args("record", 3), c.bytes);
    }
    // The newer form takes the report id itself as its first argument, so 3 arrives as 0x03 with
    // nothing derived.
    EXPECT_EQ(nb_set_record_api_new(3, 0x01, 0x00, 0), 0);
    EXPECT_EQ(last_args("record", 3), (Bytes{0x03, 0x01, 0x00}));
}

TEST_F(Fw4Record, OtherModesAreRefusedWithoutAnExchange)
{
    // Modes 1 and 2 are refused here although they are valid report ids for nb_set_record_api_new.
    for (int mode : {1, 2, -1}) {
        EXPECT_EQ(nb_set_record_api(mode, 0, 4, 0), -1);
        EXPECT_TRUE(log.contains("unknown mode: " + std::to_string(mode)));
    }
    EXPECT_EQ(count_of("record"), 0u);
}

TEST_F(Fw4Record, RefusedRecordCommand)
{
    // A fault is used up by one exchange, so it is armed again before each of the three calls. The
    // wait argument of 5 would lead to state reads if the command had been accepted.
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_set_record("a", 5), -1);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_set_record_api(0, 0, 4, 5), -1);
    EXPECT_TRUE(log.contains("command error"));
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_set_record_api_new(1, 0, 4, 5), -1);
    // A refused command is not waited for.
    EXPECT_EQ(m->commands, (std::vector<std::string>{"record", "record", "record"}));
}

// ---- the button wait

struct WaitCase {
    const char *name;
    Press press;
    // What nb_set_record must return once the wait has seen this outcome.
    int result;
    const char *message;  // logged at level E, or null
};
NB_PRINT_CASE(WaitCase, c.name)

class Fw4Wait : public Fw4Device, public ::testing::WithParamInterface<WaitCase> {
protected:
    void SetUp() override { open(0); }
};

TEST_P(Fw4Wait, RecordOutcome)
{
    const WaitCase &c = GetParam();
    // The number says which state read reports the press: with 1 the first read already ends the
    // wait, hence the single "ir_state" below.
    m->press_after(1, c.press);
    EXPECT_EQ(nb_set_record("vol_up", 30), c.result);
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    EXPECT_FALSE(log.contains("timeout"));
    EXPECT_EQ(count_of("ir_state"), 1u);
    // An outcome reported by the receiver ends the wait without "clearstate"; that command belongs
    // to the timeout path.
    EXPECT_EQ(count_of("clearstate"), 0u);
}

// In the playback row the wait logs an unknown error with the state number, 0, and returns that
// same 0, so the result alone does not tell it from a stored button.
INSTANTIATE_TEST_SUITE_P(Outcomes, Fw4Wait,
                         ::testing::Values(WaitCase{"stored", Press::Stored, 0, nullptr},
                                           WaitCase{"no_space", Press::NoSpace, -4, "Error: no space left on device"},
                                           WaitCase{"exists", Press::Exists, -5, "Error: button already exists"},
                                           WaitCase{"not_found", Press::NotFound, -6, "Error: key not found"},
                                           WaitCase{"playback", Press::Playback, 0,
                                                    "Unknown error, contact support: 0"}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(Fw4Record, StoredButtonKeepsItsKeyRecord)
{
    // A natural press lets the model act on the signal itself: in record state it stores the hash
    // with the key bytes sent before, or reports a duplicate.
    m->press_after(3, Press::Natural, 0xCAFE0001);
    EXPECT_EQ(nb_set_record("vol_up", 30), 0);
    // The wait went on polling while the receiver stayed in record state.
    EXPECT_EQ(count_of("ir_state"), 3u);
    auto p = m->find_pattern(0xCAFE0001);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->report_id, 2);
    EXPECT_EQ(p->modifier, 0xE9);
    EXPECT_EQ(p->key, 0);
    EXPECT_TRUE(m->crc_ok());

    // The same button again is refused by the receiver.
    m->press_after(1, Press::Natural, 0xCAFE0001);
    // The key differs this time ("a" instead of "vol_up"), but the hash is the same, and the hash
    // is what makes a button a duplicate.
    EXPECT_EQ(nb_set_record("a", 30), -5);
    EXPECT_EQ(m->patterns().size(), 1u);
}

TEST_F(Fw4Record, DeleteWaitsForTheButton)
{
    ASSERT_TRUE(m->add_pattern({0x1234, 100, 0xFFFFFFFF, 0, 1, 0, 4}));
    // The press carries the hash added above, so the delete finds its button. The second round
    // sends the same hash to an empty store and gets -6.
    m->press_after(1, Press::Natural, 0x1234);
    EXPECT_EQ(nb_set_delete(1), 0);
    EXPECT_TRUE(m->patterns().empty());

    m->press_after(1, Press::Natural, 0x1234);
    EXPECT_EQ(nb_set_delete(1), -6);
    EXPECT_TRUE(log.contains("Error: key not found"));

    m->received.clear();
    // With a wait of 0 the call returns right after the command, without reading the state, and
    // leaves the receiver in delete state.
    EXPECT_EQ(nb_set_delete(0), 0);
    EXPECT_EQ(count_of("delete"), 1u);
    EXPECT_EQ(count_of("ir_state"), 0u);
    EXPECT_EQ(m->state, Gen4Model::kDelete);
}

TEST_F(Fw4Record, NoButtonTimesOutAndClearsTheState)
{
    // No press is arranged, so the wait runs out. It must then send "clearstate", or the receiver
    // would stay in record state after the caller was told of a failure.
    EXPECT_EQ(nb_set_record("a", 1), -17);
    EXPECT_TRUE(log.contains("timeout"));
    ASSERT_FALSE(m->commands.empty());
    EXPECT_EQ(m->commands.back(), "clearstate");
    EXPECT_EQ(m->state, Gen4Model::kPlayback);
    // At least two reads: a first read that still shows record state must not end the wait.
    EXPECT_GE(count_of("ir_state"), 2u);
}

TEST_F(Fw4Record, FailedStateReadEndsTheWait)
{
    // The model is put into record state directly, so that the state read is the first exchange
    // and takes the fault. Going through nb_set_record would spend the fault on the "record"
    // command.
    m->start_record(1, 0, 4);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_set_interrupt(1), -12);
    // A failed read returns at once; unlike a timeout it sends nothing more to the receiver.
    EXPECT_EQ(count_of("clearstate"), 0u);
}

// ---- state and simple commands

class Fw4Commands : public Fw4Device {
protected:
    void SetUp() override { open(0); }
};

TEST_F(Fw4Commands, StateAndItsCommands)
{
    EXPECT_EQ(nb_get_state(), 0);
    // This acts on the model and not over the bus, so it leaves no entry in the command list
    // compared below.
    m->start_delete();
    EXPECT_EQ(nb_get_state(), 2);
    EXPECT_EQ(nb_clear_state(), 0);
    EXPECT_EQ(m->state, 0);
    EXPECT_EQ(nb_set_normal(), 0);
    EXPECT_EQ(nb_set_boot_flag(), 0);
    EXPECT_EQ(m->boot_flags, 1);
    ASSERT_TRUE(m->add_pattern({7, 100, 0, 0, 1, 0, 4}));
    EXPECT_EQ(nb_format_config(), 0);
    EXPECT_TRUE(m->patterns().empty());
    EXPECT_EQ(m->commands,
              (std::vector<std::string>{"ir_state", "ir_state", "clearstate", "clearstate", "bflag", "format"}));

    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_get_state(), -12);
    // These report success whatever the receiver answers.
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_set_normal(), 0);
    nbsim::inject(m, nbsim::Fault::StatusNotFound);
    EXPECT_EQ(nb_format_config(), 0);
}

TEST_F(Fw4Commands, EnteringTheBootloaderIsQuiet)
{
    // A capture of its own, so that the check for "[E]" covers just the messages logged from here
    // on.
    nbtest::LogCapture quiet(4);
    EXPECT_EQ(nb_device_set_dfu(), 0);
    std::vector<std::string> names;
    // The names come from the bus log, because the model that received the commands is gone after
    // the reset. In a report the name starts at byte 1 and ends at its NUL.
    for (const auto &r : nbsim::output_reports())
        names.emplace_back(reinterpret_cast<const char *>(r.data() + 1));
    // The next lines index from the end of the list, so fewer than two names must stop the test
    // here.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "bflag_stay");
    EXPECT_EQ(names.back(), "reset");
    EXPECT_TRUE(quiet.contains("trying to reset the part"));
    EXPECT_FALSE(quiet.contains("[E]")) << quiet.text();
    // The receiver came back as its bootloader.
    ASSERT_EQ(nbsim::plugged().size(), 1u);
    EXPECT_EQ(nbsim::plugged()[0]->identity().pid, 0x0005);
    // The old model left the bus with the restart, so the fixture's pointer to it must not be used
    // again.
    m = nullptr;
}

TEST_F(Fw4Commands, ConfigurationStoreBytes)
{
    EXPECT_EQ(nb_eeprom_poke(20, 0xAB), 0);
    // The address takes four bytes, lowest first, and the value the next four: 20 and 0xAB give 14
    // 00 00 00 AB 00 00 00.
    EXPECT_EQ(last_args("cfg1_poke", 8), (Bytes{20, 0, 0, 0, 0xAB, 0, 0, 0}));
    EXPECT_EQ(nb_eeprom_peek(20), 0xAB);
    EXPECT_EQ(last_args("cfg1_peek", 8), (Bytes{20, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(nb_eeprom_peek(0), 0xEF);

    // The store's size is the first address outside it. A byte read back is 0 to 255, so -1 can
    // only mean an error.
    const uint32_t beyond = static_cast<uint32_t>(m->store.size());
    EXPECT_EQ(nb_eeprom_peek(beyond), -1);
    EXPECT_TRUE(log.contains("invalid address you idiot"));
    EXPECT_EQ(nb_eeprom_poke(beyond, 1), -1);
    EXPECT_TRUE(log.contains("can't write to address"));
}

TEST_F(Fw4Commands, VersionHashAndBoundedBuildText)
{
    m->version.scm_hash = 0x89ABCDEF;
    EXPECT_EQ(nb_fw_scm_hash(), 0x89ABCDEFu);

    // A type text that fills its field and the rest of the reply without NUL.
    m->on("getversion", [](std::span<const uint8_t>, unsigned) {
        Bytes data(20, 'X');
        data[0] = 4;
        data[1] = 0;
        data[6] = 0x78;
        data[7] = 0x56;
        data[8] = 0x34;
        data[9] = 0x12;
        return nbsim::CommandModel::Reply{0, data};
    });
    // The hash sits lowest byte first in bytes 6 to 9 of the reply: 78 56 34 12 reads as
    // 0x12345678.
    EXPECT_EQ(nb_fw_scm_hash(), 0x12345678u);
    // Bytes 10 to 19 are all X, ten of them, yet the logged text must stop after nine instead of
    // running on to the end of the reply or past it.
    EXPECT_TRUE(log.contains("BUILD: XXXXXXXXX\n")) << log.text();

    nbsim::inject(m, nbsim::Fault::StatusError);
    // The hash is returned unsigned, so the failure value needs the cast to compare as -1.
    EXPECT_EQ(static_cast<int>(nb_fw_scm_hash()), -1);
}

TEST_F(Fw4Commands, DeviceLogIsBounded)
{
    struct Case {
        const char *name;
        Bytes piece;
        std::string text;
    };
    const Case cases[] = {
        {"terminated", {'b', 'o', 'o', 't', 0, 'x', 'x'}, "boot"},
        {"without NUL", Bytes(20, 'L'), std::string(20, 'L')},
        {"empty", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m->dmesg.push_back(c.piece);
        char buf[64];
        // The filler shows how far nb_log writes into the buffer.
        std::memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(nb_log(buf), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string(buf), c.text);
        // A reply carries at most 20 bytes of text, so with the NUL indexes 0 to 20 may change and
        // everything from 21 on must keep the filler.
        for (size_t i = 21; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0x5A) << i;
    }
    // Exactly 20 characters and a NUL. After a failed read the old text must be gone, so a caller
    // who ignores the result prints nothing stale.
    char buf[21] = "stale";
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_log(buf), 0);
    EXPECT_STREQ(buf, "");
}

// ---- firmware header and SKU

class Fw4Header : public Fw4Device {
protected:
    void SetUp() override { open(0); }
    void set_name(const char *name, size_t n)
    {
        // The name field is 30 bytes at offset 32. Clearing it first gives shorter names their
        // NUL; a name of 30 bytes gets none, and more than 30 would overwrite the fields behind
        // it.
        std::memset(&m->app_header[32], 0, 30);
        std::memcpy(&m->app_header[32], name, n);
    }
};

TEST_F(Fw4Header, VersionTwoHeaderGivesTheNameQuietly)
{
    std::string out = stdout_of([] {
        const char *sku = nb_get_sku();
        ASSERT_NE(sku, nullptr);
        EXPECT_STREQ(sku, "NB-IR4-STD");
    });
    EXPECT_EQ(out.find("NB-IR4-STD\n"), std::string::npos);
    // 64 peeks of the first 256 bytes, then their hex dump.
    auto peeks = m->received_of("h_peek");
    // Each peek returns four bytes, so 64 of them cover the 256.
    ASSERT_EQ(peeks.size(), 64u);
    // The addresses must rise in steps of four without a gap: peek 0 asks for 0, peek 63 for 252.
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(peeks[i].args[0] | peeks[i].args[1] << 8, static_cast<int>(4 * i));
    // The dump opens with the four signature bytes, followed by the header version, 2, lowest byte
    // first.
    EXPECT_NE(out.find("fe ca be ba 02 00 00 00 79 00 00 00"), std::string::npos) << out;
}

TEST_F(Fw4Header, VersionOneHeaderPrintsTheName)
{
    // Byte 4 holds the header version. With version 1 the name is also printed on a line of its
    // own, which the version 2 test rules out.
    m->app_header[4] = 1;
    set_name("OLD-SKU", 7);
    std::string out = stdout_of([] { EXPECT_STREQ(nb_get_sku(), "OLD-SKU"); });
    EXPECT_NE(out.find("OLD-SKU\n"), std::string::npos);
}

TEST_F(Fw4Header, NameFillingItsFieldIsBounded)
{
    const std::string full(30, 'N');
    set_name(full.c_str(), 30);
    m->app_header[62] = 'T';  // app_type right behind it, no NUL between
    // The name occupies bytes 32 to 61 and the T sits at 62. A read that relied on a NUL would
    // return the 30 letters with the T attached.
    EXPECT_EQ(std::string(nb_get_sku()), full);
}

TEST_F(Fw4Header, NoHeader)
{
    struct Case {
        const char *name;
        size_t off;
        uint8_t value;
        bool prints;
    };
    // Both headers give a null SKU, but only the missing signature prints a message; an unknown
    // version is refused without one.
    const Case cases[] = {
        {"no signature", 0, 0xFF, true},
        {"unknown version", 4, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Put back after each case, so that the second one starts from a valid header with a
        // single byte changed.
        Bytes saved = m->app_header;
        m->app_header[c.off] = c.value;
        std::string out = stdout_of([] { EXPECT_EQ(nb_get_sku(), nullptr); });
        EXPECT_EQ(out.find("not a valid image\n") != std::string::npos, c.prints) << out;
        m->app_header = saved;
    }
}

TEST_F(Fw4Header, FailedPeeksReadAsOnes)
{
    // Every peek is refused. The bytes then read as ff, which does not match the signature, so the
    // result is the same as for a receiver without a header.
    m->on("h_peek", [](std::span<const uint8_t>, unsigned) { return nbsim::CommandModel::Reply{0xFF, {}}; });
    std::string out = stdout_of([] { EXPECT_EQ(nb_get_sku(), nullptr); });
    EXPECT_NE(out.find("ff ff ff ff ff ff ff ff"), std::string::npos);
    EXPECT_NE(out.find("not a valid image"), std::string::npos);
    EXPECT_TRUE(log.contains("invalid address you idiot"));
}

// A receiver that stops answering after the signature: its SKU is not
// made of the bytes that could not be read.
TEST_F(Fw4Header, PeeksFailingAfterTheSignatureGiveNoSku)
{
    int answered = 0;
    auto *model = m;
    // Ten peeks succeed, giving bytes 0 to 39: signature, version and the first eight letters of
    // the name, "NB-IR4-S". Without a check for failed peeks the rest of the name would be made of
    // ff bytes.
    m->on("h_peek", [model, &answered](std::span<const uint8_t> a, unsigned) {
        if (++answered > 10)
            return nbsim::CommandModel::Reply{0xFF, {}};
        // A good answer has eight data bytes, with the four bytes read from the header in the
        // second half.
        nbsim::CommandModel::Reply r{0, Bytes(8, 0)};
        const uint32_t addr = a[0] | a[1] << 8;
        for (uint32_t i = 0; i < 4; ++i)
            r.data[4 + i] = model->app_header[addr + i];
        return r;
    });
    stdout_of([] { EXPECT_EQ(nb_get_sku(), nullptr); });
    EXPECT_TRUE(log.contains("could not read the installed header"));
}

// ---- debug pipes

TEST_F(Fw4Commands, DebugPipes)
{
    // 32 is the highest pipe accepted; 33 is refused before anything is sent.
    EXPECT_EQ(nb_set_debug_pipe(33, 1), -1);
    EXPECT_TRUE(log.contains("pipe: 33 too high > 32"));
    EXPECT_EQ(count_of("debug_pipe"), 0u);

    EXPECT_EQ(nb_set_debug_pipe(32, 1), 0);
    // The first byte is 1 to switch a pipe on and 2 to switch it off; the pipe number follows in
    // four bytes, lowest first.
    EXPECT_EQ(last_args("debug_pipe", 9), (Bytes{1, 32, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(nb_set_debug_pipe(5, 0), 0);
    EXPECT_EQ(last_args("debug_pipe", 5), (Bytes{2, 5, 0, 0, 0}));

    // 4.0 asks without naming the pipe.
    m->debug_pipes = 1;
    EXPECT_EQ(nb_get_debug_pipe(7), 1);
    // Pipe 7 was asked for, but all 20 argument bytes stay zero.
    EXPECT_EQ(last_args("debug_pipe", 20), Bytes(20, 0));

    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_get_debug_pipe(0), -12);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_set_debug_pipe(1, 1), -12);
}

// ---- settings and ROM tables

TEST_F(Fw4Commands, RomTableBitIsWrittenBackWithTheSettings)
{
    // Words 1 and 2 get values of their own to show that changing the table bit in word 0 writes
    // them back unchanged.
    m->set_settings_word(1, 0x0000000F);
    m->set_settings_word(2, 0x00000077);
    // Setting a word on the model leaves its check value outdated, so it is brought up to date
    // before the driver runs.
    m->update_crc();
    std::string out = stdout_of([] { EXPECT_EQ(nb_enable_rom_table(2, 1), 0); });
    auto pokes = m->received_of("cfg1_poke");
    // Three settings words of four bytes, written one byte at a time to store addresses 16 to 27.
    ASSERT_EQ(pokes.size(), 12u);
    // Table 2 is bit 2 of word 0, hence 0x04; the other eight bytes are words 1 and 2 as set
    // above.
    const Bytes written = {0x04, 0, 0, 0, 0x0F, 0, 0, 0, 0x77, 0, 0, 0};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(static_cast<int>(pokes[i].args[0]), static_cast<int>(16 + i));
        EXPECT_EQ(static_cast<int>(pokes[i].args[4]), static_cast<int>(written[i]));
    }
    // The check value must be renewed after the last byte is written, otherwise it would not match
    // the new settings.
    EXPECT_EQ(m->commands.back(), "updatecrc");
    EXPECT_TRUE(m->crc_ok());
    EXPECT_NE(out.find("04 00 00 00 0f 00 00 00 77 00 00 00"), std::string::npos) << out;

    EXPECT_EQ(nb_get_rom_table(2), 1);
    EXPECT_EQ(nb_get_rom_table(1), 0);
    EXPECT_EQ(nb_enable_rom_table(5, 1), 0);
    EXPECT_EQ(nb_enable_rom_table(2, 0xFE), 0);  // only the lowest bit counts
    // Word 0 went from 0x04 to 0x24 with table 5 switched on, then to 0x20, because 0xFE has its
    // lowest bit clear and so switched table 2 off.
    EXPECT_EQ(m->settings_word(0), 0x20u);
    EXPECT_EQ(m->settings_word(2), 0x77u);
}

TEST_F(Fw4Commands, RomTableRefusals)
{
    // Tables 0 to 5 exist, so 6 is the first number refused, and no settings byte is written for
    // it.
    EXPECT_EQ(nb_enable_rom_table(6, 1), -8);
    EXPECT_TRUE(log.contains("invalid or unsupported table: 6"));
    EXPECT_EQ(nb_get_rom_table(6), -8);
    EXPECT_EQ(count_of("cfg1_poke"), 0u);

    nbsim::inject(m, nbsim::Fault::StatusError);
    // The settings start at address 16, so the failed first peek is the one named in the log.
    EXPECT_EQ(nb_get_rom_table(0), -1);
    EXPECT_TRUE(log.contains("invalid address: 16"));
    EXPECT_TRUE(log.contains("couldn't get config"));

    // A failed write stops at once, before "updatecrc".
    m->on("cfg1_poke", [](std::span<const uint8_t>, unsigned) { return nbsim::CommandModel::Reply{0xFF, {}}; });
    // Reading the settings still works here; just the writes are refused.
    EXPECT_EQ(nb_enable_rom_table(1, 1), -1);
    EXPECT_EQ(m->commands.back(), "cfg1_poke");
}

TEST_F(Fw4Commands, UpdateCrc)
{
    // The settings are covered by the check value, so changing a word makes it wrong until
    // "updatecrc" is run.
    m->set_settings_word(2, 0x1234);
    EXPECT_FALSE(m->crc_ok());
    EXPECT_EQ(nb_update_crc(), 0);
    EXPECT_TRUE(m->crc_ok());
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_update_crc(), -1);
    EXPECT_TRUE(log.contains("couldn't execute updatecrc command"));
}

}  // namespace
