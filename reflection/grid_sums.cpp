// The tap sums for 16-bit input with any delays (the kernel table's grid_sums column): what the any-rate
// channel runs on 16-bit material at rates other than 44.1 kHz, where the table's delays do not apply and
// block.cpp's kernels, built around them, cannot run.
//
// Why the cheap steps stay exact with any delays. The argument at the top of filter.cpp (one rounding of
// acc + r * c, in double then float or in one float fused multiply-add, is the literal 64-bit-significand
// step) uses only what the operands are: each input r a 16-bit sample times 2^-15, each coefficient c_l
// and its place in the table order (the early taps' size, the late taps' |c| < 2^-16, the run of equal
// bits in every product r * c_l), and the accumulator's bounds, which follow from the sum of |c_l| with
// |r| <= 1. Which past input a tap reads never enters it: any input on the grid gives the same facts. So
// the same steps as block.cpp's, reading x[n - delays[tap]], give tap_step's bits for any delays.
//
// Lanes run across time, as in block.cpp: each output keeps its own accumulator through the 90 taps in
// table order. The delays are known only at run time, so each tap loads each register of inputs at its
// own address (any alignment).
#include <cstddef>

#include "reflection/cpu_clones.h"
#include "reflection/kernels.h"
#include "reflection/reflection.h"
#include "reflection/x86_simd.h"

namespace varno::kernels {

// The sequential kernel: each output on its own, as filter_sample forms it.
void plain_grid_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays) {
    for (std::size_t n = 0; n < count; ++n) sums[n] = plain_tap_sum(x + n, delays);
}

// The portable and SSE2 kernel: tap_step's double form, GROUP outputs side by side, which the compiler
// vectorises at each CPU level (the conversions and the add are lane-wise and exact as argued above).
VARNO_CPU_CLONES void portable_grid_sums(const float* x, float* sums, std::size_t count, const TapDelays& delays) {
    constexpr std::size_t GROUP = 16;
    std::size_t n = 0;
    for (; n + GROUP <= count; n += GROUP) {
        float acc[GROUP] = {};
        for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
            const float* past = x + n - delays[tap];
            const auto c = static_cast<double>(REFLECTION_COEFFICIENTS[tap]);
            for (std::size_t k = 0; k < GROUP; ++k) {
                acc[k] = static_cast<float>(static_cast<double>(acc[k]) + static_cast<double>(past[k]) * c);
            }
        }
        for (std::size_t k = 0; k < GROUP; ++k) sums[n + k] = acc[k];
    }
    for (; n < count; ++n) sums[n] = plain_tap_sum(x + n, delays);
}

#if VARNO_X86_KERNELS

// Groups of several registers, so that the loads and fused adds of one register overlap the latency of the
// others' (a tap's fused add waits on the previous tap's in the same register): WIDE registers, then
// NARROW (a host block of 64 frames is one narrow AVX-512 group), then one at a time.
constexpr std::size_t WIDE = 8;
constexpr std::size_t NARROW = 4;

// Invariant of every step below: on the grid one float fused multiply-add, F(acc + r * c) with a single
// rounding, is the literal tap step (filter.cpp), whatever the delay.

// AVX2 + FMA: eight outputs per register.
template <std::size_t V>
__attribute__((target("avx2,fma"), always_inline)) inline void avx2_grid_group(const float* x, float* sums,
                                                                                const TapDelays& delays) {
    __m256 acc[V];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
        const float* past = x - delays[tap];
        const __m256 c = _mm256_set1_ps(REFLECTION_COEFFICIENTS[tap]);
        for (std::size_t v = 0; v < V; ++v) acc[v] = _mm256_fmadd_ps(_mm256_loadu_ps(past + 8 * v), c, acc[v]);
    }
    for (std::size_t v = 0; v < V; ++v) _mm256_storeu_ps(sums + 8 * v, acc[v]);
}

__attribute__((target("avx2,fma"))) void avx2_grid_sums(const float* x, float* sums, std::size_t count,
                                                        const TapDelays& delays) {
    std::size_t n = 0;
    for (; n + 8 * WIDE <= count; n += 8 * WIDE) avx2_grid_group<WIDE>(x + n, sums + n, delays);
    for (; n + 8 * NARROW <= count; n += 8 * NARROW) avx2_grid_group<NARROW>(x + n, sums + n, delays);
    for (; n + 8 <= count; n += 8) avx2_grid_group<1>(x + n, sums + n, delays);
    for (; n < count; ++n) sums[n] = plain_tap_sum(x + n, delays);
}

// AVX-512: sixteen outputs per register; the last outputs go through one masked register (masked-off
// lanes are neither read nor written), so there is no scalar tail.
template <std::size_t V>
__attribute__((target("avx512f"), always_inline)) inline void avx512_grid_group(const float* x, float* sums,
                                                                                 const TapDelays& delays,
                                                                                 __mmask16 lanes) {
    __m512 acc[V];
    for (__m512& a : acc) a = _mm512_setzero_ps();
    for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
        const float* past = x - delays[tap];
        const __m512 c = _mm512_set1_ps(REFLECTION_COEFFICIENTS[tap]);
        if constexpr (V == 1) {
            acc[0] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, past), c, acc[0]);
        } else {
            for (std::size_t v = 0; v < V; ++v) acc[v] = _mm512_fmadd_ps(_mm512_loadu_ps(past + 16 * v), c, acc[v]);
        }
    }
    if constexpr (V == 1) {
        _mm512_mask_storeu_ps(sums, lanes, acc[0]);
    } else {
        for (std::size_t v = 0; v < V; ++v) _mm512_storeu_ps(sums + 16 * v, acc[v]);
    }
}

__attribute__((target("avx512f"))) void avx512_grid_sums(const float* x, float* sums, std::size_t count,
                                                         const TapDelays& delays) {
    constexpr __mmask16 EVERY_LANE = 0xFFFF;
    std::size_t n = 0;
    for (; n + 16 * WIDE <= count; n += 16 * WIDE) avx512_grid_group<WIDE>(x + n, sums + n, delays, EVERY_LANE);
    for (; n + 16 * NARROW <= count; n += 16 * NARROW) {
        avx512_grid_group<NARROW>(x + n, sums + n, delays, EVERY_LANE);
    }
    for (; n + 16 <= count; n += 16) avx512_grid_group<1>(x + n, sums + n, delays, EVERY_LANE);
    if (n < count) {
        avx512_grid_group<1>(x + n, sums + n, delays, static_cast<__mmask16>((1u << (count - n)) - 1u));
    }
}

#endif  // VARNO_X86_KERNELS

}  // namespace varno::kernels
