// A virtual clock for programs that drive the library through the virtual
// receiver without waiting: linked into an executable (fuzz targets,
// benchmarks), it replaces gettimeofday and the sleeps of the C library for
// the whole process. A sleep returns at once and moves the clock on by its
// length; when the latency model is on, the time is also accounted as bus
// idle time (nbsim::account_ms). Not part of libnorba_sim, which must leave
// the time of the tests that load it alone.
#pragma once

#include <cstdint>

namespace nbsim::vclock {

// Microseconds every gettimeofday call moves the clock on, so that a loop
// that spins on the clock until a deadline (and never sleeps) ends after a
// bounded number of calls. 0 (the default) leaves spinning real.
void set_spin_step_us(uint64_t us);
// Virtual time added so far by sleeps and spin steps, in microseconds.
uint64_t skipped_us();
// Sleeps taken since the start (or the last reset), and their total length.
unsigned sleeps();
uint64_t slept_us();
void reset_counts();

}  // namespace nbsim::vclock
