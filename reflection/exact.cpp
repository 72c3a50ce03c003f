// The exact steps for any float input, the filter over a linear history with any delays in its double form
// (the portable and SSE2 kernel, and what the fused-multiply-add kernels of exact_x86.cpp fall back on)
// and in its plain form (the sequential kernel), the general output pass, exact_block, and the 16-bit grid
// test that tells the plugins when the faster filter_block may take over.
//
// Why the step is exact. Write v = a + b * c exactly, D = round to double, s = D(v), e = v - s.
//  * b * c is exact in a double: two 24-bit significands give at most 48 bits, and the product of two
//    nonzero floats lies between 2^-298 and 2^256, inside the double range with no subnormal. So v is 0
//    or a multiple of 2^-298 below 2^257 in magnitude: s is a normal double and TwoSum gives e exactly.
//  * A float midpoint (halfway between two adjacent floats, or between FLT_MAX and 2^128, where F starts
//    rounding to infinity) has at most 25 significant bits and lies in [2^-150, 2^128): it is a double and
//    a 64-bit value. Rounding is monotone, so F(W(v)) != F(v) for W = R or D only if W(v) is a midpoint
//    m != v; and R(v) = m forces D(v) = m, since |v - m| is then at most half a 64-bit ulp of m, less
//    than half a double ulp.
//  * So if s is not a midpoint, F(R(v)) = F(v) = F(s). If s is a midpoint m: with e = 0, v = m and the
//    result is F(s). Otherwise R(v) = m exactly when |e| is at most half a 64-bit ulp of m, 2^(E-64) for
//    m in [2^E, 2^(E+1)) (a tie keeps m, whose 64-bit significand is even). Then the result is F(m) =
//    F(s), ties to even. Else R(v) lies strictly on e's side of m and the result is the float next to m
//    on that side: s +- half a float ulp, 2^(E-24) or, below 2^-126, 2^-150.
//  * The 64-bit ulp halves below a power of two, and one midpoint is a power of two: 2^-150, between 0
//    and the smallest subnormal. It needs no case of its own, as e = 0 near it: for v within 2^-152 of
//    2^-150, a is a multiple of 2^-149, so |b * c| = |v - a| exceeds 2^-151 and has its lowest bit at
//    2^-198 or above; v then has at most 49 bits.
//  * A non-finite v comes only from non-finite operands, and then s = v, which R and F keep.
// The arithmetic is IEEE double with every product exact, so neither contraction nor the CPU level of a
// clone changes a result.
#include "reflection/exact.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "reflection/bits.h"
#include "reflection/cpu_clones.h"
#include "reflection/exact_lanes.h"
#include "reflection/float_steps.h"
#include "reflection/kernels.h"

