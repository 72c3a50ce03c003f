// The exact filter's tap sums on x86-64 CPUs with fused multiply-add (AVX-512, AVX2): one float fused
// multiply-add per tap and lane, a screen that sees every step where the literal rounding could differ
// from it, and the exact double step (exact_lanes.h) for the lanes the screen picks, and the output pass
// at each of those levels. The loops are written once for both widths (exact_fma_group.h); the kernel
// table gives them to exact_block; double_lane_sums is their plain twin, bit for bit.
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
// The quick test (AVX-512). The common path asks less: only that u's bits under SCREEN_MASK outside the
// target's two ones are zero (QUICK_MASK), one masked test that also gathers the group's clear lanes in a
// mask register, with no compare against the target and no separate accumulation. Every lane the screen
// picks passes it, and the second stage applies the full screen, so it sees every pick as before. It also
// lets u's exponent field be 0, 1, 8, 9, 16 or 17 besides 24 and 25: for r != 0 only where r is far above
// y's ulp (acc - y inexact after a cancellation), and always for r = 0 with y = 0, as in digital silence.
// Such false alarms cost time, never bits. After QUICK_ALARMS taps where it fired and the full screen
// picked nothing, the group's remaining taps run the full screen (exact_fma_group.h).
//
// The second stage first tells exact ties, the common hit (quiet input lands tap sums on midpoints), from
// the rest: t = fma(x, c, d - r). Where the literal rounding differs, t != 0: for Q from p, d - r is a
// multiple of 2^(E-24) below 2^(E-16), so exact, and t = F(v - m), v != m; for Q from acc, t = 0 would
// make p the float -(d - r), but a float lies at least h from m while |p - m| <= |acc| + |v - m| < h.
// (A t that underflows to 0 trips the guard.) So only registers with a hit lane where t != 0 are redone,
// in double: s = D(acc + p), TwoSum's exact error e, and F(s + 2^11 e) where s is a float midpoint,
// else F(s), the case split the output pass uses (filter.cpp), which holds for any e in the normal range.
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
#include "reflection/exact_lanes.h"
#include "reflection/float_steps.h"
#include "reflection/kernels.h"
#include "reflection/x86_simd.h"

#if VARNO_X86_KERNELS

namespace varno::kernels {
namespace {

constexpr std::uint32_t EXPONENT_FIELD = 0x7F800000u;
constexpr std::uint32_t WINDOW_OFFSET = 0x100u;       // 2^8: puts the window 0 to 768 above 24 * 2^23
constexpr std::uint32_t SCREEN_MASK = 0x7F7FFC00u;    // all but bit 31, bit 23 and the low 10 bits
constexpr std::uint32_t SCREEN_TARGET = 24u << 23;    // the exponent gap between y and h, 24 or 25
constexpr std::uint32_t QUICK_MASK = SCREEN_MASK & ~SCREEN_TARGET;  // the screen's zero bits only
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

// The exact step in double for a register the second stage picked (see the top of the file). A midpoint
// below the normal range only comes with a tiny inexact float result, which trips the group's guard.
struct Avx512Exact {
    __m512i below_float, midpoint;
    __m512d error_scale;
};

__attribute__((target("avx512f"), always_inline)) inline __m256 avx512_exact_half(const Avx512Exact& k, __m256 acc,
                                                                                 __m256 in, __m512d c) {
    const __m512d a = _mm512_cvtps_pd(acc);
    const __m512d p = _mm512_mul_pd(_mm512_cvtps_pd(in), c);
    const __m512d s = _mm512_add_pd(a, p);
    __m512d e;
    two_sum_error(a, p, s, e);
    const __mmask8 at_midpoint =
        _mm512_cmpeq_epi64_mask(_mm512_and_si512(_mm512_castpd_si512(s), k.below_float), k.midpoint);
    return _mm512_cvtpd_ps(_mm512_mask3_fmadd_pd(e, k.error_scale, s, at_midpoint));
}

__attribute__((target("avx512f"), always_inline)) inline __m512 avx512_exact(__m512 acc, __m512 in, float coefficient) {
    const Avx512Exact k = {_mm512_set1_epi64(static_cast<long long>(BELOW_FLOAT)),
                           _mm512_set1_epi64(static_cast<long long>(MIDPOINT_PATTERN)), _mm512_set1_pd(ERROR_SCALE)};
    const __m512d c = _mm512_set1_pd(static_cast<double>(coefficient));
    const __m256 low = avx512_exact_half(k, _mm512_castps512_ps256(acc), _mm512_castps512_ps256(in), c);
    const __m256 high = avx512_exact_half(
        k, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)),
        _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(in), 1)), c);
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}

