// The any-rate channel of channel.h: its shape for a rate, its history, and the choice between the
// program's fast filter and the exact filter for any float.
#include "channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace varno {
namespace {

// Room after the longest delay in each history: the history slides back once per this many frames.
constexpr std::size_t HISTORY_ROOM = 4 * CHANNEL_PIECE;
// Below this many frames a piece is filtered sample by sample: filter_block lays out its whole history
// for every call, which costs as much as filter_sample on 8 samples and less from 16 on (measured on the
// development machine); lv2apply runs one frame per call.
constexpr std::size_t SHORT_CALL = 8;
// on_grid stops counting here, far beyond any delay.
constexpr std::uint64_t GRID_CEILING = std::uint64_t{1} << 62;

static_assert(CHANNEL_PIECE <= static_cast<std::size_t>(RING_LENGTH), "one piece never laps the delay line's ring");

}  // namespace

std::int32_t scaled_delay(std::int32_t delay, double rate) {
    // For a whole rate delay * rate is exact and a quotient ending in one half is exact too, so halves
    // are recognised exactly before floor(q + 1/2) rounds them up.
    return static_cast<std::int32_t>(std::floor(static_cast<double>(delay) * rate / NATIVE_RATE + 0.5));
}

bool shape_channels(double rate, ChannelShape& shape) {
    if (!(rate >= MINIMUM_RATE && rate <= MAXIMUM_RATE)) return false;
    shape.native_rate = rate == NATIVE_RATE;
    for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) shape.delays[tap] = scaled_delay(REFLECTION_DELAYS[tap], rate);
    shape.longest_delay = static_cast<std::size_t>(*std::max_element(shape.delays.begin(), shape.delays.end()));
    shape.history_length = shape.longest_delay + HISTORY_ROOM;
    return true;
}

void reset_channel(const ChannelShape& shape, ReflectionChannel& channel) {
    reset_delay_line(channel.line);
    std::fill(channel.history, channel.history + shape.longest_delay, 0.0f);
    channel.filled = shape.longest_delay;
    channel.on_grid = GRID_CEILING;  // the silence before the first sample is on the grid
}

void take_channel_inputs(const ChannelShape& shape, ReflectionChannel& channel, const float* in, std::size_t n) {
    if (channel.filled + n > shape.history_length) {
        const std::size_t keep = shape.longest_delay;
        std::memmove(channel.history, channel.history + channel.filled - keep, keep * sizeof(float));
        channel.filled = keep;
    }
    float* x = channel.history + channel.filled;
    std::memcpy(x, in, n * sizeof(float));
    const std::size_t tail = pcm16_tail(x, n);
    channel.on_grid = tail == n ? std::min(channel.on_grid + n, GRID_CEILING) : tail;
}

// filter_block (and filter_sample) are exact only on 16-bit input, so they run only at 44.1 kHz and only
// while every sample a tap reaches, the n new ones and the longest delay before them, is on the grid;
// everything else goes through exact_block.
ChannelPath filter_channel_inputs(const ChannelShape& shape, ReflectionChannel& channel, float* out, std::size_t n,
                                  float gain, BlockScratch* scratch, std::size_t* limited) {
    const float* x = channel.history + channel.filled;
    const bool fast = shape.native_rate && channel.on_grid >= n + static_cast<std::uint64_t>(MAX_DELAY);
    channel.filled += n;
    std::size_t replaced = 0;
    ChannelPath path = ChannelPath::fast;
    if (fast) {
        if (n < SHORT_CALL) {
            for (std::size_t i = 0; i < n; ++i) out[i] = filter_sample(channel.line, x[i], gain, replaced);
        } else if (scratch != nullptr) {
            replaced = filter_block(channel.line, x, out, n, gain, *scratch);
        } else {
            replaced = filter_block(channel.line, x, out, n, gain);
        }
    } else {
        replaced = exact_block(x, out, n, shape.delays, gain);
        if (shape.native_rate) store_in_delay_line(channel.line, x, n);
        path = ChannelPath::exact;
    }
    if (limited != nullptr) *limited += replaced;
    return path;
}

}  // namespace varno
