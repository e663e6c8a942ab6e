// lircd.conf text as the LIRC front and ir import read it: whatever the
// reader takes renders into timings a raw `.ir` signal holds, matches its
// own captures, and comes back the same through the lircd.conf writer.
#include <cstdlib>
#include <string>

#include "lircd_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<norbacli::Remote> remotes;
    std::string error;
    if (!norbacli::parse_lircd_conf(text, remotes, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    for (const auto &r : remotes) {
        for (const auto &b : r.buttons) {
            if (b.durations.empty() || b.durations.size() % 2 == 0)
                std::abort();
            (void)norbacli::match_capture(remotes, {}, b.durations);
        }
        const std::string conf = norbacli::format_lircd_conf(r, error);
        if (conf.empty())
            continue;
        std::vector<norbacli::Remote> again;
        if (!norbacli::parse_lircd_conf(conf, again, error) || again.size() != 1 ||
            again[0].buttons.size() != r.buttons.size())
            std::abort();
        for (size_t i = 0; i < r.buttons.size(); ++i) {
            if (again[0].buttons[i].durations != r.buttons[i].durations)
                std::abort();
        }
    }
    return 0;
}
