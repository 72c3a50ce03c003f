// exact_block on every kernel this CPU has, held bit for bit to its plain twin exact_sample on one table of
// input classes (16-bit, 24-bit, float of every exponent, beyond +-1, subnormal, infinities and NaN, quiet
// input full of exact ties), with the table's delays and with delays scaled to other sample rates, split
// in pieces of every size; at the corners where the fused-multiply-add kernels' screen must fire and redo a
// step, placed in every lane of a call; and, with the table's delays, to the x87 reading. The twin itself
// is held to the literal oracle.
#include <gtest/gtest.h>


#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/compare.h"
#include "reflection/exact.h"
#include "tests/support/filter_runs.h"
#include "tests/support/float_signals.h"
#include "tests/support/oracle.h"
#include "tests/support/signals.h"
#include "tests/support/small_stack.h"
#include "tests/support/x87_filter.h"

namespace {

using signals::NamedSignal;
using testing_support::delays_at;
using testing_support::exact_filter;
using testing_support::expect_same_or_both_nan;
using testing_support::longest;
using testing_support::with_silence;
using varno::TapDelays;

// exact_block over x in pieces of the given sizes, cycling; limited, when given, gets the calls' count of
// limited outputs.
std::vector<float> blocked(const std::vector<float>& x, const TapDelays& delays, float gain,
                           const std::vector<std::size_t>& sizes, std::size_t* limited = nullptr) {
    const std::vector<float> padded = with_silence(x, delays);
    std::vector<float> y(x.size());
    std::size_t k = 0;
    for (std::size_t start = 0; start < x.size(); ++k) {
        const std::size_t count = std::min(sizes[k % sizes.size()], x.size() - start);
        const std::size_t replaced =
            varno::exact_block(padded.data() + longest(delays) + start, y.data() + start, count, delays, gain);
        if (limited != nullptr) *limited += replaced;
        start += count;
    }
    return y;
}

// Floats of every exponent from 2^low to 2^high, either sign, every mantissa.
std::vector<float> every_exponent(std::size_t length, std::uint32_t seed, int low, int high) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> mantissa(0, (1u << 23) - 1);
    std::uniform_int_distribution<int> exponent(low, high);
    std::vector<float> x(length);
    for (float& v : x) {
        v = std::ldexp(1.0f + std::ldexp(static_cast<float>(mantissa(rng)), -23), exponent(rng));
        if (rng() & 1) v = -v;
    }
    return x;
}

// One class of input: its signal, the sample rate its delays are scaled to, and the gains it runs with.
struct InputClass {
    NamedSignal signal;
    std::int64_t rate;
    std::vector<float> gains;
};

// The table every kernel goes through: over two million inputs in all.
const std::vector<InputClass>& input_classes() {
    constexpr std::size_t LENGTH = 150000;
    static const std::vector<InputClass> classes = [] {
        std::vector<InputClass> table;
        auto add = [&table](const char* what, std::vector<float> x, std::int64_t rate, std::vector<float> gains) {
            table.push_back({{what, std::move(x)}, rate, std::move(gains)});
        };
        add("16-bit music", signals::music(LENGTH, 1), 48000, {0.8f, 0.0f});
        add("24-bit", float_signals::pcm24(LENGTH, 2), 22050, {0.8f, -1.7f, 4096.0f});
        add("float, 2^-40 to 2^6", float_signals::any_float(LENGTH, 3), 96000, {0.5f});
        add("every finite exponent", every_exponent(LENGTH, 4, -149, 127), 44100, {0.8f});
        add("beyond 1, up to 2^100", every_exponent(LENGTH, 5, -20, 100), 48000, {1e-30f});
        add("subnormal and smallest normal", float_signals::tiny(LENGTH, 6), 44100, {0.8f, 3e38f});
        add("infinities and NaN in music", float_signals::broken(LENGTH, 7), 48000, {0.8f});
        add("quiet 16-bit, exact ties", float_signals::quiet(LENGTH, 8), 48000, {0.8f, 0.5f});
        return table;
    }();
    return classes;
}

