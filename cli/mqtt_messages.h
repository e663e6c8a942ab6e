// What the MQTT front says on the broker and what it takes from it, as pure
// translations: the broker's URL, a command published for a receiver into
// the local API's request, and a receiver, its captures and its frames into
// Home Assistant's discovery and state messages. No broker and no socket
// here; the front (front_mqtt.cpp) moves the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace norbacli::mqtt {

// mqtt://[user[:password]@]host[:port] or mqtts://... (TLS); user and
// password percent-decoded, an IPv6 host in brackets, the port 1883 (8883
// with TLS) when none is given.
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string user;
    std::optional<std::string> password;

    // The URL as the logs show it: never with its password.
    std::string shown() const;
};

// The URL, or nullopt with error saying what is wrong with it (the error
// never repeats the password).
std::optional<BrokerUrl> parse_url(std::string_view text, std::string &error);

// The limits of an emitter command ({"timings", "modulation",
// "repeat_count"}): the receiver sends one Pronto sequence of at most 100
// durations, its final space included (a signal that ends on a mark gets a
// final space of 100 ms, so it may hold 99); each duration is one Pronto
// word and one transmit slot of 1 to 65535 µs; the carrier is 10 to
// 500 kHz; 20 repeats are two seconds of a held NEC button, far more than a
// press sends.
constexpr size_t kMaxTimings = 100;
constexpr long long kMaxDuration = 65535;
constexpr long long kMinCarrier = 10000;
constexpr long long kMaxCarrier = 500000;
constexpr long long kDefaultCarrier = 38000;
constexpr long long kMaxRepeatCount = 20;
// A command message longer than this is refused unread: the longest
// emitter command is far below it.
constexpr size_t kMaxPayload = 16384;

// Where a receiver's topics are: the prefix and the receiver's topic name.
struct Topics {
    std::string prefix;  // e.g. "norba"
    std::string node;    // the receiver's id as a topic level

    std::string of(const char *leaf) const { return prefix + "/" + node + "/" + leaf; }
};

// A receiver's id as one topic level and Home Assistant identifier: letters,
// digits, '_' and '-' kept, anything else '_'.
std::string node_of(std::string_view id);

// One button of a `.ir` file in the codes directory.
struct Button {
    std::string file;  // the file's name in the directory
    std::string name;
};

// The buttons of every `.ir` file directly in dir, in name order; at most
// max of them (the rest are counted in skipped). Files that do not parse
// are skipped and named in unreadable.
std::vector<Button> load_buttons(const std::string &dir, size_t max, size_t &skipped,
                                 std::vector<std::string> &unreadable);

// A command from one of a receiver's command topics into the API request
// that carries it out (without its receiver field), or nullopt with error.
// emitter_only: the payload must be Home Assistant's emitter command; else
// it may also be {"protocol", "address", "command", "repeat"} or {"file",
// "button", "repeat"}, a file named directly inside codes_dir.
std::optional<wire::Json> command_request(std::string_view payload, bool emitter_only, const std::string &codes_dir,
                                          std::string &error);

// What a receiver is, for its discovery message.
struct ReceiverInfo {
    std::string id;
    std::string model;    // the receiver's SKU
    std::string version;  // its firmware
    bool transmits = false;
    bool captures = false;
};

// Home Assistant's device discovery message of one receiver (retained on
// discovery_topic()): an infrared emitter, infrared receiver, frame event,
// firmware sensor and one button per button of the codes directory, as the
// receiver can do them, available while both status_topic and the
// receiver's availability topic say "online".
wire::Json discovery(const ReceiverInfo &rx, const Topics &t, const std::string &status_topic,
                     const std::vector<Button> &buttons);
std::string discovery_topic(const std::string &ha_prefix, const Topics &t);

// A capture event of the API: the receiver topic's message
// ({"timings": [+mark, -space, ...], "modulation": Hz}), and each decoded
// frame's event message ({"event_type": protocol, "protocol", "address",
// "command", "repeat", "frame": "NEC address=0x04 command=0x08"}).
wire::Json received_message(const wire::Json &capture);
std::vector<wire::Json> frame_events(const wire::Json &capture);

}  // namespace norbacli::mqtt
