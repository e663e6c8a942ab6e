// The service's front for MQTT and Home Assistant. Every receiver the
// service holds becomes a device of Home Assistant's MQTT discovery (an
// infrared emitter and receiver, a frame event, its firmware and the codes
// directory's buttons) and gets norba's own topics under the prefix: send,
// decoded and error. Commands are translated into the local API's requests
// (mqtt_messages.h); the API's events into state messages.
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "api_client.h"
#include "fronts_module.h"
#include "mqtt_messages.h"

namespace norbacli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Commands waiting for one receiver (the service queues them in order);
// more are refused on the error topic. A person pressing buttons never comes
// near it; a runaway automation does.
constexpr size_t kMaxWaiting = 100;
// Buttons offered from the codes directory, for all its files together: a
// discovery message stays far below what brokers take.
constexpr size_t kMaxButtons = 1000;
constexpr auto kFirstBackoff = 500ms;
constexpr auto kMaxBackoff = 30s;
constexpr auto kConnectTimeout = 15s;
constexpr int kKeepAliveSeconds = 30;

struct Receiver {
    mqtt::Topics topics;
    mqtt::ReceiverInfo info;
    bool present = false;  // plugged and described
    size_t waiting = 0;    // commands sent to the service, not yet done
};

// A string field of a message from the service, or "" when it is not one.
std::string text_of(const wire::Json &m, const char *key)
{
    if (!m.is_object())
        return "";
    const auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

class MqttFront final : public Front {
public:
    MqttFront(const FrontContext &context, mqtt::BrokerUrl url)
        : context_(context), url_(std::move(url))
    {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        host_ = mqtt::node_of(host);
        status_topic_ = g_mqtt_settings.prefix + "/service/" + host_ + "/status";
    }
    ~MqttFront() override;
    bool begin();

private:
    void control_loop();
    void broker_loop();
    bool stopping() const { return stop_; }
    void wait(Clock::duration d);

    // The service's side.
    void api_event(const wire::Json &e);
    void describe(const std::string &id);
    void tell_capture(const wire::Json &e);
    // The broker's side.
    void connected();
    void message(const mosquitto_message &m);
    void command(const std::string &node, bool emitter_only, std::string_view payload, bool retained);
    void refuse(const mqtt::Topics &t, const std::string &topic, const std::string &why);
    void announce(const Receiver &r);
    void publish(const std::string &topic, const std::string &payload, bool retain, int qos = 0, int *mid = nullptr);
    void goodbye();

    FrontContext context_;
    mqtt::BrokerUrl url_;
    std::string host_;
    std::string status_topic_;
    std::vector<mqtt::Button> buttons_;
    std::unique_ptr<ApiClient> api_;
    mosquitto *mosq_ = nullptr;
    std::thread control_, broker_;
    std::atomic<bool> stop_{false};

    std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    std::deque<wire::Json> events_;  // the service's plug events, for the control thread
    std::map<std::string, Receiver> receivers_;  // by the service's id
    std::map<std::string, std::string> ids_;     // the id of a topic level
    bool connected_ = false;
    std::string refused_;  // why the broker refused the last connection
    Clock::duration backoff_ = kFirstBackoff;
    int goodbye_mid_ = -1;
    bool goodbye_done_ = false;
};

bool MqttFront::begin()
{
    std::string error;
    api_ = ApiClient::connect(context_.socket_path, error);
    if (!api_) {
        front_log("mqtt", "%s", error.c_str());
        return false;
    }
    size_t skipped = 0;
    std::vector<std::string> unreadable;
    buttons_ = mqtt::load_buttons(context_.codes_dir, kMaxButtons, skipped, unreadable);
    for (const auto &u : unreadable)
        front_log("mqtt", "%s/%s: skipped", context_.codes_dir.c_str(), u.c_str());
    if (skipped)
        front_log("mqtt", "%zu buttons of %s not offered: at most %zu are", skipped, context_.codes_dir.c_str(),
                  kMaxButtons);

    std::optional<std::string> password = url_.password;
    if (!g_mqtt_settings.password_file.empty()) {
        if (password) {
            front_log("mqtt", "the broker's password comes from --mqtt-password-file or the URL, not both");
            return false;
        }
        std::ifstream in(g_mqtt_settings.password_file);
        std::string line;
        if (!in) {
            front_log("mqtt", "cannot read the password file %s: %s", g_mqtt_settings.password_file.c_str(),
                      std::strerror(errno));
            return false;
        }
        if (!std::getline(in, line)) {
            front_log("mqtt", "the password file %s is empty: put the broker's password on its first line",
                      g_mqtt_settings.password_file.c_str());
            return false;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        password = line;
    }
    if (password && url_.user.empty()) {
        front_log("mqtt", "a password needs a user: mqtt://user@host");
        return false;
    }
    if (!g_mqtt_settings.ca_file.empty() && !url_.tls) {
        front_log("mqtt", "--mqtt-ca is for a TLS broker: an mqtts:// URL");
        return false;
    }

    mosquitto_lib_init();
    // A session of its own at each connection: commands are taken at most
    // once (see connected()), so nothing the broker kept for an earlier
    // connection is wanted.
    mosq_ = mosquitto_new(("norba-" + host_).c_str(), true, this);
    if (!mosq_) {
        front_log("mqtt", "cannot make an MQTT client: %s", std::strerror(errno));
        return false;
    }
    // Other threads publish (the service's events): the loop thread sends.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Commands and events are small messages: each goes out at once, not
    // held back for the acknowledgement of the one before.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!url_.user.empty())
        mosquitto_username_pw_set(mosq_, url_.user.c_str(), password ? password->c_str() : nullptr);
    if (url_.tls) {
        const bool ca = !g_mqtt_settings.ca_file.empty();
        const int rc = mosquitto_tls_set(mosq_, ca ? g_mqtt_settings.ca_file.c_str() : nullptr,
                                         ca ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            front_log("mqtt", "cannot use the certificates %s: %s", ca ? g_mqtt_settings.ca_file.c_str() : "/etc/ssl/certs",
                      mosquitto_strerror(rc));
            return false;
        }
    }
    mosquitto_will_set(mosq_, status_topic_.c_str(), 7, "offline", 1, true);
    mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
        auto *f = static_cast<MqttFront *>(self);
        if (rc == 0) {
            f->connected();
        } else {
            const std::lock_guard lock(f->mutex_);
            f->refused_ = mosquitto_connack_string(rc);
        }
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
        static_cast<MqttFront *>(self)->message(*m);
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
        auto *f = static_cast<MqttFront *>(self);
        const std::lock_guard lock(f->mutex_);
        if (mid == f->goodbye_mid_)
            f->goodbye_done_ = true;
    });

    api_->on_event([this](const wire::Json &e) { api_event(e); });
    api_->on_closed([this] { wake_.notify_all(); });
    control_ = std::thread([this] { control_loop(); });
    return true;
}

