// The filter's arithmetic on any float input, for the plugins. filter_sample and filter_block take
// shortcuts that are proved for 16-bit input only; the steps here give the same literal rounding for every
// float (24-bit and float material, values beyond +-1, subnormals, infinities, NaN), and exact_block
// filters a linear history with any table of delays, which is how the plugins run at other sample rates
// and whenever their input leaves the 16-bit grid.
//
//   history: ... x[-d_89] ... x[-d_0] ... x[0] = current sample
//   acc = 0; acc = F(R(acc + x[-d_l] * c_l)) for l = 0..89; y = limit(F(R(x[0] + gain * acc)))
//
// R rounds to a 64-bit significand with an unbounded exponent (as x87 extended precision does), F to a
// float with subnormals and overflow to infinity, both to nearest, ties to even. The functions need
// round-to-nearest without flush-to-zero or denormals-are-zero; the plugins set that around their work,
// and exact_block sets it for itself on x86-64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "reflection/reflection.h"

namespace varno {

using TapDelays = std::array<std::int32_t, TAP_COUNT>;

// F(R(a + b * c)) for any three floats; non-finite operands follow IEEE rules (the result is then an
// infinity or a NaN, as R and F leave those unchanged).
float exact_step(float a, float b, float c);

// out[i] = exact_step(a[i], b[i], c[i]) for i < count, through the same vectorised step exact_block uses.
void exact_steps(const float* a, const float* b, const float* c, float* out, std::size_t count);

// One output of the filter over a linear history: x points at the current sample and x[-d] is the sample
// d back. Taps in table order with the given delays, then the output step and the limiter. This is the
// plain form that exact_block is held to.
float exact_sample(const float* x, const TapDelays& delays, float gain);

// out[n] = exact_sample(x + n, delays, gain) for n < count, many outputs at a time, on the kernel in force
// (active_kernel, the choice filter_block follows): AVX-512 and AVX2 take one float fused multiply-add per
// tap and lane and redo in double only the steps a screen picks (exact_x86.cpp), SSE2 and the portable
// kernel step in double, sequential is exact_sample in a loop. All give the same bits. x needs the longest
// delay's worth of history in front of it; out must not overlap that history or x[0..count). On x86-64 a
// call sets round-to-nearest with subnormals kept and every exception masked itself, and gives the
// caller's floating-point state back on return. Returns how many outputs the limiter replaced.
std::size_t exact_block(const float* x, float* out, std::size_t count, const TapDelays& delays, float gain);

#if VARNO_COUNT_OUTPUT_STEPS
// Test builds only (varno_reflection_counted): how often the fused-multiply-add kernels' second stages ran
// in this process. A register is one tap of 16 (AVX-512) or 8 (AVX2) lanes; a group is the outputs one
// guard check covers.
struct ExactScreenCounts {
    std::uint64_t tap_registers;      // taps times registers through the screen
    std::uint64_t settled_registers;  // of those, registers the screen picked a lane of and the exact step redid
    std::uint64_t groups;
    std::uint64_t redone_groups;      // groups whose exception flags sent them through the double form
};
ExactScreenCounts exact_screen_counts();
#endif

// True when x is s * 2^-15 for a 16-bit s, bit for bit (so -0.0 is not): the input filter_sample and
// filter_block are proved exact on.
bool on_pcm16_grid(float x);

// How many samples at the end of x[0..count) are on the 16-bit grid: count when all are, 0 when the last
// one is not.
std::size_t pcm16_tail(const float* x, std::size_t count);

}  // namespace varno
