// IR transmission input: Pronto codes as the command-line tool reads them
// (hex text, checked word by word) and as word arrays handed straight to
// the library, and raw timing arrays, sent to receivers of each transmit
// form (4.2, 4.7, 4.10).
#include <string>

#include "args.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    nbfuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    static const int kForms[] = {2, 7, 10};
    nbfuzz::open_gen4(kForms[mode % 3]);
    const uint8_t rep = in.u8() % 3;

    if (mode & 0x80) {
        // Text, as typed on the command line.
        std::vector<uint8_t> rest = in.rest();
        std::string text(rest.begin(), rest.end());
        const auto words = norbacli::split_words({text});
        norbacli::ProntoCode code = norbacli::parse_pronto(words);
        if (code.error.empty() != !code.words.empty())
            std::abort();
        if (code.error.empty())
            (void)norba_send_pronto(code.words.data(), static_cast<uint32_t>(code.words.size()), rep);
        norbacli::RawSignal raw = norbacli::parse_durations(words);
        if (raw.error.empty())
            (void)nb_transmit_raw(raw.durations.data(), static_cast<uint16_t>(raw.durations.size()), 40, 1);
    } else {
        const uint16_t ik = in.u16();
        const uint8_t repeat = in.u8();
        std::vector<uint16_t> words;
        while (in.left() >= 2)
            words.push_back(in.u16());
        // Word arrays of exactly their length, whatever their content.
        (void)norba_send_pronto(words.data(), static_cast<uint32_t>(words.size()), rep);
        (void)nb_transmit_raw(words.data(), static_cast<uint16_t>(std::min<size_t>(words.size(), 0xFFFF)), ik,
                              repeat);
        (void)nb_qv_wake_sig(words.data(), static_cast<uint8_t>(std::min<size_t>(words.size(), 0xFF)));
    }
    return 0;
}
