// filter_block: the reflection filter many samples at a time, bit for bit the same as filter_sample.
//
//   ring (last MAX_DELAY inputs) --unwrap--> window [ history | chunk of new input ] --kernel--> tap sums
//                                                                      |                            |
//   ring <-------------------------------------------------------------+     gain step, limiter --> out
//        (new input, as filter_sample stores it)
//
// The filter has no feedback, so the outputs of a chunk are independent: a kernel computes many of them
// at once (SIMD across time), each with its own accumulator going through the 90 taps in table order.
// Laying the history out linearly lets every tap read contiguous memory with no wrap. The ring stays the
// state of record, so per-sample and per-block calls can be mixed freely. filter_window is the same step
// for a caller that keeps the window itself: the history stays in it from block to block, with no ring.
//
// Kernels compute the tap sums: AVX-512 (twelve registers of outputs per group) and AVX2 use float fused
// multiply-add per tap, SSE2 (every x86-64) and the portable kernel use the double step; filter.cpp shows
// both equal the 64-bit-significand tap step. One shared pass (output_pass.cpp) then does the output step
// and the limiter, exactly and with no scalar redo. Each call takes one row of the kernel table
// (kernels.cpp), chosen on first use from what the CPU reports, and runs that row's tap sums and output
// pass; the sequential row's are the plain twins, filter_sample's steps one output at a time.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "reflection/kernels.h"
#include "reflection/reflection.h"
#include "reflection/x86_simd.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace varno {
namespace {

constexpr std::size_t HISTORY = WINDOW_HISTORY;
// A block's 24000 frames make two chunks and a half chunk of 4800, which is whole groups too, so
// filter_block on a block never reaches the slower remainder code.
constexpr std::size_t CHUNK = BLOCK_CHUNK;

// The tap sum of one output at the table's own delays, the plain form every kernel is held to.
float tap_sum(const float* now) { return kernels::plain_tap_sum(now, REFLECTION_DELAYS); }

}  // namespace

// The kernels' tap sums (the kernel table's first column): each fills sums[0..count) with the tap sums of
// x[0..count), reading the history in front of x. The row's output pass then applies the gain step and
// the limiter to all of them.
namespace kernels {

// The sequential kernel: each output's sum on its own, as filter_sample forms it.
void plain_tap_sums(const float* x, float* sums, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) sums[n] = tap_sum(x + n);
}

#if defined(__wasm_simd128__)
// WebAssembly with 128-bit SIMD (the web page's build): the plain kernel's steps, four outputs per
// register. Each tap step is tap_step's: both floats widened to double (exact), the product (exact in a
// double) added with one rounding, the sum narrowed to float with one more, so every lane gives tap_step's
// bits. Two registers of accumulators give the engine independent work to overlap.
void wasm_kernel(const float* x, float* sums, std::size_t count) {
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        v128_t acc[2] = {wasm_f32x4_splat(0.0f), wasm_f32x4_splat(0.0f)};
        for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
            const float* past = x + n - static_cast<std::size_t>(REFLECTION_DELAYS[tap]);
            const v128_t c = wasm_f64x2_splat(static_cast<double>(REFLECTION_COEFFICIENTS[tap]));
            for (int k = 0; k < 2; ++k) {
                const v128_t p = wasm_v128_load(past + 4 * k);
                const v128_t p_high = wasm_i32x4_shuffle(p, p, 2, 3, 0, 1);
                const v128_t a_high = wasm_i32x4_shuffle(acc[k], acc[k], 2, 3, 0, 1);
                const v128_t low = wasm_f64x2_add(wasm_f64x2_promote_low_f32x4(acc[k]),
                                                  wasm_f64x2_mul(wasm_f64x2_promote_low_f32x4(p), c));
                const v128_t high = wasm_f64x2_add(wasm_f64x2_promote_low_f32x4(a_high),
                                                   wasm_f64x2_mul(wasm_f64x2_promote_low_f32x4(p_high), c));
                acc[k] = wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(low), wasm_f32x4_demote_f64x2_zero(high), 0, 1,
                                            4, 5);
            }
        }
        wasm_v128_store(sums + n, acc[0]);
        wasm_v128_store(sums + n + 4, acc[1]);
    }
    for (; n < count; ++n) sums[n] = tap_sum(x + n);
}
#endif

