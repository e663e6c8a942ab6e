// Firmware 4.1 to 4.10: which slots each revision's table sets, and the
// operations the revisions add besides IR transmission and capture
// (debug-pipe query, record modes and 16-bit codes, long-press and macro
// recording, the 64-byte log, build texts, last hash, record toggle,
// partner interface, wake settings).
#include <norba/norba.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "case_printer.h"
#include "fw4_fixture.h"
#include "models/gen4_ir.h"

namespace {

using namespace fw4test;

// ---- tables

#define SLOT(name) offsetof(nb_iface_t, name)

using Slots = std::set<size_t>;

// Offsets of the slots that hold an operation in the 4.0 table, the starting point to which the
// rows below add theirs. A slot missing here is expected to be null until a revision sets it, as
// nb_normalize_config is until 4.1.
const Slots kBase = {
    SLOT(nb_set_record),       SLOT(nb_set_record_api), SLOT(nb_set_record_api_new), SLOT(nb_set_delete),
    SLOT(nb_set_interrupt),    SLOT(nb_get_state),      SLOT(nb_set_normal),         SLOT(nb_clear_state),
    SLOT(nb_format_config),    SLOT(nb_set_boot_flag),  SLOT(nb_device_set_dfu),     SLOT(nb_eeprom_peek),
    SLOT(nb_eeprom_poke),      SLOT(nb_fw_scm_hash),    SLOT(nb_log),                SLOT(nb_get_sku),
    SLOT(nb_enable_rom_table), SLOT(nb_get_rom_table),  SLOT(nb_set_debug_pipe),     SLOT(nb_get_debug_pipe),
    SLOT(nb_save_config),      SLOT(nb_load_config),    SLOT(nb_display_config),
};

struct Revision {
    int minor;
    nb_iface_t *(*init)(void);
    Slots set;      // slots the revision sets on top of the previous table
    // 4.1 shows the difference: it sets nb_set_debug_pipe again to the function 4.0 had, so that
    // slot is in set but not in changed. A slot that goes from null to a function counts as
    // changed too.
    Slots changed;  // of those, slots that then hold another operation
};
NB_PRINT_CASE(Revision, "4." << c.minor)

const Revision kRevisions[] = {
    {1,
     nb_fw_ver4p1_init,
     {SLOT(nb_set_debug_pipe), SLOT(nb_get_debug_pipe), SLOT(nb_normalize_config)},
     {SLOT(nb_get_debug_pipe), SLOT(nb_normalize_config)}},
    {2, nb_fw_ver4p2_init, {SLOT(nb_transmit_raw), SLOT(nb_unit_test)}, {SLOT(nb_transmit_raw), SLOT(nb_unit_test)}},
    {3, nb_fw_ver4p3_init, {SLOT(nb_load_config)}, {SLOT(nb_load_config)}},
    {4,
     nb_fw_ver4p4_init,
     {SLOT(nb_set_record_lp), SLOT(nb_set_record_macro), SLOT(nb_set_record_api)},
     {SLOT(nb_set_record_lp), SLOT(nb_set_record_macro), SLOT(nb_set_record_api)}},
    {5,
     nb_fw_ver4p5_init,
     {SLOT(nb_log), SLOT(nb_load_config), SLOT(nb_save_config), SLOT(nb_last_hash), SLOT(nb_fw_branch),
      SLOT(nb_fw_config), SLOT(nb_fw_dirty)},
     {SLOT(nb_log), SLOT(nb_load_config), SLOT(nb_save_config), SLOT(nb_last_hash), SLOT(nb_fw_branch),
      SLOT(nb_fw_config), SLOT(nb_fw_dirty)}},
    {6,
     nb_fw_ver4p6_init,
     {SLOT(nb_set_record_toggle), SLOT(nb_usb_iface_en)},
     {SLOT(nb_set_record_toggle), SLOT(nb_usb_iface_en)}},
    {7, nb_fw_ver4p7_init, {SLOT(nb_transmit_raw)}, {SLOT(nb_transmit_raw)}},
    {8,
     nb_fw_ver4p8_init,
     {SLOT(nb_qv_settings_set), SLOT(nb_qv_settings_get), SLOT(nb_transmit_kill), SLOT(nb_qv_wake_sig)},
     {SLOT(nb_qv_settings_set), SLOT(nb_qv_settings_get), SLOT(nb_transmit_kill), SLOT(nb_qv_wake_sig)}},
    {9,
     nb_fw_ver4p9_init,
     {SLOT(nb_set_record_api), SLOT(nb_ir_packet_poll)},
     {SLOT(nb_set_record_api), SLOT(nb_ir_packet_poll)}},
    {10, nb_fw_ver4p10_init, {SLOT(nb_transmit_raw)}, {SLOT(nb_transmit_raw)}},
};

#undef SLOT

void *slot_at(const nb_iface_t *t, size_t off)
{
    void *p;
    // Copies the pointer's bytes out, since the slots have different function pointer types and
    // one type is needed to compare them. It relies on function and data pointers having the same
    // size.
    std::memcpy(&p, reinterpret_cast<const char *>(t) + off, sizeof p);
    return p;
}

struct FreeTable {
    void operator()(nb_iface_t *t) const { std::free(t); }
};
using Table = std::unique_ptr<nb_iface_t, FreeTable>;

class RevisionTable : public ::testing::TestWithParam<Revision> {};

TEST_P(RevisionTable, StartsFromThePreviousTableAndSetsItsRow)
{
    const Revision &r = GetParam();
    // Indexed by minor number, starting with 4.0, so the entry at minor - 1 is the predecessor. A
    // new revision has to be added here as well as in kRevisions.
    static nb_iface_t *(*const inits[])(void) = {
        nb_fw_ver4p0_init, nb_fw_ver4p1_init, nb_fw_ver4p2_init, nb_fw_ver4p3_init,
        nb_fw_ver4p4_init, nb_fw_ver4p5_init, nb_fw_ver4p6_init, nb_fw_ver4p7_init,
        nb_fw_ver4p8_init, nb_fw_ver4p9_init, nb_fw_ver4p10_init,
    };
    Table prev(inits[r.minor - 1]());
    Table cur(r.init());
    ASSERT_TRUE(prev && cur);

    // Every slot set so far, from 4.0's on.
    Slots filled = kBase;
    for (const auto &earlier : kRevisions) {
        // Stops at the first later row, so kRevisions must stay in ascending order; a row out of
        // order would hide the ones after it.
        if (earlier.minor > r.minor)
            break;
        filled.insert(earlier.set.begin(), earlier.set.end());
    }
    // Walks the whole table up to dev instead of the listed slots, so an operation set by mistake
    // is caught too. This needs the members before dev to be pointer-sized.
    for (size_t off = 0; off < offsetof(nb_iface_t, dev); off += sizeof(void *)) {
        SCOPED_TRACE("slot at offset " + std::to_string(off));
        void *now = slot_at(cur.get(), off);
        void *before = slot_at(prev.get(), off);
        EXPECT_EQ(now != nullptr, filled.count(off) == 1);
        EXPECT_EQ(now != before, r.changed.count(off) == 1);
    }
    // An init function returns a table that is not yet tied to a receiver.
    EXPECT_EQ(cur->dev, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fw4, RevisionTable, ::testing::ValuesIn(kRevisions),
                         [](const ::testing::TestParamInfo<Revision> &i) {
                             return "v4p" + std::to_string(i.param.minor);
                         });

TEST_F(Fw4Device, Revision4p6HasTheSlotsOfItsPredecessors)
{
    open(6);
    EXPECT_EQ(nb_record_toggle(0), 0);
    EXPECT_EQ(nb_usb_iface_en(VELORIN, 1), 0);
    char text[64];
    // 40 characters cannot fit the 20 data bytes of a 32-byte exchange, so getting them back
    // proves that the longer log form is in use.
    m->dmesg.push_back(Bytes(40, 'x'));
    EXPECT_EQ(nb_log(text), 40);  // the 64-byte log of 4.5
    EXPECT_EQ(nb_set_record_api(2, 0, 4, 0), 0);  // the modes of 4.4
    EXPECT_EQ(count_of("record_lp"), 1u);
    uint16_t w[] = {4900, 840, 1680};
    EXPECT_EQ(nb_transmit_raw(w, 3, 0, 1), 0);  // the 32-byte form of 4.2
    EXPECT_EQ(m->received_of("irtranset").back().len, 32u);
    // These operations came with 4.8 and 4.9, so on 4.6 their slots are empty and the calls give
    // -12.
    EXPECT_EQ(nb_qv_settings_set(1, 2, 3), -12);
    EXPECT_EQ(nb_ir_packet_poll(nullptr), -12);
}

// ---- debug-pipe query

TEST_F(Fw4Device, DebugPipeQueryNamesThePipeFrom4p1)
{
    for (int rev : {0, 1}) {
        SCOPED_TRACE(rev);
        open(rev);
        m->debug_pipes = 1u << 5;
        // With just bit 5 set, 4.0 asks about pipe 0 whatever the argument and reads 0, while 4.1
        // sends 5 in the second byte and reads 1.
        EXPECT_EQ(nb_get_debug_pipe(5), rev == 0 ? 0 : 1);
        EXPECT_EQ(last_args("debug_pipe", 9), (Bytes{0, static_cast<uint8_t>(rev ? 5 : 0), 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(nb_set_debug_pipe(33, 1), -1);
        nbsim::inject(m, nbsim::Fault::StatusError);
        EXPECT_EQ(nb_get_debug_pipe(5), -12);
        nb_close_device();
        nbsim::reset();
    }
}

// ---- recording by numbers with a mode

struct RecordApiCase {
    const char *name;
    int rev;
    // mode picks the command: 0 is record, 1 record_m and 2 record_lp. key picks the report ID,
    // here 0x66 for 2, 0x67 for 3 and 0x68 for 4, with ordinary keys such as 0x04 on 1.
    int mode, modifier, key;
    const char *cmd;
    Bytes bytes;
    const char *logged;
};
NB_PRINT_CASE(RecordApiCase, c.name)

class RecordApi : public Fw4Device, public ::testing::WithParamInterface<RecordApiCase> {};

TEST_P(RecordApi, ModePicksTheCommandAndKeyFormsTheBytes)
{
    const RecordApiCase &c = GetParam();
    open(c.rev);
    ASSERT_EQ(nb_set_record_api(c.mode, c.modifier, c.key, 0), 0);
    ASSERT_EQ(m->received.size(), 1u);
    EXPECT_EQ(m->received[0].name, c.cmd);
    EXPECT_EQ(last_args(c.cmd, 3), c.bytes);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
}

// On 4.9 and 4.10 modifier is a 16-bit code for report IDs other than 1 and takes both remaining
// bytes, low byte first: 0x0223 gives 23 02, and the key value drops out. 4.4 keeps key as the
// last byte, so 0xE9 with 0x66 gives E9 66. The log also changes from decimal to hex, 233 against
// 0xE9.
const RecordApiCase kRecordApiCases[] = {
    {"v4p4Keyboard", 4, 0, 0x02, 0x04, "record", {0x01, 0x02, 0x04}, "mod: 2\n"},
    {"v4p4ConsumerKeepsKeyByte", 4, 0, 0xE9, 0x66, "record", {0x02, 0xE9, 0x66}, "mod: 233\n"},
    {"v4p4Macro", 4, 1, 0x00, 0x05, "record_m", {0x01, 0x00, 0x05}, "r_id: 1\n"},
    {"v4p4LongPress", 4, 2, 0x00, 0x67, "record_lp", {0x03, 0x00, 0x67}, "r_id: 3\n"},
    {"v4p9Consumer16Bit", 9, 0, 0x00E9, 0x66, "record", {0x02, 0xE9, 0x00}, "mod: 0xE9\n"},
    {"v4p9ConsumerHighByte", 9, 0, 0x0223, 0x66, "record", {0x02, 0x23, 0x02}, "key: 0x02\n"},
    {"v4p9Keyboard", 9, 0, 0x02, 0x04, "record", {0x01, 0x02, 0x04}, "key: 0x04\n"},
    {"v4p9BrowserLongPress", 9, 2, 0x0010, 0x68, "record_lp", {0x04, 0x10, 0x00}, "r_id: 4\n"},
    {"v4p10Macro", 10, 1, 0x00E2, 0x66, "record_m", {0x02, 0xE2, 0x00}, "mod: 0xE2\n"},
};

INSTANTIATE_TEST_SUITE_P(Forms, RecordApi, ::testing::ValuesIn(kRecordApiCases),
                         [](const ::testing::TestParamInfo<RecordApiCase> &i) { return std::string(i.param.name); });

TEST_F(Fw4Device, RecordApiRefusals)
{
    for (int rev : {4, 9}) {
        SCOPED_TRACE(rev);
        open(rev);
        EXPECT_EQ(nb_set_record_api(3, 0, 4, 0), -1);
        EXPECT_EQ(nb_set_record_api(-1, 0, 4, 0), -1);
        EXPECT_TRUE(log.contains("unknown mode: 3\n"));
        // An unknown mode is refused before any exchange. The refusal and the failed status below
        // both return -1, so the log line is what tells them apart.
        EXPECT_TRUE(m->received.empty());
        nbsim::inject(m, nbsim::Fault::StatusError);
        EXPECT_EQ(nb_set_record_api(1, 0, 4, 0), -1);
        EXPECT_TRUE(log.contains("command error"));
        nb_close_device();
        nbsim::reset();
    }
}

TEST_F(Fw4Device, RecordApiWaitsForTheButton)
{
    open(9);
    m->press_after(1, Press::Natural, 0xABCD0001);
    EXPECT_EQ(nb_set_record_api(2, 0x0223, 0x66, 5), 0);
    auto p = m->find_pattern(0xABCD0001);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lp, 1);
    EXPECT_EQ((Bytes{p->report_id, p->modifier, p->key}), (Bytes{0x02, 0x23, 0x02}));
}

// ---- long-press and macro recording by name

TEST_F(Fw4Device, LongPressAndMacroByName)
{
    open(4);
    EXPECT_EQ(nb_set_record_lp("a", 0), 0);
    EXPECT_EQ(last_args("record_lp", 3), (Bytes{0x01, 0x00, 0x04}));
    EXPECT_EQ(nb_set_record_macro("vol_up", 0), 0);
    // A consumer name gives the 16-bit form already on 4.4, with 0x00E9 as E9 00;
    // nb_set_record_api on the same revision would keep the key byte 0x66 in last place.
    EXPECT_EQ(last_args("record_m", 3), (Bytes{0x02, 0xE9, 0x00}));

    // Cleared so that the empty check below covers the two unknown names alone: they must fail
    // with -8 while being looked up, before anything reaches the receiver.
    m->received.clear();
    EXPECT_EQ(nb_set_record_lp("no_such_key", 0), -8);
    EXPECT_EQ(nb_set_record_macro("", 0), -8);
    EXPECT_TRUE(m->received.empty());
    EXPECT_TRUE(log.contains("Key does not exist"));

    m->press_after(1, Press::Exists);
    EXPECT_EQ(nb_set_record_lp("b", 3), -5);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_LT(nb_set_record_macro("b", 0), 0);
}

// ---- 4.5: log, last hash, build texts

TEST_F(Fw4Device, LongLogIsBoundedToItsExchange)
{
    open(5);
    // 52 data bytes of a 64-byte exchange plus the terminating NUL, the least a caller of this log
    // form must provide.
    char text[53];
    m->dmesg.push_back(Bytes{'b', 'o', 'o', 't', 0, 'x'});
    EXPECT_EQ(nb_log(text), 4);
    EXPECT_STREQ(text, "boot");
    EXPECT_EQ(m->received_of("dmesg_pkv").back().len, 64u);

    // 52 bytes without a terminating NUL: the text stops at the exchange.
    m->dmesg.push_back(Bytes(60, 'y'));
    EXPECT_EQ(nb_log(text), 52);
    EXPECT_EQ(std::string(text), std::string(52, 'y'));

    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_log(text), -1);
}

TEST_F(Fw4Device, LastHash)
{
    open(5);
    nbsim::gen4_ir(*m).last_hash = 0x12345678;
    // The cast turns the returned value back into the unsigned hash for the comparison; on failure
    // the value is -1 and the log gives the reason.
    EXPECT_EQ(static_cast<uint32_t>(nb_last_hash()), 0x12345678u);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_last_hash(), -1);
    EXPECT_TRUE(log.contains("couldn't get previous ir info"));
}

TEST_F(Fw4Device, BuildTextsAreBoundedAndKeptOnFailure)
{
    open(5);
    auto &ir = nbsim::gen4_ir(*m);
    ir.branch = "release-4.5";
    ir.dirty = "dirty";
    m->version.type = "debug";
    ASSERT_NE(nb_fw_branch(), nullptr);
    EXPECT_STREQ(nb_fw_branch(), "release-4.5");
    EXPECT_STREQ(nb_fw_dirty(), "dirty");
    EXPECT_STREQ(nb_fw_config(), "debug");
    EXPECT_EQ(m->received_of("versionx").back().len, 64u);

    // Texts that fill their fields without a NUL are cut to 12 characters.
    ir.branch = "ABCDEFGHIJKLMNOP";
    ir.dirty = "0123456789abc";
    EXPECT_STREQ(nb_fw_branch(), "ABCDEFGHIJKL");
    // The pointer refers to storage the library keeps and the caller does not free. It is held
    // here to show that a failed query returns null yet leaves the earlier text in place.
    char *dirty = nb_fw_dirty();
    EXPECT_STREQ(dirty, "0123456789ab");

    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_fw_dirty(), nullptr);
    EXPECT_STREQ(dirty, "0123456789ab");
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_fw_config(), nullptr);
}

