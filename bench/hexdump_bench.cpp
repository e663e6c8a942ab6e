// Cost of one hex dump of a 33-byte report (three lines) to a stream on
// /dev/null, as every report sent or received is dumped.
#include <norba/hexdump.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

// Fixed count for count_instructions.sh, which divides by it.
constexpr benchmark::IterationCount kCountedDumps = 100000;

void BM_Hexdump33(benchmark::State &state)
{
    FILE *out = fopen("/dev/null", "w");
    if (!out) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    std::array<uint8_t, 33> report{};
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<uint8_t>(i * 37 + 5);
    for (auto _ : state) {
        hexdump(out, report.data(), report.size());
        benchmark::ClobberMemory();
    }
    fclose(out);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Hexdump33);
BENCHMARK(BM_Hexdump33)->Name("BM_Hexdump33_counted")->Iterations(kCountedDumps);

BENCHMARK_MAIN();
