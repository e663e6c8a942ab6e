// A client of the service's local API (docs/api.md) for the service's own
// fronts: MQTT, LIRC and the web page each translate their protocol into the
// API's requests and its events, through a connection of their own, as any
// other program does. Requests may overlap: replies are matched by id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wire.h"

namespace norbacli {

class ApiClient {
public:
    using Handler = std::function<void(const wire::Json &)>;

    // Connects to the service at path; null with error set when nothing
    // answers there.
    static std::unique_ptr<ApiClient> connect(const std::string &path, std::string &error);
    ~ApiClient();
    ApiClient(const ApiClient &) = delete;
    ApiClient &operator=(const ApiClient &) = delete;

    // What the service tells that belongs to no request (after subscribe:
    // plugged, capture, learned, ...), and the end of the connection. Set
    // both before the first request (the reader starts with it). Handlers run on the client's reader
    // thread, one message at a time: they must not wait for a reply (call),
    // only send.
    void on_event(Handler h) { event_ = std::move(h); }
    void on_closed(std::function<void()> h) { closed_ = std::move(h); }

    // Sends request (its "id" is set here) without waiting: on_message gets
    // each of its events (output, question, progress) and then its final
    // reply, on the reader thread. The id given, or -1 when the service is
    // gone or the request is longer than a line may be (on_message then
    // gets a "gone" or "too_long" error reply at once).
    long long send(wire::Json request, Handler on_message);
    // Sends request and waits for its final reply; its events go to
    // on_event_of when given. A connection that ends first gives the error
    // reply {"error": {"code": "gone", ...}}. Never from a handler.
    wire::Json call(wire::Json request, Handler on_event_of = {});
    // Ends the wait of a request sent here, as Ctrl-C ends it.
    void cancel(long long id);

    bool alive() const { return alive_; }

    // The final reply's result, or null when the reply is an error (message
    // set to its one line).
    static wire::Json result_of(const wire::Json &reply, std::string &message);

private:
    explicit ApiClient(int fd);
    void read_loop();
    void dispatch(const wire::Json &message);
    void fail_all();

    int fd_ = -1;
    int wake_[2] = {-1, -1};  // tells the reader to stop
    std::thread reader_;
    std::mutex mutex_;  // pending_, next_id_ and writes
    std::map<long long, Handler> pending_;
    long long next_id_ = 1;
    std::atomic<bool> alive_{true};
    Handler event_;
    std::function<void()> closed_;
};

}  // namespace norbacli
