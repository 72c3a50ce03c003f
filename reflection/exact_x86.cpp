// The exact filter's tap sums on x86-64 CPUs with fused multiply-add (AVX-512, AVX2): one float fused
// multiply-add per tap and lane, a screen that sees every step where the literal rounding could differ
// from it, and the exact double step (exact_lanes.h) for the lanes the screen picks. exact_block chooses
// these through the kernel in force; double_lane_sums is their plain twin, bit for bit.
//
// Per tap l >= 1 and lane, with acc the lane's float accumulator and p = x[n - d_l] * c_l exact:
//   y = fma(x, c, acc)                 F(v), v = acc + p, one rounding
//   d = acc - y, r = fma(x, c, d)      the residual v - y, or close to it (see below)
//   hit when |r| lies within 2^-14 of half or a quarter of y's float ulp (integer logic on the bits)
// and on a hit the step is redone exactly. Tap 0 starts from acc = 0: its sum is the product, at most
// 48 bits, so one rounding is the literal step and no screen is needed.
//
// Why the screen sees every difference. Write R = round to a 64-bit significand, F = round to float.
// F(R(v)) != F(v) only where R(v) is a float midpoint m != v (rounding is monotone), so 0 < |v - m| <=
// 2^(E-64) with |m| in [2^E, 2^(E+1)). Then y = F(v) is m's neighbour on v's side, |m - y| = h = 2^(E-24)
// (half the float spacing in m's binade), and h is half of y's ulp, or a quarter when y = 2^(E+1).
// v is a multiple of the lowest bit Q of acc or of p, and so is v - m != 0, so Q <= 2^(E-64):
//  * Q from p: p has at most 48 bits, so |p| < 2^(E-16) and acc is within a factor 1 +- 2^-15 of y, same
//    sign: d = acc - y is exact (Sterbenz), and r = F(p + d) = F(v - y) = F(+-h + (v - m)) = +-h exactly.
//  * Q from acc: |acc| < 2^(E-40), less than a quarter of y's spacing, so d = -y, and
//    r = F(p - y) = F(+-h + (v - m) - acc), with |(v - m) - acc| < 2^(E-39) = 2^-15 h.
// So |r| is within 2^-15 of h, in the normal range whenever h is (E >= -102). The test: with
// e = (y's exponent bits) + 2^8, u = e - r's bits is, for such r, 24 or 25 times 2^23 (the exponent gap)
// plus 0 to 768 (r's mantissa within 2^8 above h or 2^9 below it); the sign of r only flips bit 31. The
// test masks bit 31, bit 23 (24 or 25) and the low 10 bits and compares the rest with 24 * 2^23.
//
// The guard: the argument needs normal values. A group's steps run with the exception flags cleared;
// afterwards an invalid operation, overflow, underflow (a tiny inexact result) or a subnormal operand
// sends the whole group through double_lane_sums. That covers infinities and NaN from huge inputs or
// gains, every subnormal input or accumulator, and each case the argument leaves out: for Q from p and
// E <= -103, r = F(+-h + (v - m)) is tiny and inexact (underflow); for Q from acc and E <= -86, the
// nonzero acc is below 2^-126 (a subnormal operand). A quiet NaN raises nothing, and then every step
// gives a NaN either way. Music and 24-bit or float material within the float range never trips it.
//
// The kernels read MXCSR and need its default state, which exact_block sets around them.
#include "exact_lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12's AVX-512 headers start some conversions from a deliberately undefined register, which its flow
// analysis then reports as maybe-uninitialized inside the header; the report is about the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace varno::exact_detail {
namespace {

constexpr std::uint32_t EXPONENT_FIELD = 0x7F800000u;
constexpr std::uint32_t WINDOW_OFFSET = 0x100u;       // 2^8: puts the window 0 to 768 above 24 * 2^23
constexpr std::uint32_t SCREEN_MASK = 0x7F7FFC00u;    // all but bit 31, bit 23 and the low 10 bits
constexpr std::uint32_t SCREEN_TARGET = 24u << 23;    // the exponent gap between y and h, 24 or 25
// MXCSR: invalid 0x01, denormal operand 0x02, overflow 0x08, underflow 0x10 (inexact 0x20 is ignored).
constexpr unsigned int GUARD_FLAGS = 0x1Bu;
constexpr unsigned int CLEAN_CSR = 0x1F80u;

// The flags raised since the group began. The asm is ordered after the stores of the group's sums, which
// depend on every step of the group.
inline unsigned int raised_flags() {
    unsigned int csr = 0;
    asm volatile("stmxcsr %0" : "=m"(csr) : : "memory");
    return csr & GUARD_FLAGS;
}

inline void clear_flags() {
    unsigned int clean = CLEAN_CSR;
    asm volatile("ldmxcsr %0" : : "m"(clean) : "memory");
}

// --- AVX-512: sixteen lanes per register -----------------------------------------------------------------

// The exact steps for one register's lanes, acc in and the step's result out (the second stage, rare).
[[gnu::noinline, gnu::cold]] __attribute__((target("avx512f"))) void avx512_settle(float* acc, const float* in,
                                                                                 float c) {
    for (std::size_t k = 0; k < 16; ++k) acc[k] = settled_step(acc[k], in[k], c);
}

struct Avx512Screen {
    __m512i exponent, offset, mask, target;
};

// Zero in the lanes the screen picks: ((e - r) ^ target) & mask, e = (y & exponent) | offset.
__attribute__((target("avx512f"), always_inline)) inline __m512i avx512_screen(const Avx512Screen& k, __m512 y,
                                                                             __m512 r) {
    const __m512i e = _mm512_ternarylogic_epi32(_mm512_castps_si512(y), k.exponent, k.offset, 0xEA);  // (a & b) | c
    const __m512i u = _mm512_sub_epi32(e, _mm512_castps_si512(r));
    return _mm512_ternarylogic_epi32(u, k.target, k.mask, 0x28);  // (a ^ b) & c
}

template <bool MASKED>
__attribute__((target("avx512f"), always_inline)) inline __m512 avx512_load(const float* p, __mmask16 lanes) {
    if constexpr (MASKED) {
        return _mm512_maskz_loadu_ps(lanes, p);
    } else {
        return _mm512_loadu_ps(p);
    }
}

// One group of 16 * V tap sums; with MASKED, V is 1 and only the lanes in `lanes` are read and written.
template <std::size_t V, bool MASKED>
__attribute__((target("avx512f"), always_inline)) inline void avx512_group(const float* x, float* sums,
                                                                         const TapDelays& delays, __mmask16 lanes) {
    const Avx512Screen k = {_mm512_set1_epi32(static_cast<int>(EXPONENT_FIELD)),
                            _mm512_set1_epi32(static_cast<int>(WINDOW_OFFSET)),
                            _mm512_set1_epi32(static_cast<int>(SCREEN_MASK)),
                            _mm512_set1_epi32(static_cast<int>(SCREEN_TARGET))};
    __m512 acc[V];
    {
        const float* past = x - delays[0];
        const __m512 c = _mm512_set1_ps(REFLECTION_COEFFICIENTS[0]);
        for (std::size_t v = 0; v < V; ++v) acc[v] = _mm512_mul_ps(avx512_load<MASKED>(past + 16 * v, lanes), c);
    }
    for (std::size_t tap = 1; tap < TAP_COUNT; ++tap) {
        const float* past = x - delays[tap];
        const float coefficient = REFLECTION_COEFFICIENTS[tap];
        const __m512 c = _mm512_set1_ps(coefficient);
        __m512 y[V];
        __m512i lowest = _mm512_set1_epi32(-1);
        for (std::size_t v = 0; v < V; ++v) {
            const __m512 in = avx512_load<MASKED>(past + 16 * v, lanes);
            y[v] = _mm512_fmadd_ps(in, c, acc[v]);
            const __m512 r = _mm512_fmadd_ps(in, c, _mm512_sub_ps(acc[v], y[v]));
            lowest = _mm512_min_epu32(lowest, avx512_screen(k, y[v], r));
        }
        if (_mm512_testn_epi32_mask(lowest, lowest) != 0) [[unlikely]] {
            for (std::size_t v = 0; v < V; ++v) {
                const __m512 in = avx512_load<MASKED>(past + 16 * v, lanes);
                const __m512 r = _mm512_fmadd_ps(in, c, _mm512_sub_ps(acc[v], y[v]));
                const __m512i w = avx512_screen(k, y[v], r);
                if (_mm512_testn_epi32_mask(w, w) == 0) continue;
                alignas(64) float a[16];
                alignas(64) float b[16];
                _mm512_store_ps(a, acc[v]);
                _mm512_store_ps(b, in);
                avx512_settle(a, b, coefficient);
                y[v] = _mm512_load_ps(a);
            }
        }
        for (std::size_t v = 0; v < V; ++v) acc[v] = y[v];
    }
    for (std::size_t v = 0; v < V; ++v) {
        if constexpr (MASKED) {
            _mm512_mask_storeu_ps(sums + 16 * v, lanes, acc[v]);
        } else {
            _mm512_storeu_ps(sums + 16 * v, acc[v]);
        }
    }
}

// Eight registers a group: each tap's sixteen dependent fused adds (two per register) and the screen keep
// both vector ports busy, and the accumulators, the step results and the constants fit the 32 registers.
constexpr std::size_t AVX512_WIDE = 8;

// --- AVX2 + FMA: eight lanes per register ---------------------------------------------------------------

[[gnu::noinline, gnu::cold]] __attribute__((target("avx2,fma"))) void avx2_settle(float* acc, const float* in,
                                                                                float c) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] = settled_step(acc[k], in[k], c);
}

