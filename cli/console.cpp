/*
 * Switches descriptor 1 between a sink and the user's output, and builds JSON text. One of the two
 * init calls must succeed first, since it sets user_fd_ and sink_fd_; the begin and end steps then
 * swap descriptor 1 between them around a library call. When forwarding, user_fd_ is a memory file
 * that the end step copies to out and empties. Json keeps a stack of open containers, and a new
 * value goes into the innermost one.
 */
#include "console.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace norbacli {

bool Console::init(bool show_library_output)
{
    std::fflush(stdout);
    // The copy gets the lowest free number from 3 up, so it cannot land on 0, 1 or 2 even if one
    // of those is closed.
    user_fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (user_fd_ < 0)
        return false;
    if (!open_sink(show_library_output))
        return false;
    // From here on out owns user_fd_, so the destructor's fclose closes both.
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

bool Console::init_forwarding(FILE *to, bool show_library_output)
{
    out = to;
    forwarding_ = true;
    user_fd_ = memfd_create("norba-output", MFD_CLOEXEC);
    return user_fd_ >= 0 && open_sink(show_library_output) && dup2(sink_fd_, STDOUT_FILENO) >= 0;
}

bool Console::open_sink(bool show_library_output)
{
    sink_fd_ = show_library_output ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
                                   : open("/dev/null", O_WRONLY | O_CLOEXEC);
    return sink_fd_ >= 0;
}

Console::~Console()
{
    if (forwarding_ && user_fd_ >= 0)
        close(user_fd_);
    if (out != stdout)
        std::fclose(out);
    if (sink_fd_ >= 0)
        close(sink_fd_);
}

void Console::begin_library_to_user()
{
    if (user_fd_ < 0)
        return;
    // Both streams are emptied before the switch: text held in out would otherwise appear after
    // the library's, and text held in stdout would reach the user instead of the sink.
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
    if (!forwarding_)
        return;
    // What the library printed, on to the user's stream.
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(user_fd_, buf, sizeof buf, at)) > 0; at += n)
        std::fwrite(buf, 1, static_cast<size_t>(n), out);
    std::fflush(out);
    (void)!ftruncate(user_fd_, 0);
    // Descriptor 1 shared this file's offset, which truncating does not move: after 100 printed
    // bytes the next print would start at 100, behind 100 zero bytes.
    lseek(user_fd_, 0, SEEK_SET);
}

// ---- Json

nlohmann::ordered_json &Json::add(nlohmann::ordered_json v)
{
    if (open_.empty()) {
        root_ = std::move(v);
        return root_;
    }
    nlohmann::ordered_json &parent = *open_.back();
    // The last key() names the member; repeating a key in one object replaces the earlier value.
    if (parent.is_object())
        return parent[key_] = std::move(v);
    parent.push_back(std::move(v));
    return parent.back();
}

// A container's address stays valid while it is open: only the innermost
// open container grows.
Json &Json::begin_object()
{
    open_.push_back(&add(nlohmann::ordered_json::object()));
    return *this;
}

Json &Json::end_object()
{
    open_.pop_back();
    return *this;
}

Json &Json::begin_array()
{
    open_.push_back(&add(nlohmann::ordered_json::array()));
    return *this;
}

Json &Json::end_array()
{
    open_.pop_back();
    return *this;
}

Json &Json::key(std::string_view k)
{
    key_ = k;
    return *this;
}

Json &Json::string(std::string_view s)
{
    add(std::string(s));
    return *this;
}

Json &Json::string(const char *s)
{
    return s ? string(std::string_view(s)) : null();
}

Json &Json::number(long long n)
{
    add(n);
    return *this;
}

Json &Json::boolean(bool b)
{
    add(b);
    return *this;
}

Json &Json::null()
{
    add(nullptr);
    return *this;
}

const std::string &Json::text() const
{
    text_ = root_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return text_;
}

}  // namespace norbacli
