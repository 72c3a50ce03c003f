// Every kernel held bit for bit to the sequential filter_sample: long fixed-seed signals of every kind,
// gains of many sizes and signs (up to those that overflow into the limiter), odd splits, and per-sample
// and per-block calls mixed on one line. Each kernel this CPU has is tested, whatever the dispatcher
// would pick.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/compare.h"
#include "tests/support/filter_runs.h"
#include "reflection/reflection.h"
#include "tests/support/signals.h"

namespace {

using signals::NamedSignal;
using testing_support::expect_same_bits;
using testing_support::filter_sample_by_sample;
using testing_support::filter_in_pieces;
using varno::Kernel;

class KernelTest : public testing_support::OnEachKernel {};

const std::vector<NamedSignal>& test_signals() {
    static const std::vector<NamedSignal> all = {
        {"noise", signals::noise(3 * 24000 + 777, 1)},
        {"music", signals::music(3 * 24000 + 777, 2)},
        {"impulses", signals::impulses(3 * 24000 + 777)},
        {"double corner", signals::corner(3 * 24000, -641, 458, 0.5f)},
        {"64-bit corner", signals::corner(3 * 24000, -6061, 186, 0.5f)},
    };
    return all;
}

TEST_P(KernelTest, MatchesFilterSampleOnEverySignalAndGain) {
    const float gains[] = {0.8f, -0.8f, 1.0f, -1.7f, 3.25f, 1e-3f, -7e-6f, 1e-30f, -1e-45f, 4096.0f, -6e5f,
                           1e30f, FLT_MAX, -FLT_MAX, std::ldexp(6700417.0f, -42), 0x1.424316p-21f, 0.0f};
    for (const NamedSignal& s : test_signals()) {
        for (const float gain : gains) {
            SCOPED_TRACE(testing::Message() << s.what << " gain " << gain);
            const std::vector<float> want = filter_sample_by_sample(s.x, gain);
            varno::ChannelDelayLine line;
            expect_same_bits(want, filter_in_pieces(s.x, gain, {24000}, line));
        }
    }
}

// Any split gives the same output and leaves the line as filter_sample would: pieces shorter than a
// vector, than a kernel group, longer than a chunk, and single filter_sample calls in between.
TEST_P(KernelTest, AnySplitGivesTheSameOutput) {
    const std::vector<float>& x = test_signals()[1].x;
    const float gain = -1.3f;
    const std::vector<float> want = filter_sample_by_sample(x, gain);
    varno::ChannelDelayLine whole;
    varno::reset_delay_line(whole);
    for (const float v : x) varno::filter_sample(whole, v, gain);
    const std::vector<std::vector<std::size_t>> splits = {
        {1}, {7, 0, 129, 0, 0, 4093}, {16000}, {9600, 3, 30000}, {5000, 0}, {127, 128, 129, 255, 256, 257},
    };
    for (const auto& sizes : splits) {
        SCOPED_TRACE(sizes.size());
        varno::ChannelDelayLine line;
        expect_same_bits(want, filter_in_pieces(x, gain, sizes, line));
        EXPECT_EQ(line.write_index % varno::RING_LENGTH, whole.write_index % varno::RING_LENGTH);
        for (std::int32_t j = 0; j < varno::RING_LENGTH; ++j) ASSERT_EQ(line.ring[j], whole.ring[j]) << j;
    }
}

// The output-step corner where a double sum lands on a float midpoint (see signals::corner), placed in
// every part of a kernel call: first and last lanes of the wide groups, the single-register groups after
// them and the one-sample remainder. Each corner lies far enough from the next that only its own tap
// reaches it, so its output is known: 0.5 + 2^-24, where a kernel that skipped the exact redo would
// give 0.5.
TEST_P(KernelTest, MidpointCornersInEveryPartOfACall) {
    constexpr std::size_t PIECE = 4093;
    constexpr std::size_t CORNER_AT = 458;  // tap 11, coefficient -1.0
    const std::size_t offsets[] = {0, 1, 15, 16, 191, 192, 2000, 4031, 4032, 4047, 4048, 4079, 4080, 4081, 4092};
    std::vector<float> x(PIECE * (3 * std::size(offsets) + 3), 0.0f);
    std::vector<std::size_t> corners;
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        const std::size_t at = PIECE * (3 * i + 1) + offsets[i];  // 3 pieces apart: beyond the longest delay
        x[at - CORNER_AT] = signals::pcm(-641);
        x[at] = 0.5f;
        corners.push_back(at);
    }
    const float gain = std::ldexp(6700417.0f, -42);
    const std::vector<float> want = filter_sample_by_sample(x, gain);
    varno::ChannelDelayLine line;
    const std::vector<float> got = filter_in_pieces(x, gain, {PIECE}, line);
    expect_same_bits(want, got);
    for (const std::size_t at : corners) EXPECT_EQ(got[at], 0.5f + std::ldexp(1.0f, -24)) << "corner at " << at;
}

