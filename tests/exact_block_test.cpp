// exact_block held bit for bit to its plain twin exact_sample on every kind of float input, with the
// table's delays and with delays scaled to other sample rates, split in pieces of every size; both held to
// the literal oracle, and with the table's delays to the x87 reading, on long streams of any float.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "compare.h"
#include "exact.h"
#include "filter_runs.h"
#include "float_signals.h"
#include "oracle.h"
#include "signals.h"
#include "x87_filter.h"

namespace {

using signals::NamedSignal;
using testing_support::delays_at;
using testing_support::exact_filter;
using testing_support::expect_same_or_both_nan;
using testing_support::longest;
using testing_support::with_silence;
using varno::TapDelays;

// exact_block over x in pieces of the given sizes, cycling; limited, when given, gets the calls' count of
// limited outputs.
std::vector<float> blocked(const std::vector<float>& x, const TapDelays& delays, float gain,
                           const std::vector<std::size_t>& sizes, std::size_t* limited = nullptr) {
    const std::vector<float> padded = with_silence(x, delays);
    std::vector<float> y(x.size());
    std::size_t k = 0;
    for (std::size_t start = 0; start < x.size(); ++k) {
        const std::size_t count = std::min(sizes[k % sizes.size()], x.size() - start);
        const std::size_t replaced =
            varno::exact_block(padded.data() + longest(delays) + start, y.data() + start, count, delays, gain);
        if (limited != nullptr) *limited += replaced;
        start += count;
    }
    return y;
}

std::vector<NamedSignal> all_kinds(std::size_t length) {
    return {
        {"16-bit music", signals::music(length, 1)},        {"24-bit", float_signals::pcm24(length, 2)},
        {"any float", float_signals::any_float(length, 3)}, {"tiny", float_signals::tiny(length, 4)},
        {"quiet", float_signals::quiet(length, 5)},         {"broken", float_signals::broken(length, 6)},
    };
}

TEST(ExactBlock, MatchesItsPlainTwin) {
    const std::vector<NamedSignal> inputs = all_kinds(15000);
    const std::pair<std::int64_t, std::vector<float>> cases[] = {
        {44100, {0.8f, 0.0f, 3e38f}}, {48000, {-1.0f, 1e-30f, 4096.0f}}, {22050, {0.8f}}};
    for (const auto& [rate, gains] : cases) {
        const TapDelays delays = delays_at(rate);
        for (const NamedSignal& s : inputs) {
            for (const float gain : gains) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << s.what << ", gain " << gain);
                expect_same_or_both_nan(exact_filter(s.x, delays, gain), blocked(s.x, delays, gain, {s.x.size()}));
            }
        }
    }
}

// Pieces shorter than the lanes, one off either side of them, and long ones: the result never depends on
// where the calls begin.
TEST(ExactBlock, AnySplitGivesTheSameOutput) {
    const TapDelays delays = delays_at(48000);
    const std::vector<float> x = float_signals::switching(60000, 9);
    const std::vector<float> want = exact_filter(x, delays, 0.8f);
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{1}, {7}, {31, 32, 33}, {1024, 5, 4096}, {20000}}) {
        SCOPED_TRACE(sizes.front());
        expect_same_or_both_nan(want, blocked(x, delays, 0.8f, sizes));
    }
}

// Both against the oracle, which spells every rounding out in integers: long enough that the last
// outputs see every tap.
TEST(ExactBlock, MatchesTheOracle) {
    const std::vector<NamedSignal> inputs = all_kinds(10800);
    for (const auto& [rate, gain] : {std::pair{44100, -1.7f}, std::pair{48000, 0.8f}}) {
        const TapDelays delays = delays_at(rate);
        for (const NamedSignal& s : inputs) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << s.what << ", gain " << gain);
            const std::vector<float> unlimited =
                oracle::unlimited_signal(s.x, gain, delays, varno::REFLECTION_COEFFICIENTS);
            std::vector<float> want(unlimited.size());
            std::size_t want_limited = 0;
            for (std::size_t n = 0; n < unlimited.size(); ++n) {
                want[n] = oracle::limit(unlimited[n], varno::LIMIT_VALUE);
                want_limited += !(unlimited[n] >= -1.0f && unlimited[n] <= 1.0f);
            }
            expect_same_or_both_nan(want, exact_filter(s.x, delays, gain));
            std::size_t limited = 0;
            expect_same_or_both_nan(want, blocked(s.x, delays, gain, {4096}, &limited));
            EXPECT_EQ(limited, want_limited) << "limited outputs";
        }
    }
}

#if VARNO_HAVE_X87_FILTER
// The x87 reading is fast enough for long streams of every kind.
TEST(ExactBlock, MatchesTheX87Reading) {
    const TapDelays delays = delays_at(44100);
    for (const NamedSignal& s : all_kinds(60000)) {
        for (const float gain : {0.8f, 3e4f}) {
            SCOPED_TRACE(testing::Message() << s.what << ", gain " << gain);
            varno::ChannelDelayLine line;
            varno::reset_delay_line(line);
            std::vector<float> want(s.x.size());
            for (std::size_t n = 0; n < s.x.size(); ++n) want[n] = x87::filter_sample(line, s.x[n], gain);
            expect_same_or_both_nan(want, blocked(s.x, delays, gain, {8192}));
        }
    }
}
#endif

// Output-step corners placed in every lane of a call and in the remainder: at each, the sum lands on a
// float midpoint through one tap (tap 11, coefficient -1, so acc = -r), in the normal range (x = 0.5)
// and below 2^-126 (x = 2^-127 + 2^-149). The exact results are known: 0.5 + 2^-24, and x itself, where
// a plain double sum gives 0.5 and x + 2^-149.
TEST(ExactBlock, MidpointCornersInEveryLane) {
    struct Corner {
        const char* what;
        float x;
        float r;
        float gain;
        float want;
    };
    const Corner corners[] = {
        {"normal", 0.5f, signals::pcm(-641), std::ldexp(6700417.0f, -42), 0.5f + 0x1p-24f},
        {"subnormal", 0x1p-127f + 0x1p-149f, 0x1p-50f * (1.0f - 0x1p-16f), 0x1p-100f * (1.0f + 0x1p-16f),
         0x1p-127f + 0x1p-149f},
    };
    const TapDelays delays = delays_at(44100);
    // Calls of 40 samples: one group of 32 lanes and 8 in the remainder. Corner i sits at offset i of its
    // call, 10080 samples (252 calls, more than the longest delay) after the one before.
    constexpr std::size_t CALL = 40;
    constexpr std::size_t SPACING = 252 * CALL;
    constexpr auto AT = static_cast<std::size_t>(458);  // tap 11
    ASSERT_EQ(varno::REFLECTION_DELAYS[11], static_cast<std::int32_t>(AT));
    for (const Corner& c : corners) {
        SCOPED_TRACE(c.what);
        std::vector<float> x(SPACING * (CALL + 1), 0.0f);
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < CALL; ++i) {
            const std::size_t n = SPACING * (i + 1) + i;
            x[n - AT] = c.r;
            x[n] = c.x;
            at.push_back(n);
        }
        const std::vector<float> got = blocked(x, delays, c.gain, {CALL});
        for (const std::size_t n : at) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[n]), std::bit_cast<std::uint32_t>(c.want))
                << "offset " << n % CALL;
        }
    }
}

}  // namespace
