// How far each protocol's timing may drift before the decoder stops reading
// it right. For every protocol, one press as a remote sends it (SIRC three
// frames, Pioneer two, the others one) is encoded for many addresses and
// commands, distorted, and decoded; a case is right when every frame comes
// back with the protocol, address and command sent. The table gives, per
// distortion, the largest amount at which every case was still right:
//
//   drift -, drift +  every duration scaled by 1 - x or 1 + x (a remote's
//                     clock running fast or slow)
//   jitter            every duration scaled by its own random factor in
//                     [1 - x, 1 + x]
//   skew              every mark longer and every space shorter by x µs (the
//                     receiver switching on and off late)
//   @10 %             the share of cases right under ±10 % jitter
//
// The random numbers come from a fixed seed, so two runs print the same table.
#include <norba/irproto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Durations = std::vector<uint32_t>;

constexpr unsigned kSeed = 17;
constexpr int kValues = 40;        // address/command pairs per protocol
constexpr int kJitterRounds = 10;  // random draws per pair and jitter level
constexpr int kMaxPercent = 40;
constexpr int kMaxSkew = 400;
constexpr int kSkewStep = 10;

struct Signal {
    std::string label;
    int protocol;
    unsigned repeats;  // what nb_ir_encode sends after the frame
};

std::vector<Signal> signals()
{
    std::vector<Signal> out;
    for (int p = 0; p < NB_IRPROTO_COUNT; ++p) {
        unsigned repeats = 0;
        if (p == NB_IRPROTO_SIRC || p == NB_IRPROTO_SIRC15 || p == NB_IRPROTO_SIRC20)
            repeats = 2;
        else if (p == NB_IRPROTO_PIONEER)
            repeats = 1;
        out.push_back({nb_irproto_name(p), p, repeats});
    }
    // A held NEC button (frame and repeat code), and Pioneer's frame alone,
    // which the reference cannot tell from a drifted NEC frame.
    out.push_back({"NEC + repeat code", NB_IRPROTO_NEC, 1});
    out.push_back({"Pioneer, 1 frame", NB_IRPROTO_PIONEER, 0});
    return out;
}

struct Case {
    nb_ir_frame frame;
    Durations nominal;
    size_t frames;  // frames the press holds
    nb_ir_frame want;  // what the frames decode to: frame, but a Kaseikyo vendor's frame that passes
                       // Kaseikyo's checks is a Kaseikyo frame
};

std::vector<Case> cases(const Signal &s, std::mt19937 &rng)
{
    std::vector<Case> out;
    const uint32_t amax = nb_irproto_address_max(s.protocol);
    // RC5X's command bit 6 is implied by the name.
    const uint32_t cmax = s.protocol == NB_IRPROTO_RC5X ? 0x3F : nb_irproto_command_max(s.protocol);
    for (int i = 0; i < kValues; ++i) {
        Case c{};
        c.frame.protocol = s.protocol;
        c.frame.address = static_cast<uint32_t>(rng() % (uint64_t{amax} + 1));
        c.frame.command = static_cast<uint32_t>(rng() % (uint64_t{cmax} + 1));
        if (s.protocol == NB_IRPROTO_NECEXT && (c.frame.address >> 8) == (~c.frame.address & 0xFF) &&
            (c.frame.command >> 8) == (~c.frame.command & 0xFF))
            c.frame.command ^= 0x100;  // that one is an NEC frame
        if (s.protocol == NB_IRPROTO_RC6_6_32 && (c.frame.address >> 16) == 0x80)
            c.frame.address ^= 0x10000;  // with a toggle of 0 that one is an MCE frame
        const int n = nb_ir_encode(&c.frame, s.repeats, nullptr, 0);
        c.nominal.resize(static_cast<size_t>(n));
        nb_ir_encode(&c.frame, s.repeats, c.nominal.data(), c.nominal.size());
        c.frames = s.repeats + 1;
        c.want = c.frame;
        nb_ir_frame at_nominal{};
        if (s.protocol >= NB_IRPROTO_PANASONIC && s.protocol <= NB_IRPROTO_TEAC_K &&
            nb_ir_decode(c.nominal.data(), c.nominal.size(), &at_nominal, 1) >= 1 &&
            at_nominal.protocol == NB_IRPROTO_KASEIKYO)
            c.want = at_nominal;
        out.push_back(std::move(c));
    }
    return out;
}

