// The firmware model of generations 1 to 3: control requests, the
// configuration memory and the record/delete state machine.
#include "legacy_model.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace nbsim {

namespace {

// Handlers return either a byte count of 0 or more or one of these negative libusb codes.
constexpr int kStall = -9;     // LIBUSB_ERROR_PIPE
constexpr int kTimeout = -7;   // LIBUSB_ERROR_TIMEOUT
constexpr int kGone = -4;      // LIBUSB_ERROR_NO_DEVICE
constexpr uint16_t kBootloaderMagic = 90;
// Older state files of a bootloader kept only the memory's first bytes.
constexpr size_t kBootSettings = 256;

// Settings of a new receiver: sensitivity 3, inter-key delay 6; built-in
// profiles and sequence modifiers on; the product variant in bits 2..1
// (0b11 standard, 0b10 the marvox edition).
constexpr uint8_t kDefaultSettings = 0x36;
constexpr uint8_t kStandardFlags = 0x06;
constexpr uint8_t kMarvoxFlags = 0x04;

// Answers one byte (when the host asked for one) and returns the count.
int answer(std::span<uint8_t> data, uint8_t byte)
{
    // A request without a data stage still takes effect; it succeeds with a count of 0.
    if (data.empty())
        return 0;
    data[0] = byte;
    return 1;
}

// "fw0.N" to "fw3.N" and "fw255.N" name this model, also as "-marvox".
std::unique_ptr<Model> make_legacy(const ModelName &n)
{
    // make_model returns this null as it stands and does not go on to the general "fw" factory, so
    // "fw2.1-foo" names no model.
    if (!n.variant.empty() && n.variant != "marvox")
        return nullptr;
    // The CLI's virtual mode runs unattended.
    return std::make_unique<LegacyFirmware>(n.major, n.minor, n.variant == "marvox", true);
}

// Registers during static initialisation. These keys are longer than the built-in "fw", and
// make_model tries the longer ones first, so the listed major versions get this model while "fw4"
// still reaches the general factory.
const bool registered = [] {
    for (const char *key : {"fw0", "fw1", "fw2", "fw3", "fw255"})
        register_model(key, make_legacy);
    return true;
}();

}  // namespace