// ---- 4.6: record toggle and partner interface

TEST_F(Fw4Device, RecordToggle)
{
    open(6);
    EXPECT_EQ(nb_record_toggle(0), 0);
    EXPECT_EQ(m->state, Gen4Model::kRecord);
    // A toggle carries no key, so the 20 argument bytes are zero.
    EXPECT_EQ(m->received_of("record_t").back().args, Bytes(20, 0));

    // Toggled off: the wait sees playback at once.
    EXPECT_EQ(nb_record_toggle(2), 0);
    EXPECT_EQ(m->state, Gen4Model::kPlayback);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_LT(nb_record_toggle(0), 0);
}

TEST_F(Fw4Device, PartnerInterface)
{
    open(6);
    EXPECT_EQ(nb_usb_iface_en(VELORIN, 1), 0);
    EXPECT_EQ(m->partner_interface, std::optional<bool>(true));
    EXPECT_EQ(nb_usb_iface_en(VELORIN, 0), 0);
    EXPECT_EQ(m->partner_interface, std::optional<bool>(false));

    m->commands.clear();
    // A type other than VELORIN is accepted with 0 but sends nothing, so a return of 0 does not
    // prove that an interface was switched. The command list is cleared first to make that
    // visible.
    EXPECT_EQ(nb_usb_iface_en(static_cast<usb_iface_type>(1), 1), 0);
    EXPECT_TRUE(m->commands.empty());

    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_LT(nb_usb_iface_en(VELORIN, 1), 0);
    EXPECT_TRUE(log.contains("error enaling interface"));
}

