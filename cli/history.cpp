// norba history: the firmware releases between the receiver's version and
// a later one, from the library's release history.
#include "history.h"

#include <norba/version_history.h>

#include <cstdio>
#include <string>
#include <vector>

#include "render.h"

namespace norbacli {

namespace {

// Above every release: the list then runs to the newest release known.
constexpr const char *kNewest = "999.0.0";

// The notes' lines, each given as " - text\n", without their " - " and
// line end.
std::vector<std::string> note_lines(const char *notes)
{
    std::vector<std::string> lines;
    std::string line;
    // Only a line end closes a line, so an empty line in the notes becomes an empty string in the
    // list.
    for (const char *p = notes; *p; ++p) {
        if (*p != '\n') {
            line += *p;
            continue;
        }
        // rfind with position 0 matches only at the very start, so a " - " later in the text
        // stays; a line without the prefix is kept whole.
        lines.push_back(line.rfind(" - ", 0) == 0 ? line.substr(3) : line);
        line.clear();
    }
    // Text after the last line end still counts as a line.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

}  // namespace

bool three_numbers(const std::string &text)
{
    int numbers = 0;
    size_t i = 0;
    while (true) {
        const size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        // At most nine digits, so each number stays below 1000000000 and fits a 32-bit int.
        if (i == from || i - from > 9)
            return false;
        ++numbers;
        if (i == text.size())
            return numbers == 3;
        if (text[i] != '.' || numbers == 3)
            return false;
        ++i;
    }
}

CLI::Validator release_version()
{
    return CLI::Validator(
        [](std::string &text) {
            // CLI11 takes an empty string as accepted and any other as the error to show.
            return three_numbers(text) ? std::string()
                                       : "not a version: \"" + text + "\" (give three numbers such as 4.10.3)";
        },
        "VERSION");
}

Result ops::history(Session &s, Events &)
{
    const bool given = !s.opt.words.empty();
    const std::string up_to = given ? s.opt.words.front() : kNewest;
    if (s.rx.state != NB_FW_STATE_FIRMWARE)
        return failure(kUnsupported, "the receiver is in its bootloader, so its firmware version is not known "
                                     "(run 'norba leave-bootloader' first)");

    // The selection's own lines go to the library's output, not the user's.
    ll_t *list = nb_get_ver_hist(up_to.c_str());
    if (!list)
        return library_result(s.rx, -1, "reading the release history");
    wire::Json releases = wire::Json::array();
    // The list is circular and its head carries no release: the walk starts after the head and
    // stops on reaching it again, so a list of the head alone gives an empty array.
    for (const ll_t *n = list->next; n != list; n = n->next) {
        const fw_ver_hist *e = NB_VER_HIST_ENTRY(n);
        releases.push_back({{"version", e->v}, {"notes", note_lines(e->s)}});
    }
    const std::string device =
        std::to_string(s.rx.major) + "." + std::to_string(s.rx.minor) + "." + std::to_string(s.rx.patch);
    return success({{"device", device}, {"up_to", given ? wire::Json(up_to) : wire::Json()}, {"releases", releases}});
}

namespace {

void text_history(Session &s, const wire::Json &d)
{
    // get_ref refers to the string inside d, so the pointer holds as long as d does; a copy made
    // here would be gone after this statement.
    const char *device = d.at("device").get_ref<const std::string &>().c_str();
    if (d.at("releases").empty()) {
        if (d.at("up_to").is_string())
            std::fprintf(s.out(), "No release after %s up to %s.\n", device,
                         d.at("up_to").get_ref<const std::string &>().c_str());
        else
            std::fprintf(s.out(), "No release after %s is known.\n", device);
        return;
    }
    for (const auto &r : d.at("releases")) {
        std::fprintf(s.out(), "%s\n", r.at("version").get_ref<const std::string &>().c_str());
        for (const auto &line : r.at("notes"))
            std::fprintf(s.out(), "  - %s\n", line.get_ref<const std::string &>().c_str());
    }
}

}  // namespace

int cmd_history(Session &s)
{
    return run_operation(s, ops::history, text_history);
}

}  // namespace norbacli