MqttFront::~MqttFront()
{
    {
        // Under the lock: a thread about to wait sees it.
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (control_.joinable())
        control_.join();
    if (broker_.joinable())
        broker_.join();
    // The service's handlers publish: they end before the client does.
    api_.reset();
    if (mosq_)
        mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

void MqttFront::wait(Clock::duration d)
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, d, [this] { return stopping(); });
}

void MqttFront::control_loop()
{
    // Subscribed before the list is read, so that no plug event falls
    // between the two.
    std::string why;
    if (ApiClient::result_of(api_->call({{"op", "subscribe"}}), why).is_null())
        // Without the service's events no capture or plug is heard; the
        // receivers listed below are still published.
        front_log("mqtt", "cannot subscribe to the service's events: %s", why.c_str());
    const wire::Json list = ApiClient::result_of(api_->call({{"op", "list"}}), why);
    if (list.is_object()) {
        for (const auto &r : list.value("receivers", wire::Json::array())) {
            if (const std::string id = text_of(r, "id"); !id.empty())
                describe(id);
        }
    } else {
        front_log("mqtt", "the service did not list its receivers: %s", why.c_str());
    }
    // The broker hears of the service once its receivers are known, so that
    // "online" follows their discovery.
    broker_ = std::thread([this] { broker_loop(); });
    for (;;) {
        wire::Json e;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping() || !events_.empty() || !api_->alive(); });
            if (stopping() || events_.empty())
                return;
            e = std::move(events_.front());
            events_.pop_front();
        }
        const std::string id = text_of(e["receiver"], "id");
        if (id.empty())
            continue;
        if (e["event"] != "unplugged") {
            describe(id);
            continue;
        }
        const std::lock_guard lock(mutex_);
        if (auto it = receivers_.find(id); it != receivers_.end()) {
            it->second.present = false;
            publish(it->second.topics.of("availability"), "offline", true);
        }
    }
}

