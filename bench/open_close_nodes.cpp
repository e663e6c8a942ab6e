// Open, one state query and close of an idle generation-4 receiver, timed
// through libnorba over the real hidapi against the device-node front of
// the virtual receiver (hidraw nodes in a umockdev testbed, whose reads wait
// as the kernel's do). Prints the median and the spread of the library's
// wall-clock time over a number of rounds.
//
//   open_close_nodes [ROUNDS]
//
// umockdev's preload library must be loaded; the program restarts itself
// with it when it is not.
#include <norba/log.h>
#include <norba/norba.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fronts/device_nodes.h"
#include "models/gen4_model.h"
#include "sim.h"

#ifndef NB_UMOCKDEV_PRELOAD
#error "NB_UMOCKDEV_PRELOAD must name umockdev's preload library"
#endif

int main(int argc, char **argv)
{
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev-preload")) {
        std::string value = NB_UMOCKDEV_PRELOAD;
        if (preload && *preload)
            value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    nbsim::plug_as(std::make_unique<nbsim::Gen4Model>(10));
    nbsim::DeviceNodes nodes;
    set_loglevel(0);
    // The library dumps every report to standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const int state = nb_open_device(0x20A0, nullptr);
        const int rx = nb_get_state();
        nb_close_device();
        const auto t1 = std::chrono::steady_clock::now();
        if (state != NB_FW_STATE_FIRMWARE || rx < 0) {
            std::fprintf(stderr, "round %d failed: open %d, state %d\n", i, state, rx);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::fprintf(stderr, "open + state query + close, idle receiver, %d rounds: median %.1f ms (min %.1f, max %.1f)\n",
                 rounds, ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}
