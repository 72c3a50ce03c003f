// The plugin core called as hosts call it: blocks of 1, 7, 1024, 4096 and mixed sizes, outputs in buffers
// of their own, in their channel's input buffer or in the other channel's, ports reconnected to fresh
// buffers before every run, activate after a deactivate, a caller's flush-to-zero and rounding mode,
// 16-bit and other streams in turns, other sample rates. Outputs are held bit for bit to filter_sample
// where the input is 16-bit at 44.1 kHz, and otherwise to exact_sample, the plain exact filter (itself
// held to the literal oracle), and on a shorter stream to the oracle directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "tests/support/compare.h"
#include "tests/support/filter_runs.h"
#include "tests/support/float_signals.h"
#include "tests/support/oracle.h"
#include "tests/support/signals.h"
#include "tests/support/small_stack.h"
#include "plugins/theatre.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// Counts the allocations made while `counting` is set, to show run_theatre makes none.
namespace {
bool counting = false;
std::size_t allocations = 0;
}  // namespace

// GCC cannot see that the replaced new and delete below pair malloc with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The array forms are left alone: the standard library's call the single forms, and a sanitizer
// runtime brings its own of both halves.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size) {
    if (void* p = operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using testing_support::delays_at;
using testing_support::exact_filter;
using testing_support::expect_same_or_both_nan;
using testing_support::filter_sample_by_sample;
using varno::TapDelays;
using varno::Theatre;

struct Stream {
    std::vector<std::vector<float>> channel;
};

// Where a host puts the outputs: in buffers of their own, in the same channel's input buffer, or in the
// other channel's input buffer (LV2 lets a host share any input with any output).
enum class Placement { separate, in_place, crossed };

// Runs the instance over the stream as a host does: before each run every port is connected to fresh
// buffers holding that block, placed as asked, and the gain port to a control value.
Stream run_as_host(Theatre& theatre, const Stream& in, const std::vector<std::size_t>& blocks, Placement placement,
                   float gain) {
    const std::size_t length = in.channel[0].size();
    Stream out{std::vector<std::vector<float>>(in.channel.size(), std::vector<float>(length))};
    float control = gain;
    std::size_t k = 0;
    for (std::size_t start = 0; start < length; ++k) {
        const std::size_t n = std::min(blocks[k % blocks.size()], length - start);
        std::vector<std::vector<float>> inputs;
        std::vector<std::vector<float>> outputs;
        for (const auto& x : in.channel) {
            inputs.emplace_back(x.begin() + static_cast<std::ptrdiff_t>(start),
                                x.begin() + static_cast<std::ptrdiff_t>(start + n));
            outputs.emplace_back(n, std::numeric_limits<float>::quiet_NaN());
        }
        auto output_buffer = [&](std::uint32_t c) -> std::vector<float>& {
            if (placement == Placement::in_place) return inputs[c];
            if (placement == Placement::crossed) return inputs[inputs.size() - 1 - c];
            return outputs[c];
        };
        const std::size_t channels = varno::theatre_channels(theatre);
        for (std::uint32_t port = 0; port < varno::theatre_port_count(channels); ++port) {
            const varno::PortInfo info = varno::theatre_port(channels, port);
            void* data = &control;
            if (info.role == varno::PortRole::audio_in) data = inputs[info.channel].data();
            if (info.role == varno::PortRole::audio_out) data = output_buffer(info.channel).data();
            varno::connect_theatre_port(theatre, port, data);
        }
        varno::run_theatre(theatre, n);
        for (std::size_t c = 0; c < in.channel.size(); ++c) {
            const std::vector<float>& result = output_buffer(static_cast<std::uint32_t>(c));
            std::copy(result.begin(), result.end(), out.channel[c].begin() + static_cast<std::ptrdiff_t>(start));
        }
        start += n;
    }
    return out;
}

// How many samples (every channel's, summed) went through the fast and the exact path since activation.
std::uint64_t fast_frames(const Theatre& theatre) { return varno::theatre_path_counts(theatre).fast; }
std::uint64_t exact_frames(const Theatre& theatre) { return varno::theatre_path_counts(theatre).exact; }

// Left: 16-bit music broken by stretches of 24-bit, float and subnormal input, so the fast path is
// entered and left; right: 16-bit music all along, which stays on the fast path whatever the left does.
struct Expected {
    Stream in;
    std::vector<float> left;
    std::vector<float> right;
};

const Expected& stereo_case() {
    static const Expected e = [] {
        Expected made;
        made.in.channel = {float_signals::switching(130000, 21), signals::music(130000, 22)};
        made.left = exact_filter(made.in.channel[0], delays_at(44100), 0.8f);
        made.right = filter_sample_by_sample(made.in.channel[1], 0.8f);
        return made;
    }();
    return e;
}

struct HostPattern {
    const char* name;
    std::vector<std::size_t> blocks;
    Placement placement;
};

class HostCalls : public testing::TestWithParam<HostPattern> {};

TEST_P(HostCalls, StereoAt44100MatchesTheFilterBitForBit) {
    const Expected& e = stereo_case();
    const varno::TheatreHandle owned = varno::create_theatre(2, 44100.0);
    ASSERT_TRUE(owned);
    const Stream got = run_as_host(*owned, e.in, GetParam().blocks, GetParam().placement, 0.8f);
    {
        SCOPED_TRACE("left, switching");
        expect_same_or_both_nan(e.left, got.channel[0]);
    }
    {
        SCOPED_TRACE("right, 16-bit");
        expect_same_or_both_nan(e.right, got.channel[1]);
    }
    EXPECT_GT(fast_frames(*owned), 0u);
    EXPECT_GT(exact_frames(*owned), 0u);
}

TEST_P(HostCalls, MonoAt48000MatchesTheExactFilter) {
    static const Stream in{{float_signals::quiet(60000, 23)}};
    static const std::vector<float> want = exact_filter(in.channel[0], delays_at(48000), -1.0f);
    const varno::TheatreHandle owned = varno::create_theatre(1, 48000.0);
    ASSERT_TRUE(owned);
    const Stream got = run_as_host(*owned, in, GetParam().blocks, GetParam().placement, -1.0f);
    expect_same_or_both_nan(want, got.channel[0]);
    // 16-bit input all along: the fast path, with the 48 kHz delays, for every frame.
    EXPECT_EQ(fast_frames(*owned), in.channel[0].size());
    EXPECT_EQ(exact_frames(*owned), 0u);
}

const HostPattern HOST_PATTERNS[] = {
    {"blocks_of_1", {1}, Placement::separate},
    {"blocks_of_7_in_place", {7}, Placement::in_place},
    {"blocks_of_1024", {1024}, Placement::separate},
    {"blocks_of_1024_in_place", {1024}, Placement::in_place},
    {"blocks_of_1024_crossed", {1024}, Placement::crossed},
    {"blocks_of_4096", {4096}, Placement::separate},
    {"mixed", {1, 4096, 7, 1024, 31, 32, 33, 8191, 8192, 8193, 20000, 333}, Placement::separate},
    {"mixed_in_place", {5000, 1, 1, 64, 9999}, Placement::in_place},
    {"mixed_crossed", {3, 8192, 9000}, Placement::crossed},
};

std::string pattern_name(const testing::TestParamInfo<HostPattern>& info) { return info.param.name; }

// A pattern as GoogleTest prints a parameter: its name.
void PrintTo(const HostPattern& pattern, std::ostream* os) { *os << pattern.name; }

INSTANTIATE_TEST_SUITE_P(Patterns, HostCalls, testing::ValuesIn(HOST_PATTERNS), pattern_name);

// The core against the oracle itself on a stream that leaves and re-enters the grid.
TEST(PluginCore, MatchesTheOracle) {
    std::vector<float> x = signals::music(24000, 31);
    const std::vector<float> other = float_signals::any_float(24000, 32);
    for (std::size_t n = 11000; n < 11050; ++n) x[n] = other[n];
    const std::vector<float> want =
        oracle::filter_signal(x, 1.3f, delays_at(44100), varno::REFLECTION_COEFFICIENTS, varno::LIMIT_VALUE);
    const varno::TheatreHandle owned = varno::create_theatre(1, 44100.0);
    const Stream got = run_as_host(*owned, Stream{{x}}, {1024}, Placement::in_place, 1.3f);
    expect_same_or_both_nan(want, got.channel[0]);
}

// The fast path runs for a block exactly when the block and the longest delay's inputs before it (9525 at
// 44.1 kHz) are on the grid, at the table's rate and at another: never while an off-grid sample is within
// reach, and again as soon as none is.
TEST(PluginCore, FastPathExactlyWhereEveryReachableSampleIsOnTheGrid) {
    constexpr std::size_t BLOCK = 1024;
    std::vector<float> x = signals::music(100 * BLOCK, 33);
    const std::size_t off_grid[] = {20 * BLOCK + 5, 21 * BLOCK + 100, 60 * BLOCK};
    for (const std::size_t n : off_grid) x[n] = 0.3f;  // not a multiple of 2^-15
    for (const std::int64_t rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        const TapDelays delays = delays_at(rate);
        std::uint64_t fast = 0;
        for (std::size_t start = 0; start < x.size(); start += BLOCK) {
            bool reachable_off = false;
            for (const std::size_t n : off_grid) {
                reachable_off |= n < start + BLOCK && n + testing_support::longest(delays) >= start;
            }
            if (!reachable_off) fast += BLOCK;
        }
        ASSERT_LT(fast, x.size());
        const varno::TheatreHandle owned = varno::create_theatre(1, static_cast<double>(rate));
        const Stream got = run_as_host(*owned, Stream{{x}}, {BLOCK}, Placement::separate, 0.8f);
        EXPECT_EQ(fast_frames(*owned), fast);
        EXPECT_EQ(exact_frames(*owned), x.size() - fast);
        expect_same_or_both_nan(exact_filter(x, delays, 0.8f), got.channel[0]);
    }
}

// activate after a deactivate empties the history: the second stream comes out as from a fresh instance,
// on the left through the exact filter, on the right through the fast path (one history serves both),
// which the right channel takes from the first sample on although its first stream was off the grid.
TEST(PluginCore, ActivateStartsAfresh) {
    const Stream first{{float_signals::any_float(30000, 41), float_signals::pcm24(30000, 42)}};
    const Stream second{{float_signals::pcm24(30000, 43), signals::noise(30000, 44)}};
    const varno::TheatreHandle fresh = varno::create_theatre(2, 44100.0);
    const Stream want = run_as_host(*fresh, second, {4096}, Placement::separate, 0.8f);
    const varno::TheatreHandle reused = varno::create_theatre(2, 44100.0);
    run_as_host(*reused, first, {4096}, Placement::separate, 0.8f);
    varno::activate_theatre(*reused);
    const Stream got = run_as_host(*reused, second, {4096}, Placement::separate, 0.8f);
    expect_same_or_both_nan(want.channel[0], got.channel[0]);
    expect_same_or_both_nan(want.channel[1], got.channel[1]);
    EXPECT_EQ(exact_frames(*reused), second.channel[0].size());
    EXPECT_EQ(fast_frames(*reused), second.channel[1].size());
}

#if defined(__x86_64__) || defined(__aarch64__)
// A caller that flushes subnormals to zero, treats subnormal inputs as zero and rounds toward zero gets
// the same bits, and its own floating-point state back, exception flags included.
TEST(PluginCore, CallersFloatingPointStateChangesNothing) {
    const Stream in{{float_signals::tiny(20000, 51), float_signals::any_float(20000, 52)}};
    const varno::TheatreHandle plain_instance = varno::create_theatre(2, 48000.0);
    const Stream want = run_as_host(*plain_instance, in, {1024}, Placement::separate, 1e30f);
    const varno::TheatreHandle instance = varno::create_theatre(2, 48000.0);
#if defined(__x86_64__)
    const unsigned int saved = _mm_getcsr();
    // FTZ, DAZ, round toward zero, every exception masked, the inexact flag raised.
    const unsigned int caller = 0x8000u | 0x0040u | 0x6000u | 0x1F80u | 0x0020u;
    _mm_setcsr(caller);
    const Stream got = run_as_host(*instance, in, {1024}, Placement::separate, 1e30f);
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(saved);
#else
    std::uint64_t saved = 0;
    asm volatile("mrs %0, fpcr" : "=r"(saved));
    const std::uint64_t caller = (std::uint64_t{1} << 24) | (std::uint64_t{3} << 22);  // FZ, round toward zero
    asm volatile("msr fpcr, %0" : : "r"(caller));
    const Stream got = run_as_host(*instance, in, {1024}, Placement::separate, 1e30f);
    std::uint64_t after = 0;
    asm volatile("mrs %0, fpcr" : "=r"(after));
    asm volatile("msr fpcr, %0" : : "r"(saved));
#endif
    EXPECT_EQ(after, caller);
    expect_same_or_both_nan(want.channel[0], got.channel[0]);
    expect_same_or_both_nan(want.channel[1], got.channel[1]);
}
#endif

// An instance of any channel count: the ports are every input, every output, then the gain, and each
// channel is filtered on its own (here channel c carries 16-bit music when c is even and a stream that
// leaves the grid when c is odd), whether the outputs have buffers of their own or another channel's input
// buffer.
TEST(PluginCore, AnyChannelCount) {
    for (const std::size_t channels : {std::size_t{3}, std::size_t{6}}) {
        SCOPED_TRACE(channels);
        EXPECT_EQ(varno::theatre_port_count(channels), 2 * channels + 1);
        for (std::uint32_t port = 0; port < varno::theatre_port_count(channels); ++port) {
            const varno::PortInfo info = varno::theatre_port(channels, port);
            const varno::PortRole role = port < channels       ? varno::PortRole::audio_in
                                         : port < 2 * channels ? varno::PortRole::audio_out
                                                               : varno::PortRole::gain;
            EXPECT_EQ(info.role, role) << port;
            if (role != varno::PortRole::gain) {
                EXPECT_EQ(info.channel, port % channels) << port;
            }
        }
        Stream in;
        std::vector<std::vector<float>> want;
        for (std::size_t c = 0; c < channels; ++c) {
            const auto seed = static_cast<std::uint32_t>(100 + c);
            if (c % 2 == 0) {
                in.channel.push_back(signals::music(40000, seed));
                want.push_back(filter_sample_by_sample(in.channel.back(), 0.8f));
            } else {
                in.channel.push_back(float_signals::switching(40000, seed));
                want.push_back(exact_filter(in.channel.back(), delays_at(44100), 0.8f));
            }
        }
        for (const Placement placement : {Placement::separate, Placement::crossed}) {
            const varno::TheatreHandle owned = varno::create_theatre(channels, 44100.0);
            ASSERT_TRUE(owned);
            EXPECT_EQ(varno::theatre_channels(*owned), channels);
            const Stream got = run_as_host(*owned, in, {1, 4096, 7, 1024, 333}, placement, 0.8f);
            for (std::size_t c = 0; c < channels; ++c) {
                SCOPED_TRACE(c);
                expect_same_or_both_nan(want[c], got.channel[c]);
            }
            EXPECT_GT(fast_frames(*owned), 0u);
            EXPECT_GT(exact_frames(*owned), 0u);
        }
    }
}

TEST(PluginCore, DelaysKeepTheirTimesAtEveryRate) {
    for (const std::int64_t rate :
         {1000, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000, 1536000}) {
        const TapDelays want = delays_at(rate);
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            ASSERT_EQ(varno::scaled_delay(varno::REFLECTION_DELAYS[tap], static_cast<double>(rate)), want[tap])
                << rate << " Hz, tap " << tap;
        }
        const varno::TheatreHandle owned = varno::create_theatre(1, static_cast<double>(rate));
        ASSERT_TRUE(owned) << rate;
        EXPECT_EQ(varno::theatre_shape(*owned).delays, want);
        EXPECT_EQ(varno::theatre_shape(*owned).native_rate, rate == 44100);
    }
    struct Row {
        std::int32_t delay;
        double rate;
        std::int32_t want;
    };
    const Row rows[] = {
        {186, 48000.0, 202},    {9525, 48000.0, 10367},
        {9525, 96000.0, 20735}, {225, 22050.0, 113},  // 112.5: halves round up
        {263, 22050.0, 132},                          // 131.5
        {251, 11025.0, 63},                           // 62.75
        {9525, 44100.0, 9525},
    };
    for (const Row& r : rows) EXPECT_EQ(varno::scaled_delay(r.delay, r.rate), r.want) << r.delay << " at " << r.rate;
}

