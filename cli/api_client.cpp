/*
 * Multiplexes overlapping JSON requests over one Unix socket. A caller's thread numbers a request,
 * stores its handler in pending_ and writes the line; a single reader thread, started by the first
 * send, parses incoming lines and routes each to its handler by id, or to event_ when it has none.
 * When the connection ends, the reader answers whatever is still pending with a "gone" error and
 * then runs closed_. The mutex covers pending_, the id counter and writes, and is released before
 * a handler runs, so a handler may send again.
 */
#include "api_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace norbacli {

std::unique_ptr<ApiClient> ApiClient::connect(const std::string &path, std::string &error)
{
    const int fd = wire::connect_unix(path);
    if (fd < 0) {
        error = "cannot reach the service at " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ApiClient>(new ApiClient(fd));
}

ApiClient::ApiClient(int fd) : fd_(fd)
{
    // Without the pipe both ends stay -1: the reader then polls the socket alone, and the
    // destructor's shutdown is what wakes it.
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

ApiClient::~ApiClient()
{
    if (wake_[1] >= 0)
        (void)!write(wake_[1], "x", 1);
    // The descriptors are closed only after the join, since the reader may still be polling them
    // until then.
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    close(fd_);
    if (wake_[0] >= 0) {
        close(wake_[0]);
        close(wake_[1]);
    }
}

void ApiClient::read_loop()
{
    wire::LineReader in;
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked before the socket, so data still unread at destruction is dropped. With no pipe,
        // poll skips this entry and revents keeps its initial 0.
        if (fds[1].revents)
            break;
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        in.feed(buf, static_cast<size_t>(n));
        std::string line;
        bool too_long = false;
        while (in.next(line, too_long)) {
            if (too_long)
                continue;
            wire::Json m = wire::Json::parse(line, nullptr, false);
            if (m.is_object())
                dispatch(m);
        }
    }
    // Must precede fail_all: a send that takes the lock after the swap then sees false, instead of
    // storing a handler that nobody would answer.
    alive_ = false;
    fail_all();
    if (closed_)
        closed_();
}

void ApiClient::dispatch(const wire::Json &message)
{
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
        if (message.contains("event") && event_)
            event_(message);
        return;
    }
    const bool final = !message.contains("event");
    Handler h;
    {
        const std::lock_guard lock(mutex_);
        auto it = pending_.find(id->get<long long>());
        if (it == pending_.end())
            return;
        // An event leaves the handler in place for later messages, so it is copied; the final
        // reply moves it out and erases the entry.
        h = final ? std::move(it->second) : it->second;
        if (final)
            pending_.erase(it);
    }
    if (h)
        h(message);
}

void ApiClient::fail_all()
{
    std::map<long long, Handler> pending;
    {
        const std::lock_guard lock(mutex_);
        pending.swap(pending_);
    }
    for (auto &[id, h] : pending) {
        if (h)
            h({{"id", id}, {"error", {{"code", "gone"}, {"message", "the service went away"}}}});
    }
}

long long ApiClient::send(wire::Json request, Handler on_message)
{
    long long id = -1;
    bool sent = false, too_long = false;
    std::string line;
    {
        const std::lock_guard lock(mutex_);
        if (alive_) {
            // The reader starts with the first request, once the handlers
            // are set.
            if (!reader_.joinable())
                reader_ = std::thread([this] { read_loop(); });
            // A number is used up even when the request fails: if request 1 is too long, the next
            // one gets 2.
            id = next_id_++;
            request["id"] = id;
            line = wire::line_of(request);
            // The service would refuse it without its id, so its answer
            // could never be matched: refused here, as the service would.
            too_long = line.size() > wire::kMaxLine;
            if (!too_long) {
                // Stored before the write, under the lock dispatch also takes, so even an
                // immediate reply finds its handler.
                pending_[id] = on_message;
                sent = wire::write_line(fd_, line);
                if (!sent)
                    pending_.erase(id);
            }
        }
    }
    // These refusals run the handler on the caller's thread, before send returns.
    if (too_long) {
        if (on_message)
            on_message({{"id", id}, {"error", {{"code", "too_long"}, {"message", "a request line is longer than 1 MiB"}}}});
        return -1;
    }
    if (!sent) {
        if (on_message)
            on_message({{"id", id}, {"error", {{"code", "gone"}, {"message", "the service went away"}}}});
        return -1;
    }
    return id;
}

wire::Json ApiClient::call(wire::Json request, Handler on_event_of)
{
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<wire::Json>>();
    auto reply = done->get_future();
    send(std::move(request), [done, on_event_of](const wire::Json &m) {
        if (m.contains("event")) {
            if (on_event_of)
                on_event_of(m);
        } else {
            done->set_value(m);
        }
    });
    return reply.get();
}

void ApiClient::cancel(long long id)
{
    // Skips the -1 of a failed send. The cancel has an id of its own, and its reply is discarded
    // for want of a handler.
    if (id >= 0)
        send({{"op", "cancel"}, {"target", id}}, nullptr);
}

wire::Json ApiClient::result_of(const wire::Json &reply, std::string &message)
{
    // An error outweighs a result when a reply has both; message is left untouched on success.
    if (auto r = reply.find("result"); r != reply.end() && !reply.contains("error"))
        return *r;
    const auto e = reply.find("error");
    message = e != reply.end() && e->is_object() ? e->value("message", "the request failed") : "the request failed";
    return nullptr;
}

}  // namespace norbacli
