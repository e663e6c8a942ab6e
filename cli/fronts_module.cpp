// The fronts' module: what norba_fronts.so gives the fronts' process.
#include "fronts_module.h"

extern "C" const norbacli::FrontsModule norba_fronts_module = {norbacli::start_mqtt_front, norbacli::start_http_front};
