// The virtual receiver's firmware of generations 1 to 3 (and the 255.x beta
// series): vendor control requests over the USB control transport, a
// 1024-byte configuration memory, and the record/delete state machine.
//
// Pressing buttons works as on the generation-4 model (gen4_model.h): the
// test scripts the press before the library waits,
//     m->press_after(2, LegacyFirmware::Press::Natural);  // on the 2nd state poll
//     nb_set_record("a", 1);                               // returns 0
// Generation 2 and 3 count state requests; generation 1 has none and
// answers the outcome on interrupt endpoint 0x83, where the first scripted
// press is taken at once. Without a script the receiver keeps waiting (a
// generation-1 interrupt read times out). In auto_press mode (what the
// factory builds, for the CLI's virtual mode) a pending record or delete
// completes by itself with a new button.
//
// Entry into the bootloader (0xC2/5 with wValue 90) re-enumerates the
// receiver as the model named by `bootloader` (bl1.0 for generation 1,
// bl2.0 otherwise), which is handed this model's memory, the receiver's
// EEPROM, through load() under "eeprom"; its first bytes are the
// bootloader's settings bytes, and the bootloader hands it back when it
// starts the firmware again. load() also takes the first 256 bytes alone
// ("settings", from older state files). The request itself is never
// answered.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model.h"

namespace nbsim {

class LegacyFirmware : public UsbFirmware {
public:
    static constexpr size_t kMemorySize = 1024;
    static constexpr uint16_t kEmptySize = 5;
    static constexpr size_t kButtonSize = 6;
    static constexpr uint16_t kButtonsEnd = 1020;
    static constexpr uint8_t kAnswerEndpoint = 0x83;
    static constexpr int kAutoPressPolls = 2;

    // Receiver states of the state request.
    enum State : uint8_t {
        kPlayback = 0,
        kRecord = 1,
        kDelete = 2,
        kDone = 3,
        kNoSpace = 4,
        kExists = 5,
        kNotFound = 6,
    };

    // What a button press does to the pending record or delete.
    enum class Press {
        Natural,   // record: stored, or kExists / kNoSpace; delete: the last button, or kNotFound
        NoSpace,   // final state kNoSpace
        Exists,    // final state kExists
        NotFound,  // final state kNotFound
        Playback,  // straight back to state 0
    };

    struct Button {
        uint32_t hash = 0;
        uint8_t modifier = 0;
        uint8_t usage = 0;
        bool operator==(const Button &) const = default;
    };

    LegacyFirmware(int major, int minor, bool marvox, bool auto_press = false);

    // The memory of a new receiver: no buttons, the default settings.
    static Bytes new_memory(bool marvox);

    // 1 for firmware 0.x and 1.x, 3 for 3.x, otherwise 2 (2.x and 255.x).
    int generation() const;

    // ---- configuration memory
    Bytes memory;
    uint16_t size() const;
    void set_size(uint16_t size);
    // Buttons from address 5, as many as the size holds whole.
    std::vector<Button> buttons() const;
    // Appends a button and grows the size; false when the memory is full.
    bool add_button(const Button &b);
    // Sets the memory to exactly these buttons, the header kept.
    void set_buttons(const std::vector<Button> &all);
    // Erases every button; the settings stay.
    void format();

    // ---- record and delete
    uint8_t state = kPlayback;
    void press(Press what, uint32_t hash = 0);
    void press_after(int polls, Press what, uint32_t hash = 0);
    bool auto_press = false;
    // Generation 1: the next interrupt answer byte as given, whatever is
    // pending.
    std::optional<uint8_t> raw_answer;

    // ---- other state
    std::optional<uint8_t> sku;  // answer of the SKU request; none: stalled
    bool sleep_switch = false;   // what the sleep-switch request last said
    int reloads = 0;             // settings reload requests
    std::string bootloader;      // model entered by the bootloader request

    std::map<std::string, Bytes> save() const override;
    void load(const std::map<std::string, Bytes> &mem) override;

private:
    struct Pending {
        bool deleting = false;
        uint8_t usage = 0, modifier = 0;
    };
    struct Script {
        int polls;
        Press what;
        uint32_t hash;
    };
    void start(Pending p);
    // The generation-1 answer of the pending operation, or -7 when no
    // button is pressed.
    int answer_interrupt(std::span<uint8_t> data, int *transferred);
    uint32_t new_hash();

    std::optional<Pending> pending_;
    std::deque<Script> scripts_;
    int polls_ = 0;
    uint32_t hash_seed_ = 0x2B1E0A55u;
};

}  // namespace nbsim
