// The service's front for MQTT and Home Assistant.
#include "fronts.h"

namespace norbacli {

namespace {

void define_options(CLI::App &) {}

bool enabled()
{
    return false;
}

std::unique_ptr<Front> start(const FrontContext &)
{
    return nullptr;
}

}  // namespace

const FrontDef kMqttFront = {"mqtt", define_options, enabled, start};

}  // namespace norbacli
