// The any-rate channel: one channel of the reflection filter at any sample rate and on any float input,
// for every caller that is not the program's 16-bit stereo block path (the plugins, and the program on
// other layouts). A channel keeps its past input in one linear history, which both paths read in place:
//
//   in --copy--> history [ kept past input | piece | room ... ] --> tap sums, output step, limiter --> out
//                                 |
//        every sample a tap can reach on the 16-bit grid: the program's 16-bit steps, at 44.1 kHz its
//            kernel (tap_sums, output_pass), at other rates the grid sums with the rate's delays and the
//            same output_pass, or their plain twins for very short pieces
//        otherwise: exact_block, the same arithmetic for any float, with the delays scaled to the rate
//
// Each piece is appended behind the past it needs; when the room behind it runs out, the kept past slides
// back to the front (one memmove per many pieces). No ring and no per-call layout: the history is the
// channel's only state of past input.
//
// The shape (delays and history length) depends on the rate only, so all channels of a file or of a
// plugin instance share one. Channels never exchange data; give each its own ReflectionChannel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reflection/exact.h"
#include "reflection/reflection.h"

namespace varno {

// The rate the tap delays are counted in, and the rates a channel accepts. At 1000 Hz the shortest
// delay is still 4 samples; at 1536 kHz the longest is under 332000.
inline constexpr double NATIVE_RATE = 44100.0;
inline constexpr double MINIMUM_RATE = 1000.0;
inline constexpr double MAXIMUM_RATE = 1536000.0;

// The most frames one take_channel_inputs / filter_channel_inputs pair may carry.
inline constexpr std::size_t CHANNEL_PIECE = 8192;

// round(delay * rate / 44100), halves rounded up, for rate in [MINIMUM_RATE, MAXIMUM_RATE].
std::int32_t scaled_delay(std::int32_t delay, double rate);

// What every channel at one rate shares.
struct ChannelShape {
    bool native_rate;  // 44100 Hz: the table's own delays, which the fastest 16-bit kernels are built around
    TapDelays delays;
    std::size_t longest_delay;
    std::size_t kept;            // past inputs kept in front of each piece: the longest delay, and at 44.1 kHz
                                 // the WINDOW_HISTORY the 16-bit kernels read
    std::size_t history_length;  // floats per channel history
};

// The shape at rate; false (and shape untouched) when the rate is outside the accepted range.
bool shape_channels(double rate, ChannelShape& shape);

// One channel's state: its past inputs in a linear history, and how many of the latest inputs lie on the
// 16-bit grid. history points at the caller's shape.history_length floats (any alignment).
struct ReflectionChannel {
    float* history;         // history[filled - shape.kept .. filled) is the past the taps reach
    std::size_t filled;     // where the next input goes
    std::uint64_t on_grid;  // the latest inputs on the grid, counted up to a ceiling
};

enum class ChannelPath { fast, exact };

// Empties the channel's past, as at the start of a run.
void reset_channel(const ChannelShape& shape, ReflectionChannel& channel);

// Appends n (at most CHANNEL_PIECE) inputs to the channel's history. A caller that must read every
// input before writing any output (a host passing one buffer in and out) takes all channels' inputs
// first, then filters them.
void take_channel_inputs(const ChannelShape& shape, ReflectionChannel& channel, const float* in, std::size_t n);

// Filters the n inputs take_channel_inputs just appended into out, and says which path it took. out must
// not overlap the history. Works in the history and out alone: no allocation, little stack. When limited
// is given, how many of the n outputs the limiter replaced is added to it.
ChannelPath filter_channel_inputs(const ChannelShape& shape, ReflectionChannel& channel, float* out, std::size_t n,
                                  float gain, std::size_t* limited = nullptr);

}  // namespace varno