struct Avx512Screen {
    __m512i exponent, offset, mask, target, quick;
};

// Zero in the lanes the screen picks: ((e - r) ^ target) & mask, e = (y & exponent) | offset.
__attribute__((target("avx512f"), always_inline)) inline __m512i avx512_screen(const Avx512Screen& k, __m512 y,
                                                                             __m512 r) {
    const __m512i e = _mm512_ternarylogic_epi32(_mm512_castps_si512(y), k.exponent, k.offset, 0xEA);  // (a & b) | c
    const __m512i u = _mm512_sub_epi32(e, _mm512_castps_si512(r));
    return _mm512_ternarylogic_epi32(u, k.target, k.mask, 0x28);  // (a ^ b) & c
}


// --- AVX2 + FMA: eight lanes per register ---------------------------------------------------------------

// The second stage as avx512_exact has it, four lanes per register of doubles; unpicked lanes add +0.
struct Avx2Exact {
    __m256i below_float, midpoint;
    __m256d error_scale;
};

__attribute__((target("avx2,fma"), always_inline)) inline __m128 avx2_exact_quarter(const Avx2Exact& k, __m128 acc,
                                                                                  __m128 in, __m256d c) {
    const __m256d a = _mm256_cvtps_pd(acc);
    const __m256d p = _mm256_mul_pd(_mm256_cvtps_pd(in), c);
    const __m256d s = _mm256_add_pd(a, p);
    __m256d e;
    two_sum_error(a, p, s, e);
    const __m256i at_midpoint =
        _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(s), k.below_float), k.midpoint);
    const __m256d masked = _mm256_and_pd(_mm256_castsi256_pd(at_midpoint), e);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(masked, k.error_scale, s));
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 avx2_exact(__m256 acc, __m256 in, float coefficient) {
    const Avx2Exact k = {_mm256_set1_epi64x(static_cast<long long>(BELOW_FLOAT)),
                         _mm256_set1_epi64x(static_cast<long long>(MIDPOINT_PATTERN)), _mm256_set1_pd(ERROR_SCALE)};
    const __m256d c = _mm256_set1_pd(static_cast<double>(coefficient));
    const __m128 low = avx2_exact_quarter(k, _mm256_castps256_ps128(acc), _mm256_castps256_ps128(in), c);
    const __m128 high = avx2_exact_quarter(k, _mm256_extractf128_ps(acc, 1), _mm256_extractf128_ps(in, 1), c);
    return _mm256_set_m128(high, low);
}

struct Avx2Screen {
    __m256i exponent, offset, mask, target, shift;
};

// All ones in the lanes the screen picks: the same test as avx512_screen.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i avx2_screen(const Avx2Screen& k, __m256 y,
                                                                            __m256 r) {
    const __m256i e = _mm256_or_si256(_mm256_and_si256(_mm256_castps_si256(y), k.exponent), k.offset);
    const __m256i u = _mm256_sub_epi32(e, _mm256_castps_si256(r));
    return _mm256_cmpeq_epi32(_mm256_and_si256(u, k.mask), k.target);
}

// The same test as a word that is zero in the lanes it picks, one operation shorter: u & mask == target
// exactly when (u - target) & mask == 0 (target lies under the mask, the free bits outside it), and
// u - target = (y & exponent) + (offset - target) - r.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i avx2_screen_word(const Avx2Screen& k, __m256 y,
                                                                                 __m256 r) {
    const __m256i e = _mm256_add_epi32(_mm256_and_si256(_mm256_castps_si256(y), k.exponent), k.shift);
    return _mm256_and_si256(_mm256_sub_epi32(e, _mm256_castps_si256(r)), k.mask);
}

