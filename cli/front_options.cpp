// The options of the fronts that live in the fronts' module (MQTT and the
// configuration page), and the module's loading in the fronts' process.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "fronts_module.h"
#include "mqtt_messages.h"

namespace norbacli {

// The options defined below write straight into these two structs through references that CLI11
// keeps, so they must outlive the parse and the later callbacks run for the configuration file.
MqttSettings g_mqtt_settings;
HttpSettings g_http_settings;

namespace {

// A topic prefix: one or more levels, no wildcard, no empty level.
std::string check_prefix(std::string &p)
{
    // The empty test comes first because front() and back() need a character. For example,
    // "home/ir" passes, while "home//ir", "/home" and "home/#" get the message. CLI11 takes an
    // empty result as valid.
    if (p.empty() || p.front() == '/' || p.back() == '/' || p.find("//") != std::string::npos ||
        p.find_first_of("+#") != std::string::npos)
        return "a topic prefix is one or more topic levels without '+', '#' or an empty level";
    return "";
}

void define_mqtt(CLI::App &serve)
{
    // The parsed URL is dropped here: only the error text counts, so a bad URL is reported while
    // the options are read. start_mqtt_front() parses the stored text again.
    auto url_check = CLI::Validator(
        [](std::string &text) {
            std::string error;
            return mqtt::parse_url(text, error) ? std::string() : error;
        },
        "");
    serve.add_option("--mqtt", g_mqtt_settings.url,
                     "Publish the receivers to the MQTT broker at URL, mqtt://[user[:password]@]host[:port] "
                     "(mqtts:// for TLS), with Home Assistant's discovery")
        ->type_name("URL")
        ->check(url_check);
    // Only stored here. Whether it fits the URL is decided in MqttFront::begin(), which does not
    // start the front when a CA file comes with a URL that is not TLS.
    serve.add_option("--mqtt-ca", g_mqtt_settings.ca_file,
                     "The certificate authorities that sign the TLS broker's certificate (default: the system's)")
        ->type_name("FILE");
    // MqttFront::begin() refuses a password given both here and in the URL, and one given without
    // a user.
    serve.add_option("--mqtt-password-file", g_mqtt_settings.password_file,
                     "Read the broker's password from the first line of FILE instead of the URL")
        ->type_name("FILE");
    // Both prefixes share this check, since the front puts each before a '/' to build topics and
    // subscription filters, where a stray wildcard would match other topics.
    auto prefix_check = CLI::Validator(check_prefix, "");
    serve.add_option("--mqtt-prefix", g_mqtt_settings.prefix, "The topics of the receivers begin with PREFIX/")
        ->type_name("PREFIX")
        ->capture_default_str()
        ->check(prefix_check);
    serve.add_option("--ha-prefix", g_mqtt_settings.ha_prefix, "Home Assistant's MQTT discovery prefix")
        ->type_name("PREFIX")
        ->capture_default_str()
        ->check(prefix_check);
}

bool mqtt_enabled()
{
    // The URL alone turns the front on; the other MQTT options without it start nothing.
    return !g_mqtt_settings.url.empty();
}

void define_http(CLI::App &serve)
{
    serve.add_option("--http", g_http_settings.listen,
                     "Serve the configuration page and the JSON/HTTP API at [ADDR:]PORT (address 127.0.0.1 unless "
                     "given; port 0 picks a free one); the URL with its access token is printed at start and "
                     "written to http.url beside the socket")
        ->type_name("[ADDR:]PORT");
    serve.add_flag("--http-allow-remote", g_http_settings.allow_remote,
                   "Let --http listen on an address other hosts reach (anyone with the token may then transmit "
                   "IR and rewrite the receivers)");
    serve.add_option("--http-root", g_http_settings.root,
                     "The configuration page's files (default: share/norba/web of norba's install tree)")
        ->type_name("DIR");
}

bool http_enabled()
{
    return !g_http_settings.listen.empty();
}

// The module beside the program (a build tree), else where it is installed.
const FrontsModule *fronts_module()
{
    // The static makes the search run once, at the first call, and keeps its result, a failure
    // included. Both fronts thus share one module and a failure is logged once. The handle is
    // never closed, because the fronts' code must stay mapped while they run.
    static const FrontsModule *module = [] {
        std::vector<std::string> places;
        char exe[PATH_MAX];
        // readlink() does not terminate the path, so its return value gives the length. If it
        // fails, only the built-in path is tried.
        if (const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) {
            const std::filesystem::path dir = std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path();
            places.push_back((dir / "norba_fronts.so").string());
            places.push_back((dir / ".." / NORBA_INSTALL_LIBDIR / "norba" / "norba_fronts.so").string());
        }
        places.push_back(NORBA_FRONTS_MODULE);
        std::string why, tried;
        for (const auto &place : places) {
            tried += (tried.empty() ? "" : ", ") + place;
            // A missing place is passed over without touching the reason, so it cannot hide why an
            // earlier one failed to load.
            if (access(place.c_str(), R_OK) != 0)
                continue;
            // RTLD_NOW makes an unresolved symbol fail here, where the next place can still be
            // tried, and not in the middle of a running front.
            void *handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                why = dlerror();
                continue;
            }
            if (auto *m = static_cast<const FrontsModule *>(dlsym(handle, "norba_fronts_module")))
                return m;
            why = place + " is not norba's fronts module";
        }
        // The reason is that of the last module that was readable but unusable; when there was
        // none, the message lists the places tried.
        if (why.empty())
            why = "none at " + tried;
        front_log("fronts", "cannot load norba_fronts.so (%s): --mqtt and --http are off; install norba whole, or "
                  "build it with its fronts",
                  why.c_str());
        return static_cast<const FrontsModule *>(nullptr);
    }();
    return module;
}

std::unique_ptr<Front> start_mqtt(const FrontContext &context)
{
    const FrontsModule *m = fronts_module();
    // A null result means no front: fronts_main() goes on with the others.
    return m ? m->mqtt(context) : nullptr;
}

std::unique_ptr<Front> start_http(const FrontContext &context)
{
    const FrontsModule *m = fronts_module();
    return m ? m->http(context) : nullptr;
}

}  // namespace

// fronts.cpp calls these in order: the definer before the options are parsed, the test after it,
// and the starter only in the fronts' process.
const FrontDef kMqttFront = {"mqtt", define_mqtt, mqtt_enabled, start_mqtt};
const FrontDef kHttpFront = {"http", define_http, http_enabled, start_http};

}  // namespace norbacli