// ---- 4.8: wake settings and transmit kill

TEST_F(Fw4Device, WakeSettingsRoundTrip)
{
    open(8);
    auto &ir = nbsim::gen4_ir(*m);
    // The four bytes of the enable value differ, so a wrong byte order could not pass.
    EXPECT_EQ(nb_qv_settings_set(0x01020304, 0xAB, 0xCD), 0);
    EXPECT_EQ(ir.wake_enable, 0x01020304u);
    EXPECT_EQ(ir.high_add, 0xAB);
    EXPECT_EQ(ir.low_add, 0xCD);
    const auto set = m->received_of("qvset").back();
    EXPECT_EQ(set.len, 64u);
    EXPECT_EQ(Bytes(set.args.begin() + 4, set.args.begin() + 16), Bytes(12, 0));  // reserved words

    uint32_t en = 0;
    uint8_t hi = 0, lo = 0;
    // Changed directly in the model, so reading 7 proves that the value comes from the receiver
    // and not from what was set earlier.
    ir.wake_enable = 7;
    EXPECT_EQ(nb_qv_settings_get(&en, &hi, &lo), 0);
    EXPECT_EQ(en, 7u);
    EXPECT_EQ(hi, 0xAB);
    EXPECT_EQ(lo, 0xCD);

    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_qv_settings_set(1, 2, 3), -12);
    nbsim::inject(m, nbsim::Fault::StatusError);
    // A marker: a failed get must leave the caller's variable as it was.
    en = 99;
    EXPECT_EQ(nb_qv_settings_get(&en, &hi, &lo), -12);
    EXPECT_EQ(en, 99u);
}

TEST_F(Fw4Device, TransmitKill)
{
    open(8);
    EXPECT_EQ(nb_transmit_kill(), 0);
    EXPECT_EQ(nb_ir_transmit_kill(), 0);
    // nb_transmit_kill and nb_ir_transmit_kill both lead to the receiver's kill command, so the
    // model counts two.
    EXPECT_EQ(nbsim::gen4_ir(*m).kills, 2);
    EXPECT_EQ(m->received_of("irtranskil").back().len, 64u);
    nbsim::inject(m, nbsim::Fault::StatusError);
    EXPECT_EQ(nb_transmit_kill(), -12);
}

}  // namespace