// A group that tripped the guard goes again through the double form, and the flags start clear again.
// Subnormal input rarely comes alone, and float arithmetic on it is slow on x86 (microcode assists), so
// the groups after a trip go straight to the double form for a while: TRIP_PAUSE groups.
constexpr int TRIP_PAUSE = 8;

inline void guard_group(const float* x, float* sums, std::size_t count, const TapDelays& delays, int& pause) {
    VARNO_COUNT_SCREEN(groups, 1);
    if (raised_flags() == 0) [[likely]] return;
    VARNO_COUNT_SCREEN(redone_groups, 1);
    double_lane_sums(x, sums, count, delays);
    clear_flags();
    pause = TRIP_PAUSE;
}

// --- The loops at each level (exact_fma_group.h), inside a target region per level ---------------------

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {

// Sixteen lanes per register. Eight registers a group: each tap's sixteen dependent fused adds (two per
// register) and the screen keep both vector ports busy, and the accumulators, the step results and the
// constants fit the 32 registers. Host blocks of 64 frames are common: there four registers keep both
// ports busy where one would wait on its own chain of fused adds.
struct Lanes {
    using Floats = __m512;
    using Mask = __mmask16;
    using Hits = __m512i;    // the smallest screen word of each lane so far: zero once the screen picked it
    using Clear = __mmask16;  // the lanes the quick test cleared in every register so far
    using Screen = Avx512Screen;
    static constexpr std::size_t WIDTH = 16;
    static constexpr std::size_t WIDE = 8;
    static constexpr std::size_t MIDDLE = 4;
    static constexpr bool QUICK = true;

    [[gnu::always_inline]] static Screen screen_constants() {
        return {_mm512_set1_epi32(static_cast<int>(EXPONENT_FIELD)), _mm512_set1_epi32(static_cast<int>(WINDOW_OFFSET)),
                _mm512_set1_epi32(static_cast<int>(SCREEN_MASK)), _mm512_set1_epi32(static_cast<int>(SCREEN_TARGET)),
                _mm512_set1_epi32(static_cast<int>(QUICK_MASK))};
    }
    [[gnu::always_inline]] static Mask every_lane() { return 0xFFFF; }
    [[gnu::always_inline]] static Mask first(std::size_t count) { return static_cast<Mask>((1u << count) - 1u); }
    template <bool MASKED>
    [[gnu::always_inline]] static Floats load(const float* p, Mask lanes) {
        if constexpr (MASKED) {
            return _mm512_maskz_loadu_ps(lanes, p);
        } else {
            return _mm512_loadu_ps(p);
        }
    }
    template <bool MASKED>
    [[gnu::always_inline]] static void store(float* p, Mask lanes, Floats v) {
        if constexpr (MASKED) {
            _mm512_mask_storeu_ps(p, lanes, v);
        } else {
            _mm512_storeu_ps(p, v);
        }
    }
    [[gnu::always_inline]] static Floats set1(float v) { return _mm512_set1_ps(v); }
    [[gnu::always_inline]] static Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
    [[gnu::always_inline]] static Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
    [[gnu::always_inline]] static Floats fmadd(Floats a, Floats b, Floats c) { return _mm512_fmadd_ps(a, b, c); }
    [[gnu::always_inline]] static Hits no_hits() { return _mm512_set1_epi32(-1); }
    [[gnu::always_inline]] static Hits add_hits(const Screen& k, Hits hits, Floats y, Floats r) {
        return _mm512_min_epu32(hits, screen(k, y, r));
    }
    [[gnu::always_inline]] static bool any(Hits hits) { return _mm512_testn_epi32_mask(hits, hits) != 0; }
    [[gnu::always_inline]] static Clear all_clear() { return 0xFFFF; }
    // The lanes of `clear` where u = e - r has a set bit under QUICK_MASK: one masked test, no compare
    // with the target (see the top of the file).
    [[gnu::always_inline]] static Clear quick_clear(const Screen& k, Clear clear, Floats y, Floats r) {
        const __m512i e = _mm512_ternarylogic_epi32(_mm512_castps_si512(y), k.exponent, k.offset, 0xEA);
        const __m512i u = _mm512_sub_epi32(e, _mm512_castps_si512(r));
        return _mm512_mask_test_epi32_mask(clear, u, k.quick);
    }
    [[gnu::always_inline]] static bool any_unclear(Clear clear) { return _kortestc_mask16_u8(clear, clear) == 0; }
    [[gnu::always_inline]] static bool picks(__m512i w) { return _mm512_testn_epi32_mask(w, w) != 0; }
    // One register's screen words: zero in the lanes it picks.
    using Picked = __m512i;
    [[gnu::always_inline]] static Picked screen(const Screen& k, Floats y, Floats r) { return avx512_screen(k, y, r); }
    // True when a picked lane has t != 0: not an exact tie, so the step needs redoing.
    [[gnu::always_inline]] static bool untied(Picked w, Floats t) {
        return _mm512_mask_cmp_ps_mask(_mm512_testn_epi32_mask(w, w), t, _mm512_setzero_ps(), _CMP_NEQ_UQ) != 0;
    }
    [[gnu::always_inline]] static Floats exact(Floats acc, Floats in, float coefficient) {
        return avx512_exact(acc, in, coefficient);
    }
};

#include "reflection/exact_fma_group.h"

}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {

// Eight lanes per register. Eight registers a group (four for the rest of a call, as 32-frame host blocks
// give): the accumulators then live partly on the stack, but the loads and stores go to other ports than
// the arithmetic, and eight chains of fused adds keep three ports busier than four (91 -> 99 M samples/s
// for the sums on the Xeon of the README).
struct Lanes {
    using Floats = __m256;
    using Mask = __m256i;  // all ones in the lanes a masked register reads and writes
    using Hits = __m256i;  // the smallest screen word of each lane so far: zero once the screen picked it
    using Screen = Avx2Screen;
    static constexpr std::size_t WIDTH = 8;
    static constexpr std::size_t WIDE = 8;
    static constexpr std::size_t MIDDLE = 4;
    static constexpr bool QUICK = false;  // no mask registers: the quick test would save nothing
    using Clear = Hits;
    [[gnu::always_inline]] static Clear all_clear() { return no_hits(); }
    [[gnu::always_inline]] static Clear quick_clear(const Screen& k, Clear clear, Floats y, Floats r) {
        return add_hits(k, clear, y, r);
    }
    [[gnu::always_inline]] static bool any_unclear(Clear clear) { return any(clear); }

    [[gnu::always_inline]] static Screen screen_constants() {
        return {_mm256_set1_epi32(static_cast<int>(EXPONENT_FIELD)), _mm256_set1_epi32(static_cast<int>(WINDOW_OFFSET)),
                _mm256_set1_epi32(static_cast<int>(SCREEN_MASK)), _mm256_set1_epi32(static_cast<int>(SCREEN_TARGET)),
                _mm256_set1_epi32(static_cast<int>(WINDOW_OFFSET - SCREEN_TARGET))};
    }
    [[gnu::always_inline]] static Mask every_lane() { return _mm256_set1_epi32(-1); }
    [[gnu::always_inline]] static Mask first(std::size_t count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    template <bool MASKED>
    [[gnu::always_inline]] static Floats load(const float* p, Mask lanes) {
        if constexpr (MASKED) {
            return _mm256_maskload_ps(p, lanes);
        } else {
            return _mm256_loadu_ps(p);
        }
    }
    template <bool MASKED>
    [[gnu::always_inline]] static void store(float* p, Mask lanes, Floats v) {
        if constexpr (MASKED) {
            _mm256_maskstore_ps(p, lanes, v);
        } else {
            _mm256_storeu_ps(p, v);
        }
    }
    [[gnu::always_inline]] static Floats set1(float v) { return _mm256_set1_ps(v); }
    [[gnu::always_inline]] static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    [[gnu::always_inline]] static Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
    [[gnu::always_inline]] static Floats fmadd(Floats a, Floats b, Floats c) { return _mm256_fmadd_ps(a, b, c); }
    [[gnu::always_inline]] static Hits no_hits() { return _mm256_set1_epi32(-1); }
    [[gnu::always_inline]] static Hits add_hits(const Screen& k, Hits hits, Floats y, Floats r) {
        return _mm256_min_epu32(hits, avx2_screen_word(k, y, r));
    }
    [[gnu::always_inline]] static bool any(Hits hits) {
        const __m256i picked = _mm256_cmpeq_epi32(hits, _mm256_setzero_si256());
        return !_mm256_testz_si256(picked, picked);
    }
    // One register's screen words: all ones in the lanes it picks.
    using Picked = __m256i;
    [[gnu::always_inline]] static bool picks(Picked w) { return !_mm256_testz_si256(w, w); }
    [[gnu::always_inline]] static Picked screen(const Screen& k, Floats y, Floats r) { return avx2_screen(k, y, r); }
    // True when a picked lane has t != 0: not an exact tie, so the step needs redoing.
    [[gnu::always_inline]] static bool untied(Picked w, Floats t) {
        const __m256 not_zero = _mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_NEQ_UQ);
        return !_mm256_testz_si256(w, _mm256_castps_si256(not_zero));
    }
    [[gnu::always_inline]] static Floats exact(Floats acc, Floats in, float coefficient) {
        return avx2_exact(acc, in, coefficient);
    }
};

#include "reflection/exact_fma_group.h"

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// --- The output step and the limiter -------------------------------------------------------------------
// out = limit(F(R(x + gain * acc))) per lane: t = gain * acc is exact in a double (48 bits, within the
// range), s = D(x + t), e its TwoSum error, and then F(s), or F(s + 2^11 e) where s is a float midpoint
// (the case split of filter.cpp, for any e in the normal float range). A sum 0 < |s| < 2^-126 may sit on
// a subnormal midpoint, which that split does not see: such registers go again through the double form's
// pass (double_exact_pass, settle lane by lane; the gain comes back from its double exactly). The last
// register of a call is masked, so there is no scalar tail. The limiter's count is kept per lane, from
// the masks taken before it (is_limited), and summed once per call.

struct Avx512Pass {
    __m512d gain, error_scale, smallest_normal;
    __m512i below_float, midpoint, magnitude;
};

// Eight outputs; `small` gathers the lanes with 0 < |s| < 2^-126.
__attribute__((target("avx512f"), always_inline)) inline __m256 avx512_pass_half(const Avx512Pass& k, __m256 x,
                                                                                __m256 acc, __mmask8& small) {
    const __m512d a = _mm512_cvtps_pd(x);
    const __m512d t = _mm512_mul_pd(k.gain, _mm512_cvtps_pd(acc));
    const __m512d s = _mm512_add_pd(a, t);
    __m512d e;
    two_sum_error(a, t, s, e);
    const __m512i s_bits = _mm512_castpd_si512(s);
    const __mmask8 at_midpoint = _mm512_cmpeq_epi64_mask(_mm512_and_si512(s_bits, k.below_float), k.midpoint);
    const __m512d size = _mm512_castsi512_pd(_mm512_and_si512(s_bits, k.magnitude));
    small |= _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(size, k.smallest_normal, _CMP_LT_OQ), size,
                                     _mm512_setzero_pd(), _CMP_NEQ_OQ);
    return _mm512_cvtpd_ps(_mm512_mask3_fmadd_pd(e, k.error_scale, s, at_midpoint));
}