struct Avx2Screen {
    __m256i exponent, offset, mask, target;
};

// All ones in the lanes the screen picks: the same test as avx512_screen.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i avx2_screen(const Avx2Screen& k, __m256 y,
                                                                            __m256 r) {
    const __m256i e = _mm256_or_si256(_mm256_and_si256(_mm256_castps_si256(y), k.exponent), k.offset);
    const __m256i u = _mm256_sub_epi32(e, _mm256_castps_si256(r));
    return _mm256_cmpeq_epi32(_mm256_and_si256(u, k.mask), k.target);
}

template <bool MASKED>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 avx2_load(const float* p, __m256i lanes) {
    if constexpr (MASKED) {
        return _mm256_maskload_ps(p, lanes);
    } else {
        return _mm256_loadu_ps(p);
    }
}

template <std::size_t V, bool MASKED>
__attribute__((target("avx2,fma"), always_inline)) inline void avx2_group(const float* x, float* sums,
                                                                        const TapDelays& delays, __m256i lanes) {
    const Avx2Screen k = {_mm256_set1_epi32(static_cast<int>(EXPONENT_FIELD)),
                          _mm256_set1_epi32(static_cast<int>(WINDOW_OFFSET)),
                          _mm256_set1_epi32(static_cast<int>(SCREEN_MASK)),
                          _mm256_set1_epi32(static_cast<int>(SCREEN_TARGET))};
    __m256 acc[V];
    {
        const float* past = x - delays[0];
        const __m256 c = _mm256_set1_ps(REFLECTION_COEFFICIENTS[0]);
        for (std::size_t v = 0; v < V; ++v) acc[v] = _mm256_mul_ps(avx2_load<MASKED>(past + 8 * v, lanes), c);
    }
    for (std::size_t tap = 1; tap < TAP_COUNT; ++tap) {
        const float* past = x - delays[tap];
        const float coefficient = REFLECTION_COEFFICIENTS[tap];
        const __m256 c = _mm256_set1_ps(coefficient);
        __m256 y[V];
        __m256i hits = _mm256_setzero_si256();
        for (std::size_t v = 0; v < V; ++v) {
            const __m256 in = avx2_load<MASKED>(past + 8 * v, lanes);
            y[v] = _mm256_fmadd_ps(in, c, acc[v]);
            const __m256 r = _mm256_fmadd_ps(in, c, _mm256_sub_ps(acc[v], y[v]));
            hits = _mm256_or_si256(hits, avx2_screen(k, y[v], r));
        }
        if (!_mm256_testz_si256(hits, hits)) [[unlikely]] {
            for (std::size_t v = 0; v < V; ++v) {
                const __m256 in = avx2_load<MASKED>(past + 8 * v, lanes);
                const __m256 r = _mm256_fmadd_ps(in, c, _mm256_sub_ps(acc[v], y[v]));
                const __m256i w = avx2_screen(k, y[v], r);
                if (_mm256_testz_si256(w, w)) continue;
                alignas(32) float a[8];
                alignas(32) float b[8];
                _mm256_store_ps(a, acc[v]);
                _mm256_store_ps(b, in);
                avx2_settle(a, b, coefficient);
                y[v] = _mm256_load_ps(a);
            }
        }
        for (std::size_t v = 0; v < V; ++v) acc[v] = y[v];
    }
    for (std::size_t v = 0; v < V; ++v) {
        if constexpr (MASKED) {
            _mm256_maskstore_ps(sums + 8 * v, lanes, acc[v]);
        } else {
            _mm256_storeu_ps(sums + 8 * v, acc[v]);
        }
    }
}