// The plain twin spelled out: exact_sample's steps one by one, and how many outputs the limiter replaced,
// counted from the value before it.
struct Twin {
    std::vector<float> y;
    std::size_t limited = 0;
};
Twin plain_twin(const std::vector<float>& x, const TapDelays& delays, float gain) {
    const std::vector<float> padded = with_silence(x, delays);
    Twin twin{std::vector<float>(x.size()), 0};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float* at = padded.data() + longest(delays) + n;
        float acc = 0.0f;
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            acc = varno::exact_step(acc, *(at - delays[tap]), varno::REFLECTION_COEFFICIENTS[tap]);
        }
        const float unlimited = varno::exact_step(*at, gain, acc);
        twin.limited += !(unlimited >= -1.0f && unlimited <= 1.0f);
        twin.y[n] = oracle::limit(unlimited, varno::LIMIT_VALUE);
    }
    return twin;
}

// The twin for class i and gain g, worked out once for all kernels.
const Twin& twin_of(std::size_t i, std::size_t g) {
    static std::map<std::pair<std::size_t, std::size_t>, Twin> cache;
    auto [at, fresh] = cache.try_emplace({i, g});
    if (fresh) {
        const InputClass& c = input_classes()[i];
        at->second = plain_twin(c.signal.x, delays_at(c.rate), c.gains[g]);
    }
    return at->second;
}

class ExactKernel : public testing_support::OnEachKernel {};

TEST_P(ExactKernel, MatchesItsPlainTwinOnEveryClass) {
    if (GetParam() == varno::Kernel::sequential) GTEST_SKIP() << "the sequential kernel is the twin itself";
    const std::vector<InputClass>& classes = input_classes();
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const InputClass& c = classes[i];
        for (std::size_t g = 0; g < c.gains.size(); ++g) {
            SCOPED_TRACE(testing::Message() << c.signal.what << ", " << c.rate << " Hz, gain " << c.gains[g]);
            const Twin& twin = twin_of(i, g);
            std::size_t limited = 0;
            expect_same_or_both_nan(twin.y, blocked(c.signal.x, delays_at(c.rate), c.gains[g], {4096}, &limited));
            EXPECT_EQ(limited, twin.limited) << "limited outputs";
        }
    }
}

// Pieces shorter than a register, one off either side of the groups, and long ones: the result never
// depends on where the calls begin.
TEST_P(ExactKernel, AnySplitGivesTheSameOutput) {
    const TapDelays delays = delays_at(48000);
    static const std::vector<float> x = float_signals::switching(60000, 9);
    static const Twin want = plain_twin(x, delays, 0.8f);  // once for every kernel
    for (const auto& sizes :
         std::vector<std::vector<std::size_t>>{{1}, {7}, {15, 16, 17}, {31, 32, 33}, {127, 128, 129}, {1024, 5, 4096}}) {
        SCOPED_TRACE(sizes.front());
        std::size_t limited = 0;
        expect_same_or_both_nan(want.y, blocked(x, delays, 0.8f, sizes, &limited));
        EXPECT_EQ(limited, want.limited) << "limited outputs";
    }
}

// Short streams of what the fused-multiply-add kernels' guard is for, cheap enough for an emulated CPU:
// subnormal input (a subnormal operand, tiny inexact results), values near the float range's top
// (overflow), infinities (invalid operations), each against the twin.
TEST_P(ExactKernel, GuardedInputsMatchTheTwin) {
    const TapDelays delays = delays_at(44100);
    const std::vector<NamedSignal> inputs = {
        {"subnormal and smallest normal", float_signals::tiny(12000, 11)},
        {"2^-149 to 2^-100", every_exponent(12000, 12, -149, -100)},
        {"2^90 to 2^127", every_exponent(12000, 13, 90, 127)},
        {"infinities and NaN in music", float_signals::broken(24000, 14)},
    };
    for (const NamedSignal& s : inputs) {
        for (const float gain : {0.8f, 0x1p-100f}) {
            SCOPED_TRACE(testing::Message() << s.what << ", gain " << gain);
            expect_same_or_both_nan(exact_filter(s.x, delays, gain), blocked(s.x, delays, gain, {1000}));
        }
    }
}