// Adds 1 to the lanes of counts whose output the limiter replaced, or returns how many it replaced when
// the register is settled lane by lane.
template <bool MASKED>
__attribute__((target("avx512f"), always_inline)) inline std::size_t avx512_pass_register(const Avx512Pass& k,
                                                                                         const float* x, float* out,
                                                                                         __mmask16 lanes,
                                                                                         __m512i& counts) {
    __m512 xs, sums;
    if constexpr (MASKED) {
        xs = _mm512_maskz_loadu_ps(lanes, x);
        sums = _mm512_maskz_loadu_ps(lanes, out);
    } else {
        xs = _mm512_loadu_ps(x);
        sums = _mm512_loadu_ps(out);
    }
    __mmask8 small = 0;
    const __m256 low = avx512_pass_half(k, _mm512_castps512_ps256(xs), _mm512_castps512_ps256(sums), small);
    const __m256 high = avx512_pass_half(k, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(xs), 1)),
                                         _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sums), 1)), small);
    __m512 y = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
    // limit_sample: above 1 gives LIMIT_VALUE; then anything not >= -1 (NaN too) gives -LIMIT_VALUE. The
    // two masks are disjoint and taken before either move, so their union marks is_limited.
    const __mmask16 above = _mm512_cmp_ps_mask(y, _mm512_set1_ps(1.0f), _CMP_GT_OQ);
    const __mmask16 below = _mm512_cmp_ps_mask(y, _mm512_set1_ps(-1.0f), _CMP_NGE_UQ);
    y = _mm512_mask_mov_ps(y, above, _mm512_set1_ps(LIMIT_VALUE));
    y = _mm512_mask_mov_ps(y, below, _mm512_set1_ps(-LIMIT_VALUE));
    if (small != 0) [[unlikely]] {
        // The sums are still in out: settle the whole register there.
        return double_exact_pass(x, out, MASKED ? static_cast<std::size_t>(__builtin_popcount(lanes)) : 16,
                                 static_cast<float>(_mm_cvtsd_f64(_mm512_castpd512_pd128(k.gain))));
    }
    counts = _mm512_mask_add_epi32(counts, static_cast<__mmask16>((above | below) & lanes), counts,
                                   _mm512_set1_epi32(1));
    if constexpr (MASKED) {
        _mm512_mask_storeu_ps(out, lanes, y);
    } else {
        _mm512_storeu_ps(out, y);
    }
    return 0;
}

