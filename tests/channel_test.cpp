// The any-rate channel (reflection/channel.h) on its own: the fast path reads each piece where it lies in
// the channel's history, so pieces of every length starting at every alignment go through each kernel
// this CPU has, at 44.1 kHz and 48 kHz, held to the literal oracle; and the slide that moves the kept past
// back to the front of the history, on the fast and the exact path, held to the plain filters.
#include "reflection/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/support/compare.h"
#include "tests/support/filter_runs.h"
#include "tests/support/float_signals.h"
#include "tests/support/oracle.h"
#include "tests/support/signals.h"

namespace {

using testing_support::delays_at;
using testing_support::expect_same_bits;
using testing_support::expect_same_or_both_nan;

// A channel whose history starts `offset` floats into its storage. The rest of the storage starts as NaN,
// so a read of anything the channel did not write would show in the outputs.
struct TestChannel {
    varno::ChannelShape shape{};
    std::vector<float> storage;
    varno::ReflectionChannel channel{};

    TestChannel(double rate, std::size_t offset) {
        EXPECT_TRUE(varno::shape_channels(rate, shape));
        storage.assign(offset + shape.history_length, std::numeric_limits<float>::quiet_NaN());
        channel.history = storage.data() + offset;
        varno::reset_channel(shape, channel);
    }

    // x[start .. start + n) through the channel into y; the path it took.
    varno::ChannelPath feed(const std::vector<float>& x, std::vector<float>& y, std::size_t start, std::size_t n,
                            float gain, std::size_t& limited) {
        varno::take_channel_inputs(shape, channel, x.data() + start, n);
        return varno::filter_channel_inputs(shape, channel, y.data() + start, n, gain, &limited);
    }
};

// Pieces of 1, 2, ..., LONGEST frames: every remainder of every kernel's group, and, as the pieces follow
// one another in the history, starts at every float of a 64-byte line.
constexpr std::size_t LONGEST = 300;
constexpr std::size_t STREAM = LONGEST * (LONGEST + 1) / 2;
constexpr float LOUD_GAIN = 1.3f;  // the limiter replaces some outputs of the music

struct OracleRun {
    std::vector<float> x;
    std::vector<float> want;
    std::size_t limited;
};

// The rates of the fast path's two forms: the table's own delays (the program's kernel), and a rate's
// scaled delays (the kernels' grid sums).
constexpr std::int64_t FAST_RATES[] = {44100, 48000};

OracleRun make_music_run(std::int64_t rate) {
    OracleRun made;
    made.x = signals::music(STREAM, 91);
    const std::vector<float> unlimited =
        oracle::unlimited_signal(made.x, LOUD_GAIN, delays_at(rate), varno::REFLECTION_COEFFICIENTS);
    made.limited = 0;
    for (const float y : unlimited) {
        made.want.push_back(oracle::limit(y, varno::LIMIT_VALUE));
        made.limited += varno::is_limited(y);
    }
    return made;
}

const OracleRun& music_run(std::int64_t rate) {
    static const OracleRun runs[] = {make_music_run(FAST_RATES[0]), make_music_run(FAST_RATES[1])};
    return runs[rate == FAST_RATES[0] ? 0 : 1];
}

class ChannelOnEachKernel : public testing_support::OnEachKernel {};

// The kernels read the history in place, wherever a piece starts: every piece of 16-bit music takes the fast
// path, at 44.1 kHz and at 48 kHz, and every output is the oracle's, the limiter's count included, with the
// history at several offsets from a line.
TEST_P(ChannelOnEachKernel, PiecesOfEveryLengthAtEveryStartMatchTheOracle) {
    for (const std::int64_t rate : FAST_RATES) {
        const OracleRun& run = music_run(rate);
        const auto hz = static_cast<double>(rate);
        ASSERT_GT(STREAM, TestChannel(hz, 0).shape.history_length) << "the stream makes the history slide";
        ASSERT_GT(run.limited, 0u);
        constexpr std::size_t OFFSETS[] = {0, 1, 5, 15};  // floats from a 64-byte line, if the storage starts on one
        for (const std::size_t offset : OFFSETS) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, offset " << offset);
            TestChannel c(hz, offset);
            std::vector<float> got(STREAM);
            std::size_t limited = 0;
            std::size_t start = 0;
            for (std::size_t n = 1; n <= LONGEST; start += n, ++n) {
                ASSERT_EQ(c.feed(run.x, got, start, n, LOUD_GAIN, limited), varno::ChannelPath::fast) << n << " frames";
            }
            expect_same_bits(run.want, got, "pieces of 1 to 300 frames");
            EXPECT_EQ(limited, run.limited);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ChannelOnEachKernel, testing::ValuesIn(varno::ALL_KERNELS),
                         testing_support::kernel_param_name);

// Pieces that fill the history's room exactly (no slide yet), then one frame over (the kept past slides
// to the front), then whole pieces again: at 44.1 kHz on 16-bit music (fast path, kept = the kernels'
// reach), at 48 kHz on 16-bit music (fast path with the rate's delays, kept = the longest delay) and at
// 48 kHz on input that leaves the grid (exact path). The outputs go on as the plain filters give them
// across every slide.
TEST(Channel, SlideKeepsThePastTheTapsReach) {
    struct Case {
        double rate;
        std::vector<float> x;
        varno::ChannelPath path;
        std::vector<float> want;
    };
    const std::vector<float> music = signals::music(100000, 92);
    const std::vector<float> switching = float_signals::switching(100000, 93);
    const Case cases[] = {
        {44100.0, music, varno::ChannelPath::fast, testing_support::filter_sample_by_sample(music, 0.8f)},
        {48000.0, music, varno::ChannelPath::fast, testing_support::exact_filter(music, delays_at(48000), 0.8f)},
        {48000.0, switching, varno::ChannelPath::exact,
         testing_support::exact_filter(switching, delays_at(48000), 0.8f)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        TestChannel c(k.rate, 3);
        const std::size_t kept = c.shape.kept;
        EXPECT_GE(kept, testing_support::longest(delays_at(static_cast<std::int64_t>(k.rate))));
        if (k.rate == 44100.0) {
            EXPECT_GE(kept, varno::WINDOW_HISTORY);
        }
        const std::size_t room = c.shape.history_length - kept;
        std::vector<float> got(k.x.size());
        std::size_t limited = 0;
        std::size_t start = 0;
        // Fill the room exactly, in whole pieces and one remainder.
        while (start < room) {
            const std::size_t n = std::min(varno::CHANNEL_PIECE, room - start);
            c.feed(k.x, got, start, n, 0.8f, limited);
            start += n;
        }
        EXPECT_EQ(c.channel.filled, c.shape.history_length) << "no slide while the piece still fits";
        // One frame over: the past slides, then this frame lands behind it.
        c.feed(k.x, got, start, 1, 0.8f, limited);
        start += 1;
        EXPECT_EQ(c.channel.filled, kept + 1);
        while (start < k.x.size()) {
            const std::size_t n = std::min(varno::CHANNEL_PIECE - 1, k.x.size() - start);
            const varno::ChannelPath path = c.feed(k.x, got, start, n, 0.8f, limited);
            if (k.path == varno::ChannelPath::fast) {
                EXPECT_EQ(path, varno::ChannelPath::fast) << start;
            }
            start += n;
        }
        expect_same_or_both_nan(k.want, got);
    }
}

}  // namespace
