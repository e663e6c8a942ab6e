// The generation-4 firmware model: commands, configuration store, the
// record/delete state machine and the installed application header.
#include "gen4_model.h"
#include "image_gen.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace nbsim {

namespace {

constexpr size_t kCmdHeader = 12;   // name and status before the data field
constexpr size_t kWriteHeader = 5;  // "cfg1_write": addr u32, len u8
// Highest minor that gets a Gen4Model: "fw4.10" does, while "fw4.11" becomes a plain HidFirmware.
constexpr int kLastRevision = 10;




CommandModel::Reply error_reply()
{
    return CommandModel::Reply{0xFF, {}};
}

// The list is a function-local static, built on first call, so an extension registered during
// another source file's static initialization already finds it constructed.
std::vector<Gen4Extension> &extensions()
{
    static std::vector<Gen4Extension> list;
    return list;
}

// "fw4.N" names this model; minors without a driver stay plain HID firmware.
const bool registered = (register_model("fw4",
                                        [](const ModelName &n) -> std::unique_ptr<Model> {
                                            if (!n.variant.empty())
                                                return nullptr;
                                            if (n.minor > kLastRevision)
                                                return std::make_unique<HidFirmware>(n.major, n.minor);
                                            // The CLI's virtual mode runs unattended.
                                            return std::make_unique<Gen4Model>(n.minor, true);
                                        }),
                         true);

}  // namespace

// The Gen4Model constructor walks this list, so an extension takes effect in models built after it
// was registered and not in existing ones.
void register_gen4_extension(Gen4Extension ext)
{
    extensions().push_back(std::move(ext));
}