namespace varno {

static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double, not to a wider format");

namespace {

using kernels::settle;

// The cheap screen of the vectorised step: true for every float midpoint and for few other values. Above
// 2^-126 a midpoint's low 29 bits are 1 then zeros. Below, a midpoint is an odd multiple of 2^-150, so
// adding 2^-126 to its magnitude is exact and gives a midpoint of [2^-126, 2^-125), which the same bit
// test sees; zero passes neither test.
inline bool may_be_midpoint(double s) {
    const auto own = varno::bit_cast<std::uint64_t>(s);
    const auto lifted = varno::bit_cast<std::uint64_t>(std::fabs(s) + 0x1p-126);
    return ((own & BELOW_FLOAT) == MIDPOINT_PATTERN) | ((lifted & BELOW_FLOAT) == MIDPOINT_PATTERN);
}

// Outputs computed side by side (SIMD across time): enough independent lanes to hide the latency of the
// conversions and the add of one step.
constexpr std::size_t LANES = 32;

// out[k] = F(R(a[k] + p[k])) for every lane, p[k] exact products. The plain conversion F(D(.)) is the
// step unless the double is a float midpoint it did not hit exactly (e != 0). Quiet input puts many tap
// sums exactly on midpoints, so when the screen flags a lane, the exact errors decide whether the lanes
// need settling at all.
inline void step_lanes(const double* a, const double* p, float* out) {
    double s[LANES];
    std::uint64_t flagged = 0;
    for (std::size_t k = 0; k < LANES; ++k) {
        s[k] = a[k] + p[k];
        flagged |= static_cast<std::uint64_t>(may_be_midpoint(s[k]));
        out[k] = static_cast<float>(s[k]);
    }
    if (flagged == 0) return;
    std::uint64_t inexact = 0;
    for (std::size_t k = 0; k < LANES; ++k) {
        inexact |= static_cast<std::uint64_t>(may_be_midpoint(s[k])) &
                   static_cast<std::uint64_t>(sum_error(a[k], p[k], s[k]) != 0.0);
    }
    if (inexact == 0) return;
    for (std::size_t k = 0; k < LANES; ++k) out[k] = settle(a[k], p[k], s[k]);
}

}  // namespace

float exact_step(float a, float b, float c) {
    const double p = static_cast<double>(b) * static_cast<double>(c);
    const double s = static_cast<double>(a) + p;
    const auto y = static_cast<float>(s);
    if (!is_float_midpoint(s)) return y;
    const double e = sum_error(static_cast<double>(a), p, s);
    if (e == 0.0) return y;
    int exponent = 0;
    std::frexp(s, &exponent);
    const int top = exponent - 1;  // |s| in [2^top, 2^(top+1))
    if (std::fabs(e) <= std::ldexp(1.0, top - 64)) return y;  // R(v) = m: ties to even, as F(s) does
    const double half_float_ulp = std::ldexp(1.0, std::max(top - 24, -150));
    return static_cast<float>(s + std::copysign(half_float_ulp, e));
}

VARNO_CPU_CLONES void exact_steps(const float* a, const float* b, const float* c, float* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + LANES <= count; i += LANES) {
        double sum_part[LANES];
        double product[LANES];
        for (std::size_t k = 0; k < LANES; ++k) {
            sum_part[k] = static_cast<double>(a[i + k]);
            product[k] = static_cast<double>(b[i + k]) * static_cast<double>(c[i + k]);
        }
        step_lanes(sum_part, product, out + i);
    }
    for (; i < count; ++i) out[i] = exact_step(a[i], b[i], c[i]);
}

namespace {

// The tap sum of exact_sample: the exact steps over x[-delay] in table order.
float exact_tap_sum(const float* x, const TapDelays& delays) {
    // acc is rounded to float after every tap, so the order of the taps matters.
    float acc = 0.0f;
    for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
        acc = exact_step(acc, *(x - delays[tap]), REFLECTION_COEFFICIENTS[tap]);
    }
    return acc;
}

}  // namespace

float exact_sample(const float* x, const TapDelays& delays, float gain) {
    return limit_sample(exact_step(*x, gain, exact_tap_sum(x, delays)));
}

namespace kernels {

// The sequential kernel: exact_sample's steps one output at a time, its tap sums and then its output step.
void plain_exact_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays) {
    for (std::size_t n = 0; n < count; ++n) sums[n] = exact_tap_sum(x + n, delays);
}

std::size_t plain_exact_pass(const float* x, float* out, std::size_t count, float gain) {
    return limit_each(out, count, [&](std::size_t n) { return exact_step(x[n], gain, out[n]); });
}

// The double form, lanes across time: each lane keeps its own float accumulator through the taps in
// table order, exactly as exact_sample does, and step_lanes makes every step the literal rounding. A
// call's last lanes past count read zeros, so there is no scalar tail.
VARNO_CPU_CLONES void double_lane_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays) {
    for (std::size_t n = 0; n < count; n += LANES) {
        const std::size_t lanes = std::min(LANES, count - n);
        float acc[LANES] = {};
        double sum_part[LANES];
        double product[LANES];
        for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
            const float* past = x + static_cast<std::ptrdiff_t>(n) - delays[tap];
            const auto c = static_cast<double>(REFLECTION_COEFFICIENTS[tap]);
            float tail[LANES] = {};
            const float* in = past;
            if (lanes < LANES) in = std::copy(past, past + lanes, tail) - lanes;
            for (std::size_t k = 0; k < LANES; ++k) {
                sum_part[k] = static_cast<double>(acc[k]);
                product[k] = static_cast<double>(in[k]) * c;
            }
            step_lanes(sum_part, product, acc);
        }
        std::copy(acc, acc + lanes, sums + n);
    }
}