struct Avx2Pass {
    __m256d gain, error_scale, smallest_normal;
    __m256i below_float, midpoint, magnitude;
};

// Four outputs; `small` gathers the lanes with 0 < |s| < 2^-126 (all ones there).
__attribute__((target("avx2,fma"), always_inline)) inline __m128 avx2_pass_quarter(const Avx2Pass& k, __m128 x,
                                                                                 __m128 acc, __m256d& small) {
    const __m256d a = _mm256_cvtps_pd(x);
    const __m256d t = _mm256_mul_pd(k.gain, _mm256_cvtps_pd(acc));
    const __m256d s = _mm256_add_pd(a, t);
    __m256d e;
    two_sum_error(a, t, s, e);
    const __m256i s_bits = _mm256_castpd_si256(s);
    const __m256i at_midpoint = _mm256_cmpeq_epi64(_mm256_and_si256(s_bits, k.below_float), k.midpoint);
    const __m256d size = _mm256_castsi256_pd(_mm256_and_si256(s_bits, k.magnitude));
    small = _mm256_or_pd(small, _mm256_and_pd(_mm256_cmp_pd(size, k.smallest_normal, _CMP_LT_OQ),
                                              _mm256_cmp_pd(size, _mm256_setzero_pd(), _CMP_NEQ_OQ)));
    const __m256d masked = _mm256_and_pd(_mm256_castsi256_pd(at_midpoint), e);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(masked, k.error_scale, s));
}