// A host's audio thread may have a small stack: every kernel's working storage is a few registers' worth,
// so exact_block runs on a 64 KB thread, even in a Debug build, where nothing is inlined away.
TEST_P(ExactKernel, RunsOnASmallThreadStack) {
    const TapDelays delays = delays_at(48000);
    const std::vector<float> x = float_signals::switching(20000, 15);
    const std::vector<float> padded = with_silence(x, delays);
    std::vector<float> y(x.size());
    ASSERT_TRUE(testing_support::run_on_small_stack([&] {
        const std::size_t history = longest(delays);
        for (std::size_t start = 0; start < y.size(); start += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, y.size() - start);
            varno::exact_block(padded.data() + history + start, y.data() + start, n, delays, 0.8f);
        }
    }));
    expect_same_or_both_nan(exact_filter(x, delays, 0.8f), y);
}

#if VARNO_HAVE_X87_FILTER
// The x87 reading is fast enough for long streams of every kind.
TEST_P(ExactKernel, MatchesTheX87Reading) {
    const TapDelays delays = delays_at(44100);
    const std::vector<NamedSignal> inputs = {
        {"16-bit music", signals::music(40000, 1)},         {"24-bit", float_signals::pcm24(40000, 2)},
        {"any float", float_signals::any_float(40000, 3)}, {"tiny", float_signals::tiny(40000, 4)},
        {"quiet", float_signals::quiet(40000, 5)},         {"broken", float_signals::broken(40000, 6)},
    };
    for (const NamedSignal& s : inputs) {
        for (const float gain : {0.8f, 3e4f}) {
            SCOPED_TRACE(testing::Message() << s.what << ", gain " << gain);
            varno::ChannelDelayLine line;
            varno::reset_delay_line(line);
            std::vector<float> want(s.x.size());
            for (std::size_t n = 0; n < s.x.size(); ++n) want[n] = x87::filter_sample(line, s.x[n], gain);
            expect_same_or_both_nan(want, blocked(s.x, delays, gain, {8192}));
        }
    }
}
#endif

// Calls of 150 samples: an AVX-512 group of 128, a whole register of 16 and a masked one of 6; AVX2 groups
// of 32 and registers of 8 and the double lanes' 32 divide it differently again. Corner i sits at offset i
// of its call, 10080 samples (more than the longest delay, so corners never meet) after the one before.
constexpr std::size_t CALL = 150;
constexpr std::size_t SPACING = 10080;
constexpr std::size_t TAP_11_DELAY = 458;  // coefficient -1: the sum after tap 11 is minus the sample read

// Output-step corners: the sum lands on a float midpoint through tap 11 (acc = -r), in the normal range
// (x = 0.5) and below 2^-126 (x = 2^-127 + 2^-149). The exact results are known: 0.5 + 2^-24, and x
// itself, where a plain double sum gives 0.5 and x + 2^-149.
TEST_P(ExactKernel, OutputStepCornersInEveryLane) {
    struct Corner {
        const char* what;
        float x;
        float r;
        float gain;
        float want;
    };
    const Corner corners[] = {
        {"normal", 0.5f, signals::pcm(-641), std::ldexp(6700417.0f, -42), 0.5f + 0x1p-24f},
        {"subnormal", 0x1p-127f + 0x1p-149f, 0x1p-50f * (1.0f - 0x1p-16f), 0x1p-100f * (1.0f + 0x1p-16f),
         0x1p-127f + 0x1p-149f},
    };
    const TapDelays delays = delays_at(44100);
    ASSERT_EQ(varno::REFLECTION_DELAYS[11], static_cast<std::int32_t>(TAP_11_DELAY));
    for (const Corner& c : corners) {
        SCOPED_TRACE(c.what);
        std::vector<float> x(SPACING * (CALL + 1), 0.0f);
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < CALL; ++i) {
            const std::size_t n = SPACING * (i + 1) + i;
            x[n - TAP_11_DELAY] = c.r;
            x[n] = c.x;
            at.push_back(n);
        }
        const std::vector<float> got = blocked(x, delays, c.gain, {CALL});
        for (const std::size_t n : at) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[n]), std::bit_cast<std::uint32_t>(c.want))
                << "offset " << n % CALL;
        }
    }
}

