// The fronts built on the broker's client library and the HTTP server live
// in a module of their own (norba_fronts.so), loaded only by the fronts'
// process: those libraries bring OpenSSL with them, which the service and
// its receivers' workers then never map (an idle service stays small).
// Their options are the command line's, so they are defined in the program
// (front_options.cpp) and read by the module.
#pragma once

#include <memory>
#include <string>

#include "fronts.h"

namespace norbacli {

// norba serve --mqtt ... (read by the MQTT front).
struct MqttSettings {
    std::string url;
    std::string ca_file;
    std::string password_file;
    std::string prefix = "norba";
    std::string ha_prefix = "homeassistant";
};
extern MqttSettings g_mqtt_settings;

// norba serve --http ... (read by the page's front).
struct HttpSettings {
    std::string listen;
    bool allow_remote = false;
    std::string root;
};
extern HttpSettings g_http_settings;

// Each front's start, in the module, as FrontDef::start.
std::unique_ptr<Front> start_mqtt_front(const FrontContext &context);
std::unique_ptr<Front> start_http_front(const FrontContext &context);

// What the module gives: each front's start.
struct FrontsModule {
    std::unique_ptr<Front> (*mqtt)(const FrontContext &context);
    std::unique_ptr<Front> (*http)(const FrontContext &context);
};

}  // namespace norbacli

// The module's one symbol, found with dlsym.
extern "C" __attribute__((visibility("default"))) const norbacli::FrontsModule norba_fronts_module;