// Adds 1 to the lanes of counts whose output the limiter replaced, or returns how many it replaced when
// the register is settled lane by lane.
template <bool MASKED>
__attribute__((target("avx2,fma"), always_inline)) inline std::size_t avx2_pass_register(const Avx2Pass& k,
                                                                                       const float* x, float* out,
                                                                                       __m256i lanes,
                                                                                       std::size_t count,
                                                                                       __m256i& counts) {
    __m256 xs, sums;
    if constexpr (MASKED) {
        xs = _mm256_maskload_ps(x, lanes);
        sums = _mm256_maskload_ps(out, lanes);
    } else {
        xs = _mm256_loadu_ps(x);
        sums = _mm256_loadu_ps(out);
    }
    __m256d small = _mm256_setzero_pd();
    const __m128 low = avx2_pass_quarter(k, _mm256_castps256_ps128(xs), _mm256_castps256_ps128(sums), small);
    const __m128 high = avx2_pass_quarter(k, _mm256_extractf128_ps(xs, 1), _mm256_extractf128_ps(sums, 1), small);
    __m256 y = _mm256_set_m128(high, low);
    // limit_sample: above 1 gives LIMIT_VALUE; then anything not >= -1 (NaN too) gives -LIMIT_VALUE. The
    // two masks are disjoint and taken before either blend, so their union marks is_limited.
    const __m256 above = _mm256_cmp_ps(y, _mm256_set1_ps(1.0f), _CMP_GT_OQ);
    const __m256 below = _mm256_cmp_ps(y, _mm256_set1_ps(-1.0f), _CMP_NGE_UQ);
    y = _mm256_blendv_ps(y, _mm256_set1_ps(LIMIT_VALUE), above);
    y = _mm256_blendv_ps(y, _mm256_set1_ps(-LIMIT_VALUE), below);
    if (_mm256_movemask_pd(small) != 0) [[unlikely]] {
        return double_exact_pass(x, out, count, static_cast<float>(_mm256_cvtsd_f64(k.gain)));
    }
    // All ones is -1 in each lane: subtracting the mask adds 1 where the limiter acted.
    __m256i acted = _mm256_castps_si256(_mm256_or_ps(above, below));
    if constexpr (MASKED) acted = _mm256_and_si256(acted, lanes);
    counts = _mm256_sub_epi32(counts, acted);
    if constexpr (MASKED) {
        _mm256_maskstore_ps(out, lanes, y);
    } else {
        _mm256_storeu_ps(out, y);
    }
    return 0;
}

}  // namespace