Gen4Model::Gen4Model(int revision, bool auto_press_on) : HidFirmware(4, revision), auto_press(auto_press_on)
{
    (void)registered;
    version.scm_hash = 0x4E0B0400u + static_cast<uint32_t>(revision);

    // A fresh image: no patterns, all settings words as a new receiver has them.
    store.assign(kPatterns + kPatternSize * max_patterns, 0xFF);
    put32(store, 0, kMagic);
    put16(store, 4, 2);
    put16(store, 6, 0);
    // The count must be set before the CRC is taken. Left erased it would read 0xFFFFFFFF, and
    // image_size() would clamp to the whole store instead of ending at kPatterns.
    set_count(0);
    set_settings_word(0, 0);
    set_settings_word(1, 0x0F);
    set_settings_word(2, 0);
    update_crc();

    // Installed application: a small valid image with a version-2 header,
    // which the bootloader's check accepts after a restart into it.
    image::Recipe app;
    app.minor = static_cast<uint16_t>(revision);
    app.scm_hash = version.scm_hash;
    app.machine = app.arch = app.branch = "";
    app.build_timestamp = 0;
    app.tested = 0;
    app.length = kAppHeaderSize;
    app_header = image::make(app);

    // ---- record and delete
    handle("record", [this](std::span<const uint8_t> a, unsigned) {
        // The reply goes out at once and says nothing about success; the host learns the outcome
        // by polling "ir_state".
        start_record(a[0], a[1], a[2]);
        return Reply{};
    });
    handle("delete", [this](std::span<const uint8_t>, unsigned) {
        start_delete();
        return Reply{};
    });
    // Abandons a waiting record or delete. Presses queued with press_after() stay queued and apply
    // to the next one.
    handle("clearstate", [this](std::span<const uint8_t>, unsigned) {
        pending_.reset();
        polls_ = 0;
        state = kPlayback;
        return Reply{};
    });
    handle("ir_state", [this](std::span<const uint8_t>, unsigned) {
        // Polling comes before the state is read, so the poll that triggers a press already
        // returns that press's outcome.
        on_state_poll();
        return Reply{0, {state}};
    });

    // ---- configuration store
    handle("cfg1_size", [this](std::span<const uint8_t>, unsigned) {
        Reply r;
        r.data.assign(4, 0);
        // A set reported_size replaces the true size in this reply alone; image_size() and the CRC
        // do not look at it.
        put32(r.data, 0, reported_size.value_or(image_size()));
        return r;
    });
    handle("cfg1_read", [this](std::span<const uint8_t> a, unsigned len) {
        const uint32_t addr = le32(a, 0);
        const uint32_t n = le32(a, 4);
        // A reply holds len minus the 12 header bytes, so a 64-byte exchange reads at most 52. The
        // 64-bit sum matters: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass. The limit
        // is the store, not the image, so erased slots can be read too.
        if (n > len - kCmdHeader || uint64_t{addr} + n > store.size())
            return error_reply();
        return Reply{0, Bytes(store.begin() + addr, store.begin() + addr + n)};
    });
    if (revision >= 3) {
        handle("cfg1_write", [this](std::span<const uint8_t> a, unsigned len) {
            const uint32_t addr = le32(a, 0);
            const uint32_t n = a[4];
            // The data shares the exchange with both headers: 64 - 12 - 5 leaves at most 47 bytes
            // per write.
            if (n > len - kCmdHeader - kWriteHeader || uint64_t{addr} + n > store.size())
                return error_reply();
            // The stored CRC is not refreshed here or in "cfg1_poke"; a host sends "updatecrc"
            // once its last change is in.
            std::copy_n(a.begin() + kWriteHeader, n, store.begin() + addr);
            return Reply{};
        });
    }
    handle("cfg1_peek", [this](std::span<const uint8_t> a, unsigned) {
        const uint32_t addr = le32(a, 0);
        if (addr >= store.size())
            return error_reply();
        return Reply{0, {store[addr]}};
    });
    handle("cfg1_poke", [this](std::span<const uint8_t> a, unsigned) {
        const uint32_t addr = le32(a, 0);
        if (addr >= store.size())
            return error_reply();
        // The value arrives as 32 bits but a single byte is stored: 0x1234 writes 0x34.
        store[addr] = static_cast<uint8_t>(le32(a, 4));
        return Reply{};
    });
    handle("updatecrc", [this](std::span<const uint8_t>, unsigned) {
        update_crc();
        return Reply{};
    });
    handle("format", [this](std::span<const uint8_t>, unsigned) {
        format();
        return Reply{};
    });

    // ---- boot control
    handle("bflag", [this](std::span<const uint8_t>, unsigned) {
        // Counts requests, including those that leave the header unchanged because it is too short
        // or not version 2.
        ++boot_flags;
        // The flag lives in the installed version-2 header.
        if (app_header.size() > 103 && le32(app_header, 4) == 2)
            app_header[103] = 0x55;
        return Reply{};
    });
    handle("bflag_stay", [this](std::span<const uint8_t>, unsigned) {
        // Nothing restarts yet; the flag is read by the next "reset".
        stay_in_bootloader = true;
        return Reply{};
    });
    handle("reset", [this](std::span<const uint8_t>, unsigned) {
        ++resets;
        pending_.reset();
        state = kPlayback;
        if (stay_in_bootloader) {
            // The bootloader finds the installed application and the
            // configuration store where the firmware left them.
            reenumerate_as = make_model(bootloader);
            // make_model() may give no model for the configured name; the reset then still
            // succeeds, with nothing to hand the saved memory to.
            if (reenumerate_as)
                reenumerate_as->load(save());
        }
        return Reply{};
    });

    // ---- header, log, debug pipes
    handle("h_peek", [this](std::span<const uint8_t> a, unsigned) {
        // This command has no error reply: addresses past the header read as 0xFF. The 64-bit
        // position below keeps a read at 0xFFFFFFFE from wrapping round to the header's start.
        const uint32_t addr = le32(a, 0);
        Reply r;
        r.data.assign(8, 0);
        put32(r.data, 0, addr);
        for (size_t i = 0; i < 4; ++i) {
            const uint64_t at = uint64_t{addr} + i;
            r.data[4 + i] = at < app_header.size() ? app_header[at] : 0xFF;
        }
        return r;
    });
    handle("dmesg_pkv", [this](std::span<const uint8_t>, unsigned len) {
        Reply r;
        // Each exchange takes one queued entry, and an empty reply means the queue is drained. An
        // entry longer than the data field is cut, and its tail is lost because the entry has
        // already left the queue.
        if (!dmesg.empty()) {
            r.data = std::move(dmesg.front());
            dmesg.pop_front();
        }
        if (r.data.size() > len - kCmdHeader)
            r.data.resize(len - kCmdHeader);
        return r;
    });
    handle("debug_pipe", [this](std::span<const uint8_t> a, unsigned) {
        const uint8_t cmd = a[0];
        const uint32_t pipe = le32(a, 1);
        // Pipes 0 to 32 are accepted, which is 33 bits, so the mask has to be 64 bits wide.
        // Command 0 just queries, 1 sets and 2 clears; the reply carries the bit as it stands
        // afterwards.
        if (pipe > 32 || cmd > 2)
            return error_reply();
        const uint64_t bit = uint64_t{1} << pipe;
        if (cmd == 1)
            debug_pipes |= bit;
        else if (cmd == 2)
            debug_pipes &= ~bit;
        return Reply{0, {static_cast<uint8_t>((debug_pipes & bit) ? 1 : 0)}};
    });

    // Extensions run last, when the store, the application header and the built-in commands are
    // all in place for them to build on.
    for (auto &ext : extensions())
        ext(*this);
}

