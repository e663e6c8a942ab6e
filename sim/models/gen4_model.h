// The virtual receiver's generation-4 firmware (4.0 to 4.10).
//
// One model for every revision: the constructor registers the commands the
// revision knows, the configuration store holds a configuration image
// (header, check value, settings, 16-byte button patterns), and a record or
// delete waits for a "button" that the test presses.
//
// Pressing buttons. The library waits for a button by polling "ir_state"
// in the calling thread, so a test cannot press while it waits; instead it
// scripts the press beforehand:
//     m->press_after(2, Gen4Model::Press::Natural);  // on the 2nd poll
//     nb_set_record("a", 1);                          // returns 0
// Press::Natural stores (or deletes) the button if the store allows it,
// the other outcomes force a final state. Without a script the receiver
// stays in its record or delete state, as when no button is ever pressed.
// In auto_press mode (what the factory builds for the CLI's virtual mode
// unless the environment variable NORBA_SIM_IDLE_REMOTE is set) a pending
// record or delete completes by itself with a new button after
// kAutoPressPolls polls. A pending record or delete is kept in the state
// file.
//
// Adding commands. A later revision's commands live in their own source
// file, which registers an extension from a static initialiser:
//     namespace { const bool added = (nbsim::register_gen4_extension(
//         [](nbsim::Gen4Model &m) { if (m.revision() >= 2) m.handle("irtranset", ...); }), true); }
// Every extension runs at the end of each Gen4Model's constructor. Use
// handle() rather than on() so the arguments land in `received`; use the
// public state below (state machine, image, patterns) instead of copies of
// it; add save_hooks/load_hooks entries for memory that must survive in the
// state file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model.h"

namespace nbsim {

struct Gen4Ir;  // sim/gen4_ir.h

class Gen4Model : public HidFirmware {
public:
    // Configuration image layout.
    static constexpr uint32_t kMagic = 0xDEADBEEF;
    static constexpr size_t kCrcFrom = 16;       // first byte the check value covers
    static constexpr size_t kSettings = 16;      // rom_table, timing, general
    static constexpr size_t kPatterns = 28;      // first pattern
    static constexpr size_t kPatternSize = 16;
    static constexpr uint32_t kDefaultMaxPatterns = 200;
    // Application header region that "h_peek" reads.
    static constexpr uint32_t kAppSignature = 0xBABECAFE;
    static constexpr size_t kAppHeaderSize = 256;
    static constexpr int kAutoPressPolls = 2;

    // Receiver states of "ir_state".
    enum State : uint8_t {
        kPlayback = 0,
        kRecord = 1,
        kDelete = 2,
        kDone = 3,
        kNoSpace = 4,
        kExists = 5,
        kNotFound = 6,
    };

    // One stored button.
    struct Pattern {
        uint32_t hash = 0;
        uint32_t te = 100;
        uint32_t next = 0xFFFFFFFF;
        uint8_t lp = 0;
        uint8_t report_id = 0;
        uint8_t modifier = 0;
        uint8_t key = 0;
        bool operator==(const Pattern &) const = default;
    };

    // What a button press does to the pending record or delete.
    enum class Press {
        Natural,   // record: stored, or kExists / kNoSpace; delete: deleted or kNotFound
        Stored,    // final state kDone; a record stores, a delete removes the button if stored
        NoSpace,   // final state kNoSpace, nothing stored
        Exists,    // final state kExists
        NotFound,  // final state kNotFound
        Playback,  // straight back to state 0
    };

    // One command as received: name, argument bytes (20 or 52), length.
    struct Exchange {
        std::string name;
        Bytes args;
        unsigned len = 0;
    };

    // revision: the minor version, 0 to 10.
    explicit Gen4Model(int revision, bool auto_press = false);

    int revision() const { return version.minor; }

    // Registers a command whose exchanges are appended to `received`.
    void handle(std::string name, Handler h);
    std::vector<Exchange> received;
    // The exchanges of one command name, oldest first.
    std::vector<Exchange> received_of(const std::string &name) const;

