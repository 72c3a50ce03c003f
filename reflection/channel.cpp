// The any-rate channel of channel.h: its shape for a rate, its history, and the choice between the
// program's fast filter (16-bit input, any rate) and the exact filter for any float.
#include "reflection/channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "reflection/kernels.h"

namespace varno {
namespace {

// Room after the kept past in each history: the history slides back once per this many frames.
constexpr std::size_t HISTORY_ROOM = 4 * CHANNEL_PIECE;
// Below this many frames a piece on the fast path goes through the plain twins, sample by sample: a kernel
// fills no register of 16 outputs there and would run the same plain tap sum (lv2apply runs one frame per
// call).
constexpr std::size_t SHORT_CALL = 16;
// on_grid stops counting here, far beyond any delay.
constexpr std::uint64_t GRID_CEILING = std::uint64_t{1} << 62;

static_assert(WINDOW_HISTORY >= static_cast<std::size_t>(MAX_DELAY), "the kernels' reach covers every delay");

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
    shape.kept = shape.native_rate ? std::max(shape.longest_delay, WINDOW_HISTORY) : shape.longest_delay;
    shape.history_length = shape.kept + HISTORY_ROOM;
    return true;
}

void reset_channel(const ChannelShape& shape, ReflectionChannel& channel) {
    std::fill(channel.history, channel.history + shape.kept, 0.0f);
    channel.filled = shape.kept;
    channel.on_grid = GRID_CEILING;  // the silence before the first sample is on the grid
}

void take_channel_inputs(const ChannelShape& shape, ReflectionChannel& channel, const float* in, std::size_t n) {
    if (channel.filled + n > shape.history_length) {
        const std::size_t keep = shape.kept;
        std::memmove(channel.history, channel.history + channel.filled - keep, keep * sizeof(float));
        channel.filled = keep;
    }
    float* x = channel.history + channel.filled;
    std::memcpy(x, in, n * sizeof(float));
    const std::size_t tail = pcm16_tail(x, n);
    channel.on_grid = tail == n ? std::min(channel.on_grid + n, GRID_CEILING) : tail;
}

// The 16-bit kernels are exact only on 16-bit input, so they run only while every sample a tap reaches, the
// n new ones and the longest delay before them, is on the grid; everything else goes through exact_block.
// At 44.1 kHz the fast path is the program's kernel (tap_sums, built around the table's delays); at other
// rates the row's grid sums with the rate's delays, the same steps and so the same bits, then the same
// output pass, which needs only the inputs on the grid (filter.cpp). Both paths read the piece where it
// lies in the history: the kernels read up to kept inputs in front of it, at any alignment.
ChannelPath filter_channel_inputs(const ChannelShape& shape, ReflectionChannel& channel, float* out, std::size_t n,
                                  float gain, std::size_t* limited) {
    const float* x = channel.history + channel.filled;
    const bool fast = channel.on_grid >= n + static_cast<std::uint64_t>(shape.longest_delay);
    channel.filled += n;
    std::size_t replaced = 0;
    ChannelPath path = ChannelPath::fast;
    if (fast) {
        // The tap sums go straight into out, and the output pass turns them into outputs in place. A short
        // piece takes the plain twins (the sequential kernel's row), which need no whole register.
        if (n < SHORT_CALL) {
            kernels::plain_grid_sums(x, out, n, shape.delays);
            replaced = kernels::plain_output_pass(x, out, out, n, gain);
        } else {
            const KernelRow& row = kernel_row();
            if (shape.native_rate) {
                row.tap_sums(x, out, n);
            } else {
                row.grid_sums(x, out, n, shape.delays);
            }
            replaced = row.output_pass(x, out, out, n, gain);
        }
    } else {
        replaced = exact_block(x, out, n, shape.delays, gain);
        path = ChannelPath::exact;
    }
    if (limited != nullptr) *limited += replaced;
    return path;
}

}  // namespace varno
