// norba-mkimage: writes a firmware image for the virtual receiver, valid or
// deliberately broken, for tests and the guided tour.
//
//   norba-mkimage [--version MAJOR.MINOR[.PATCH]] [--sku NAME] [--header 0|1|2]
//                 [--pages N] [--length BYTES] [--encrypted] [--broken KIND] OUT
//
// KIND: no-signature, version-3, truncated, unaligned, empty, bad-crc,
// app-size-past-end, header-size-past-end.
// Firmware of generations 1 to 3 is written by bootloaders 1 and 2, whose
// images have no header: for those versions the image has none unless
// --header says otherwise (--header 0 makes one without for any version).
// --pages counts 64-byte pages. The virtual receiver takes a valid image
// and restarts into firmware of its version.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "image_gen.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: norba-mkimage [--version MAJOR.MINOR[.PATCH]] [--sku NAME] [--header 0|1|2] [--pages N]\n"
                 "                     [--length BYTES] [--encrypted] [--broken no-signature|version-3|truncated|\n"
                 "                     unaligned|empty|bad-crc|app-size-past-end|header-size-past-end] OUT\n");
    return 2;
}

bool number(const char *text, unsigned long max, unsigned long &out)
{
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char **argv)
{
    using nbsim::image::Broken;
    static const std::map<std::string, Broken> kBroken{
        {"no-signature", Broken::NoSignature}, {"version-3", Broken::Version3}, {"truncated", Broken::Truncated},
        {"unaligned", Broken::Unaligned},      {"empty", Broken::Empty},       {"bad-crc", Broken::BadCrc},
        {"app-size-past-end", Broken::AppSizePastEnd}, {"header-size-past-end", Broken::HeaderSizePastEnd},
    };
    nbsim::image::Recipe recipe;
    const Broken *broken = nullptr;
    bool header_given = false;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        if (a == "--version" && v) {
            unsigned major = 0, minor = 0, patch = 0;
            int got = std::sscanf(v, "%5u.%5u.%5u", &major, &minor, &patch);
            if (got < 2 || major > 0xFFFF || minor > 0xFFFF || patch > 0xFFFF)
                return usage();
            recipe.major = static_cast<uint16_t>(major);
            recipe.minor = static_cast<uint16_t>(minor);
            recipe.patch = static_cast<uint16_t>(patch);
            ++i;
        } else if (a == "--sku" && v) {
            recipe.name = v;
            ++i;
        } else if (a == "--header" && v && number(v, 2, n)) {
            recipe.header_version = static_cast<int>(n);
            header_given = true;
            ++i;
        } else if (a == "--pages" && v && number(v, 65536, n) && n >= 2) {
            recipe.length = static_cast<uint32_t>(n * 64);
            ++i;
        } else if (a == "--length" && v && number(v, 16u << 20, n)) {
            recipe.length = static_cast<uint32_t>(n);
            ++i;
        } else if (a == "--encrypted") {
            recipe.encrypted = 1;
        } else if (a == "--broken" && v && kBroken.count(v)) {
            broken = &kBroken.at(v);
            ++i;
        } else if (out.empty() && !a.empty() && a[0] != '-') {
            out = a;
        } else {
            return usage();
        }
    }
    if (out.empty())
        return usage();
    if (!header_given && recipe.major <= 3)
        recipe.header_version = 0;
    const nbsim::image::Bytes img = broken ? nbsim::image::broken(recipe, *broken) : nbsim::image::make(recipe);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
    if (!f.flush()) {
        std::fprintf(stderr, "norba-mkimage: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