// Plain C++; GROUP independent accumulators give the compiler (and the CPU) work to overlap.
[[maybe_unused]] void portable_kernel(const float* x, float* sums, std::size_t count) {
    constexpr std::size_t GROUP = 8;
    std::size_t n = 0;
    for (; n + GROUP <= count; n += GROUP) {
        float acc[GROUP] = {};
        for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
            const float* past = x + n - static_cast<std::size_t>(REFLECTION_DELAYS[tap]);
            const float c = REFLECTION_COEFFICIENTS[tap];
            for (std::size_t k = 0; k < GROUP; ++k) acc[k] = tap_step(acc[k], past[k], c);
        }
        for (std::size_t k = 0; k < GROUP; ++k) sums[n + k] = acc[k];
    }
    for (; n < count; ++n) sums[n] = tap_sum(x + n);
}

#if VARNO_X86_KERNELS

// SSE2: four outputs per register, each tap through double as tap_step does.
void sse2_kernel(const float* x, float* sums, std::size_t count) {
    constexpr std::size_t VECTORS = 4;
    std::size_t n = 0;
    for (; n + 4 * VECTORS <= count; n += 4 * VECTORS) {
        __m128 acc[VECTORS];
        for (__m128& a : acc) a = _mm_setzero_ps();
        for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
            const float* past = x + n - static_cast<std::size_t>(REFLECTION_DELAYS[tap]);
            const __m128d c = _mm_set1_pd(static_cast<double>(REFLECTION_COEFFICIENTS[tap]));
            for (std::size_t v = 0; v < VECTORS; ++v) {
                const __m128 r = _mm_loadu_ps(past + 4 * v);
                const __m128d low = _mm_add_pd(_mm_cvtps_pd(acc[v]), _mm_mul_pd(_mm_cvtps_pd(r), c));
                const __m128d high = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(acc[v], acc[v])),
                                                _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(r, r)), c));
                acc[v] = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
            }
        }
        for (std::size_t v = 0; v < VECTORS; ++v) _mm_storeu_ps(sums + n + 4 * v, acc[v]);
    }
    for (; n < count; ++n) sums[n] = tap_sum(x + n);
}

// AVX2 + FMA: eight independent accumulators of eight outputs hide the latency of the fused adds.
__attribute__((target("avx2,fma"))) void avx2_kernel(const float* x, float* sums, std::size_t count) {
    constexpr std::size_t VECTORS = 8;
    std::size_t n = 0;
    for (; n + 8 * VECTORS <= count; n += 8 * VECTORS) {
        __m256 acc[VECTORS];
        for (__m256& a : acc) a = _mm256_setzero_ps();
        for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
            const float* past = x + n - static_cast<std::size_t>(REFLECTION_DELAYS[tap]);
            const __m256 c = _mm256_set1_ps(REFLECTION_COEFFICIENTS[tap]);
            for (std::size_t v = 0; v < VECTORS; ++v) {
                acc[v] = _mm256_fmadd_ps(_mm256_loadu_ps(past + 8 * v), c, acc[v]);
            }
        }
        for (std::size_t v = 0; v < VECTORS; ++v) _mm256_storeu_ps(sums + n + 8 * v, acc[v]);
    }
    for (; n < count; ++n) sums[n] = tap_sum(x + n);
}

