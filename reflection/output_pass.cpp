// output_pass: the output step and the limiter over a whole run of tap sums, the step every block kernel
// hands its sums to. Every output is computed the same way, with no branch:
//
//   t = gain * acc, s = x + t (double), e = (x + t) - s (exact: -e = (s - x) - t where it is used)
//   s' = s + 2^11 * e (one rounding) where s has a float midpoint's bit pattern, s' = s elsewhere
//   out = limit(float(s'))
//
// filter.cpp shows that this is output_step, bit for bit: the 2^11 * e moves a float midpoint off itself,
// towards e, exactly when |e| > 2^(E - 65) (s in [2^(E-1), 2^E)), the one case where the
// 64-bit-significand result is not float(s). There is one form per CPU level: AVX-512 and AVX2
// intrinsics with fused multiply-adds, and plain C++ that the compiler vectorises for the baseline (SSE2
// on x86-64, NEON on aarch64); the kernel table (kernels.cpp) gives each kernel its form, and the
// sequential kernel the plain twin, output_step one output at a time.
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "reflection/bits.h"
#include "reflection/float_steps.h"
#include "reflection/kernels.h"
#include "reflection/reflection.h"
#include "reflection/x86_simd.h"

namespace varno {
namespace {

// One output before the limiter, the form the vector passes follow lane by lane. The error is taken in two steps,
// -e = (s - x) - t, which filter.cpp shows is exact in every lane where it is used, and kept negated so
// that an unmasked lane subtracts +0 * 2^11 from s: that leaves every double as it is, -0 included.
inline float pass_one_unlimited(float x, double g, float acc) {
    const auto xd = static_cast<double>(x);
    const double t = g * static_cast<double>(acc);
    const double s = xd + t;
    const double minus_e = (s - xd) - t;
    const auto s_bits = varno::bit_cast<std::uint64_t>(s);
    // The test in 64-bit logic, subtraction and shift only, which every x86-64 vectorises (64-bit
    // compares it lacks): a - 1 has its top bit set exactly when a is 0 (a below 2^63).
    const std::uint64_t midpoint = (((s_bits & BELOW_FLOAT) ^ MIDPOINT_PATTERN) - 1u) >> 63;
    const std::uint64_t lane = 0u - midpoint;
    const double masked = varno::bit_cast<double>(varno::bit_cast<std::uint64_t>(minus_e) & lane);
    return static_cast<float>(s - masked * ERROR_SCALE);
}

}  // namespace

namespace kernels {

// The sequential kernel's pass: output_step and the limiter one output at a time, as filter_sample ends.
std::size_t plain_output_pass(const float* x, const float* sums, float* out, std::size_t count, float gain) {
    return limit_each(out, count, [&](std::size_t n) { return output_step(x[n], gain, sums[n]); });
}

// Plain C++ for every CPU: no branch in the loop body, so the compiler vectorises it for the baseline,
// the limiter's count included. The count is kept in 32-bit lanes, as wide as the floats compared, over
// runs short enough that it cannot overflow.
std::size_t portable_pass(const float* x, const float* sums, float* out, std::size_t count, float gain) {
    constexpr std::size_t RUN = std::size_t{1} << 30;
    const auto g = static_cast<double>(gain);
    std::size_t limited = 0;
    for (std::size_t start = 0; start < count; start += RUN) {
        const std::size_t end = count - start > RUN ? start + RUN : count;
        std::uint32_t run_limited = 0;
        for (std::size_t n = start; n < end; ++n) {
            const float y = pass_one_unlimited(x[n], g, sums[n]);
            run_limited += is_limited(y);
            out[n] = limit_sample(y);
        }
        limited += run_limited;
    }
    return limited;
}

#if VARNO_X86_KERNELS

// With fused multiply-adds t = gain * acc folds into the steps after it: s = x + gain * acc and
// -e = (s - x) - gain * acc, each rounded once, as in pass_one since the product is exact. The masked,
// negated error then goes into one fused negated multiply-add, s - minus_e * 2^11.

// AVX2 + FMA: four doubles per register; unmasked lanes hold +0 in place of the error.
struct Avx2Constants {
    __m256d gain, error_scale;
    __m256i below_float, midpoint;
};

__attribute__((target("avx2,fma"), always_inline)) inline __m128 avx2_quarter(const Avx2Constants& k, const float* x,
                                                                              const float* sums) {
    const __m256d xd = _mm256_cvtps_pd(_mm_loadu_ps(x));
    const __m256d acc = _mm256_cvtps_pd(_mm_loadu_ps(sums));
    const __m256d s = _mm256_fmadd_pd(k.gain, acc, xd);
    const __m256d minus_e = _mm256_fnmadd_pd(k.gain, acc, _mm256_sub_pd(s, xd));
    const __m256i midpoint = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(s), k.below_float), k.midpoint);
    const __m256d masked = _mm256_and_pd(_mm256_castsi256_pd(midpoint), minus_e);
    return _mm256_cvtpd_ps(_mm256_fnmadd_pd(masked, k.error_scale, s));
}

