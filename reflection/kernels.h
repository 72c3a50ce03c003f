// The kernel table, inside the filter (not part of its interface): one row per kernel with every entry
// point a kernel has, chosen once, on first use, from what the CPU reports (the way Highway's
// HWY_DYNAMIC_DISPATCH fills its table on the first call), and handed to whoever filters:
//
//   kernel_row() --> filter_block, filter_window: row.tap_sums, then row.output_pass
//                --> exact_block:                 row.exact_sums, then row.exact_pass
//                --> the any-rate channel:        16-bit input at 44.1 kHz as filter_block; at other rates
//                                                 row.grid_sums with the rate's delays, then row.output_pass
//                --> tap_sums, output_pass:       the same entries, for the headroom meter and the tests
//
// A caller asks once per call and uses that row throughout, so one call never mixes two kernels.
// use_kernel (reflection.h) replaces the row in force.
#pragma once

#include <cstddef>

#include "reflection/exact.h"
#include "reflection/reflection.h"
#include "reflection/x86_simd.h"

namespace varno {

// sums[n] = the 90 tap steps over x[n - delay] in table order, n < count, for inputs on the 16-bit grid,
// reading the WINDOW_HISTORY inputs in front of x (which may start anywhere).
using TapSums = void (*)(const float* x, float* sums, std::size_t count);

// out[n] = limit_sample(output_step(x[n], gain, sums[n])), n < count, x on the 16-bit grid; out may be x or
// sums. Returns how many outputs the limiter replaced.
using OutputPass = std::size_t (*)(const float* x, const float* sums, float* out, std::size_t count, float gain);

// The tap sums of TapSums with any delays (a rate's, channel.h), for inputs on the 16-bit grid: the same
// steps, so the same bits as tap_step, as the argument for them does not depend on the delays
// (grid_sums.cpp). Reads the longest delay's inputs in front of x.
using GridSums = void (*)(const float* x, float* sums, std::size_t count, const TapDelays& delays);

// The same two steps for any float input and any delays (exact_block): the tap sums into out, then the
// output step and the limiter over them in place.
using ExactSums = void (*)(const float* x, float* sums, std::size_t count, const TapDelays& delays);
using ExactPass = std::size_t (*)(const float* x, float* out, std::size_t count, float gain);

struct KernelRow {
    Kernel id;
    const char* name;
    bool (*supported)();  // asked of this CPU; a kernel this build lacks has no entry points
    TapSums tap_sums;
    OutputPass output_pass;
    ExactSums exact_sums;
    ExactPass exact_pass;
    GridSums grid_sums;
};

// The row in force: the fastest this CPU supports, picked on the first call, or the one use_kernel chose.
const KernelRow& kernel_row();

// The sequential kernel's passes: out[n] = limit_sample(y) for y = step(n), n < count, one output at a
// time, as filter_sample and exact_sample end. step(n) reads its operands before out[n] is written, so out
// may be an input. Returns how many outputs the limiter replaced (is_limited before it).
template <class Step>
std::size_t limit_each(float* out, std::size_t count, Step step) {
    std::size_t limited = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const float y = step(n);
        limited += is_limited(y);
        out[n] = limit_sample(y);
    }
    return limited;
}

// The entry points the rows point at, by the file that holds them. The sequential kernel's are the plain
// twins that the others are held to: each output on its own, the steps written out as filter_sample and
// exact_sample take them.
namespace kernels {

// The tap sum of one output, the plain form every kernel is held to: the 90 tap steps over
// now[-delays[tap]] in table order (the table's own delays for block.cpp's kernels, a rate's for the
// grid sums).
inline float plain_tap_sum(const float* now, const TapDelays& delays) {
    float acc = 0.0f;
    for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
        acc = tap_step(acc, now[-delays[tap]], REFLECTION_COEFFICIENTS[tap]);
    }
    return acc;
}

// block.cpp: the tap sums for 16-bit input.
void plain_tap_sums(const float* x, float* sums, std::size_t count);
void portable_kernel(const float* x, float* sums, std::size_t count);
#if defined(__wasm_simd128__)
void wasm_kernel(const float* x, float* sums, std::size_t count);
#endif
#if VARNO_X86_KERNELS
void sse2_kernel(const float* x, float* sums, std::size_t count);
void avx2_kernel(const float* x, float* sums, std::size_t count);
void avx512_kernel(const float* x, float* sums, std::size_t count);
#endif

// output_pass.cpp: the output step and the limiter for 16-bit input.
std::size_t plain_output_pass(const float* x, const float* sums, float* out, std::size_t count, float gain);
std::size_t portable_pass(const float* x, const float* sums, float* out, std::size_t count, float gain);
#if VARNO_X86_KERNELS
std::size_t avx2_pass(const float* x, const float* sums, float* out, std::size_t count, float gain);
std::size_t avx512_pass(const float* x, const float* sums, float* out, std::size_t count, float gain);
#endif

// grid_sums.cpp: the tap sums for 16-bit input with any delays.
void plain_grid_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
void portable_grid_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
#if VARNO_X86_KERNELS
void avx2_grid_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
void avx512_grid_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
#endif

// exact.cpp: the general kernels' double forms; exact_x86.cpp: their fused-multiply-add forms, the same
// sums bit for bit.
void plain_exact_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
void double_lane_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
std::size_t plain_exact_pass(const float* x, float* out, std::size_t count, float gain);
std::size_t double_exact_pass(const float* x, float* out, std::size_t count, float gain);
#if VARNO_X86_KERNELS
void avx2_exact_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
void avx512_exact_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays);
std::size_t avx2_exact_pass(const float* x, float* out, std::size_t count, float gain);
std::size_t avx512_exact_pass(const float* x, float* out, std::size_t count, float gain);
#endif

}  // namespace kernels
}  // namespace varno