void MqttFront::describe(const std::string &id)
{
    std::string why;
    const wire::Json info = ApiClient::result_of(api_->call({{"op", "info"}, {"receiver", id}}), why);
    const std::lock_guard lock(mutex_);
    auto [it, added] = receivers_.try_emplace(id);
    Receiver &r = it->second;
    if (added) {
        std::string node = mqtt::node_of(id);
        // Two ids that differ only in characters a topic level does not
        // keep get levels of their own.
        for (int n = 2; ids_.count(node); ++n)
            node = mqtt::node_of(id) + "_" + std::to_string(n);
        ids_[node] = id;
        r.topics = {g_mqtt_settings.prefix, node};
    }
    if (!info.is_object()) {
        front_log("mqtt", "receiver %s: %s", id.c_str(), why.c_str());
        r.present = false;
        publish(r.topics.of("availability"), "offline", true);
        return;
    }
    auto supports = [&info](const char *what) {
        for (const auto &s : info.value("supports", wire::Json::array())) {
            if (s == what)
                return true;
        }
        return false;
    };
    const std::string sku = text_of(info, "sku");
    r.info = {id, sku.empty() ? "norba" : sku, text_of(info, "version"), supports("send-pronto"), supports("capture")};
    r.present = true;
    if (connected_)
        announce(r);
}

void MqttFront::api_event(const wire::Json &e)
{
    const std::string event = text_of(e, "event");
    if (event == "capture") {
        tell_capture(e);
    } else if (event == "plugged" || event == "unplugged" || event == "reenumerated") {
        const std::lock_guard lock(mutex_);
        events_.push_back(e);
        wake_.notify_all();
    }
}

void MqttFront::tell_capture(const wire::Json &e)
{
    const std::lock_guard lock(mutex_);
    const auto it = receivers_.find(text_of(e, "receiver"));
    if (it == receivers_.end())
        return;
    const mqtt::Topics &t = it->second.topics;
    publish(t.of("received"), wire::line_of(mqtt::received_message(e)), false);
    const auto events = mqtt::frame_events(e);
    for (const auto &f : events)
        publish(t.of("event"), wire::line_of(f), false);
    // The frames as 'norba decode --json' prints them.
    wire::Json frames = wire::Json::array();
    for (const auto &f : events)
        frames.push_back({{"protocol", f["protocol"]},
                          {"address", f["address"]},
                          {"command", f["command"]},
                          {"repeat", f["repeat"]}});
    if (!frames.empty())
        publish(t.of("decoded"), wire::line_of({{"frames", std::move(frames)}}), false);
}

void MqttFront::publish(const std::string &topic, const std::string &payload, bool retain, int qos, int *mid)
{
    mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

void MqttFront::announce(const Receiver &r)
{
    const mqtt::Topics &t = r.topics;
    publish(mqtt::discovery_topic(g_mqtt_settings.ha_prefix, t),
            wire::line_of(mqtt::discovery(r.info, t, status_topic_, buttons_)), true, 1);
    publish(t.of("firmware"), r.info.version, true, 1);
    publish(t.of("availability"), r.present ? "online" : "offline", true, 1);
}

void MqttFront::connected()
{
    std::lock_guard lock(mutex_);
    connected_ = true;
    backoff_ = kFirstBackoff;
    refused_.clear();
    front_log("mqtt", "connected to %s", url_.shown().c_str());
    // Commands are taken at QoS 0, at most once: a command the broker
    // would deliver again after a reconnection (QoS 1) could send a signal
    // twice, and a signal sent late is worse than one not sent.
    for (const char *leaf : {"send", "emitter"}) {
        const std::string topic = g_mqtt_settings.prefix + "/+/" + leaf;
        mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0);
    }
    mosquitto_subscribe(mosq_, nullptr, (g_mqtt_settings.ha_prefix + "/status").c_str(), 0);
    for (const auto &[id, r] : receivers_)
        announce(r);
    // Online once every receiver's discovery is on its way.
    publish(status_topic_, "online", true, 1);
}

void MqttFront::message(const mosquitto_message &m)
{
    const std::string topic = m.topic ? m.topic : "";
    const std::string_view payload(static_cast<const char *>(m.payload), m.payload ? static_cast<size_t>(m.payloadlen) : 0);
    if (topic == g_mqtt_settings.ha_prefix + "/status") {
        // Home Assistant started again: it is told what there is.
        if (payload == "online") {
            const std::lock_guard lock(mutex_);
            for (const auto &[id, r] : receivers_)
                announce(r);
        }
        return;
    }
    const std::string head = g_mqtt_settings.prefix + "/";
    if (topic.rfind(head, 0) != 0)
        return;
    const std::string rest = topic.substr(head.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos)
        return;
    // An empty message deletes a retained one: it is no command.
    if (!payload.empty())
        command(rest.substr(0, slash), rest.substr(slash + 1) == "emitter", payload, m.retain);
}

void MqttFront::refuse(const mqtt::Topics &t, const std::string &topic, const std::string &why)
{
    publish(t.of("error"), wire::line_of({{"topic", topic}, {"error", why}}), false);
}