LegacyFirmware::LegacyFirmware(int major, int minor, bool marvox, bool auto_press_on)
    : UsbFirmware(major, minor, marvox), auto_press(auto_press_on)
{
    (void)registered;
    // Puts major and minor in the two low bytes, so that revisions differ: 2.15 gives 0x4E0B020F
    // and 255.1 gives 0x4E0BFF01.
    version.scm_hash = 0x4E0B0000u | static_cast<uint32_t>(major & 0xFF) << 8 | static_cast<uint32_t>(minor & 0xFF);
    // generation() reads version.major, which the UsbFirmware constructor has already set by now.
    bootloader = generation() == 1 ? "bl1.0" : "bl2.0";
    if (generation() == 3 && minor >= 9)
        sku = 1;

    memory = new_memory(marvox);

    // ---- modes and state
    on(0xC0, 0, [this](const ControlSetup &, std::span<uint8_t> data) {
        // Drops the pending operation but leaves queued scripts alone; they wait for the next
        // record or delete.
        pending_.reset();
        state = kPlayback;
        return answer(data, 0);
    });
    on(0xC0, 1, [this](const ControlSetup &s, std::span<uint8_t> data) {
        // The key's usage comes in the low byte of wValue and its modifier in that of wIndex.
        // Pending lists usage before modifier, whereas Button lists modifier first, so keep the
        // positional order here.
        start(Pending{false, static_cast<uint8_t>(s.wValue), static_cast<uint8_t>(s.wIndex)});
        return answer(data, 0);
    });
    on(0xC0, 2, [this](const ControlSetup &, std::span<uint8_t> data) {
        start(Pending{true, 0, 0});
        return answer(data, 0);
    });
    // Generation 1 gets no handler for request 5, so a state request stalls there and the outcome
    // travels over the interrupt endpoint instead.
    if (generation() >= 2) {
        on(0xC0, 5, [this](const ControlSetup &, std::span<uint8_t> data) {
            // Polls count while something is pending, starting from the 0 that start() sets. A
            // queued script takes precedence over auto_press, even while its poll has not yet
            // come.
            if (pending_) {
                ++polls_;
                if (!scripts_.empty()) {
                    if (polls_ >= scripts_.front().polls) {
                        // Copied before pop_front(), which would leave a reference to the front
                        // element dangling.
                        const Script s = scripts_.front();
                        scripts_.pop_front();
                        press(s.what, s.hash);
                    }
                } else if (auto_press && polls_ >= kAutoPressPolls) {
                    press(Press::Natural);
                }
            }
            // Read after any press above, so the poll that triggers it already reports the
            // outcome. With press_after(2, Natural), a record answers 1 on the first poll and 3 on
            // the second if the button was stored. The outcome stays readable until a later
            // request changes the state.
            return answer(data, state);
        });
    } else {
        on_interrupt([this](uint8_t endpoint, std::span<uint8_t> data, int *transferred) {
            if (endpoint != kAnswerEndpoint)
                return kTimeout;
            return answer_interrupt(data, transferred);
        });
    }
    on(0xC0, 6, [this](const ControlSetup &, std::span<uint8_t> data) {
        // The old state is saved first because the host is told what it interrupted, not the
        // playback state it ends in.
        const uint8_t was = state;
        pending_.reset();
        state = kPlayback;
        return answer(data, was);
    });
    on(0xC0, 7, [this](const ControlSetup &s, std::span<uint8_t> data) {
        sleep_switch = s.wValue != 0;
        return answer(data, 0);
    });

    // ---- configuration memory
    on(0xC0, 3, [this](const ControlSetup &, std::span<uint8_t> data) {
        format();
        return answer(data, 0);
    });
    // Deleting by key: the first button of that key; the answer byte is
    // the state the deletion ends in.
    on(0xC0, 4, [this](const ControlSetup &s, std::span<uint8_t> data) {
        auto all = buttons();
        auto it = std::find_if(all.begin(), all.end(), [&s](const Button &b) {
            return b.usage == (s.wValue & 0xFF) && b.modifier == (s.wIndex & 0xFF);
        });
        const bool found = it != all.end();
        if (found) {
            all.erase(it);
            set_buttons(all);
        }
        // The reply fills the host's whole buffer: the outcome in byte 0, zeros after it. An empty
        // buffer yields 0, though the button is deleted all the same. The member `state` is not
        // touched.
        std::fill(data.begin(), data.end(), 0);
        return answer(data, found ? kDone : kNotFound) ? static_cast<int>(data.size()) : 0;
    });
    on(0xC2, 2, [this](const ControlSetup &s, std::span<uint8_t> data) {
        // wValue can reach 65535 but the memory ends at 1023, so a higher address stalls instead
        // of indexing past the vector.
        if (s.wValue >= memory.size())
            return kStall;
        return answer(data, memory[s.wValue]);
    });
    on(0xC2, 3, [this](const ControlSetup &s, std::span<uint8_t> data) {
        if (s.wValue >= memory.size())
            return kStall;
        // A raw write may hit the size field in bytes 0 and 1. Therefore buttons() and
        // add_button() check the size before they use it as an offset.
        memory[s.wValue] = static_cast<uint8_t>(s.wIndex);
        return answer(data, 0);
    });
    on(0xC2, 7, [this](const ControlSetup &, std::span<uint8_t> data) {
        ++reloads;
        return answer(data, 0);
    });

    // ---- identity and restarts
    on(0xC2, 5, [this](const ControlSetup &s, std::span<uint8_t>) {
        if (s.wValue != kBootloaderMagic)
            return kStall;
        pending_.reset();
        state = kPlayback;
        // The bootloader gets a copy of the memory before it is set to replace this model. The
        // host sees the device vanish whether or not a model of that name could be built.
        if (auto next = make_model(bootloader)) {
            next->load({{"eeprom", memory}});
            reenumerate_as = std::move(next);
        }
        return kGone;
    });
    on(0xC2, 6, [this](const ControlSetup &, std::span<uint8_t> data) {
        pending_.reset();
        state = kPlayback;
        return answer(data, 0);
    });
    on(0xC2, 12, [this](const ControlSetup &, std::span<uint8_t> data) {
        // The hash takes the first four of eight bytes and the rest stay zero; a shorter host
        // buffer gets the leading part.
        Bytes hash(8, 0);
        put32(hash, 0, version.scm_hash);
        const size_t n = std::min(data.size(), hash.size());
        std::copy_n(hash.begin(), n, data.begin());
        return static_cast<int>(n);
    });
    on(0xC2, 13, [this](const ControlSetup &, std::span<uint8_t> data) {
        if (!sku)
            return kStall;
        return answer(data, *sku);
    });
}

