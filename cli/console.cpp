#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace norbacli {

bool Console::init(bool show_library_output)
{
    std::fflush(stdout);
    user_fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (user_fd_ < 0)
        return false;
    sink_fd_ = show_library_output ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
                                   : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink_fd_ < 0)
        return false;
    out = fdopen(user_fd_, "w");
    if (!out) {
        out = stdout;
        return false;
    }
    // Unbuffered, so that the library's prints keep their place among its
    // log lines when both end up on standard error.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return dup2(sink_fd_, STDOUT_FILENO) >= 0;
}

Console::~Console()
{
    if (out != stdout)
        std::fclose(out);
    if (sink_fd_ >= 0)
        close(sink_fd_);
}

void Console::begin_library_to_user()
{
    if (user_fd_ < 0)
        return;
    std::fflush(out);
    std::fflush(stdout);
    dup2(user_fd_, STDOUT_FILENO);
}

void Console::end_library_to_user()
{
    if (user_fd_ < 0)
        return;
    std::fflush(stdout);
    dup2(sink_fd_, STDOUT_FILENO);
}

// ---- Json

void Json::separate()
{
    if (need_comma_)
        text_ += ',';
    need_comma_ = true;
}

Json &Json::begin_object()
{
    separate();
    text_ += '{';
    need_comma_ = false;
    return *this;
}

Json &Json::end_object()
{
    text_ += '}';
    need_comma_ = true;
    return *this;
}

Json &Json::begin_array()
{
    separate();
    text_ += '[';
    need_comma_ = false;
    return *this;
}

Json &Json::end_array()
{
    text_ += ']';
    need_comma_ = true;
    return *this;
}

Json &Json::key(std::string_view k)
{
    string(k);
    text_ += ':';
    need_comma_ = false;
    return *this;
}

Json &Json::string(std::string_view s)
{
    separate();
    text_ += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        case '\n': text_ += "\\n"; break;
        case '\r': text_ += "\\r"; break;
        case '\t': text_ += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                text_ += esc;
            } else {
                text_ += static_cast<char>(c);
            }
        }
    }
    text_ += '"';
    return *this;
}

Json &Json::string(const char *s)
{
    return s ? string(std::string_view(s)) : null();
}

Json &Json::number(long long n)
{
    separate();
    text_ += std::to_string(n);
    return *this;
}

Json &Json::boolean(bool b)
{
    separate();
    text_ += b ? "true" : "false";
    return *this;
}

Json &Json::null()
{
    separate();
    text_ += "null";
    return *this;
}

}  // namespace norbacli