// Optimised builds inline all 90 taps of a group into one loop body, which keeps the accumulators in
// registers. An unoptimised (Debug) build gives every inlined copy stack slots of its own, about 124 KB
// for one kernel, more than an audio thread's stack (64 KB in some hosts): there each tap stays a call
// of its own, whose frame is freed when it returns.
#if defined(__OPTIMIZE__)
#define VARNO_TAP_INLINE always_inline
#else
#define VARNO_TAP_INLINE noinline
#endif

// AVX-512 tap: tap TAP reads 16-float pieces at a fixed offset (shift, a compile-time count) from the
// group's own 16-float grid, joined by one lane shift, so each piece is loaded once for all the registers
// that share it. Where the group starts on a 64-byte line (the program's window) each piece is one line;
// the loads are unaligned ones so that a group may start anywhere (a plugin channel's pieces), and on an
// aligned address they cost what aligned loads do.
template <std::size_t TAP, std::size_t VECTORS>
__attribute__((target("avx512f"), VARNO_TAP_INLINE)) inline void avx512_tap(const float* x,
                                                                       __m512 (&acc)[VECTORS]) {
    constexpr auto delay = static_cast<std::size_t>(REFLECTION_DELAYS[TAP]);
    constexpr int shift = static_cast<int>((16 - delay % 16) % 16);
    const __m512 c = _mm512_set1_ps(REFLECTION_COEFFICIENTS[TAP]);
    const float* line = x - delay - static_cast<std::size_t>(shift);
    if constexpr (shift == 0) {
        for (std::size_t v = 0; v < VECTORS; ++v) acc[v] = _mm512_fmadd_ps(_mm512_loadu_ps(line + 16 * v), c, acc[v]);
    } else {
        __m512i low = _mm512_loadu_si512(line);
        for (std::size_t v = 0; v < VECTORS; ++v) {
            const __m512i high = _mm512_loadu_si512(line + 16 * (v + 1));
            acc[v] = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_alignr_epi32(high, low, shift)), c, acc[v]);
            low = high;
        }
    }
}

// One group of 16 * VECTORS tap sums from x[0..): all taps in table order (a comma fold runs left to
// right).
template <std::size_t VECTORS, std::size_t... TAPS>
__attribute__((target("avx512f"), VARNO_TAP_INLINE)) inline void avx512_group(const float* x, float* sums,
                                                                         std::index_sequence<TAPS...>) {
    __m512 acc[VECTORS];
    for (__m512& a : acc) a = _mm512_setzero_ps();
    (avx512_tap<TAPS, VECTORS>(x, acc), ...);
    for (std::size_t v = 0; v < VECTORS; ++v) _mm512_storeu_ps(sums + 16 * v, acc[v]);
}

// AVX-512: sixteen outputs per register. Each tap's fused adds wait on the previous tap's, so a group
// needs enough independent accumulators to cover the latency of both fused-add pipes, and each extra
// register also shares one more line load between neighbouring lane shifts. On the development machine
// (filter_bench) 4 registers gave 390M samples/s, 8 gave 490M, 12 gave 660M and 16 fell back as the
// compiler ran short of the 32 registers. The rest of a call goes one register at a time, then one sample.
constexpr std::size_t AVX512_WIDE = 12;
static_assert(CHUNK % (16 * AVX512_WIDE) == 0, "whole chunks have no AVX-512 remainder");

__attribute__((target("avx512f"))) void avx512_kernel(const float* x, float* sums, std::size_t count) {
    constexpr auto taps = std::make_index_sequence<TAP_COUNT>{};
    std::size_t n = 0;
    for (; n + 16 * AVX512_WIDE <= count; n += 16 * AVX512_WIDE) avx512_group<AVX512_WIDE>(x + n, sums + n, taps);
    for (; n + 16 <= count; n += 16) avx512_group<1>(x + n, sums + n, taps);
    for (; n < count; ++n) sums[n] = tap_sum(x + n);
}

#endif  // VARNO_X86_KERNELS

}  // namespace kernels