__attribute__((target("avx512f"))) void avx512_exact_sums(const float* x, float* sums, std::size_t count,
                                                          const TapDelays& delays) {
    avx512::fma_sums(x, sums, count, delays);
}

__attribute__((target("avx2,fma"))) void avx2_exact_sums(const float* x, float* sums, std::size_t count,
                                                         const TapDelays& delays) {
    avx2::fma_sums(x, sums, count, delays);
}

__attribute__((target("avx512f"))) std::size_t avx512_exact_pass(const float* x, float* out, std::size_t count,
                                                                 float gain) {
    const Avx512Pass k = {_mm512_set1_pd(static_cast<double>(gain)),
                          _mm512_set1_pd(ERROR_SCALE),
                          _mm512_set1_pd(0x1p-126),
                          _mm512_set1_epi64(static_cast<long long>(BELOW_FLOAT)),
                          _mm512_set1_epi64(static_cast<long long>(MIDPOINT_PATTERN)),
                          _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFll)};
    __m512i counts = _mm512_setzero_si512();  // limited outputs per lane
    std::size_t limited = 0;                  // and those of registers settled lane by lane
    std::size_t n = 0;
    for (; n + 16 <= count; n += 16) limited += avx512_pass_register<false>(k, x + n, out + n, 0xFFFF, counts);
    if (n < count) {
        limited += avx512_pass_register<true>(k, x + n, out + n, static_cast<__mmask16>((1u << (count - n)) - 1u),
                                              counts);
    }
    alignas(64) std::uint32_t lanes[16];
    _mm512_store_si512(lanes, counts);
    for (const std::uint32_t lane : lanes) limited += lane;
    return limited;
}

__attribute__((target("avx2,fma"))) std::size_t avx2_exact_pass(const float* x, float* out, std::size_t count,
                                                                float gain) {
    const Avx2Pass k = {_mm256_set1_pd(static_cast<double>(gain)),
                        _mm256_set1_pd(ERROR_SCALE),
                        _mm256_set1_pd(0x1p-126),
                        _mm256_set1_epi64x(static_cast<long long>(BELOW_FLOAT)),
                        _mm256_set1_epi64x(static_cast<long long>(MIDPOINT_PATTERN)),
                        _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll)};
    __m256i counts = _mm256_setzero_si256();  // limited outputs per lane
    std::size_t limited = 0;                  // and those of registers settled lane by lane
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        limited += avx2_pass_register<false>(k, x + n, out + n, _mm256_setzero_si256(), 8, counts);
    }
    if (n < count) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count - n)),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        limited += avx2_pass_register<true>(k, x + n, out + n, lanes, count - n, counts);
    }
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
    for (const std::uint32_t lane : lanes) limited += lane;
    return limited;
}

}  // namespace varno::kernels

#endif  // VARNO_X86_KERNELS
