// The headroom meter behind varno_headroom against the literal oracle without its limiter: the same peak,
// to the bit, at the same sample, and the same count of samples the limiter changes, for signals that hit
// the limiter hard; and the attenuation it advises, applied with the worst requantisation, keeps the
// output within full scale.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/float_signals.h"
#include "reflection/headroom.h"
#include "tests/support/oracle.h"
#include "reflection/reflection.h"
#include "tests/support/signals.h"

namespace {

struct Figures {
    float peak = 0.0f;
    std::int64_t peak_at = -1;
    std::int64_t limited = 0;
};

Figures figures_of(const std::vector<float>& y) {
    Figures f;
    for (std::size_t n = 0; n < y.size(); ++n) {
        if (y[n] > 1.0f || y[n] < -1.0f) ++f.limited;
        if (std::fabs(y[n]) > f.peak || f.peak_at < 0) {
            f.peak = std::fabs(y[n]);
            f.peak_at = static_cast<std::int64_t>(n);
        }
    }
    return f;
}

// The meter fed in pieces of the given size.
std::unique_ptr<varno::ChannelMeter> metered(const std::vector<float>& x, float gain, std::size_t piece) {
    auto meter = std::make_unique<varno::ChannelMeter>();
    varno::reset_meter(*meter);
    for (std::size_t start = 0; start < x.size(); start += piece) {
        varno::meter_block(*meter, x.data() + start, std::min(piece, x.size() - start), gain);
    }
    return meter;
}

struct Case {
    const char* what;
    std::vector<float> x;
    float gain;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"loud music, gain 0.8", signals::music(30011, 7), 0.8f},
        {"loud music, gain -1.7", signals::music(30011, 8), -1.7f},
        {"full-scale noise, gain 2", signals::noise(30011, 9), 2.0f},
        {"impulses, gain 3.25", signals::impulses(30011), 3.25f},
        {"quiet music, gain 0.3",
         [] {
             std::vector<float> x = signals::music(30011, 10);
             for (float& v : x) v = std::trunc(v * 256.0f) / 1024.0f;  // 12 dB down, still 16-bit samples
             return x;
         }(),
         0.3f},
    };
    return all;
}

TEST(HeadroomMeter, MatchesTheOracleWithoutTheLimiter) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Figures want = figures_of(
            oracle::unlimited_signal(c.x, c.gain, varno::REFLECTION_DELAYS, varno::REFLECTION_COEFFICIENTS));
        // Every case but the quiet one drives the limiter hard; the quiet one never.
        if (&c == &cases().back()) {
            EXPECT_EQ(want.limited, 0);
        } else {
            EXPECT_GT(want.limited, 20);
        }
        for (const std::size_t piece : {std::size_t{24000}, std::size_t{4093}}) {
            const auto got = metered(c.x, c.gain, piece);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(got->peak)),
                      std::bit_cast<std::uint32_t>(want.peak));
            EXPECT_EQ(got->peak_at, want.peak_at);
            EXPECT_EQ(got->limited, want.limited);
            EXPECT_EQ(got->samples, static_cast<std::int64_t>(c.x.size()));
        }
    }
}

// The meter of the other layouts: the any-rate channel at 48 kHz on 24-bit material, and at 44.1 kHz on
// material that leaves the 16-bit grid part of the way (so the channel switches paths), against the
// oracle with the delays scaled to the rate.
TEST(HeadroomMeter, AnyRateChannelMatchesTheOracle) {
    struct RateCase {
        const char* what;
        std::uint32_t rate;
        std::vector<float> x;
        float gain;
    };
    std::vector<float> mixed = signals::music(30011, 12);
    for (std::size_t i = 12000; i < 14000; ++i) mixed[i] *= 1.0000001f;  // off the grid for a while
    const RateCase rate_cases[] = {
        {"24-bit at 48 kHz, gain 2", 48000, float_signals::pcm24(30011, 11), 2.0f},
        {"music leaving the grid at 44.1 kHz, gain -1.7", 44100, mixed, -1.7f},
    };
    for (const RateCase& c : rate_cases) {
        SCOPED_TRACE(c.what);
        varno::ChannelShape shape{};
        ASSERT_TRUE(varno::shape_channels(c.rate, shape));
        const Figures want =
            figures_of(oracle::unlimited_signal(c.x, c.gain, shape.delays, varno::REFLECTION_COEFFICIENTS));
        EXPECT_GT(want.limited, 20);
        auto meter = std::make_unique<varno::ChannelMeter>();
        varno::reset_meter(*meter);
        std::vector<float> history(shape.history_length);
        auto channel = std::make_unique<varno::ReflectionChannel>();
        channel->history = history.data();
        varno::reset_channel(shape, *channel);
        for (std::size_t start = 0; start < c.x.size(); start += 5001) {
            const std::size_t count = std::min<std::size_t>(5001, c.x.size() - start);
            varno::meter_channel(*meter, shape, *channel, c.x.data() + start, count, c.gain);
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(meter->peak)), std::bit_cast<std::uint32_t>(want.peak));
        EXPECT_EQ(meter->peak_at, want.peak_at);
        EXPECT_EQ(meter->limited, want.limited);
    }
}

