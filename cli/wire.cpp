#include "wire.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norbacli::wire {

void LineReader::feed(const char *data, size_t n)
{
    while (n > 0) {
        if (skipping_) {
            // The whole chunk is dropped when it has no line end, so skipping_ lasts over as many
            // feeds as the line needs.
            const void *end = std::memchr(data, '\n', n);
            if (!end)
                return;
            const size_t used = static_cast<size_t>(static_cast<const char *>(end) - data) + 1;
            data += used;
            n -= used;
            skipping_ = false;
            oversized_ = true;
            continue;
        }
        // Drop what was read already before the buffer grows.
        if (start_ > 0 && start_ == buf_.size()) {
            buf_.clear();
            start_ = 0;
        }
        const size_t held = buf_.size() - start_;
        const void *end = std::memchr(data, '\n', n);
        // Takes the line end too, since next finds a complete line by it.
        const size_t take = end ? static_cast<size_t>(static_cast<const char *>(end) - data) + 1 : n;
        // Whether the line, without its line end, stays within the bound.
        const size_t line_len = held + (end ? take - 1 : take);
        if (line_len > kMaxLine) {
            // Too long: forget what is held of it and skip to its end.
            buf_.resize(start_);
            // With the line end in this chunk nothing is left to skip; without it, later chunks
            // are dropped up to it, and only then is the line told.
            if (end) {
                oversized_ = true;
            } else {
                skipping_ = true;
            }
            data += take;
            n -= take;
            // An oversized line among complete ones keeps its place only
            // roughly: it is told once the lines before it are read.
            continue;
        }
        buf_.append(data, take);
        data += take;
        n -= take;
    }
}

bool LineReader::next(std::string &line, bool &too_long)
{
    too_long = false;
    const size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        if (start_ == buf_.size()) {
            buf_.clear();
            start_ = 0;
        }
        return true;
    }
    // Reached only when no complete line is left in the buffer.
    if (oversized_) {
        oversized_ = false;
        too_long = true;
        line.clear();
        return true;
    }
    // Keep the buffer from creeping: move the unread part to the front.
    if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    return false;
}

std::optional<Request> parse_request(std::string_view line, Error &error)
{
    // With exceptions off, bad input gives a discarded value instead of a throw.
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        error = {"bad_json", "the request is not valid JSON"};
        return std::nullopt;
    }
    if (!message.is_object()) {
        error = {"bad_request", "a request is a JSON object"};
        return std::nullopt;
    }
    Request r;
    // Without an id, r.id stays null; an id given as null or 1.5 is refused.
    if (auto it = message.find("id"); it != message.end()) {
        if (!it->is_number_integer() && !it->is_string()) {
            error = {"bad_request", "\"id\" must be an integer or a string"};
            return std::nullopt;
        }
        r.id = *it;
    }
    auto op = message.find("op");
    // The type is tested first because get_ref throws on a value that is not a string.
    if (op == message.end() || !op->is_string() || op->get_ref<const std::string &>().empty()) {
        error = {"bad_request", "a request names its operation in \"op\", a string"};
        return std::nullopt;
    }
    r.op = op->get<std::string>();
    // Moved last: it and op point into message until here.
    r.message = std::move(message);
    return r;
}

bool write_line(int fd, const std::string &line)
{
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A send may take only part of the text, so done marks where the next one starts. Callers
        // on several threads need a lock around the whole call, or their lines could mix.
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string line_of(const Json &message)
{
    // An indent of -1 keeps the text on one line, and a line end inside a string is written as an
    // escape, so neither breaks the framing.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_line(const Json &id, const Error &error)
{
    Json reply;
    reply["id"] = id;
    reply["error"] = {{"code", error.code}, {"message", error.message}};
    return line_of(reply);
}

std::optional<std::string> string_field(const Json &message, const char *key, bool required, Error &error)
{
    // A missing optional field leaves error untouched, so a caller tells it from a wrong type only
    // if error was empty before the call. A JSON null counts as a wrong type.
    auto it = message.find(key);
    if (it == message.end()) {
        if (required)
            error = {"bad_request", std::string("the request needs \"") + key + "\""};
        return std::nullopt;
    }
    if (!it->is_string()) {
        error = {"bad_request", std::string("\"") + key + "\" must be a string"};
        return std::nullopt;
    }
    return it->get<std::string>();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(const std::string &bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts keep bytes from 0x80 up from spreading sign bits over their
        // neighbours. "Man" becomes 0x4D616E, read as 19, 22, 5, 46: "TWFu".
        const uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                           uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 | static_cast<uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(v >> shift) & 63];
    }
    // Missing bytes count as zero bits: "M" gives "TQ==", "Ma" gives "TWE=".
    if (const size_t left = bytes.size() - i; left > 0) {
        uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
        if (left == 2)
            v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64_decode(std::string_view text, std::string &bytes)
{
    // On false, bytes may hold the groups decoded so far; empty text is valid and gives no bytes.
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    auto value = [](char c) -> int {
        // strchr would match the alphabet's terminating null, so a zero character is ruled out
        // first.
        const char *p = c ? std::strchr(kAlphabet, c) : nullptr;
        return p ? static_cast<int>(p - kAlphabet) : -1;
    };
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be padded; elsewhere '=' is not in the alphabet and fails.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // Refuses '=' followed by another character, as in "TQ=A".
        if (pad == 1 && text[i + 2] == '=')
            return false;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = k >= 4 - pad ? 0 : value(text[i + k]);
            if (d < 0)
                return false;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        // Each cast keeps the low 8 bits: "TWE=" gives 0x4D6100, of which 0x4D and 0x61 are kept.
        bytes += static_cast<char>(v >> 16);
        if (pad < 2)
            bytes += static_cast<char>(v >> 8);
        if (pad < 1)
            bytes += static_cast<char>(v);
    }
    return true;
}

namespace {

// The socket address of path; false (errno ENAMETOOLONG) when it does not fit.
bool unix_address(const std::string &path, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int listen_unix(const std::string &path, unsigned mode, int backlog, ListenFailure &failure)
{
    failure = ListenFailure::system;
    sockaddr_un addr;
    if (!unix_address(path, addr))
        return -1;
    if (const int probe = connect_unix(path); probe >= 0) {
        close(probe);
        failure = ListenFailure::in_use;
        return -1;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            failure = ListenFailure::not_socket;
            return -1;
        }
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Created with no more access than mode gives, never wider for a moment.
    const mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(fd, backlog) != 0) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        errno = e;
        return -1;
    }
    failure = ListenFailure::none;
    return fd;
}

bool flag(const Json &message, const char *key)
{
    const auto it = message.find(key);
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

bool share_with_plugdev(const std::string &path)
{
    const group *g = getgrnam("plugdev");
    return !g || chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) == 0 || geteuid() != 0;
}

int connect_unix(const std::string &path)
{
    sockaddr_un addr;
    if (!unix_address(path, addr))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace norbacli::wire