namespace {

// Copies count floats starting at ring position first (wrapping) to dst.
void copy_from_ring(const ChannelDelayLine& line, std::int32_t first, float* dst, std::size_t count) {
    const auto start = static_cast<std::size_t>(first);
    const std::size_t before_end = RING_LENGTH - start;
    if (count <= before_end) {
        std::memcpy(dst, line.ring + start, count * sizeof(float));
    } else {
        std::memcpy(dst, line.ring + start, before_end * sizeof(float));
        std::memcpy(dst + before_end, line.ring, (count - before_end) * sizeof(float));
    }
}

// Stores count inputs from src into the ring from the write index on, as count filter_sample calls would.
void store_in_ring(ChannelDelayLine& line, const float* src, std::size_t count) {
    while (count > 0) {
        if (line.write_index >= RING_LENGTH) line.write_index -= RING_LENGTH;
        const auto at = static_cast<std::size_t>(line.write_index);
        const std::size_t run = std::min(count, RING_LENGTH - at);
        std::memcpy(line.ring + at, src, run * sizeof(float));
        line.write_index += static_cast<std::int32_t>(run);
        src += run;
        count -= run;
    }
}

// Copies the HISTORY inputs before the line's write index, oldest first, to history.
void load_history(const ChannelDelayLine& line, float* history) {
    static_assert(HISTORY < RING_LENGTH, "the ring holds the whole history a window needs");
    // The write index may stand at RING_LENGTH, which is position 0: first is the same either way.
    std::int32_t first = line.write_index - static_cast<std::int32_t>(HISTORY);
    if (first < 0) first += RING_LENGTH;
    copy_from_ring(line, first, history, HISTORY);
}

// One kernel's whole step over count inputs laid out after their history: the tap sums go straight into
// out, and the row's output pass turns them into outputs in place. Returns how many the limiter replaced.
std::size_t filter_chunk(const KernelRow& row, const float* x, float* out, std::size_t count, float gain) {
    row.tap_sums(x, out, count);
    return row.output_pass(x, out, out, count, gain);
}

}  // namespace

// Only the last RING_LENGTH inputs survive count filter_sample calls, so earlier ones are skipped over
// rather than stored.
void store_in_delay_line(ChannelDelayLine& line, const float* in, std::size_t count) {
    const std::size_t kept = std::min(count, static_cast<std::size_t>(RING_LENGTH));
    line.write_index += static_cast<std::int32_t>((count - kept) % RING_LENGTH);
    store_in_ring(line, in + (count - kept), kept);
}

void tap_sums(const float* x, float* sums, std::size_t count) {
    kernel_row().tap_sums(x, sums, count);
}

void start_window(const ChannelDelayLine& line, float* window) { load_history(line, window); }

std::size_t filter_window(float* window, float* out, std::size_t count, float gain) {
    const float* const in = window + HISTORY;
    const std::size_t limited = filter_chunk(kernel_row(), in, out, count, gain);
    std::memmove(window, window + count, HISTORY * sizeof(float));
    return limited;
}

std::size_t filter_block(ChannelDelayLine& line, const float* in, float* out, std::size_t count, float gain) {
    BlockScratch scratch;
    return filter_block(line, in, out, count, gain, scratch);
}

std::size_t filter_block(ChannelDelayLine& line, const float* in, float* out, std::size_t count, float gain,
                         BlockScratch& scratch) {
    const KernelRow& row = kernel_row();
    std::size_t limited = 0;
    load_history(line, scratch.x);
    for (std::size_t done = 0; done < count;) {
        const std::size_t part = std::min(CHUNK, count - done);
        std::memcpy(scratch.x + HISTORY, in + done, part * sizeof(float));
        limited += filter_chunk(row, scratch.x + HISTORY, out + done, part, gain);
        done += part;
        // The last HISTORY samples of this chunk's window are the next chunk's history.
        if (done < count) std::memmove(scratch.x, scratch.x + part, HISTORY * sizeof(float));
    }
    store_in_delay_line(line, in, count);
    return limited;
}

}  // namespace varno
