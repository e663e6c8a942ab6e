/*
 * Turns command-line text into checked numbers, lists of durations and Pronto codes. Arguments are
 * first cut into words, and the two signal parsers take that list and report the offending word by
 * its position. They do not throw on bad input: the result carries either the values or an error
 * text with its list left empty, so callers look at the error first. Single numeric options share
 * the same number parser through a CLI11 validator.
 */
#include "args.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <sstream>

namespace norbacli {

namespace {

// Words of a transmit buffer behind the library's placeholder word.
constexpr size_t kMaxDurations = 255;
constexpr uint16_t kProntoLearned = 0x0000;
constexpr uint16_t kProntoUnmodulated = 0x0100;
// Format, carrier, intro pairs, repeat pairs.
constexpr size_t kProntoHead = 4;

// Positions are shown counting from 1, which matches the "word 3" and "word 4" of the Pronto
// messages.
std::string quoted_word(const std::string &word, size_t index)
{
    return "\"" + word + "\" (word " + std::to_string(index + 1) + ")";
}

bool parse_hex_word(const std::string &word, uint16_t &value)
{
    if (word.size() != 4)
        return false;
    for (char c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    // Four hex digits reach at most FFFF, so the conversion cannot overflow 16 bits.
    auto r = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    return r.ec == std::errc() && r.ptr == word.data() + word.size();
}

}  // namespace

// One quoted argument "9000 4500" and two separate arguments give the same two words; an empty or
// blank argument adds none.
std::vector<std::string> split_words(const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    for (const auto &arg : args) {
        std::istringstream in(arg);
        std::string w;
        while (in >> w)
            words.push_back(w);
    }
    return words;
}

bool parse_number(std::string_view text, long lo, long hi, long &value)
{
    // A bare "0x" is too short to count as hex; it is read as decimal, stops at the x and is
    // refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    // from_chars alone would take a sign, and base 16 without the prefix.
    if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0])))
        return false;
    if (!hex && !std::isdigit(static_cast<unsigned char>(digits[0])))
        return false;
    long v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    // The end check refuses trailing text such as "12ab", and the error code covers numbers too
    // large for a long. On failure the caller's value stays untouched.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v < lo || v > hi)
        return false;
    value = v;
    return true;
}

CLI::Validator number_in(long lo, long hi)
{
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range](std::string &text) {
            long v = 0;
            if (!parse_number(text, lo, hi, v))
                return "not a number from " + range + " (decimal, or hex with 0x): \"" + text + "\"";
            // CLI11 goes on with the rewritten text, so "0x10" becomes "16" before it is
            // converted. An empty return string means accepted.
            text = std::to_string(v);
            return std::string();
        },
        "NUMBER " + range);
}

RawSignal parse_durations(const std::vector<std::string> &words)
{
    RawSignal sig;
    if (words.empty()) {
        sig.error = "no durations given";
        return sig;
    }
    if (words.size() > kMaxDurations) {
        sig.error = std::to_string(words.size()) + " durations given; at most " + std::to_string(kMaxDurations) +
                    " fit one transmission";
        return sig;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        long v = 0;
        if (!parse_number(words[i], 1, UINT16_MAX, v)) {
            sig.error = "not a duration in microseconds: " + quoted_word(words[i], i) + ": use 1 to 65535";
            sig.durations.clear();
            return sig;
        }
        // The range check above keeps the value within 16 bits, so the cast loses nothing.
        sig.durations.push_back(static_cast<uint16_t>(v));
    }
    return sig;
}

ProntoCode parse_pronto(const std::vector<std::string> &words)
{
    ProntoCode code;
    // The message is built before the call, so it can still quote sizes and counts from the words
    // cleared here.
    auto refuse = [&code](std::string why) {
        code.words.clear();
        code.error = std::move(why);
        return code;
    };
    for (size_t i = 0; i < words.size(); ++i) {
        uint16_t v = 0;
        if (!parse_hex_word(words[i], v))
            return refuse("not a Pronto word: " + quoted_word(words[i], i) + ": each word is four hex digits");
        code.words.push_back(v);
    }
    const auto &w = code.words;
    if (w.size() < kProntoHead)
        return refuse("a Pronto code has at least four words (format, carrier, intro pairs, repeat pairs); got " +
                      std::to_string(w.size()));
    if (w[0] != kProntoLearned && w[0] != kProntoUnmodulated)
        return refuse("unsupported Pronto format " + quoted_word(words[0], 0) +
                      ": only 0000 (learned) and 0100 (unmodulated) can be sent");
    if (w[1] == 0)
        return refuse("the carrier word " + quoted_word(words[1], 1) + " is 0");
    // Widened first, so two large 16-bit counts add up without wrapping.
    const size_t pairs = size_t{w[2]} + w[3];
    if (pairs == 0)
        return refuse("the Pronto code has no burst pairs (words 3 and 4 are both 0)");
    // Each pair takes two words: counts of 2 and 1 give 3 pairs, so 4 + 6 = 10 words. Both missing
    // and surplus words are refused.
    const size_t need = kProntoHead + 2 * pairs;
    if (w.size() != need)
        return refuse("the Pronto code has " + std::to_string(w.size()) + " words, but its pair counts (word 3: " +
                      std::to_string(w[2]) + ", word 4: " + std::to_string(w[3]) + ") need " +
                      std::to_string(need));
    return code;
}

}  // namespace norbacli