Bytes LegacyFirmware::new_memory(bool marvox)
{
    Bytes m(kMemorySize, 0xFF);
    // The size is stored high byte first and includes the five header bytes, so an empty memory
    // holds 0x00, 0x05 and one button makes it 11.
    m[0] = static_cast<uint8_t>(kEmptySize >> 8);
    m[1] = static_cast<uint8_t>(kEmptySize);
    m[2] = kDefaultSettings;
    m[3] = marvox ? kMarvoxFlags : kStandardFlags;
    m[4] = 0;
    return m;
}

int LegacyFirmware::generation() const
{
    return version.major <= 1 ? 1 : version.major == 3 ? 3 : 2;
}

// ---- configuration memory

uint16_t LegacyFirmware::size() const
{
    return static_cast<uint16_t>(memory[0] << 8 | memory[1]);
}

void LegacyFirmware::set_size(uint16_t n)
{
    memory[0] = static_cast<uint8_t>(n >> 8);
    memory[1] = static_cast<uint8_t>(n);
}

std::vector<LegacyFirmware::Button> LegacyFirmware::buttons() const
{
    std::vector<Button> out;
    // The size field may claim more than the memory has, so it is capped. A trailing partial entry
    // is skipped: with size 16, the button at 5 ends at 11 and is read, while the next would end
    // at 17.
    const size_t end = std::min<size_t>(size(), memory.size());
    for (size_t at = kEmptySize; at + kButtonSize <= end; at += kButtonSize) {
        std::span<const uint8_t> b(memory.data() + at, kButtonSize);
        out.push_back(Button{le32(b, 0), b[4], b[5]});
    }
    return out;
}

bool LegacyFirmware::add_button(const Button &b)
{
    const size_t at = size();
    // A size below 5 is refused because the entry would overwrite the header. The limit of 1020
    // leaves room for 169 buttons: the last starts at 1013 and ends at 1019.
    if (at < kEmptySize || at + kButtonSize > kButtonsEnd)
        return false;
    put32(memory, at, b.hash);
    memory[at + 4] = b.modifier;
    memory[at + 5] = b.usage;
    set_size(static_cast<uint16_t>(at + kButtonSize));
    return true;
}

void LegacyFirmware::set_buttons(const std::vector<Button> &all)
{
    // Clearing first resets the size to 5, so the buttons are packed from the start and a deletion
    // leaves no gap. Callers pass the list from buttons() less one entry, which fits again.
    format();
    for (const Button &b : all)
        add_button(b);
}

void LegacyFirmware::format()
{
    std::fill(memory.begin() + kEmptySize, memory.end(), 0xFF);
    set_size(kEmptySize);
}

// ---- record and delete

void LegacyFirmware::start(Pending p)
{
    pending_ = p;
    polls_ = 0;
    state = p.deleting ? kDelete : kRecord;
}