// A tap step whose exact sum v lies within half a 64-bit ulp of a float midpoint m but not on it (a
// near-tie), or exactly on it (a tie), built from two samples: a at tap 11 makes acc = -a, b at tap j gives
// the 48-bit product p = b * c_j. b's significand is solved so that p lies k 48-bit units from m (k small),
// and acc = -k units + delta, delta = +-2^(E-65), is then a float: v = m + delta. Rounding v to 64 bits
// gives m, and m's even neighbour; one float fused multiply-add gives the neighbour on delta's side, which
// the construction makes the odd one. Here the accumulator holds the lowest bit, the case where the
// kernels' residual r is near, not equal to, half an ulp.
struct TapCorner {
    std::size_t tap;
    float a;  // read by tap 11
    float b;  // read by tap `tap`
    float sum;  // the literal tap sum after tap `tap`
};

// Solves b = X * 2^(exponent - 24) for X in [2^23, 2^24) with X * C = M * 2^s + k, M odd (C the odd part
// of c's significand), trying k = 1, 2, ... Returns false if no k below 32 works.
bool tap_corner(std::size_t tap, int exponent, bool near, TapCorner& out) {
    const float c = varno::REFLECTION_COEFFICIENTS[tap];
    int c_exponent = 0;
    const float c_fraction = std::frexp(std::fabs(c), &c_exponent);
    auto c_significand = static_cast<std::uint64_t>(std::ldexp(c_fraction, 24));
    int c_shift = c_exponent - 24;
    while ((c_significand & 1u) == 0) {
        c_significand >>= 1;
        ++c_shift;
    }
    for (std::uint64_t k = 1; k < 32; ++k) {
        for (const int s : {22, 23, 24}) {
            // The inverse of C modulo 2^s by Newton's iteration (C is odd).
            std::uint64_t inverse = c_significand;
            for (int i = 0; i < 6; ++i) inverse *= 2 - c_significand * inverse;
            const std::uint64_t unit = std::uint64_t{1} << s;
            const std::uint64_t low = (k * inverse) & (unit - 1);
            for (std::uint64_t x = low; x < (std::uint64_t{1} << 24); x += unit) {
                if (x < (std::uint64_t{1} << 23)) continue;
                const std::uint64_t product = x * c_significand;
                const int length = 64 - std::countl_zero(product);
                if (length - 25 != s || ((product >> s) & 1u) == 0 || (product & (unit - 1)) != k) continue;
                // p = product * 2^q, m = (product - k) * 2^q, top bit of m at E = length - 1 + q.
                const int q = exponent - 24 + c_shift;
                const int top = length - 1 + q;
                const std::uint64_t midpoint = product >> s;  // odd: m is halfway between two floats
                // The even neighbour is (midpoint +- 1) / 2 even; put delta on the other side.
                const bool up_is_even = ((midpoint + 1) / 2) % 2 == 0;
                const double delta = near ? std::ldexp(up_is_even ? -1.0 : 1.0, top - 65) : 0.0;
                const double acc = -static_cast<double>(k) * std::ldexp(1.0, q) + delta;
                const auto a = static_cast<float>(-acc);
                if (static_cast<double>(-a) != acc) return false;  // not a float: the construction is off
                const float b = std::ldexp(static_cast<float>(x), exponent - 24) * (c < 0.0f ? -1.0f : 1.0f);
                const float acc_after_11 = oracle::step(0.0f, a, -1.0f);
                out = {tap, a, b, oracle::step(acc_after_11, b, c)};
                return true;
            }
        }
    }
    return false;
}

