// The service's front for lircd's client protocol.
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

const FrontDef kLircFront = {"lirc", define_options, enabled, start};

}  // namespace norbacli
