// Strict parsing of the numeric arguments: durations, Pronto words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norbacli {

// The words of args, each argument split at blanks: a code may come as one
// quoted string or as separate words.
std::vector<std::string> split_words(const std::vector<std::string> &args);

// A whole decimal number within [lo, hi], nothing else.
bool parse_number(std::string_view text, long lo, long hi, long &value);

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