TEST_P(ExactKernel, TapNearTiesInEveryLane) {
    const TapDelays delays = delays_at(44100);
    ASSERT_EQ(varno::REFLECTION_DELAYS[11], static_cast<std::int32_t>(TAP_11_DELAY));
    for (const bool near : {true, false}) {
        SCOPED_TRACE(near ? "near-ties" : "exact ties");
        std::vector<float> x(SPACING * (CALL + 1), 0.0f);
        std::vector<std::pair<std::size_t, float>> want;
        int differing = 0;
        for (std::size_t i = 0; i < CALL; ++i) {
            // The taps after 11 in turn; a coefficient whose significand has no solution gives way to the next.
            std::size_t tap = 12 + i % (varno::TAP_COUNT - 12);
            TapCorner corner{};
            while (!tap_corner(tap, static_cast<int>(i % 7) - 4, near, corner)) {
                tap = tap + 1 < varno::TAP_COUNT ? tap + 1 : 12;
            }
            const float fused = std::fma(corner.b, varno::REFLECTION_COEFFICIENTS[tap], -corner.a);
            differing += std::bit_cast<std::uint32_t>(fused) != std::bit_cast<std::uint32_t>(corner.sum);
            const std::size_t n = SPACING * (i + 1) + i;
            x[n - TAP_11_DELAY] = corner.a;
            x[n - static_cast<std::size_t>(delays[tap])] = corner.b;
            // The later taps read zeros, and x[n] = 0 with gain 1 makes the output the tap sum.
            want.emplace_back(n, oracle::limit(oracle::step(0.0f, 1.0f, corner.sum), varno::LIMIT_VALUE));
        }
        // Every near-tie is one where a float fused multiply-add alone is wrong; a tie is one where it is right.
        EXPECT_EQ(differing, near ? static_cast<int>(CALL) : 0);
        const std::vector<float> got = blocked(x, delays, 1.0f, {CALL});
        for (const auto& [n, value] : want) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[n]), std::bit_cast<std::uint32_t>(value))
                << "offset " << n % CALL << std::hexfloat << ": want " << value << ", got " << got[n];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ExactKernel, testing::ValuesIn(varno::ALL_KERNELS),
                         testing_support::kernel_param_name);

// The twin against the oracle, which spells every rounding out in integers: every class, long enough
// that the last outputs see every tap, and the constructed near-ties. The spelled-out twin the kernels'
// limiter counts are held to gives the oracle's outputs and its count (values beyond +-1 or NaN before
// the limiter).
TEST(ExactSample, MatchesTheOracle) {
    const std::vector<InputClass>& classes = input_classes();
    constexpr std::size_t LENGTH = 10800;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const InputClass& c = classes[i];
        const TapDelays delays = delays_at(c.rate);
        const std::vector<float> x(c.signal.x.begin(), c.signal.x.begin() + LENGTH);
        SCOPED_TRACE(testing::Message() << c.signal.what << ", " << c.rate << " Hz, gain " << c.gains[0]);
        const std::vector<float> unlimited =
            oracle::unlimited_signal(x, c.gains[0], delays, varno::REFLECTION_COEFFICIENTS);
        std::vector<float> want(unlimited.size());
        std::size_t want_limited = 0;
        for (std::size_t n = 0; n < unlimited.size(); ++n) {
            want[n] = oracle::limit(unlimited[n], varno::LIMIT_VALUE);
            want_limited += !(unlimited[n] >= -1.0f && unlimited[n] <= 1.0f);
        }
        expect_same_or_both_nan(want, exact_filter(x, delays, c.gains[0]));
        const Twin twin = plain_twin(x, delays, c.gains[0]);
        expect_same_or_both_nan(want, twin.y);
        EXPECT_EQ(twin.limited, want_limited) << "limited outputs";
    }
}

}  // namespace