// Four registers a group: with the step results and the screen's constants they fill the 16 registers.
constexpr std::size_t AVX2_WIDE = 4;

// A group that tripped the guard goes again through the double form, and the flags start clear again.
inline void guard_group(const float* x, float* sums, std::size_t count, const TapDelays& delays) {
    if (raised_flags() == 0) [[likely]] return;
    double_lane_sums(x, sums, count, delays);
    clear_flags();
}

}  // namespace

__attribute__((target("avx512f"))) void avx512_exact_sums(const float* x, float* sums, std::size_t count,
                                                          const TapDelays& delays) {
    constexpr std::size_t GROUP = 16 * AVX512_WIDE;
    std::size_t n = 0;
    for (; n + GROUP <= count; n += GROUP) {
        avx512_group<AVX512_WIDE, false>(x + n, sums + n, delays, 0xFFFF);
        guard_group(x + n, sums + n, GROUP, delays);
    }
    for (; n + 16 <= count; n += 16) {
        avx512_group<1, false>(x + n, sums + n, delays, 0xFFFF);
        guard_group(x + n, sums + n, 16, delays);
    }
    if (n < count) {
        const auto lanes = static_cast<__mmask16>((1u << (count - n)) - 1u);
        avx512_group<1, true>(x + n, sums + n, delays, lanes);
        guard_group(x + n, sums + n, count - n, delays);
    }
}

__attribute__((target("avx2,fma"))) void avx2_exact_sums(const float* x, float* sums, std::size_t count,
                                                         const TapDelays& delays) {
    constexpr std::size_t GROUP = 8 * AVX2_WIDE;
    const __m256i unused = _mm256_setzero_si256();
    std::size_t n = 0;
    for (; n + GROUP <= count; n += GROUP) {
        avx2_group<AVX2_WIDE, false>(x + n, sums + n, delays, unused);
        guard_group(x + n, sums + n, GROUP, delays);
    }
    for (; n + 8 <= count; n += 8) {
        avx2_group<1, false>(x + n, sums + n, delays, unused);
        guard_group(x + n, sums + n, 8, delays);
    }
    if (n < count) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count - n)),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        avx2_group<1, true>(x + n, sums + n, delays, lanes);
        guard_group(x + n, sums + n, count - n, delays);
    }
}

}  // namespace varno::exact_detail

#endif  // __x86_64__
