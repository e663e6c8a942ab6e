// The service's local API on the wire: newline-delimited JSON, one message a
// line, over a stream socket. Clients and the service, and the service and
// its receivers' workers, frame their messages with what is here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norbacli::wire {

// The version of the API that docs/api.md describes. A change that breaks
// a client raises it.
constexpr int kApiVersion = 1;

// The longest message line taken: requests carry at most a configuration
// or a firmware image as bytes, far below this.
constexpr size_t kMaxLine = size_t{1} << 20;

using Json = nlohmann::ordered_json;

// Splits the bytes of a stream into lines. A line longer than kMaxLine is
// never held whole: its bytes are dropped as they come, up to its end, and
// it comes out once as an oversized line (too_long set, text empty).
class LineReader {
public:
    void feed(const char *data, size_t n);
    // The next complete line without its line end; false when none is.
    bool next(std::string &line, bool &too_long);
    // Bytes held for a line not yet complete.
    size_t pending() const { return buf_.size() - start_; }

private:
    std::string buf_;
    size_t start_ = 0;     // where the unread part of buf_ begins
    bool skipping_ = false;  // dropping the rest of an oversized line
    bool oversized_ = false; // an oversized line ended and is still to be told
};

// A request as it came: its id (echoed in the reply and the events that
// belong to it; null when the client gave none), its operation, and the
// whole message for the operation's own fields.
struct Request {
    Json id;
    std::string op;
    Json message;
};

// An error reply's parts: the code a client branches on, and one line.
struct Error {
    std::string code;
    std::string message;
};

// Reads one request line. Malformed JSON, a line that is not an object, an
// id that is neither a number nor a string, or an op that is not a
// non-empty string is an Error; the request's own fields are checked by
// its operation.
std::optional<Request> parse_request(std::string_view line, Error &error);

// The reply {"id":…,"error":{"code":…,"message":…}} as a line.
std::string error_line(const Json &id, const Error &error);

// Writes line and a line end whole to the stream socket fd (no SIGPIPE);
// false once the peer is gone.
bool write_line(int fd, const std::string &line);

// Text of a message as one line (no line end), any string that is not
// UTF-8 written with U+FFFD in place of its stray bytes.
std::string line_of(const Json &message);

// Whether a message's field is the boolean true: anything else (missing, or
// of another type) is false, so a client's wrong type never throws.
bool flag(const Json &message, const char *key);

// A string field of a message: its value when it is there and a string;
// otherwise nullopt and error set (a missing optional field is no error).
std::optional<std::string> string_field(const Json &message, const char *key, bool required, Error &error);

// Bytes as base64 text (RFC 4648, with padding), and back: false on any
// character or length that base64 does not allow.
std::string base64_encode(const std::string &bytes);
bool base64_decode(std::string_view text, std::string &bytes);

// The largest file a client sends or receives inside one message: its
// base64 text and the message around it stay within kMaxLine.
constexpr size_t kMaxFileBytes = kMaxLine / 4 * 3 - 4096;

// Why listen_unix failed.
enum class ListenFailure { none, in_use, not_socket, system };

// Listens on a Unix stream socket at path (its directory already made),
// created with mode. A socket left there that nothing answers on any more
// is replaced; a live one is another program's. The non-blocking
// descriptor, or -1 with failure set (system: errno says why).
int listen_unix(const std::string &path, unsigned mode, int backlog, ListenFailure &failure);

// Connects to the Unix stream socket at path: the descriptor (close on
// exec), or -1 with errno set (ENAMETOOLONG for a path no socket address
// holds).
int connect_unix(const std::string &path);

// Gives the socket at path to the group plugdev, which the receivers' udev
// rules name: its members reach the service as they reach the receivers.
// false (errno set) when it exists and the change was refused to root;
// another user who is no member keeps the socket to itself.
bool share_with_plugdev(const std::string &path);

}  // namespace norbacli::wire
