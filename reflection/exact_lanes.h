// Inside the exact filter for any float (not part of its interface): the branch-free exact step in double
// that every general kernel falls back on, and the kernels' entry points that exact_block chooses among.
// The proof of the double step is at the top of exact.cpp; the float fused-multiply-add kernels and their
// screen are in exact_x86.cpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "bits.h"
#include "exact.h"

namespace varno::exact_detail {

inline constexpr std::uint64_t BELOW_FLOAT = 0x1FFFFFFFu;       // the 29 double fraction bits below a float's 23
inline constexpr std::uint64_t MIDPOINT_PATTERN = 0x10000000u;  // a 1 just below float precision, zeros after it
inline constexpr std::uint64_t EXPONENT_BITS = 0x7FF0000000000000u;

// TwoSum: e = (a + p) - s exactly for s = D(a + p), whichever operand is larger.
inline double sum_error(double a, double p, double s) {
    const double p_part = s - a;
    return (a - (s - p_part)) + (p - p_part);
}

// F(R(a + p)) given s = D(a + p), p exact: the argument at the top of exact.cpp, without branches so that
// a loop over lanes vectorises.
inline float settle(double a, double p, double s) {
    const double e = sum_error(a, p, s);
    const double magnitude = std::fabs(s);
    const auto bits = varno::bit_cast<std::uint64_t>(magnitude);
    const double unit = varno::bit_cast<double>(bits & EXPONENT_BITS);  // 2^E; NaN and infinity give infinity
    const bool normal_midpoint =
        magnitude >= 0x1p-126 && magnitude < 0x1p128 && (bits & BELOW_FLOAT) == MIDPOINT_PATTERN;
    // Below 2^-126: an odd multiple of 2^-150 is k + 1/2 steps of 2^-149; adding and taking 2^52 rounds
    // the step count to an integer, which lies half a step away exactly at a midpoint.
    const double steps = magnitude * 0x1p149;
    const double whole_steps = (steps + 0x1p52) - 0x1p52;
    const bool small_midpoint = magnitude < 0x1p-126 && std::fabs(steps - whole_steps) == 0.5;
    const double half_ulp64 = unit * 0x1p-64;
    const double half_float_ulp = unit * 0x1p-24 > 0x1p-150 ? unit * 0x1p-24 : 0x1p-150;
    const bool beyond = (normal_midpoint || small_midpoint) && std::fabs(e) > half_ulp64;
    return static_cast<float>(s + (beyond ? std::copysign(half_float_ulp, e) : 0.0));
}

// F(R(acc + past * c)) for any three floats, branch-free: the product is exact in a double.
inline float settled_step(float acc, float past, float c) {
    const auto a = static_cast<double>(acc);
    const double p = static_cast<double>(past) * static_cast<double>(c);
    return settle(a, p, a + p);
}

// sums[n] = the 90 exact tap steps over x[n - delays[l]] in table order, for n < count: the double form,
// lanes across time, with no scalar tail. The portable and SSE2 kernel, and what the fused-multiply-add
// kernels redo a group with when their guard trips.
void double_lane_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);

// out[n] = limit(F(R(x[n] + gain * out[n]))) for n < count, out holding tap sums: the output step and the
// limiter of every general kernel, branch-free, exact for any floats. Returns how many outputs the limiter
// replaced.
std::size_t general_output_pass(const float* x, float* out, std::size_t count, float gain);

#if VARNO_COUNT_OUTPUT_STEPS
// Test builds only: the counts behind exact_screen_counts().
ExactScreenCounts& screen_counts();
#define VARNO_COUNT_SCREEN(field, n) (::varno::exact_detail::screen_counts().field += (n))
#else
#define VARNO_COUNT_SCREEN(field, n) ((void)0)
#endif

#if defined(__x86_64__)
// The float fused-multiply-add kernels (exact_x86.cpp): the same sums as double_lane_sums, bit for bit.
void avx512_exact_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
void avx2_exact_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
// general_output_pass, bit for bit, at each of those CPU levels.
std::size_t avx512_output_pass(const float* x, float* out, std::size_t count, float gain);
std::size_t avx2_output_pass(const float* x, float* out, std::size_t count, float gain);
#endif

}  // namespace varno::exact_detail