// No channels, a count whose histories no memory could hold (refused before any allocation), and rates
// outside the accepted range.
TEST(PluginCore, RefusesChannelCountsAndRatesOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 4;
    const std::pair<std::size_t, double> refused[] = {{0, 44100.0},   {huge, 44100.0}, {huge, 1000.0},
                                                      {2, 0.0},       {2, -44100.0},   {2, 999.0},
                                                      {2, 1536001.0}, {1, nan},        {1, inf}};
    for (const auto& [channels, rate] : refused) {
        EXPECT_FALSE(varno::create_theatre(channels, rate)) << channels << " channels at " << rate;
    }
}

// A gain that is not finite counts as 0: the input comes back unchanged.
TEST(PluginCore, GainThatIsNotFiniteCountsAsZero) {
    const Stream in{{signals::music(20000, 61)}};
    for (const float gain : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()}) {
        const varno::TheatreHandle owned = varno::create_theatre(1, 44100.0);
        expect_same_or_both_nan(in.channel[0], run_as_host(*owned, in, {1024}, Placement::separate, gain).channel[0]);
    }
}

// run allocates nothing, whatever path and block size; a port number beyond the plugin's is ignored,
// and a run before the audio ports are connected writes nothing and does not crash.
TEST(PluginCore, RunAllocatesNothingAndToleratesCarelessHosts) {
    const std::vector<float> x = float_signals::switching(60000, 71);
    std::vector<float> y(x.size());
    float gain = 0.8f;
    const varno::TheatreHandle owned = varno::create_theatre(1, 44100.0);
    Theatre& t = *owned;
    varno::run_theatre(t, 64);
    varno::connect_theatre_port(t, 7, nullptr);
    varno::connect_theatre_port(t, 0, const_cast<float*>(x.data()));
    varno::connect_theatre_port(t, 1, y.data());
    varno::connect_theatre_port(t, 2, &gain);
    counting = true;
    for (std::size_t start = 0; start + 4096 <= x.size(); start += 4096 + 1) {
        varno::connect_theatre_port(t, 0, const_cast<float*>(x.data() + start));
        varno::connect_theatre_port(t, 1, y.data() + start);
        varno::run_theatre(t, 4096);
        varno::run_theatre(t, 1);
    }
    counting = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(fast_frames(t), 0u);
    EXPECT_GT(exact_frames(t), 0u);
}

