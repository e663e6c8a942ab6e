// Remotes as the LIRC front and the ir commands see them: named buttons of
// one remote, each a protocol frame or raw timings, loaded from `.ir` files
// (one remote a file, named after it) and lircd.conf files (any number of
// remotes a file), and matched against what a receiver heard.
#pragma once

#include <norba/irproto.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norbacli {

struct Button {
    std::string name;
    // What lircd's clients see as the button's code: the lircd.conf code
    // with its pre and post data, the frame's address << 32 | command for a
    // parsed `.ir` button, 0 for a raw one.
    uint64_t code = 0;
    bool parsed = false;
    nb_ir_frame frame{};
    // The timings of one transmission, mark first, ending on a mark (a
    // parsed button's as its protocol encodes them).
    std::vector<uint32_t> durations;
    // A later transmission while the button is held, when it differs (a
    // lircd.conf repeat code, or the signal without its header or foot).
    std::vector<uint32_t> repeat_durations;
    // The signal with its toggle bits flipped (a lircd.conf toggle_bit_mask):
    // the next press of the same button.
    std::vector<uint32_t> toggled_durations;
    uint32_t frequency = 38000;
    double duty_cycle = 0.33;
    // From the start of one transmission to the start of the next while the
    // button is held, in µs.
    uint32_t period_us = 110000;
    // Further transmissions every press sends.
    unsigned min_repeat = 0;
};

struct Remote {
    std::string name;
    std::vector<Button> buttons;
    // Tolerance of a timing match: a duration d matches a wanted w when
    // |d - w| <= max(aeps, w * eps / 100).
    unsigned eps = 30;
    unsigned aeps = 100;

    // The first button of that name, or null.
    const Button *find(const std::string &button) const;
};

// Whether a name is one word, as lircd's names are: they are separated by
// blanks on its wire.
bool single_word(const std::string &s);

// Whether text is a lircd.conf file (its first word outside comments is
// "begin").
bool is_lircd_conf(const std::string &text);

// The remotes of a file: a lircd.conf, else an `.ir` file named remote_name.
// false with error ("line N: ...") when the file cannot be taken as a whole;
// refused: the `.ir` records the reader skipped, each "line N: why".
bool load_remotes(const std::string &text, const std::string &remote_name, std::vector<Remote> &out,
                  std::string &error, std::vector<std::string> *refused = nullptr);

// Reads a code file whole: a regular file of at most 4 MiB (anything else
// is refused unread). false with error (read_input_file's why).
bool read_code_file(const std::string &path, std::string &text, std::string &error);

// A code file as an `.ir` file's records, as ir list and ir send take it:
// an `.ir` file as it is, a lircd.conf's buttons (named REMOTE/BUTTON when
// it holds several remotes). Null with error ("line N: ...").
nb_irfile *load_code_file(const std::string &path, std::string &error);

// The remote as an `.ir` file; null with error when a button cannot be one.
nb_irfile *remote_irfile(const Remote &r, std::string &error);

// The button as a one-record `.ir` file, as `norba ir send` takes it.
std::string button_ir_text(const Button &b);

// A stretch of a held button as raw timings, for at least `at_least` µs:
// the signal (first) or its repeat, then its repeats one period apart, as
// many as fit an `.ir` raw signal. length: from its start to the start of
// what follows it.
Button held_stretch(const Button &b, bool first, uint32_t at_least, uint64_t &length);

// One frame heard, matched: the remote and button it is, or null.
struct Heard {
    const Remote *remote = nullptr;
    const Button *button = nullptr;
    bool repeat = false;  // a repeat frame (or a copy) of the button before it
};

// What one capture holds, in order: its decoded frames matched by
// protocol, address and command against parsed buttons (a repeat frame
// continues the frame before it), then, where no frame matched, the
// timings against every raw button within its remote's tolerance (each
// further copy of the signal heard as a repeat).
// continuing: the button heard just before, whose repeat timings at the
// capture's start then continue it.
std::vector<Heard> match_capture(const std::vector<Remote> &remotes, const std::vector<nb_ir_frame> &frames,
                                 const std::vector<uint32_t> &durations, const Button *continuing = nullptr);

}  // namespace norbacli