void MqttFront::command(const std::string &node, bool emitter_only, std::string_view payload, bool retained)
{
    const mqtt::Topics t{g_mqtt_settings.prefix, node};
    const std::string topic = t.of(emitter_only ? "emitter" : "send");
    std::string id;
    {
        const std::lock_guard lock(mutex_);
        const auto it = ids_.find(node);
        if (it == ids_.end())
            return refuse(t, topic, "no receiver " + node + " in this service");
        id = it->second;
    }
    // A retained command comes again at every subscription: it is never
    // sent.
    if (retained)
        return refuse(t, topic, "a retained command is not sent: publish it without the retain flag");
    std::string why;
    std::optional<wire::Json> request = mqtt::command_request(payload, emitter_only, context_.codes_dir, why);
    if (!request)
        return refuse(t, topic, why);
    {
        const std::lock_guard lock(mutex_);
        Receiver &r = receivers_[id];
        if (r.waiting >= kMaxWaiting)
            return refuse(t, topic, "the receiver has " + std::to_string(kMaxWaiting) + " commands waiting: refused");
        ++r.waiting;
    }
    (*request)["receiver"] = id;
    // A failed request's final reply (a run's too) says why in its error.
    api_->send(std::move(*request), [this, t, topic, id](const wire::Json &m) {
        if (m.contains("event"))
            return;
        {
            const std::lock_guard lock(mutex_);
            --receivers_[id].waiting;
        }
        std::string message;
        const auto status = m.find("exit_status");
        const bool failed = m.contains("error") || status == m.end() || *status != 0;
        if (!failed)
            return;
        if (m.contains("error"))
            ApiClient::result_of(m, message);
        else
            message = "the command failed";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        refuse(t, topic, message);
    });
}

void MqttFront::broker_loop()
{
    std::string last_failure;
    while (!stopping()) {
        const auto started = Clock::now();
        {
            const std::lock_guard lock(mutex_);
            refused_.clear();
        }
        int rc = mosquitto_connect_async(mosq_, url_.host.c_str(), url_.port, kKeepAliveSeconds);
        int err = errno;
        bool timed_out = false;
        while (rc == MOSQ_ERR_SUCCESS && !stopping()) {
            rc = mosquitto_loop(mosq_, 100, 1);
            err = errno;
            const std::lock_guard lock(mutex_);
            if (!connected_ && Clock::now() - started > kConnectTimeout) {
                timed_out = true;
                break;
            }
        }
        if (stopping())
            break;
        Clock::duration backoff;
        std::string why;
        bool was_connected, unanswered;
        {
            const std::lock_guard lock(mutex_);
            was_connected = connected_;
            // Closed before its answer was read: lost, or a write into a
            // socket the broker had already closed.
            unanswered = refused_.empty() && !timed_out &&
                         (rc == MOSQ_ERR_CONN_LOST ||
                          (rc == MOSQ_ERR_ERRNO && (err == EPIPE || err == ECONNRESET)));
            connected_ = false;
            why = !refused_.empty() ? "the broker refused the connection: " + refused_
                  : timed_out        ? std::string("the broker did not answer")
                  : rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(err))
                                         : std::string(mosquitto_strerror(rc));
            backoff = backoff_;
            backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
        }
        while (!why.empty() && why.back() == '.')
            why.pop_back();
        mosquitto_disconnect(mosq_);
        // Each reason is told once, not at every retry. A broker that
        // refuses a connection may close it before its answer is read: that
        // is the failure told before.
        if (was_connected) {
            front_log("mqtt", "lost the connection to %s: %s; connecting again", url_.shown().c_str(), why.c_str());
            last_failure.clear();
        } else if (why != last_failure && !(unanswered && !last_failure.empty())) {
            front_log("mqtt", "cannot connect to %s: %s (trying again, at most %llds apart)", url_.shown().c_str(),
                      why.c_str(), static_cast<long long>(std::chrono::seconds(kMaxBackoff).count()));
            last_failure = why;
        }
        wait(backoff);
    }
    goodbye();
}

void MqttFront::goodbye()
{
    {
        const std::lock_guard lock(mutex_);
        if (!connected_)
            return;
        publish(status_topic_, "offline", true, 1, &goodbye_mid_);
    }
    // The broker's acknowledgement says the offline status is kept; a
    // broker that does not give it within a second has the last will.
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS)
            break;
        const std::lock_guard lock(mutex_);
        if (goodbye_done_)
            break;
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, 50, 1);
}

}  // namespace

std::unique_ptr<Front> start_mqtt_front(const FrontContext &context)
{
    std::string error;
    auto url = mqtt::parse_url(g_mqtt_settings.url, error);
    if (!url) {
        front_log("mqtt", "%s", error.c_str());
        return nullptr;
    }
    auto front = std::make_unique<MqttFront>(context, std::move(*url));
    if (!front->begin())
        return nullptr;
    return front;
}

}  // namespace norbacli
