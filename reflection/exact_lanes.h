// Inside the exact filter for any float (not part of its interface): the branch-free exact step in double
// that every general kernel falls back on. The proof of the double step is at the top of exact.cpp; the
// float fused-multiply-add kernels and their screen are in exact_x86.cpp, and the kernels' entry points
// in the kernel table (kernels.h).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "reflection/bits.h"
#include "reflection/exact.h"
#include "reflection/float_steps.h"

namespace varno::kernels {

inline constexpr std::uint64_t EXPONENT_BITS = 0x7FF0000000000000u;

// F(R(a + p)) given s = D(a + p), p exact: the argument at the top of exact.cpp, without branches so that
// a loop over lanes vectorises.
inline float settle(double a, double p, double s) {
    const double e = sum_error(a, p, s);
    const double magnitude = std::fabs(s);
    const auto bits = varno::bit_cast<std::uint64_t>(magnitude);
    const double unit = varno::bit_cast<double>(bits & EXPONENT_BITS);  // 2^E; NaN and infinity give infinity
    const double half_ulp64 = unit * 0x1p-64;
    const double half_float_ulp = unit * 0x1p-24 > 0x1p-150 ? unit * 0x1p-24 : 0x1p-150;
    const bool beyond = is_float_midpoint(s) && std::fabs(e) > half_ulp64;
    return static_cast<float>(s + (beyond ? std::copysign(half_float_ulp, e) : 0.0));
}

// F(R(acc + past * c)) for any three floats, branch-free: the product is exact in a double.
inline float settled_step(float acc, float past, float c) {
    const auto a = static_cast<double>(acc);
    const double p = static_cast<double>(past) * static_cast<double>(c);
    return settle(a, p, a + p);
}

#if VARNO_COUNT_OUTPUT_STEPS
// Test builds only: the counts behind exact_screen_counts().
ExactScreenCounts& screen_counts();
#define VARNO_COUNT_SCREEN(field, n) (::varno::kernels::screen_counts().field += (n))
#else
#define VARNO_COUNT_SCREEN(field, n) ((void)0)
#endif

}  // namespace varno::kernels