__attribute__((target("avx2,fma"))) std::size_t avx2_pass(const float* x, const float* sums, float* out,
                                                          std::size_t count, float gain) {
    const Avx2Constants k = {
        _mm256_set1_pd(static_cast<double>(gain)),
        _mm256_set1_pd(ERROR_SCALE),
        _mm256_set1_epi64x(static_cast<long long>(BELOW_FLOAT)),
        _mm256_set1_epi64x(static_cast<long long>(MIDPOINT_PATTERN)),
    };
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minus_one = _mm256_set1_ps(-1.0f);
    const __m256 limit_high = _mm256_set1_ps(LIMIT_VALUE);
    const __m256 limit_low = _mm256_set1_ps(-LIMIT_VALUE);
    assert(count / 8 <= UINT32_MAX && "each lane's count fits 32 bits");
    std::size_t limited = 0;
    __m256i counts = _mm256_setzero_si256();  // limited outputs per lane
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        __m256 y = _mm256_set_m128(avx2_quarter(k, x + n + 4, sums + n + 4), avx2_quarter(k, x + n, sums + n));
        // limit_sample: above 1 gives LIMIT_VALUE; then anything not >= -1 (NaN too) gives -LIMIT_VALUE.
        // The two masks are disjoint and taken before either blend, so their union marks is_limited; each
        // marked lane is -1, which subtracted adds one to that lane's count.
        const __m256 high = _mm256_cmp_ps(y, one, _CMP_GT_OQ);
        const __m256 low = _mm256_cmp_ps(y, minus_one, _CMP_NGE_UQ);
        counts = _mm256_sub_epi32(counts, _mm256_castps_si256(_mm256_or_ps(high, low)));
        y = _mm256_blendv_ps(y, limit_high, high);
        y = _mm256_blendv_ps(y, limit_low, low);
        _mm256_storeu_ps(out + n, y);
    }
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
    for (const std::uint32_t lane : lanes) limited += lane;
    return limited + portable_pass(x + n, sums + n, out + n, count - n, gain);
}

// AVX-512: eight doubles per register; a mask register picks the lanes of the last fused negated
// multiply-add, and the others keep s.
struct Avx512Constants {
    __m512d gain, error_scale;
    __m512i below_float, midpoint;
};

__attribute__((target("avx512f"), always_inline)) inline __m256 avx512_half(const Avx512Constants& k, const float* x,
                                                                            const float* sums) {
    const __m512d xd = _mm512_cvtps_pd(_mm256_loadu_ps(x));
    const __m512d acc = _mm512_cvtps_pd(_mm256_loadu_ps(sums));
    const __m512d s = _mm512_fmadd_pd(k.gain, acc, xd);
    const __m512d minus_e = _mm512_fnmadd_pd(k.gain, acc, _mm512_sub_pd(s, xd));
    const __m512i s_bits = _mm512_castpd_si512(s);
    const __mmask8 midpoint = _mm512_cmpeq_epi64_mask(_mm512_and_si512(s_bits, k.below_float), k.midpoint);
    return _mm512_cvtpd_ps(_mm512_mask3_fnmadd_pd(minus_e, k.error_scale, s, midpoint));
}

__attribute__((target("avx512f"))) std::size_t avx512_pass(const float* x, const float* sums, float* out,
                                                           std::size_t count, float gain) {
    const Avx512Constants k = {
        _mm512_set1_pd(static_cast<double>(gain)),
        _mm512_set1_pd(ERROR_SCALE),
        _mm512_set1_epi64(static_cast<long long>(BELOW_FLOAT)),
        _mm512_set1_epi64(static_cast<long long>(MIDPOINT_PATTERN)),
    };
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 minus_one = _mm512_set1_ps(-1.0f);
    const __m512 limit_high = _mm512_set1_ps(LIMIT_VALUE);
    const __m512 limit_low = _mm512_set1_ps(-LIMIT_VALUE);
    assert(count / 16 <= UINT32_MAX && "each lane's count fits 32 bits");
    const __m512i one_each = _mm512_set1_epi32(1);
    __m512i counts = _mm512_setzero_si512();  // limited outputs per lane
    std::size_t n = 0;
    for (; n + 16 <= count; n += 16) {
        const __m256 low = avx512_half(k, x + n, sums + n);
        const __m256 high = avx512_half(k, x + n + 8, sums + n + 8);
        __m512 y = _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
        // limit_sample: above 1 gives LIMIT_VALUE; then anything not >= -1 (NaN too) gives -LIMIT_VALUE.
        // The two masks are disjoint and taken before either move, so their union marks is_limited; each
        // marked lane's count goes up by one.
        const __mmask16 above = _mm512_cmp_ps_mask(y, one, _CMP_GT_OQ);
        const __mmask16 below = _mm512_cmp_ps_mask(y, minus_one, _CMP_NGE_UQ);
        counts = _mm512_mask_add_epi32(counts, static_cast<__mmask16>(above | below), counts, one_each);
        y = _mm512_mask_mov_ps(y, above, limit_high);
        y = _mm512_mask_mov_ps(y, below, limit_low);
        _mm512_storeu_ps(out + n, y);
    }
    alignas(64) std::uint32_t lanes[16];
    _mm512_store_si512(lanes, counts);
    std::size_t limited = 0;
    for (const std::uint32_t lane : lanes) limited += lane;
    return limited + portable_pass(x + n, sums + n, out + n, count - n, gain);
}

#endif  // VARNO_X86_KERNELS

}  // namespace kernels

std::size_t output_pass(const float* x, const float* sums, float* out, std::size_t count, float gain) {
    return kernel_row().output_pass(x, sums, out, count, gain);
}

}  // namespace varno
