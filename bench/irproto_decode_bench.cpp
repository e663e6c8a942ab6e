// Decoding speed: one million durations of a long capture with frames of
// every protocol (NEC with repeat codes, RC5, SIRC, ...) separated by gaps,
// through the streaming decoder.
#include <norba/irproto.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr size_t kDurations = 1000000;

std::vector<uint32_t> mixed_capture()
{
    std::vector<uint32_t> all;
    std::vector<uint32_t> one(1024);
    for (uint32_t i = 0; all.size() < kDurations; ++i) {
        nb_ir_frame f{};
        f.protocol = static_cast<int>(i % NB_IRPROTO_COUNT);
        f.address = i % (nb_irproto_address_max(f.protocol) + 1);
        f.command = i % (nb_irproto_command_max(f.protocol) + 1);
        const int n = nb_ir_encode(&f, i % 3, one.data(), one.size());
        if (!all.empty())
            all.push_back(60000);  // the gap between presses
        all.insert(all.end(), one.begin(), one.begin() + n);
    }
    all.resize(kDurations | 1);  // end on a mark
    return all;
}

void BM_DecodeMillionDurations(benchmark::State &state)
{
    const std::vector<uint32_t> capture = mixed_capture();
    int frames = 0;
    for (auto _ : state) {
        frames = nb_ir_decode(capture.data(), capture.size(), nullptr, 0);
        benchmark::DoNotOptimize(frames);
    }
    state.counters["frames"] = frames;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
}

}  // namespace

BENCHMARK(BM_DecodeMillionDurations)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
