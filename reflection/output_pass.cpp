// output_pass: the output step and the limiter over a whole run of tap sums, the step every block kernel
// hands its sums to. Each output is out = limit(F(s + adjust)), computed the same way for every sample:
//
//   t = gain * acc, s = x + t (double), e = (x + t) - s (TwoSum, exact)
//   adjust = -+ half a float ulp of s, on e's side, where s is a float midpoint in the normal float range
//            and |e| > 2^(E - 65) (s in [2^(E-1), 2^E)); otherwise no change
//
// filter.cpp shows that this is output_step, bit for bit, with no branch: the only outputs where F(s) is
// not the 64-bit-significand result are those the mask picks, and for them s + adjust is the float that
// result rounds to. There is one form per CPU level: AVX-512 and AVX2 intrinsics, and plain C++ that the
// compiler vectorises for the baseline (SSE2 on x86-64, NEON on aarch64). The form follows the active
// block path, so forcing a path forces its pass.
#include <bit>
#include <cstdint>

#include "reflection.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start some conversions from a deliberately undefined register, which its
// flow analysis then reports as maybe-uninitialized inside the header; the report is about the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define VARNO_X86_PASSES 1
#endif

namespace varno {
namespace {

// Bit fields of a double, and the constants the mask is built from.
constexpr std::uint64_t SIGN_BIT = 0x8000000000000000u;
constexpr std::uint64_t MAGNITUDE_BITS = ~SIGN_BIT;
constexpr std::uint64_t EXPONENT_BITS = 0x7FF0000000000000u;
constexpr int SIGNIFICAND_BITS = 52;
// A float midpoint is a 25-bit value: the 29 bits of a double's significand below it are 1 then zeros.
constexpr std::uint64_t BELOW_FLOAT_BITS = 0x1FFFFFFFu;
constexpr std::uint64_t MIDPOINT_PATTERN = 0x10000000u;
// Biased double exponents of the normal float range, [2^-126, 2^128).
constexpr std::uint64_t FLOAT_NORMAL_FIRST = std::uint64_t{1023 - 126} << SIGNIFICAND_BITS;
constexpr std::uint64_t FLOAT_NORMAL_LAST = std::uint64_t{1023 + 127} << SIGNIFICAND_BITS;
// With s in [2^(E-1), 2^E), s's exponent field less these is the field of 2^(E-25) (half a float ulp) and
// of 2^(E-65) (half a 64-bit ulp); in the normal float range both stay normal doubles.
constexpr std::uint64_t TO_HALF_FLOAT_ULP = std::uint64_t{24} << SIGNIFICAND_BITS;
constexpr std::uint64_t TO_THRESHOLD = std::uint64_t{64} << SIGNIFICAND_BITS;

// One output, the form the vector passes follow lane by lane. The adjustment is subtracted so that an
// unmasked lane subtracts +0, which leaves every s as it is, -0 included.
inline float pass_one(float x, double g, float acc) {
    const auto xd = static_cast<double>(x);
    const double t = g * static_cast<double>(acc);
    const double s = xd + t;
    const double t_part = s - xd;
    const double e = (xd - (s - t_part)) + (t - t_part);
    const auto s_bits = std::bit_cast<std::uint64_t>(s);
    const auto e_bits = std::bit_cast<std::uint64_t>(e);
    const std::uint64_t exponent = s_bits & EXPONENT_BITS;
    // The three tests in 64-bit adds, logic and shifts only (every x86-64 vectorises those; not 64-bit
    // compares), each giving 1 or 0. For a and b below 2^63, the top bit of a - b is set exactly when a < b.
    const std::uint64_t midpoint = (((s_bits & BELOW_FLOAT_BITS) ^ MIDPOINT_PATTERN) - 1u) >> 63;
    const std::uint64_t above_first = exponent - FLOAT_NORMAL_FIRST;
    const std::uint64_t in_range = ~(above_first | (FLOAT_NORMAL_LAST - exponent)) >> 63;
    const std::uint64_t beyond = ((exponent - TO_THRESHOLD) - (e_bits & MAGNITUDE_BITS)) >> 63;
    const std::uint64_t away_from_e = (exponent - TO_HALF_FLOAT_ULP) | (~e_bits & SIGN_BIT);
    const std::uint64_t adjust = away_from_e & (0u - (midpoint & in_range & beyond));
    return limit_sample(static_cast<float>(s - std::bit_cast<double>(adjust)));
}

// Plain C++ for every CPU: no branch in the loop body, so the compiler vectorises it for the baseline.
void portable_pass(const float* x, const float* sums, float* out, std::size_t count, float gain) {
    const auto g = static_cast<double>(gain);
    for (std::size_t n = 0; n < count; ++n) out[n] = pass_one(x[n], g, sums[n]);
}

#if VARNO_X86_PASSES

// AVX2: four doubles per register; 64-bit compares are signed there, which the fields' values allow
// (the exponent field and |e| never have the sign bit set, and the threshold field is positive in range).
struct Avx2Constants {
    __m256d gain;
    __m256i below_float, midpoint, exponent, magnitude, sign, normal_before, normal_after, to_half, to_threshold;
};

__attribute__((target("avx2"), always_inline)) inline __m128 avx2_quarter(const Avx2Constants& k, const float* x,
                                                                          const float* sums) {
    const __m256d xd = _mm256_cvtps_pd(_mm_loadu_ps(x));
    const __m256d t = _mm256_mul_pd(k.gain, _mm256_cvtps_pd(_mm_loadu_ps(sums)));
    const __m256d s = _mm256_add_pd(xd, t);
    const __m256d t_part = _mm256_sub_pd(s, xd);
    const __m256d e = _mm256_add_pd(_mm256_sub_pd(xd, _mm256_sub_pd(s, t_part)), _mm256_sub_pd(t, t_part));
    const __m256i s_bits = _mm256_castpd_si256(s);
    const __m256i e_bits = _mm256_castpd_si256(e);
    const __m256i exponent = _mm256_and_si256(s_bits, k.exponent);
    const __m256i midpoint = _mm256_cmpeq_epi64(_mm256_and_si256(s_bits, k.below_float), k.midpoint);
    const __m256i in_range = _mm256_and_si256(_mm256_cmpgt_epi64(exponent, k.normal_before),
                                              _mm256_cmpgt_epi64(k.normal_after, exponent));
    const __m256i beyond =
        _mm256_cmpgt_epi64(_mm256_and_si256(e_bits, k.magnitude), _mm256_sub_epi64(exponent, k.to_threshold));
    const __m256i away_from_e = _mm256_or_si256(_mm256_sub_epi64(exponent, k.to_half), _mm256_andnot_si256(e_bits, k.sign));
    const __m256i mask = _mm256_and_si256(_mm256_and_si256(midpoint, in_range), beyond);
    const __m256d adjusted = _mm256_sub_pd(s, _mm256_castsi256_pd(_mm256_and_si256(mask, away_from_e)));
    return _mm256_cvtpd_ps(adjusted);
}

__attribute__((target("avx2"))) void avx2_pass(const float* x, const float* sums, float* out, std::size_t count,
                                               float gain) {
    const Avx2Constants k = {
        _mm256_set1_pd(static_cast<double>(gain)),
        _mm256_set1_epi64x(static_cast<long long>(BELOW_FLOAT_BITS)),
        _mm256_set1_epi64x(static_cast<long long>(MIDPOINT_PATTERN)),
        _mm256_set1_epi64x(static_cast<long long>(EXPONENT_BITS)),
        _mm256_set1_epi64x(static_cast<long long>(MAGNITUDE_BITS)),
        _mm256_set1_epi64x(static_cast<long long>(SIGN_BIT)),
        _mm256_set1_epi64x(static_cast<long long>(FLOAT_NORMAL_FIRST - 1)),
        _mm256_set1_epi64x(static_cast<long long>(FLOAT_NORMAL_LAST + 1)),
        _mm256_set1_epi64x(static_cast<long long>(TO_HALF_FLOAT_ULP)),
        _mm256_set1_epi64x(static_cast<long long>(TO_THRESHOLD)),
    };
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minus_one = _mm256_set1_ps(-1.0f);
    const __m256 limit_high = _mm256_set1_ps(LIMIT_VALUE);
    const __m256 limit_low = _mm256_set1_ps(-LIMIT_VALUE);
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        __m256 y = _mm256_set_m128(avx2_quarter(k, x + n + 4, sums + n + 4), avx2_quarter(k, x + n, sums + n));
        // limit_sample: above 1 gives LIMIT_VALUE; then anything not >= -1 (NaN too) gives -LIMIT_VALUE.
        y = _mm256_blendv_ps(y, limit_high, _mm256_cmp_ps(y, one, _CMP_GT_OQ));
        y = _mm256_blendv_ps(y, limit_low, _mm256_cmp_ps(y, minus_one, _CMP_NGE_UQ));
        _mm256_storeu_ps(out + n, y);
    }
    portable_pass(x + n, sums + n, out + n, count - n, gain);
}

// AVX-512: eight doubles per register; the mask registers chain the three tests and pick the lanes the
// one masked subtraction adjusts.
struct Avx512Constants {
    __m512d gain;
    __m512i below_float, midpoint, exponent, magnitude, sign, normal_first, normal_span, to_half, to_threshold;
};

__attribute__((target("avx512f"), always_inline)) inline __m256 avx512_half(const Avx512Constants& k,
                                                                            const float* x, const float* sums) {
    const __m512d xd = _mm512_cvtps_pd(_mm256_loadu_ps(x));
    const __m512d t = _mm512_mul_pd(k.gain, _mm512_cvtps_pd(_mm256_loadu_ps(sums)));
    const __m512d s = _mm512_add_pd(xd, t);
    const __m512d t_part = _mm512_sub_pd(s, xd);
    const __m512d e = _mm512_add_pd(_mm512_sub_pd(xd, _mm512_sub_pd(s, t_part)), _mm512_sub_pd(t, t_part));
    const __m512i s_bits = _mm512_castpd_si512(s);
    const __m512i e_bits = _mm512_castpd_si512(e);
    const __m512i exponent = _mm512_and_si512(s_bits, k.exponent);
    const __mmask8 midpoint = _mm512_cmpeq_epi64_mask(_mm512_and_si512(s_bits, k.below_float), k.midpoint);
    const __mmask8 in_range =
        _mm512_mask_cmple_epu64_mask(midpoint, _mm512_sub_epi64(exponent, k.normal_first), k.normal_span);
    const __mmask8 beyond = _mm512_mask_cmpgt_epu64_mask(in_range, _mm512_and_si512(e_bits, k.magnitude),
                                                         _mm512_sub_epi64(exponent, k.to_threshold));
    // (exponent - to_half) | (~e & sign): half a float ulp with the sign opposite to e's.
    const __m512i away_from_e =
        _mm512_ternarylogic_epi64(_mm512_sub_epi64(exponent, k.to_half), e_bits, k.sign, 0xF2);
    const __m512d adjusted = _mm512_mask_sub_pd(s, beyond, s, _mm512_castsi512_pd(away_from_e));
    return _mm512_cvtpd_ps(adjusted);
}

__attribute__((target("avx512f"))) void avx512_pass(const float* x, const float* sums, float* out,
                                                    std::size_t count, float gain) {
    const Avx512Constants k = {
        _mm512_set1_pd(static_cast<double>(gain)),
        _mm512_set1_epi64(static_cast<long long>(BELOW_FLOAT_BITS)),
        _mm512_set1_epi64(static_cast<long long>(MIDPOINT_PATTERN)),
        _mm512_set1_epi64(static_cast<long long>(EXPONENT_BITS)),
        _mm512_set1_epi64(static_cast<long long>(MAGNITUDE_BITS)),
        _mm512_set1_epi64(static_cast<long long>(SIGN_BIT)),
        _mm512_set1_epi64(static_cast<long long>(FLOAT_NORMAL_FIRST)),
        _mm512_set1_epi64(static_cast<long long>(FLOAT_NORMAL_LAST - FLOAT_NORMAL_FIRST)),
        _mm512_set1_epi64(static_cast<long long>(TO_HALF_FLOAT_ULP)),
        _mm512_set1_epi64(static_cast<long long>(TO_THRESHOLD)),
    };
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 minus_one = _mm512_set1_ps(-1.0f);
    const __m512 limit_high = _mm512_set1_ps(LIMIT_VALUE);
    const __m512 limit_low = _mm512_set1_ps(-LIMIT_VALUE);
    std::size_t n = 0;
    for (; n + 16 <= count; n += 16) {
        const __m256 low = avx512_half(k, x + n, sums + n);
        const __m256 high = avx512_half(k, x + n + 8, sums + n + 8);
        __m512 y = _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
        // limit_sample: above 1 gives LIMIT_VALUE; then anything not >= -1 (NaN too) gives -LIMIT_VALUE.
        y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(y, one, _CMP_GT_OQ), limit_high);
        y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(y, minus_one, _CMP_NGE_UQ), limit_low);
        _mm512_storeu_ps(out + n, y);
    }
    portable_pass(x + n, sums + n, out + n, count - n, gain);
}

#endif  // VARNO_X86_PASSES

}  // namespace

void output_pass(const float* x, const float* sums, float* out, std::size_t count, float gain) {
#if VARNO_X86_PASSES
    switch (active_block_path()) {
        case BlockPath::avx512:
            avx512_pass(x, sums, out, count, gain);
            return;
        case BlockPath::avx2:
            avx2_pass(x, sums, out, count, gain);
            return;
        default:
            break;
    }
#endif
    portable_pass(x, sums, out, count, gain);
}

}  // namespace varno