// gain * acc is exact in a double (48 bits, between 2^-298 and 2^256 for nonzero floats), so settle gives
// the literal output step for any floats; the limiter follows, counted by is_limited before it. No
// branch, so every CPU level vectorises it.
VARNO_CPU_CLONES std::size_t double_exact_pass(const float* x, float* out, std::size_t count, float gain) {
    const auto g = static_cast<double>(gain);
    std::size_t limited = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const auto a = static_cast<double>(x[n]);
        const double p = g * static_cast<double>(out[n]);
        const float y = settle(a, p, a + p);
        limited += is_limited(y);
        out[n] = limit_sample(y);
    }
    return limited;
}

}  // namespace kernels

namespace {

#if VARNO_X86_KERNELS
// The kernels read the exception flags, and every result assumes round-to-nearest with subnormals kept:
// a call runs in that environment, every exception masked and every flag clear, whatever the caller set,
// and gives the caller's state back on return.
struct SavedEnvironment {
    unsigned int csr;
};
SavedEnvironment enter_exact_environment() {
    SavedEnvironment saved{};
    asm volatile("stmxcsr %0" : "=m"(saved.csr) : : "memory");
    unsigned int clean = 0x1F80u;
    asm volatile("ldmxcsr %0" : : "m"(clean) : "memory");
    return saved;
}
void leave_exact_environment(SavedEnvironment saved) { asm volatile("ldmxcsr %0" : : "m"(saved.csr) : "memory"); }
#else
struct SavedEnvironment {};
SavedEnvironment enter_exact_environment() { return {}; }
void leave_exact_environment(SavedEnvironment) {}
#endif

}  // namespace

// Computes out[n] = limit(F(R(x[n] + gain * acc[n]))), acc[n] the 90 exact tap steps over x[n - d_l]:
// the row in force writes the tap sums into out, and its output pass finishes them in place.
std::size_t exact_block(const float* x, float* out, std::size_t count, const TapDelays& delays, float gain) {
    const KernelRow& row = kernel_row();
    const SavedEnvironment saved = enter_exact_environment();
    row.exact_sums(x, out, count, delays);
    const std::size_t limited = row.exact_pass(x, out, count, gain);
    leave_exact_environment(saved);
    return limited;
}

#if VARNO_COUNT_OUTPUT_STEPS
ExactScreenCounts& kernels::screen_counts() {
    static ExactScreenCounts counts{};
    return counts;
}
ExactScreenCounts exact_screen_counts() { return kernels::screen_counts(); }
#endif

namespace {

// 1 when x is off the 16-bit grid, else 0, with no branch, so that pcm16_tail's scan vectorises. x must
// be +0.0 or a normal float (not -0.0, not a subnormal, which a caller's flush-to-zero would read as 0),
// and then t = x * 2^15 is exact. t is a whole number exactly when adding and taking away 1.5 * 2^23 gives
// it back: for |t| <= 2^22 the sum lies where floats are whole numbers, so it rounds to one in any
// rounding mode, and taking the constant away again is exact (the comparison, not the bits, because a
// zero comes back as -0.0 when rounding downward). And t must lie in [-32768, 32767], which NaN does not.
inline std::uint32_t off_pcm16_grid(float x) {
    constexpr float ROUNDER = 12582912.0f;  // 1.5 * 2^23
    const std::uint32_t bits = varno::bit_cast<std::uint32_t>(x);
    const bool zero_or_normal = (bits == 0) | ((bits & 0x7F800000u) != 0);
    const float t = x * 32768.0f;
    const bool whole = (t + ROUNDER) - ROUNDER == t;
    const bool in_range = (t >= -32768.0f) & (t <= 32767.0f);
    return static_cast<std::uint32_t>(!(zero_or_normal & whole & in_range));
}

}  // namespace

bool on_pcm16_grid(float x) { return off_pcm16_grid(x) == 0; }

VARNO_CPU_CLONES std::size_t pcm16_tail(const float* x, std::size_t count) {
    // A vectorised any-off test per group of samples; only the group holding the last miss is searched.
    constexpr std::size_t GROUP = 64;
    std::size_t end = count;
    while (end > 0) {
        const std::size_t start = end > GROUP ? end - GROUP : 0;
        std::uint32_t off = 0;
        for (std::size_t i = start; i < end; ++i) off |= off_pcm16_grid(x[i]);
        if (off != 0) {
            for (std::size_t i = end; i-- > start;) {
                if (!on_pcm16_grid(x[i])) return count - 1 - i;
            }
        }
        end = start;
    }
    return count;
}

}  // namespace varno
