// The console progress bar. This file is also built alone into libgauge,
// which links nothing but the C/C++ runtime: use nothing else of libnorba.
#include <norba/gauge.h>

#include <cstddef>
#include <cstdio>

namespace {

constexpr int kCells = 40;
constexpr char kFilled[] = "========================================";
constexpr char kBlank[] = "                                        ";
static_assert(sizeof(kFilled) == kCells + 1 && sizeof(kBlank) == kCells + 1);

void put_run(const char (&run)[kCells + 1], int count)
{
    while (count > 0) {
        const int n = count < kCells ? count : kCells;
        fwrite(run, 1, static_cast<std::size_t>(n), stdout);
        count -= n;
    }
}

}  // namespace

extern "C" void print_progress_bar(float start, float end)
{
    // Single precision throughout: 53 of 100 gives 52.999996 and prints 52.
    const float quotient = start / end;
    const float product = quotient * 100.0f;
    // No defined percentage (end 0, a NaN argument, beyond int range): draw 0.
    const int percentage =
        (product > -2147483648.0f && product < 2147483648.0f) ? static_cast<int>(product) : 0;

    // A started 2.5-percent cell counts as filled.
    int filled = 0;
    while (percentage / 2.5 > filled)
        ++filled;

    fputs("[", stdout);
    put_run(kFilled, filled);
    fputs(">", stdout);
    put_run(kBlank, kCells - filled);
    printf("] %d%%\r", percentage);
    fflush(stdout);
}