// Lowered by the advised attenuation and rounded back to 16 bits, with every sample pushed the whole
// requantisation allowance in the direction that raises the loudest output (through its tap's sign),
// the output still stays within full scale: the advice holds for sox's rounding and dither at their
// worst. The meter, held to the oracle above, measures both inputs.
TEST(HeadroomMeter, AdvisedAttenuationKeepsTheLimiterIdle) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const auto loud = metered(c.x, c.gain, 24000);
        const double db = varno::attenuation_db(loud->peak, c.gain);
        if (loud->limited == 0) {
            EXPECT_EQ(db, 0.0);
            continue;
        }
        ASSERT_GT(db, 0.0);
        const double factor = std::pow(10.0, -db / 20.0);
        const auto n = static_cast<std::size_t>(loud->peak_at);
        // The sign of the loudest output before the limiter, from the oracle. Output n depends on inputs
        // 0..n only, so the oracle runs up to n and no further.
        const std::vector<float> upto(c.x.begin(), c.x.begin() + static_cast<std::ptrdiff_t>(n) + 1);
        const float loudest =
            oracle::unlimited_signal(upto, c.gain, varno::REFLECTION_DELAYS, varno::REFLECTION_COEFFICIENTS).back();
        const double toward = loudest > 0.0f ? 1.0 : -1.0;
        std::vector<double> push(c.x.size(), toward);
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            const auto d = static_cast<std::size_t>(varno::REFLECTION_DELAYS[tap]);
            const double sign = c.gain * varno::REFLECTION_COEFFICIENTS[tap] > 0.0f ? 1.0 : -1.0;
            if (n >= d) push[n - d] = toward * sign;
        }
        std::vector<float> lowered(c.x.size());
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            // Off the exact lowered value by at most REQUANTISATION_STEPS after the rounding.
            const double s = std::round(static_cast<double>(c.x[i]) * 32768.0 * factor +
                                        (varno::REQUANTISATION_STEPS - 0.5) * push[i]);
            lowered[i] = signals::pcm(static_cast<int>(std::fmax(-32768.0, std::fmin(32767.0, s))));
        }
        const auto after = metered(lowered, c.gain, 24000);
        EXPECT_EQ(after->limited, 0) << db << " dB leaves a peak of " << after->peak;
        EXPECT_LE(after->peak, 1.0);
    }
}

TEST(HeadroomMeter, AttenuationTable) {
    struct Row {
        double peak;
        float gain;
        double want_db;
    };
    const Row rows[] = {
        {0.5, 0.8f, 0.0},        // below full scale: nothing to do
        {1.0, 2.0f, 0.0},        // exactly full scale passes the limiter
        {2.0, 0.0f, 6.1},        // 6.02 dB plus the requantisation allowance, rounded up
        {1.5, 3.0f, 3.6},        // 3.52 dB plus a larger allowance at gain 3
        {1.0001, 1.0f, 0.1},     // just over: the smallest step
        {10.0, 1e6f, INFINITY},  // one step of input already overshoots
    };
    for (const Row& r : rows) {
        EXPECT_EQ(varno::attenuation_db(r.peak, r.gain), r.want_db) << r.peak << " at gain " << r.gain;
    }
}

}  // namespace