uint32_t LegacyFirmware::new_hash()
{
    const auto all = buttons();
    for (;;) {
        // The sequence wraps modulo 2^32. Its seed is not saved, so a restarted model repeats it;
        // the comparison with stored buttons passes over hashes already taken. 0 is excluded
        // because press() reads it as "no hash given".
        hash_seed_ = hash_seed_ * 1664525u + 1013904223u;
        if (hash_seed_ != 0 && hash_seed_ != 0xFFFFFFFFu &&
            std::none_of(all.begin(), all.end(), [this](const Button &b) { return b.hash == hash_seed_; }))
            return hash_seed_;
    }
}

void LegacyFirmware::press(Press what, uint32_t hash)
{
    if (!pending_)
        return;
    // Copied before the reset, as the outcome below still needs the key and the kind of operation.
    const Pending p = *pending_;
    pending_.reset();
    polls_ = 0;
    auto all = buttons();
    switch (what) {
    case Press::Natural:
        if (p.deleting) {
            // A given hash selects that button; 0 selects the last one stored, and an empty memory
            // ends in kNotFound.
            auto it = hash ? std::find_if(all.begin(), all.end(), [hash](const Button &b) { return b.hash == hash; })
                           : (all.empty() ? all.end() : all.end() - 1);
            if (it == all.end()) {
                state = kNotFound;
            } else {
                all.erase(it);
                set_buttons(all);
                state = kDone;
            }
        } else if (hash && std::any_of(all.begin(), all.end(), [hash](const Button &b) { return b.hash == hash; })) {
            state = kExists;
        } else {
            state = add_button(Button{hash ? hash : new_hash(), p.modifier, p.usage}) ? kDone : kNoSpace;
        }
        break;
    case Press::NoSpace: state = kNoSpace; break;
    case Press::Exists: state = kExists; break;
    case Press::NotFound: state = kNotFound; break;
    case Press::Playback: state = kPlayback; break;
    }
}

void LegacyFirmware::press_after(int polls, Press what, uint32_t hash)
{
    // Counts below 1 are raised to 1, the first poll.
    scripts_.push_back(Script{std::max(polls, 1), what, hash});
}

int LegacyFirmware::answer_interrupt(std::span<uint8_t> data, int *transferred)
{
    // Tested before anything is consumed, so a read without a buffer costs neither a script nor
    // the pending operation.
    if (data.empty())
        return kTimeout;
    // Goes out ahead of the state machine and leaves the pending operation for a later read.
    if (raw_answer) {
        data[0] = *raw_answer;
        raw_answer.reset();
        *transferred = 1;
        return 0;
    }
    if (!pending_)
        return kTimeout;
    if (!scripts_.empty()) {
        const Script s = scripts_.front();
        scripts_.pop_front();
        press(s.what, s.hash);
    } else if (auto_press) {
        press(Press::Natural);
    } else {
        return kTimeout;  // nobody pressed a button
    }
    // Generation 1 reports 0 done, 1 no space, 2 exists, 3 not found; a
    // press that ends nothing leaves the host waiting.
    if (state == kPlayback)
        return kTimeout;
    const uint8_t byte = state == kDone ? 0 : state == kNoSpace ? 1 : state == kExists ? 2 : 3;
    // Back to playback once the outcome is delivered, so it is reported a single time.
    state = kPlayback;
    data[0] = byte;
    *transferred = 1;
    return 0;
}

// ---- state file

std::map<std::string, Bytes> LegacyFirmware::save() const
{
    // A pending operation and queued scripts are not saved.
    std::map<std::string, Bytes> mem{{"eeprom", memory}};
    if (sku)
        mem["sku"] = Bytes{*sku};
    return mem;
}

void LegacyFirmware::load(const std::map<std::string, Bytes> &mem)
{
    // Entries of another length are ignored. The older 256-byte form overwrites the start of the
    // memory and keeps the rest as it was.
    if (auto it = mem.find("eeprom"); it != mem.end() && it->second.size() == kMemorySize)
        memory = it->second;
    else if (auto s = mem.find("settings"); s != mem.end() && s->second.size() == kBootSettings)
        std::copy(s->second.begin(), s->second.end(), memory.begin());
    if (auto it = mem.find("sku"); it != mem.end() && it->second.size() == 1)
        sku = it->second[0];
}

}  // namespace nbsim
