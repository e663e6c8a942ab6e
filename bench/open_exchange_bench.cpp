// One state query ("ir_state", a 32-byte command exchange) through
// libnorba against the virtual receiver, beside the same exchange written
// on raw hidapi calls against the same receiver. The library dumps every
// report to standard output, which goes to /dev/null here.
//
// Before the benchmarks run, the program checks that the library's exchange
// allocates nothing: it counts the allocations whose caller lies in
// libnorba.so over a number of exchanges, and fails when there is one.
// Instruction counts: count_exchange_instructions.sh.
#include <norba/norba.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <hidapi/hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sim.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace {

// Fixed count for count_exchange_instructions.sh, which divides by it.
constexpr benchmark::IterationCount kCountedExchanges = 20000;
constexpr int kAllocationCheckExchanges = 1000;

bool g_counting = false;
long g_library_allocations = 0;
long g_other_allocations = 0;

bool in_libnorba(void *caller)
{
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && std::strstr(info.dli_fname, "/libnorba.so");
}

void note_allocation(void *caller)
{
    if (!g_counting)
        return;
    g_counting = false;  // dladdr may allocate
    if (in_libnorba(caller))
        ++g_library_allocations;
    else
        ++g_other_allocations;
    g_counting = true;
}

}  // namespace

// Allocations made while counting are attributed to their immediate caller.
extern "C" void *malloc(size_t size)
{
    note_allocation(__builtin_return_address(0));
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
    note_allocation(__builtin_return_address(0));
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    note_allocation(__builtin_return_address(0));
    return __libc_realloc(p, size);
}

void *operator new(size_t size)
{
    note_allocation(__builtin_return_address(0));
    if (void *p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new[](size_t size)
{
    note_allocation(__builtin_return_address(0));
    if (void *p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The standard operator delete frees with free(), which fits the above.

namespace {

hid_device *g_raw = nullptr;

// The receiver for both forms of the exchange, opened once.
bool setup()
{
    static bool ready = false;
    if (ready)
        return true;
    // The library's dumps go to the C stream stdout; the benchmark's report
    // goes through std::cout, which keeps the original stream.
    FILE *null = std::fopen("/dev/null", "w");
    if (!null)
        return false;
    stdout = null;
    nbsim::Model *m = nbsim::plug("fw4.10");
    auto *cmd = dynamic_cast<nbsim::CommandModel *>(m);
    if (!cmd)
        return false;
    if (!cmd->handles("ir_state"))
        cmd->on("ir_state", [](std::span<const uint8_t>, unsigned) { return nbsim::CommandModel::Reply{0, {0}}; });
    set_loglevel(2);
    if (nb_open_device(0x20A0, nullptr) != 2)
        return false;
    hid_device_info *devs = hid_enumerate(0x20A0, 0x0006);
    g_raw = devs ? hid_open_path(devs->path) : nullptr;
    hid_free_enumeration(devs);
    ready = g_raw != nullptr;
    return ready;
}

}  // namespace

// The raw form: report 2 with the name, then input report 1 with the echo.
extern "C" __attribute__((noinline)) int raw_state_query(hid_device *dev)
{
    unsigned char out[33] = {2, 'i', 'r', '_', 's', 't', 'a', 't', 'e'};
    if (hid_write(dev, out, sizeof out) != static_cast<int>(sizeof out))
        return -1;
    unsigned char in[33] = {1};
    if (hid_read_timeout(dev, in, sizeof in, 10000) != static_cast<int>(sizeof in) || in[0] != 1 ||
        std::memcmp(in + 1, out + 1, 11) != 0 || in[12] != 0)
        return -1;
    return in[13];
}

namespace {

void BM_LibraryStateQuery(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("no virtual receiver");
        return;
    }
    for (auto _ : state) {
        int s = nb_get_state();
        benchmark::DoNotOptimize(s);
        if (s < 0)
            state.SkipWithError("state query failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawHidapiStateQuery(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("no virtual receiver");
        return;
    }
    for (auto _ : state) {
        int s = raw_state_query(g_raw);
        benchmark::DoNotOptimize(s);
        if (s < 0)
            state.SkipWithError("state query failed");
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LibraryStateQuery);
BENCHMARK(BM_LibraryStateQuery)->Name("BM_LibraryStateQuery_counted")->Iterations(kCountedExchanges);
BENCHMARK(BM_RawHidapiStateQuery);
BENCHMARK(BM_RawHidapiStateQuery)->Name("BM_RawHidapiStateQuery_counted")->Iterations(kCountedExchanges);

// Counts the allocations of a number of exchanges; false when libnorba
// made any.
bool check_allocations()
{
    nb_get_state();  // first use of the streams allocates their buffers
    g_counting = true;
    for (int i = 0; i < kAllocationCheckExchanges; ++i)
        nb_get_state();
    g_counting = false;
    std::fprintf(stderr, "allocations per exchange: libnorba %.2f, virtual receiver and others %.2f\n",
                 static_cast<double>(g_library_allocations) / kAllocationCheckExchanges,
                 static_cast<double>(g_other_allocations) / kAllocationCheckExchanges);
    return g_library_allocations == 0;
}

// --no_allocation_check leaves out the check (and its exchanges), for runs
// that count instructions per benchmark iteration.
int main(int argc, char **argv)
{
    if (!setup()) {
        std::fprintf(stderr, "cannot open the virtual receiver\n");
        return 1;
    }
    bool check = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_allocation_check") == 0) {
            check = false;
            for (int j = i; j < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    if (check && !check_allocations())
        return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nbsim::reset();
    return 0;
}
