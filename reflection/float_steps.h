// The float arithmetic every exact step and pass shares, each piece once: where a double lies against the
// floats (the float midpoints and the bit pattern that shows one), TwoSum's exact error, and the scale of
// the branch-free correction. The arguments that use them are at the top of filter.cpp (16-bit input) and
// exact.cpp (any float); the notes here say only what each piece is and why it holds.
#pragma once

#include <cmath>
#include <cstdint>

#include "reflection/bits.h"

namespace varno {

// A float has 24 significant bits and a double 53, so a double's 29 fraction bits below a float's 23 are
// what rounding to float drops. A float midpoint of the normal range (halfway between two adjacent floats,
// 25 significant bits) holds 1 then zeros there.
inline constexpr std::uint64_t BELOW_FLOAT = 0x1FFFFFFFu;
inline constexpr std::uint64_t MIDPOINT_PATTERN = 0x10000000u;

// For s in [2^(E-1), 2^E), half a double ulp of s is 2^(E-54), so 2^11 * |e| against it is |e| against
// 2^(E-65), half a 64-bit ulp: the threshold where rounding to 64 bits leaves a midpoint. s + 2^11 * e
// rounded once moves s off a midpoint towards e exactly when |e| is beyond it (filter.cpp).
inline constexpr double ERROR_SCALE = 0x1p11;

// TwoSum: e = (a + p) - s exactly, for s = a + p rounded to double, whichever operand is larger (Knuth;
// round to nearest, no overflow). Written once for doubles and for the compilers' vectors of doubles
// alike (__m256d, __m512d), whose operators work lane by lane; always inlined, so a vector form takes the
// CPU level of the kernel that calls it. e comes back through a reference: compilers refuse a vector
// returned by value from a function built for the baseline, even one that is always inlined.
template <class Doubles>
[[gnu::always_inline]] inline void two_sum_error(const Doubles& a, const Doubles& p, const Doubles& s, Doubles& e) {
    const Doubles p_part = s - a;
    e = (a - (s - p_part)) + (p - p_part);
}

inline double sum_error(double a, double p, double s) {
    double e;
    two_sum_error(a, p, s, e);
    return e;
}

// True when s is a float midpoint of the normal range: in [2^-126, 2^128) and halfway between two
// adjacent floats, or between FLT_MAX and 2^128, where rounding to float starts giving infinity. The only
// midpoints the 16-bit filter's sums can sit on inexactly (filter.cpp).
inline bool is_normal_float_midpoint(double s) {
    const double magnitude = std::fabs(s);
    const auto bits = varno::bit_cast<std::uint64_t>(magnitude);
    return magnitude >= 0x1p-126 && magnitude < 0x1p128 && (bits & BELOW_FLOAT) == MIDPOINT_PATTERN;
}

// True when s lies exactly halfway between two adjacent floats anywhere: a normal-range midpoint or an odd
// multiple of 2^-150 below 2^-126; false for 0, infinities and NaN. With no branch, so that a loop over
// lanes vectorises.
inline bool is_float_midpoint(double s) {
    // Below 2^-126 a midpoint is k + 1/2 steps of 2^-149; adding and taking 2^52 rounds the step count to
    // an integer, which lies half a step away exactly at a midpoint.
    const double magnitude = std::fabs(s);
    const double steps = magnitude * 0x1p149;
    const double whole_steps = (steps + 0x1p52) - 0x1p52;
    const bool small_midpoint = magnitude < 0x1p-126 && std::fabs(steps - whole_steps) == 0.5;
    return is_normal_float_midpoint(s) || small_midpoint;
}

}  // namespace varno
