// output_pass, the branch-free output step every kernel runs, held bit for bit to its reference twin
// limit_sample(output_step(...)) on every CPU level this machine has: the corners where a plain double or
// a misplaced correction gives another float, each in every lane and in the scalar remainder, and many
// random cases. Built against the library that counts output_step calls, so the same tests show that no
// kernel but sequential falls back to the scalar step.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/compare.h"
#include "tests/support/filter_runs.h"
#include "tests/support/oracle.h"
#include "reflection/reflection.h"
#include "tests/support/signals.h"

namespace {

using testing_support::bits;
using varno::Kernel;

float reference(float x, float gain, float acc) { return varno::limit_sample(varno::output_step(x, gain, acc)); }

struct Case {
    const char* what;
    float x;
    float gain;
    float acc;
};

// x = 0.5 * 2^scale and t = gain * acc = (j * 2^40 +- 1) * 2^(-65 + scale) put x + t next to the float
// midpoint x + j * 2^(-25 + scale) (j odd) with an exact error of +-2^(-65 + scale): exactly on the
// threshold 2^(E - 65). gain_factor * acc_factor is j * 2^40 +- 1 split into two 24-bit factors. With
// j * 2^39 +- 1 and 2^-64 the error is above the threshold, with j * 2^41 +- 1 and 2^-66 below it, with
// j * 2^44 +- 1 and 2^-69 far below it. Each j and sign is chosen so that the error's side of the midpoint
// is not the even neighbour's: a correction applied or left out wrongly changes the result.
Case threshold_case(const char* what, std::uint32_t gain_factor, std::uint32_t acc_factor, int error_exponent,
                    int scale) {
    return {what, std::ldexp(0.5f, scale), std::ldexp(static_cast<float>(gain_factor), -25),
            std::ldexp(static_cast<float>(acc_factor), error_exponent + 25 + scale)};
}

std::vector<Case> corner_cases() {
    std::vector<Case> cases = {
        // Midpoints with a zero error: the double is the exact sum, and the tie goes to the even float.
        {"gain 1, midpoint, even below", 0.5f, 1.0f, std::ldexp(1.0f, -25)},
        {"gain 1, midpoint, even above", 0.5f, 1.0f, std::ldexp(3.0f, -25)},
        {"gain -0.5, midpoint", -0.25f, -0.5f, std::ldexp(5.0f, -25)},
        {"gain 2, midpoint below -1", -1.0f, 2.0f, -std::ldexp(1.0f, -25)},
        // 641 * 6700417 = 2^32 + 1: the error 2^-57 is far above the threshold 2^-65; plain double gives 0.5.
        {"error above the threshold", 0.5f, std::ldexp(6700417.0f, -42), signals::pcm(641)},
        // The same with the sum at -(1 + 2^-24): the correction takes it below -1, into the limiter.
        {"correction into the limiter", -1.0f, std::ldexp(-641.0f, -10), std::ldexp(6700417.0f, -46)},
        // Tiny and huge gains.
        {"smallest subnormal gain", 0.5f, std::bit_cast<float>(1u), 7.5f},
        {"tiny gain, midpoint of the subnormal range", 0.0f, std::ldexp(1.0f, -85), std::ldexp(1.0f, -65)},
        {"tiny gain, odd subnormal midpoint", 0.0f, std::ldexp(3.0f, -85), std::ldexp(1.0f, -65)},
        {"largest gain", 0.5f, FLT_MAX, std::ldexp(1.0f, -65)},
        {"largest gain, result beyond the float range", 0.5f, FLT_MAX, 1.0f + std::ldexp(1.0f, -23)},
        {"largest negative gain, beyond the range", -1.0f, -FLT_MAX, 7.9f},
        {"result at the top of the float range", 0.0f, FLT_MAX, 1.0f},
        // t = (2^24 + 1) * 2^20 has a float midpoint's pattern, and x = 2^-10 is below half its double
        // ulp: a large error the fused forms do not get exactly, which the limiter makes irrelevant.
        {"huge sum on a midpoint, with an error", std::ldexp(1.0f, -10), std::ldexp(97.0f, 40),
         std::ldexp(172961.0f, -20)},
        {"huge negative sum on a midpoint, with an error", std::ldexp(1.0f, -10), std::ldexp(-97.0f, 40),
         std::ldexp(172961.0f, -20)},
        // The limiter's edges.
        {"exactly 1", 0.5f, 1.0f, 0.5f},
        {"just above 1", 0.5f, 1.0f, 0.5f + std::ldexp(1.0f, -23)},
        {"midpoint above 1, tie to 1", 0.5f, 1.0f, 0.5f + std::ldexp(1.0f, -24)},
        {"exactly -1", -0.5f, 1.0f, -0.5f},
        {"just below -1", -0.5f, 1.0f, -0.5f - std::ldexp(1.0f, -23)},
        {"gain 0", 0.75f, 0.0f, 3.0f},
        // Outputs the limiter lets through although they equal its value: not counted as limited.
        {"unlimited output equal to the limit", 0.0f, 1.0f, varno::LIMIT_VALUE},
        {"unlimited output equal to minus the limit", 0.0f, -1.0f, varno::LIMIT_VALUE},
        {"zero input, negative zero product", 0.0f, -1.0f, 0.0f},
        {"negative zero input and product", -0.0f, 1.0f, -0.0f},
    };
    struct Threshold {
        const char* what;
        std::uint32_t gain_factor;
        std::uint32_t acc_factor;
        int error_exponent;
    };
    const Threshold thresholds[] = {
        {"error on the threshold, j = 5", 382023, 14390647, -65},      // 5 * 2^40 + 1
        {"error on the threshold, j = 13", 1990117, 7182317, -65},     // 13 * 2^40 + 1
        {"error below the threshold", 1787103, 13535457, -66},         // 11 * 2^41 - 1
        {"error above the threshold, j = 3", 371011, 4445333, -64},    // 3 * 2^39 - 1
        {"error above the threshold, j = 13", 528045, 13534501, -64},  // 13 * 2^39 + 1
        {"error far below the threshold", 7844389, 11213229, -69},     // 5 * 2^44 + 1
    };
    for (const Threshold& t : thresholds) {
        for (const int scale : {0, -5, -14}) {
            const Case c = threshold_case(t.what, t.gain_factor, t.acc_factor, t.error_exponent, scale);
            cases.push_back(c);
            cases.push_back({c.what, -c.x, -c.gain, c.acc});  // mirrored
        }
    }
    return cases;
}

class OutputPassTest : public testing_support::OnEachKernel {};

// How many of the outputs the literal oracle's limiter replaces: the value before it outside [-1, 1].
std::size_t oracle_limited(const std::vector<float>& unlimited) {
    std::size_t limited = 0;
    for (const float y : unlimited) limited += !(y >= -1.0f && y <= 1.0f);
    return limited;
}

// How many output_step calls a pass over count outputs makes: the sequential kernel's pass is the plain
// twin, output_step per output; every other kernel's makes none.
std::uint64_t expected_step_calls(std::size_t count) {
    return varno::active_kernel() == Kernel::sequential ? count : 0u;
}

// Runs the pass over x and sums (one gain) and compares every output with the reference, and, when
// count_too, the number of limited outputs with the oracle's; the calls of output_step the comparison
// itself makes are left out of the count the test checks.
void expect_pass_matches(const std::vector<float>& x, const std::vector<float>& sums, float gain,
                         bool count_too = false) {
    std::vector<float> out(x.size());
    const std::uint64_t calls_before = varno::output_step_count();
    const std::size_t limited = varno::output_pass(x.data(), sums.data(), out.data(), x.size(), gain);
    EXPECT_EQ(varno::output_step_count() - calls_before, expected_step_calls(x.size()))
        << "calls of output_step in the pass";
    if (count_too) {
        std::vector<float> unlimited(x.size());
        for (std::size_t n = 0; n < x.size(); ++n) unlimited[n] = oracle::step(x[n], gain, sums[n]);
        EXPECT_EQ(limited, oracle_limited(unlimited)) << "limited outputs";
    }
    std::size_t mismatches = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float want = reference(x[n], gain, sums[n]);
        if (bits(want) != bits(out[n]) && ++mismatches <= 5) {
            ADD_FAILURE() << "lane " << n << ": " << std::hexfloat << x[n] << " + " << gain << " * " << sums[n]
                          << " want " << want << " got " << out[n];
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Each corner in every lane of a vector, in both halves of an AVX-512 group and in the scalar remainder:
// the case sits at position p of a run of p + 1 + tail outputs whose other lanes hold ordinary sums.
TEST_P(OutputPassTest, CornersInEveryLane) {
    for (const Case& c : corner_cases()) {
        SCOPED_TRACE(c.what);
        for (std::size_t at = 0; at < 40; ++at) {
            const std::size_t count = at + 1 + at % 7;
            std::vector<float> x(count, signals::pcm(1234));
            std::vector<float> sums(count, 0.3f);
            x[at] = c.x;
            sums[at] = c.acc;
            expect_pass_matches(x, sums, c.gain, true);
        }
    }
}

// The corners against the literal oracle too, so the reference twin is not the only judge.
TEST_P(OutputPassTest, CornersMatchTheOracle) {
    for (const Case& c : corner_cases()) {
        SCOPED_TRACE(c.what);
        float out[17];
        const float x[17] = {c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x, c.x};
        const float sums[17] = {c.acc, c.acc, c.acc, c.acc, c.acc, c.acc, c.acc, c.acc, c.acc,
                                c.acc, c.acc, c.acc, c.acc, c.acc, c.acc, c.acc, c.acc};
        varno::output_pass(x, sums, out, 17, c.gain);
        const float want = oracle::limit(oracle::step(c.x, c.gain, c.acc), varno::LIMIT_VALUE);
        for (const float y : out) EXPECT_EQ(bits(want), bits(y)) << std::hexfloat << want << " " << y;
    }
}

// Random cases in runs of one gain each: sums as the filter makes them (multiples of 2^-65 below 8),
// gains of every size, powers of two among them (where the double lands on midpoints often), and short
// operands that put the sum on x's own midpoint bit.
TEST_P(OutputPassTest, MatchesOutputStepOnRandomCases) {
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_int_distribution<std::uint32_t> mantissa(1u << 23, (1u << 24) - 1);
    std::uniform_int_distribution<int> acc_scale(-66, 2);
    std::uniform_int_distribution<int> gain_scale(-149, 127);
    constexpr std::size_t RUN = 203;  // whole vectors and a remainder
    std::vector<float> x(RUN);
    std::vector<float> sums(RUN);
    for (int run = 0; run < 10'000; ++run) {
        float gain = 0.0f;
        switch (run % 4) {
            case 0:
                gain = std::ldexp(1.0f, static_cast<int>(rng() % 12) - 6);
                break;
            case 1:
                gain = std::ldexp(static_cast<float>(mantissa(rng)), gain_scale(rng) - 23);
                if (!std::isfinite(gain)) gain = FLT_MAX;
                break;
            case 2:
                gain = std::ldexp(static_cast<float>(2 * (rng() % 2048) + 1), -static_cast<int>(rng() % 30));
                break;
            default:
                gain = std::ldexp(static_cast<float>(mantissa(rng)), -static_cast<int>(rng() % 30));
                break;
        }
        if (rng() % 2) gain = -gain;
        for (std::size_t n = 0; n < RUN; ++n) {
            x[n] = signals::pcm(sample(rng));
            if (rng() % 3 == 0) {
                // A short sum whose product ends on x's float midpoint bit, or near it.
                int e_x = 0;
                std::frexp(x[n], &e_x);
                int e_g = 0;
                std::frexp(gain, &e_g);
                sums[n] = std::ldexp(static_cast<float>(2 * (rng() % 2048) + 1),
                                     e_x - 25 - e_g + static_cast<int>(rng() % 5) - 1);
            } else {
                sums[n] = std::ldexp(static_cast<float>(mantissa(rng)), acc_scale(rng) - 23);
            }
            sums[n] = std::ldexp(std::nearbyint(std::ldexp(sums[n], 65)), -65);  // on the filter's grid
            if (rng() % 2) sums[n] = -sums[n];
        }
        expect_pass_matches(x, sums, gain);
        if (HasFailure()) return;
    }
}

// filter_block at the gains users type, where power-of-two gains put many double sums on float
// midpoints: the same bits as filter_sample, and no kernel other than sequential calls output_step
// (sequential does, once per sample, so the count is live).
TEST_P(OutputPassTest, FilterBlockMatchesFilterSampleWithoutTheScalarStep) {
    const std::vector<float> x = signals::music(3 * 24000 + 777, 7);
    for (const float gain : {1.0f, 0.5f, 2.0f, -1.0f, 0.25f, 0.8f, 0.3f, std::ldexp(6700417.0f, -42)}) {
        SCOPED_TRACE(testing::Message() << "gain " << gain);
        const std::vector<float> want = testing_support::filter_sample_by_sample(x, gain);

        varno::ChannelDelayLine line;
        varno::reset_delay_line(line);
        std::vector<float> got(x.size());
        const std::uint64_t calls_before = varno::output_step_count();
        varno::filter_block(line, x.data(), got.data(), x.size(), gain);
        const std::uint64_t calls = varno::output_step_count() - calls_before;
        EXPECT_EQ(calls, expected_step_calls(x.size()));
        testing_support::expect_same_bits(want, got);
    }
}

// The limiter's count from filter_block and filter_window, the two ways the program and the plugins run,
// against the oracle's: loud music at a gain that limits none of it, and at gains that limit some.
TEST_P(OutputPassTest, BlockAndWindowCountWhatTheOracleLimits) {
    constexpr std::size_t LENGTH = 2 * 9600 + 333;
    const std::vector<float> x = signals::music(LENGTH, 11);
    for (const float gain : {0.0f, 0.8f, -7.0f}) {
        SCOPED_TRACE(testing::Message() << "gain " << gain);
        const std::size_t want =
            oracle_limited(oracle::unlimited_signal(x, gain, varno::REFLECTION_DELAYS, varno::REFLECTION_COEFFICIENTS));

        varno::ChannelDelayLine line;
        varno::reset_delay_line(line);
        std::vector<float> y(x.size());
        EXPECT_EQ(varno::filter_block(line, x.data(), y.data(), x.size(), gain), want);

        // The window in two calls, as the run feeds it block by block.
        const std::size_t first = 9600;
        struct alignas(64) Window {
            float v[varno::WINDOW_HISTORY + LENGTH];
        };
        const auto window = std::make_unique<Window>();
        varno::reset_delay_line(line);
        varno::start_window(line, window->v);
        std::copy(x.begin(), x.begin() + first, window->v + varno::WINDOW_HISTORY);
        std::size_t got = varno::filter_window(window->v, y.data(), first, gain);
        std::copy(x.begin() + first, x.end(), window->v + varno::WINDOW_HISTORY);
        got += varno::filter_window(window->v, y.data(), LENGTH - first, gain);
        EXPECT_EQ(got, want);
        if (gain == 0.0f) EXPECT_EQ(want, 0u);
        else EXPECT_TRUE(want > 0u && want < LENGTH) << want;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, OutputPassTest, testing::ValuesIn(varno::ALL_KERNELS),
                         testing_support::kernel_param_name);

}  // namespace