    // ---- configuration store
    // The store's bytes; the image is its first image_size() bytes and the
    // rest reads as 0xFF until written.
    Bytes store;
    uint32_t max_patterns = kDefaultMaxPatterns;
    // Answer of "cfg1_size" when set, whatever the image holds.
    std::optional<uint32_t> reported_size;

    // Length of the image: header, settings and the header's count of
    // patterns, bounded by the store.
    uint32_t image_size() const;
    Bytes image() const;
    // Replaces the image; the rest of the store becomes 0xFF.
    void set_image(std::span<const uint8_t> img);
    // Recomputes the header's check value ("updatecrc").
    void update_crc();
    bool crc_ok() const;
    // Erases every pattern ("format"); header and settings stay.
    void format();

    std::vector<Pattern> patterns() const;
    std::optional<Pattern> find_pattern(uint32_t hash) const;
    // Appends a pattern and updates count and check value; false when full.
    bool add_pattern(const Pattern &p);
    // Removes the pattern with hash; false when none has it.
    bool remove_pattern(uint32_t hash);
    uint32_t settings_word(size_t index) const;  // 0 rom_table, 1 timing, 2 general
    void set_settings_word(size_t index, uint32_t value);

    // The receiver's check value over the image bytes (must match the
    // library's crc32_slow).
    static uint32_t crc32_slow(std::span<const uint8_t> data, uint32_t crc);

    // ---- record and delete
    uint8_t state = kPlayback;
    // Starts a record of the key record; lp is stored as the pattern's
    // long-press marker.
    void start_record(uint8_t report_id, uint8_t modifier, uint8_t key, uint8_t lp = 0);
    void start_delete();
    // Ends the pending record or delete now; hash 0 picks a new button (or,
    // for a delete, the last stored one).
    void press(Press what, uint32_t hash = 0, uint32_t te = 100);
    // Scripts a press for the polls-th "ir_state" of a pending record or
    // delete; several scripts serve successive records in order.
    void press_after(int polls, Press what, uint32_t hash = 0, uint32_t te = 100);
    bool auto_press = false;
    // A new button hash that no stored pattern has.
    uint32_t new_hash();

    // ---- other memory
    // Installed firmware: its first bytes start with the application header;
    // reads past the end give 0xFF.
    Bytes app_header;
    // Pieces of the device log; each "dmesg_pkv" answers one verbatim
    // (truncated to the exchange), then empty text.
    std::deque<Bytes> dmesg;
    uint64_t debug_pipes = 0;  // bit n: pipe n enabled
    int boot_flags = 0;        // "bflag" count
    bool stay_in_bootloader = false;
    int resets = 0;
    // Model made when the receiver restarts after "bflag_stay" and "reset".
    std::string bootloader = "bl3.3";

    // State file memory.
    std::map<std::string, Bytes> save() const override;
    void load(const std::map<std::string, Bytes> &mem) override;
    std::vector<std::function<void(std::map<std::string, Bytes> &)>> save_hooks;
    std::vector<std::function<void(const std::map<std::string, Bytes> &)>> load_hooks;

    // State of the IR commands of 4.2 on (sim/gen4_ir.h), set by their
    // extension.
    std::shared_ptr<Gen4Ir> ir;

private:
    struct Pending {
        bool deleting = false;
        uint8_t report_id = 0, modifier = 0, key = 0, lp = 0;
    };
    struct Script {
        int polls;
        Press what;
        uint32_t hash;
        uint32_t te;
    };
    void on_state_poll();
    void set_count(uint32_t n);
    uint32_t count() const;

    std::optional<Pending> pending_;
    std::deque<Script> scripts_;
    int polls_ = 0;
    uint32_t hash_seed_ = 0x1D2C3B4Au;
};

// Adds commands to every Gen4Model built afterwards (see above).
using Gen4Extension = std::function<void(Gen4Model &)>;
void register_gen4_extension(Gen4Extension ext);

}  // namespace nbsim