// A host's audio thread may have a small stack. The fast path reads the instance's own history in place
// and needs no working storage, so a run needs little stack: here a 64 KB thread runs 16-bit blocks at
// 44.1 kHz through the kernels.
TEST(PluginCore, RunsOnASmallThreadStack) {
    const std::vector<float> x = signals::music(3 * 4096 + 20000, 81);
    const varno::Kernel chosen = varno::active_kernel();
    // Every kernel this CPU has: in a Debug build each keeps its own frames, and none may be large.
    for (const varno::Kernel kernel : varno::ALL_KERNELS) {
        if (!varno::use_kernel(kernel)) continue;
        SCOPED_TRACE(varno::kernel_name(kernel));
        const varno::TheatreHandle owned = varno::create_theatre(1, 44100.0);
        ASSERT_TRUE(owned);
        std::vector<float> y(x.size());
        float gain = 0.8f;
        varno::connect_theatre_port(*owned, 2, &gain);
        ASSERT_TRUE(testing_support::run_on_small_stack([&] {
            for (std::size_t start = 0; start < x.size(); start += 4096) {
                const std::size_t n = std::min<std::size_t>(4096, x.size() - start);
                varno::connect_theatre_port(*owned, 0, const_cast<float*>(x.data() + start));
                varno::connect_theatre_port(*owned, 1, y.data() + start);
                varno::run_theatre(*owned, n);
            }
        }));
        EXPECT_GT(fast_frames(*owned), 0u);
        expect_same_or_both_nan(filter_sample_by_sample(x, 0.8f), y);
    }
    varno::use_kernel(chosen);
}

}  // namespace