// Wraps a handler so that the exchange is logged before it runs; commands answered with an error
// therefore appear in `received` too. The arguments are copied because the span is just a view of
// the caller's buffer.
void Gen4Model::handle(std::string name, Handler h)
{
    on(name, [this, name, h = std::move(h)](std::span<const uint8_t> args, unsigned len) {
        received.push_back(Exchange{name, Bytes(args.begin(), args.end()), len});
        return h(args, len);
    });
}

std::vector<Gen4Model::Exchange> Gen4Model::received_of(const std::string &name) const
{
    std::vector<Exchange> out;
    for (const auto &e : received)
        if (e.name == name)
            out.push_back(e);
    return out;
}

// ---- configuration store

uint32_t Gen4Model::crc32_slow(std::span<const uint8_t> data, uint32_t crc)
{
    // Must match the library's crc32_slow: two shifts per bit step with the
    // top bit tested between them, polynomial 0x04C11DB7.
    for (uint8_t byte : data) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            // The bit shifted out here is dropped untested. For example 0x40000000 becomes
            // 0x80000000, tests as set and ends as 0x04C11DB7, while 0x80000000 becomes 0 and
            // stays 0. Folding this into the usual one-shift CRC-32 would change the results.
            crc <<= 1;
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

uint32_t Gen4Model::count() const
{
    return le32(store, 8);
}

// Leaves the CRC stale; callers follow it with update_crc(), which also depends on the new count
// to find the image's end.
void Gen4Model::set_count(uint32_t n)
{
    put32(store, 8, n);
}

// Hosts can write any count into the store, so the size is computed in 64 bits and clamped. An
// erased count of 0xFFFFFFFF yields the store's size rather than an overflowed product.
uint32_t Gen4Model::image_size() const
{
    const uint64_t size = kPatterns + uint64_t{kPatternSize} * count();
    return static_cast<uint32_t>(std::min<uint64_t>(size, store.size()));
}

Bytes Gen4Model::image() const
{
    return Bytes(store.begin(), store.begin() + image_size());
}

// The store grows for a larger image but never shrinks, and the space behind the image is erased.
// The CRC is kept as supplied, so an image with a wrong one can be loaded. `img` must not point
// into the store, which is overwritten before the copy.
void Gen4Model::set_image(std::span<const uint8_t> img)
{
    store.assign(std::max(store.size(), img.size()), 0xFF);
    std::copy(img.begin(), img.end(), store.begin());
}

void Gen4Model::update_crc()
{
    const Bytes img = image();
    put32(store, 12, crc32_slow(std::span(img).subspan(kCrcFrom), 0xFFFFFFFFu));
}

bool Gen4Model::crc_ok() const
{
    const Bytes img = image();
    return le32(img, 12) == crc32_slow(std::span(img).subspan(kCrcFrom), 0xFFFFFFFFu);
}

// Bytes ahead of kPatterns keep their values, apart from the count and the CRC.
void Gen4Model::format()
{
    std::fill(store.begin() + kPatterns, store.end(), 0xFF);
    set_count(0);
    update_crc();
}

std::vector<Gen4Model::Pattern> Gen4Model::patterns() const
{
    std::vector<Pattern> out;
    // Uses the clamped size rather than count(), so a nonsense count cannot read past the store,
    // and a partial slot at the end is ignored. load() refuses stores shorter than kPatterns,
    // which would make this subtraction wrap.
    const uint32_t n = (image_size() - kPatterns) / kPatternSize;
    for (uint32_t i = 0; i < n; ++i) {
        std::span<const uint8_t> p(store.data() + kPatterns + kPatternSize * i, kPatternSize);
        out.push_back(Pattern{le32(p, 0), le32(p, 4), le32(p, 8), p[12], p[13], p[14], p[15]});
    }
    return out;
}

// With duplicate hashes the pattern in the lowest slot wins.
std::optional<Gen4Model::Pattern> Gen4Model::find_pattern(uint32_t hash) const
{
    for (const auto &p : patterns())
        if (p.hash == hash)
            return p;
    return std::nullopt;
}

// Appends at the slot given by the count and does not look for duplicates; press() does that for a
// natural press. The store size is checked besides max_patterns because load() can bring in a
// smaller store.
bool Gen4Model::add_pattern(const Pattern &p)
{
    const uint32_t n = count();
    const size_t off = kPatterns + kPatternSize * size_t{n};
    if (n >= max_patterns || off + kPatternSize > store.size())
        return false;
    put32(store, off, p.hash);
    put32(store, off + 4, p.te);
    put32(store, off + 8, p.next);
    store[off + 12] = p.lp;
    store[off + 13] = p.report_id;
    store[off + 14] = p.modifier;
    store[off + 15] = p.key;
    set_count(n + 1);
    update_crc();
    return true;
}

bool Gen4Model::remove_pattern(uint32_t hash)
{
    const auto all = patterns();
    auto it = std::find_if(all.begin(), all.end(), [hash](const Pattern &p) { return p.hash == hash; });
    if (it == all.end())
        return false;
    // Later patterns move up one place; the freed slot is erased.
    const size_t from = kPatterns + kPatternSize * static_cast<size_t>(it - all.begin() + 1);
    const size_t end = kPatterns + kPatternSize * all.size();
    // With three patterns and the second removed, slot 2 is copied onto slot 1, slot 2 is erased
    // and the count becomes 2. Removing the last one copies nothing, as `from` equals `end`.
    std::copy(store.begin() + from, store.begin() + end, store.begin() + from - kPatternSize);
    std::fill(store.begin() + end - kPatternSize, store.begin() + end, 0xFF);
    set_count(static_cast<uint32_t>(all.size() - 1));
    update_crc();
    return true;
}

uint32_t Gen4Model::settings_word(size_t index) const
{
    return le32(store, kSettings + 4 * index);
}

// Does not refresh the CRC; call update_crc() after the last change, as the constructor does.
void Gen4Model::set_settings_word(size_t index, uint32_t value)
{
    put32(store, kSettings + 4 * index, value);
}

// ---- record and delete

void Gen4Model::start_record(uint8_t report_id, uint8_t modifier, uint8_t key, uint8_t lp)
{
    // Replaces any operation still waiting, and polls are counted afresh from here.
    pending_ = Pending{false, report_id, modifier, key, lp};
    polls_ = 0;
    state = kRecord;
}

void Gen4Model::start_delete()
{
    // No pattern is chosen yet; the hash passed to press() selects it.
    pending_ = Pending{true, 0, 0, 0, 0};
    polls_ = 0;
    state = kDelete;
}

uint32_t Gen4Model::new_hash()
{
    for (;;) {
        hash_seed_ = hash_seed_ * 1664525u + 1013904223u;
        // 0 is skipped because press() reads it as "choose a hash", 0xFFFFFFFF because it is what
        // erased bytes read as, and stored hashes so that a natural record does not end in
        // kExists.
        if (hash_seed_ != 0 && hash_seed_ != 0xFFFFFFFFu && !find_pattern(hash_seed_))
            return hash_seed_;
    }
}

// Ends the waiting record or delete with the given outcome; without one it does nothing. A hash of
// 0 lets the model choose.
void Gen4Model::press(Press what, uint32_t hash, uint32_t te)
{
    if (!pending_)
        return;
    const Pending p = *pending_;
    pending_.reset();
    polls_ = 0;

    if (p.deleting && hash == 0) {
        const auto all = patterns();
        // A delete defaults to the last stored pattern. With none stored, a fresh hash matches
        // nothing, so a natural press ends in kNotFound.
        hash = all.empty() ? new_hash() : all.back().hash;
    } else if (hash == 0) {
        hash = new_hash();
    }
    const Pattern learned{hash, te, 0xFFFFFFFFu, p.lp, p.report_id, p.modifier, p.key};

    // Natural derives the state from the store. Stored reports kDone whatever the store operation
    // returned, and can add a duplicate hash. The remaining cases force a state and leave the
    // store untouched.
    switch (what) {
    case Press::Natural:
        if (p.deleting)
            state = remove_pattern(hash) ? kDone : kNotFound;
        else if (find_pattern(hash))
            state = kExists;
        else
            state = add_pattern(learned) ? kDone : kNoSpace;
        break;
    case Press::Stored:
        if (p.deleting)
            remove_pattern(hash);
        else
            add_pattern(learned);
        state = kDone;
        break;
    case Press::NoSpace: state = kNoSpace; break;
    case Press::Exists: state = kExists; break;
    case Press::NotFound: state = kNotFound; break;
    case Press::Playback: state = kPlayback; break;
    }
}

void Gen4Model::press_after(int polls, Press what, uint32_t hash, uint32_t te)
{
    // A poll is counted before it is compared, so 0 and 1 both mean the first poll. Scripts are
    // used in order, one per record or delete.
    scripts_.push_back(Script{std::max(polls, 1), what, hash, te});
}

void Gen4Model::on_state_poll()
{
    if (!pending_)
        return;
    ++polls_;
    // A queued script holds back the automatic press, even when it is due later than
    // kAutoPressPolls. With polls = 3, two polls still report the waiting state and the third
    // reports the outcome.
    if (!scripts_.empty()) {
        if (polls_ >= scripts_.front().polls) {
            const Script s = scripts_.front();
            scripts_.pop_front();
            press(s.what, s.hash, s.te);
        }
        return;
    }
    if (auto_press && polls_ >= kAutoPressPolls)
        press(Press::Natural);
}

// ---- state file

std::map<std::string, Bytes> Gen4Model::save() const
{
    std::map<std::string, Bytes> mem{{"config", store}, {"app", app_header}};
    Bytes pipes(8);
    // Lowest byte first, matching load(): pipe 32 alone gives byte 4 the value 1.
    for (size_t i = 0; i < 8; ++i)
        pipes[i] = static_cast<uint8_t>(debug_pipes >> (8 * i));
    mem["pipes"] = std::move(pipes);
    mem["bootloader"] = Bytes(bootloader.begin(), bootloader.end());
    for (const auto &hook : save_hooks)
        hook(mem);
    return mem;
}

// Entries that are absent or fail their size check leave the current value in place. A waiting
// record or delete, its poll count and the queued scripts are not part of the saved memory.
void Gen4Model::load(const std::map<std::string, Bytes> &mem)
{
    if (auto it = mem.find("config"); it != mem.end() && it->second.size() >= kPatterns)
        store = it->second;
    if (auto it = mem.find("app"); it != mem.end())
        app_header = it->second;
    if (auto it = mem.find("pipes"); it != mem.end() && it->second.size() == 8) {
        debug_pipes = 0;
        for (size_t i = 0; i < 8; ++i)
            debug_pipes |= uint64_t{it->second[i]} << (8 * i);
    }
    if (auto it = mem.find("bootloader"); it != mem.end() && !it->second.empty())
        bootloader.assign(it->second.begin(), it->second.end());
    // Hooks run after the built-in entries, so they see the restored store and header.
    for (const auto &hook : load_hooks)
        hook(mem);
}

}  // namespace nbsim