bool right(const Case &c, const Durations &d)
{
    std::vector<nb_ir_frame> got(c.frames + 4);
    const int n = nb_ir_decode(d.data(), d.size(), got.data(), got.size());
    if (n != static_cast<int>(c.frames))
        return false;
    for (int i = 0; i < n; ++i) {
        const nb_ir_frame &f = got[static_cast<size_t>(i)];
        if (f.protocol != c.want.protocol || f.address != c.want.address || f.command != c.want.command)
            return false;
    }
    return true;
}

using Distort = std::function<Durations(const Durations &)>;

// The share of cases (0..1) decoded right under one distortion, each case
// distorted rounds times.
double share_right(const std::vector<Case> &cs, const Distort &distort, int rounds)
{
    int ok = 0;
    for (const Case &c : cs) {
        for (int r = 0; r < rounds; ++r)
            ok += right(c, distort(c.nominal)) ? 1 : 0;
    }
    return static_cast<double>(ok) / (static_cast<double>(cs.size()) * rounds);
}

Durations scaled(const Durations &d, double factor)
{
    Durations out(d.size());
    std::transform(d.begin(), d.end(), out.begin(),
                   [factor](uint32_t v) { return static_cast<uint32_t>(v * factor + 0.5); });
    return out;
}

Durations skewed(const Durations &d, int skew)
{
    Durations out(d.size());
    const uint32_t by = static_cast<uint32_t>(skew);
    for (size_t i = 0; i < d.size(); ++i)
        out[i] = i % 2 == 0 ? d[i] + by : d[i] - std::min(d[i] - 1, by);
    return out;
}

// The largest step (counting from 0) at which every case is right; steps
// beyond the first failure are not tried.
int last_right(int steps, const std::function<bool(int)> &all_right)
{
    int last = -1;
    for (int s = 0; s <= steps && all_right(s); ++s)
        last = s;
    return last;
}

}  // namespace

int main()
{
    std::mt19937 rng(kSeed);
    std::printf("| signal | drift - | drift + | jitter | skew | @10 %% jitter |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Signal &s : signals()) {
        const std::vector<Case> cs = cases(s, rng);
        const int down = last_right(kMaxPercent, [&](int p) {
            return share_right(cs, [p](const Durations &d) { return scaled(d, 1 - p / 100.0); }, 1) == 1.0;
        });
        const int up = last_right(kMaxPercent, [&](int p) {
            return share_right(cs, [p](const Durations &d) { return scaled(d, 1 + p / 100.0); }, 1) == 1.0;
        });
        auto jittered = [&rng](double x) {
            return [&rng, x](const Durations &d) {
                std::uniform_real_distribution<double> u(-x, x);
                Durations out(d.size());
                for (size_t i = 0; i < d.size(); ++i)
                    out[i] = std::max<uint32_t>(1, static_cast<uint32_t>(d[i] * (1 + u(rng)) + 0.5));
                return out;
            };
        };
        const int jitter = last_right(kMaxPercent, [&](int p) {
            return share_right(cs, jittered(p / 100.0), kJitterRounds) == 1.0;
        });
        const int skew = last_right(kMaxSkew / kSkewStep, [&](int k) {
            return share_right(cs, [k](const Durations &d) { return skewed(d, k * kSkewStep); }, 1) == 1.0;
        });
        const double at10 = share_right(cs, jittered(0.10), kJitterRounds);
        auto pct = [](int v) { return v < 0 ? std::string("fails at 0") : std::to_string(v) + " %"; };
        std::printf("| %s | %s | %s | %s | %s | %.1f %% |\n", s.label.c_str(), pct(down).c_str(), pct(up).c_str(),
                    pct(jitter).c_str(), skew < 0 ? "fails at 0" : (std::to_string(skew * kSkewStep) + " µs").c_str(),
                    100 * at10);
    }
    return 0;
}
