// Where the CLI's output goes.
//
// The library writes hex dumps, progress bars and status lines to standard
// output. The CLI keeps the user's standard output for its own data: at start
// it takes a private copy of file descriptor 1 for `out` and points
// descriptor 1 (the library's stdout) at standard error when the library's
// prints are wanted (-vv and more) or at /dev/null otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norbacli {

class Console {
public:
    // Separates the streams; false (with errno set) when a descriptor
    // cannot be duplicated.
    bool init(bool show_library_output);
    // In the service's worker: the user's output is the stream `to`
    // (taken over and closed with the console); the library's prints that
    // are the data asked for go to a memory file first and then there.
    bool init_forwarding(FILE *to, bool show_library_output);
    ~Console();

    // The user's standard output.
    FILE *out = stdout;

    // Runs f with the library's stdout pointed at the user's standard
    // output, for library functions whose print is the data asked for.
    template <typename F>
    auto library_to_user(F &&f)
    {
        begin_library_to_user();
        struct Restore {
            Console *c;
            ~Restore() { c->end_library_to_user(); }
        } restore{this};
        return f();
    }

private:
    // Where the library's stdout normally goes: standard error or /dev/null.
    bool open_sink(bool show_library_output);
    void begin_library_to_user();
    void end_library_to_user();

    int user_fd_ = -1;  // the user's standard output
    int sink_fd_ = -1;  // where the library's stdout normally goes
    bool forwarding_ = false;  // user_fd_ is a memory file copied into out
};

// One JSON value built in order and written compactly. Keys and values are
// added in order; the caller keeps objects and arrays balanced. Strings are
// taken as bytes: those that are not valid UTF-8 (a receiver's log or SKU
// with stray bytes) are written with U+FFFD in their place, so the text is
// always valid JSON.
class Json {
public:
    Json &begin_object();
    Json &end_object();
    Json &begin_array();
    Json &end_array();
    Json &key(std::string_view k);
    Json &string(std::string_view s);
    Json &string(const char *s);  // null pointer: JSON null
    Json &number(long long n);
    Json &boolean(bool b);
    Json &null();
    const std::string &text() const;
    const nlohmann::ordered_json &value() const { return root_; }

private:
    // Adds v where the next value goes; returns it there.
    nlohmann::ordered_json &add(nlohmann::ordered_json v);
    nlohmann::ordered_json root_;
    std::vector<nlohmann::ordered_json *> open_;  // the containers being filled
    std::string key_;
    mutable std::string text_;
};

}  // namespace norbacli
