// The exact step for any float input against the literal oracle (and, on x86-64, the x87 reading): the
// plain exact_step and the vectorised exact_steps on millions of operands of every class, the corners
// where a double sum, a float fused multiply-add or the 16-bit output_step give another float, and the
// 16-bit grid test that decides when the faster filter may run.
#include <gtest/gtest.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <bit>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/support/compare.h"
#include "reflection/exact.h"
#include "tests/support/oracle.h"
#include "dev/splitmix.h"
#include "tests/support/x87_filter.h"

namespace {

using testing_support::bits;
using testing_support::same_or_both_nan;

// Operands from splitmix64: fast, fixed-seed, and the same on every platform.
struct Random {
    SplitMix64 bits;
    std::uint64_t next() { return bits.next(); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    float any_bits() { return std::bit_cast<float>(static_cast<std::uint32_t>(next())); }
    // A finite float with a uniformly chosen exponent from 2^low to 2^high, either sign.
    float any_exponent(int low, int high) {
        const auto m = static_cast<float>((1u << 23) | below(1u << 23));
        const float v = std::ldexp(m, low - 23 + static_cast<int>(below(static_cast<std::uint32_t>(high - low + 1))));
        return next() & 1 ? -v : v;
    }
    float sign(float v) { return next() & 1 ? -v : v; }
};

struct Operands {
    float a;
    float b;
    float c;
};

// Operands whose sum lands within a hair of a float midpoint m = a + ulp(a)/2: b * c = ulp(a)/2 * (1 -
// r^2 2^-46) or (1 + r^2 2^-46) with r up to 2^11, so v - m spans 2^-70 to 2^-24 of m, across both the
// 64-bit and the 53-bit half ulp. a ranges over every binade, the subnormal ones included, and 0 (where m
// is 2^-150); the powers of two between b and c move freely.
Operands near_midpoint(Random& rng) {
    float a = 0.0f;
    switch (rng.below(4)) {
        case 0:
            a = rng.any_exponent(-149, 127);
            break;
        case 1:  // subnormal
            a = std::ldexp(static_cast<float>(rng.below(1u << 23)), -149);
            break;
        case 2:  // near the top, where the midpoint above FLT_MAX rounds to infinity
            a = std::nextafter(FLT_MAX, 0.0f) + static_cast<float>(rng.below(2)) * 0x1p104f;
            break;
        default:
            a = rng.any_exponent(-30, 30);
            break;
    }
    a = std::fabs(a);
    const int half_ulp = a == 0.0f ? -150 : std::max(std::ilogb(a) - 24, -150);
    const auto r = static_cast<float>(1 + rng.below(1u << 11));
    const float wobble = r * 0x1p-23f;
    const bool up = rng.next() & 1;
    const int shift = static_cast<int>(rng.below(40)) - 20;
    // b * c = 2^half_ulp (1 + wobble)(1 - wobble) or (1 - wobble)(1 - wobble)...: first order cancels
    // when the signs differ, leaving the r^2 term.
    float b = std::ldexp(1.0f + (up ? wobble : -wobble), half_ulp + shift);
    float c = std::ldexp(1.0f - (up ? wobble : -wobble), -shift);
    if (!std::isnormal(b) || !std::isnormal(c)) {
        b = std::ldexp(1.0f + wobble, half_ulp + 40);
        c = std::ldexp(1.0f - wobble, -40);
    }
    if (rng.next() & 1) {  // the same on the negative side
        a = -a;
        b = -b;
    }
    return {a, b, c};
}

// Operands of one class of input the plugins meet.
Operands operands(Random& rng, int kind) {
    const float coefficient = varno::REFLECTION_COEFFICIENTS[rng.below(varno::TAP_COUNT)];
    const float acc = rng.any_exponent(-60, 3);
    switch (kind) {
        case 0:  // any bits at all: every exponent, subnormals, infinities, NaNs
            return {rng.any_bits(), rng.any_bits(), rng.any_bits()};
        case 1:  // 24-bit material through a tap
            return {acc,
                    std::ldexp(static_cast<float>(static_cast<std::int32_t>(rng.below(1u << 24)) - (1 << 23)), -23),
                    coefficient};
        case 2:  // float material beyond +-1, through a tap
            return {rng.any_exponent(-20, 40), rng.any_exponent(-30, 30), coefficient};
        case 3:  // subnormal inputs and accumulators
            return {
                rng.sign(std::ldexp(static_cast<float>(rng.below(1u << 23)), -149)),
                rng.sign(std::ldexp(static_cast<float>(rng.below(1u << 23)), -149 + static_cast<int>(rng.below(30)))),
                coefficient};
        case 4:  // the output step: x + gain * acc, gains of every size
            return {rng.any_exponent(-40, 1), rng.any_exponent(-149, 127), acc};
        default:
            return near_midpoint(rng);
    }
}

constexpr int KINDS = 6;
const char* const KIND_NAMES[KINDS] = {"any bits", "24-bit", "beyond 1", "subnormal", "output step", "near midpoint"};

// Every class against the oracle through both forms of the step: 6 million cases for the plain one, the
// same operands in batches for the vectorised one.
TEST(ExactStep, MatchesTheOracleOnEveryClass) {
    Random rng{42};
    constexpr std::size_t BATCH = 1000;
    constexpr int BATCHES = 6000;
    std::vector<float> a(BATCH), b(BATCH), c(BATCH), got(BATCH);
    std::uint64_t rounded_up_by_64_bits = 0;  // cases where the double sum lands on a midpoint m != v
    for (int batch = 0; batch < BATCHES; ++batch) {
        const int kind = batch % KINDS;
        for (std::size_t i = 0; i < BATCH; ++i) {
            const Operands o = operands(rng, kind);
            a[i] = o.a;
            b[i] = o.b;
            c[i] = o.c;
        }
        varno::exact_steps(a.data(), b.data(), c.data(), got.data(), BATCH);
        for (std::size_t i = 0; i < BATCH; ++i) {
            const float want = oracle::step(a[i], b[i], c[i]);
            ASSERT_TRUE(same_or_both_nan(want, varno::exact_step(a[i], b[i], c[i])))
                << KIND_NAMES[kind] << ": " << std::hexfloat << a[i] << " + " << b[i] << " * " << c[i] << " want "
                << want;
            ASSERT_TRUE(same_or_both_nan(want, got[i]))
                << KIND_NAMES[kind] << " (batch): " << std::hexfloat << a[i] << " + " << b[i] << " * " << c[i];
            const double plain = static_cast<double>(a[i]) + static_cast<double>(b[i]) * static_cast<double>(c[i]);
            if (std::isfinite(want) && !same_or_both_nan(want, static_cast<float>(plain))) ++rounded_up_by_64_bits;
        }
    }
    // The midpoint class really reaches the cases that need more than a double sum.
    EXPECT_GT(rounded_up_by_64_bits, 10'000u);
    RecordProperty("cases_where_a_double_sum_is_wrong", static_cast<int>(rounded_up_by_64_bits));
}

#if VARNO_HAVE_X87_FILTER
// The x87 reading is fast enough for many more cases: 20 million, the same classes.
TEST(ExactStep, MatchesTheX87Reading) {
    Random rng{7};
    for (int i = 0; i < 20'000'000; ++i) {
        const int kind = i % KINDS;
        const Operands o = operands(rng, kind);
        ASSERT_TRUE(same_or_both_nan(x87::output_step(o.a, o.b, o.c), varno::exact_step(o.a, o.b, o.c)))
            << KIND_NAMES[kind] << ": " << std::hexfloat << o.a << " + " << o.b << " * " << o.c;
    }
}
#endif

// Corners where the shortcuts give another float than the literal step. Each row says which shortcut is
// right there, so the table proves its cases really separate them: a plain double sum, one float fused
// multiply-add, and output_step (exact for 16-bit input, where no midpoint lies below 2^-126).
TEST(ExactStep, CornersWhereShortcutsFail) {
    struct Case {
        const char* what;
        float a;
        float b;
        float c;
        bool double_right;
        bool fused_right;
        bool output_step_right;
    };
    constexpr float ONE_ULP = 0x1p-23f;
    constexpr float SMALLEST = 0x1p-149f;
    const Case cases[] = {
        // v = 1 + 3 2^-24 - 2^-54: the double rounds onto the midpoint and then up; v rounds down.
        {"double lands on a midpoint", 1.0f + ONE_ULP, 0x1p-24f * (1.0f + 0x1p-15f), 1.0f - 0x1p-15f, false, true,
         true},
        // v = 1 + 3 2^-24 - 2^-70: 64 bits round onto the midpoint, which goes up to even; v rounds down.
        {"64 bits land on a midpoint", 1.0f + ONE_ULP, 0x1p-24f * (1.0f + ONE_ULP), 1.0f - ONE_ULP, true, false, true},
        {"the same, negative", -1.0f - ONE_ULP, -0x1p-24f * (1.0f + ONE_ULP), 1.0f - ONE_ULP, true, false, true},
        // The same two below 2^-126, at m = 2^-127 + 3 2^-150: b * c = 2^-150 (1 - 2^-32) or (1 - 2^-46).
        // output_step, which looks for midpoints only where 16-bit input can put them, misses the first.
        {"subnormal, double on a midpoint", 0x1p-127f + SMALLEST, 0x1p-100f * (1.0f + 0x1p-16f),
         0x1p-50f * (1.0f - 0x1p-16f), false, true, false},
        {"subnormal, 64 bits on a midpoint", 0x1p-127f + SMALLEST, 0x1p-100f * (1.0f + ONE_ULP),
         0x1p-50f * (1.0f - ONE_ULP), true, false, true},
        // Around m = 2^-150, halfway between 0 and the smallest subnormal, every sum is exact in a double.
        {"just above 2^-150", 0.0f, 0x1p-100f * (1.0f + 0x1p-15f), 0x1p-50f, true, true, true},
        {"just below 2^-150", 0.0f, 0x1p-100f * (1.0f - 0x1p-15f), 0x1p-50f, true, true, true},
        {"2^-149 - 2^-150 (1 + 2^-40)", SMALLEST, -0x1p-100f * (1.0f + 0x1p-20f), 0x1p-50f * (1.0f + 0x1p-20f), true,
         true, true},
        // m = FLT_MAX + 2^103, where rounding up means infinity.
        {"64 bits land on the overflow midpoint", FLT_MAX, 0x1p103f * (1.0f + ONE_ULP), 1.0f - ONE_ULP, true, false,
         true},
        {"double lands on the overflow midpoint", FLT_MAX, 0x1p103f * (1.0f + 0x1p-15f), 1.0f - 0x1p-15f, false, true,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const float want = oracle::step(k.a, k.b, k.c);
        EXPECT_EQ(bits(want), bits(varno::exact_step(k.a, k.b, k.c))) << std::hexfloat << want;
        float batch[1];
        varno::exact_steps(&k.a, &k.b, &k.c, batch, 1);
        EXPECT_EQ(bits(want), bits(batch[0]));
        const auto plain_double = static_cast<float>(static_cast<double>(k.a) + static_cast<double>(k.b) * k.c);
        EXPECT_EQ(k.double_right, bits(want) == bits(plain_double)) << std::hexfloat << plain_double;
        EXPECT_EQ(k.fused_right, bits(want) == bits(std::fma(k.b, k.c, k.a)))
            << std::hexfloat << std::fma(k.b, k.c, k.a);
        EXPECT_EQ(k.output_step_right, bits(want) == bits(varno::output_step(k.a, k.b, k.c)));
#if VARNO_HAVE_X87_FILTER
        EXPECT_EQ(bits(want), bits(x87::output_step(k.a, k.b, k.c)));
#endif
    }
}

// The fact that spares the exact step a case for 2^-150, the one float midpoint that is a power of two
// (where the 64-bit ulp below is half the one above): a sum within 2^-152 of it is exact in a double.
TEST(ExactStep, SumsNearTheSmallestMidpointAreExactInADouble) {
    Random rng{99};
    int near = 0;
    for (int i = 0; i < 1'000'000; ++i) {
        const float a = std::ldexp(static_cast<float>(static_cast<int>(rng.below(9)) - 4), -149);
        const double target = 0x1p-150 - static_cast<double>(a) +
                              std::ldexp(static_cast<double>(rng.next() >> 11), -205) * (rng.next() & 1 ? 1.0 : -1.0);
        const float b = rng.any_exponent(-100, 20);
        const auto c = static_cast<float>(target / static_cast<double>(b));
        const double p = static_cast<double>(b) * static_cast<double>(c);
        const double s = static_cast<double>(a) + p;
        if (std::fabs(s - 0x1p-150) >= 0x1p-152) continue;
        ++near;
        const double p_part = s - static_cast<double>(a);
        ASSERT_EQ((static_cast<double>(a) - (s - p_part)) + (p - p_part), 0.0)
            << std::hexfloat << a << " + " << b << " * " << c;
    }
    EXPECT_GT(near, 100'000);
}

// Every grid value and both its neighbours, and the floats that are near the grid but off it, in every
// rounding mode and with subnormals flushed and read as zero as an audio thread may set them: the test
// is about x's bits, and no caller's floating-point environment may change it.
TEST(Pcm16Grid, TellsGridValuesFromEveryOtherFloat) {
    const float off[] = {-0.0f,
                         1.0f,
                         -1.0f - 0x1p-15f,
                         0x1p-16f,
                         0x1p-149f,
                         -0x1p-149f,
                         0x1p-127f,
                         3.0f,
                         65536.0f,
                         -1e30f,
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(),
                         FLT_MAX,
                         -FLT_MAX,
                         0.5f + 0x1p-16f};
    struct Environment {
        const char* name;
        int rounding;
        bool flush;  // flush to zero and denormals are zero (x86)
    };
    const Environment environments[] = {{"to nearest", FE_TONEAREST, false},  {"upward", FE_UPWARD, false},
                                        {"downward", FE_DOWNWARD, false},     {"toward zero", FE_TOWARDZERO, false},
                                        {"to nearest, flushing", FE_TONEAREST, true}};
    for (const Environment& e : environments) {
        SCOPED_TRACE(e.name);
        std::fenv_t saved;
        std::fegetenv(&saved);
        std::fesetround(e.rounding);
#if defined(__SSE__)
        if (e.flush) _mm_setcsr(_mm_getcsr() | 0x8040u);
#else
        if (e.flush) continue;
#endif
        for (int s = -32768; s <= 32767; ++s) {
            const float x = std::ldexp(static_cast<float>(s), -15);
            ASSERT_TRUE(varno::on_pcm16_grid(x)) << s;
            if (s != 0) {
                ASSERT_FALSE(varno::on_pcm16_grid(std::nextafter(x, 2.0f))) << s;
                ASSERT_FALSE(varno::on_pcm16_grid(std::nextafter(x, -2.0f))) << s;
            }
        }
        for (const float x : off) EXPECT_FALSE(varno::on_pcm16_grid(x)) << std::hexfloat << x;
        std::fesetenv(&saved);
    }
}

TEST(Pcm16Grid, TailCountsTheSamplesAfterTheLastMiss) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> misses;
        std::size_t want;
    };
    const Case cases[] = {
        {0, {}, 0},         {1, {}, 1},         {1, {0}, 0},      {200, {}, 200},      {200, {0}, 199},
        {200, {199}, 0},    {200, {63}, 136},   {200, {136}, 63}, {200, {5, 70}, 129}, {1000, {500, 3}, 499},
        {4096, {4031}, 64}, {4096, {4032}, 63},
    };
    for (const Case& k : cases) {
        std::vector<float> x(k.length, 0.25f);
        for (const std::size_t at : k.misses) x[at] = at % 2 ? -0.0f : 0.3f;
        EXPECT_EQ(varno::pcm16_tail(x.data(), x.size()), k.want) << k.length << " " << k.misses.size();
    }
}

}  // namespace