// start_window and filter_window, the run's form of filter_block: a window started from a fresh line or
// from one that filter_sample has taken past a ring wrap, then blocks of the run's size and odd ones
// written behind the history; the same outputs as filter_sample on one line throughout.
TEST_P(KernelTest, FilterWindowMatchesFilterSample) {
    const std::vector<float>& x = test_signals()[0].x;
    struct Window {
        alignas(64) float x[varno::WINDOW_HISTORY + 24000];
    };
    const auto window = std::make_unique<Window>();
    for (const float gain : {0.8f, 1.0f, -0.5f, 1e30f}) {
        for (const std::size_t by_sample : {std::size_t{0}, std::size_t{12345}}) {
            SCOPED_TRACE(testing::Message() << "gain " << gain << ", " << by_sample << " samples first");
            const std::vector<float> want = filter_sample_by_sample(x, gain);
            varno::ChannelDelayLine line;
            varno::reset_delay_line(line);
            std::vector<float> got(x.size());
            for (std::size_t n = 0; n < by_sample; ++n) got[n] = varno::filter_sample(line, x[n], gain);
            varno::start_window(line, window->x);
            const std::size_t sizes[] = {24000, 17, 5, 24000, 3001};
            std::size_t start = by_sample;
            for (std::size_t k = 0; start < x.size(); ++k) {
                const std::size_t count = std::min(sizes[k % std::size(sizes)], x.size() - start);
                std::copy(x.begin() + static_cast<std::ptrdiff_t>(start),
                          x.begin() + static_cast<std::ptrdiff_t>(start + count), window->x + varno::WINDOW_HISTORY);
                varno::filter_window(window->x, got.data() + start, count, gain);
                start += count;
            }
            expect_same_bits(want, got);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, testing::ValuesIn(varno::ALL_KERNELS), testing_support::kernel_param_name);

TEST(KernelChoice, ThisCpuUsesAFastKernel) {
    EXPECT_NE(varno::active_kernel(), Kernel::sequential);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) {
        EXPECT_TRUE(varno::kernel_supported(Kernel::avx512));
    }
    EXPECT_TRUE(varno::kernel_supported(Kernel::sse2));
#endif
}

// Storing inputs without filtering them leaves the line as filtering them does, from a ring whose write
// index sits anywhere: short stores, stores that wrap, and stores longer than the ring.
TEST(DelayLine, StoringInputsLeavesItAsFilteringDoes) {
    constexpr std::size_t RING = varno::RING_LENGTH;
    const std::vector<float> x = signals::music(5 * RING, 5);  // the longest store after the latest start
    for (const std::size_t before : {std::size_t{0}, std::size_t{1}, RING - 3}) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, RING - 1, RING, RING + 3,
                                        3 * RING + 17}) {
            SCOPED_TRACE(testing::Message() << before << " filtered, then " << count);
            varno::ChannelDelayLine filtered;
            varno::ChannelDelayLine stored;
            varno::reset_delay_line(filtered);
            varno::reset_delay_line(stored);
            for (std::size_t n = 0; n < before; ++n) {
                varno::filter_sample(filtered, x[n], 0.8f);
                varno::filter_sample(stored, x[n], 0.8f);
            }
            for (std::size_t n = before; n < before + count; ++n) varno::filter_sample(filtered, x[n], 0.8f);
            varno::store_in_delay_line(stored, x.data() + before, count);
            EXPECT_EQ(stored.write_index % varno::RING_LENGTH, filtered.write_index % varno::RING_LENGTH);
            for (std::size_t j = 0; j < RING; ++j) ASSERT_EQ(stored.ring[j], filtered.ring[j]) << j;
            // and the line filters on as the filtered one does
            EXPECT_EQ(varno::filter_sample(stored, 0.25f, 0.8f), varno::filter_sample(filtered, 0.25f, 0.8f));
        }
    }
}

// The choice made on first use is the last, and fastest, of ALL_KERNELS that this CPU supports (the
// kernel tests switch kernels and put the choice back after each test).
TEST(KernelChoice, FirstUseTakesTheFastestKernelTheCpuHas) {
    Kernel fastest = Kernel::sequential;
    for (const Kernel kernel : varno::ALL_KERNELS) {
        if (varno::kernel_supported(kernel)) fastest = kernel;
    }
    EXPECT_EQ(varno::kernel_name(varno::active_kernel()), std::string(varno::kernel_name(fastest)));
}

}  // namespace
