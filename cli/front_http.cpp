// The service's front for the web page and its JSON/HTTP API.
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

const FrontDef kHttpFront = {"http", define_options, enabled, start};

}  // namespace norbacli
