// Strict parsing of the numeric arguments: numbers, durations, Pronto words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class Validator;
}

namespace norbacli {

// The words of args, each argument split at blanks: a code may come as one
// quoted string or as separate words.
std::vector<std::string> split_words(const std::vector<std::string> &args);

// A whole number within [lo, hi], nothing else: decimal digits (a leading 0
// does not make it octal) or 0x and hex digits. Every number of the command
// line goes through here.
bool parse_number(std::string_view text, long lo, long hi, long &value);

// The option validator of a number in [lo, hi]: parse_number, and the text
// rewritten in plain decimal for the option's own conversion.
CLI::Validator number_in(long lo, long hi);

// Raw timings: durations in microseconds, mark first. On failure `error`
// names the word at fault and `durations` is empty.
struct RawSignal {
    std::vector<uint16_t> durations;
    std::string error;
};
RawSignal parse_durations(const std::vector<std::string> &words);

// A Pronto code checked word by word and as a whole: four hex digits a
// word, a known format word, a carrier, and pair counts that match its
// length. On failure `error` names the word or count at fault.
struct ProntoCode {
    std::vector<uint16_t> words;
    std::string error;
};
ProntoCode parse_pronto(const std::vector<std::string> &words);

}  // namespace norbacli
