// Frames: the conversions between a file's 16-bit samples and the filter's floats, and the block step
// that filters one 96000-byte block of stereo frames through both channels' reflection filters: the path
// of the canonical layout (16-bit stereo at 44.1 kHz).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wav/layout.h"
#include "reflection/reflection.h"

namespace varno {

// A little-endian signed 16-bit sample as a float: s * 2^-15, exact.
inline float decode_sample(std::uint8_t low, std::uint8_t high) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    return static_cast<float>(s) * 0.000030517578125f;
}

// A filtered value back to 16 bits: y * 32768 truncated toward zero. The limiter keeps y in [-1, 1];
// exactly +1.0 would give 32768, one past the largest sample, and is stored as 32767.
inline std::int16_t encode_sample(float y) {
    const auto v = static_cast<std::int32_t>(y * 32768.0f);
    return static_cast<std::int16_t>(v > 32767 ? 32767 : v);
}

inline void store_sample(std::uint8_t* bytes, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    bytes[0] = static_cast<std::uint8_t>(u & 0xFFu);
    bytes[1] = static_cast<std::uint8_t>(u >> 8);
}

// The block step's buffers: each channel's filter window (its last WINDOW_HISTORY inputs, then the
// block's decoded inputs) and its outputs. From the first block on the windows carry the channels'
// filter state; the run's delay lines give only its start.
struct BlockFrames {
    alignas(64) float windows[2][WINDOW_HISTORY + FRAMES_PER_BLOCK];
    alignas(64) float outputs[2][FRAMES_PER_BLOCK];
    bool started = false;  // the windows hold the delay lines' history
};

static_assert((WINDOW_HISTORY + FRAMES_PER_BLOCK) % 16 == 0, "every window starts on a 64-byte line");

// Filters one block: decodes input's frames into the windows, runs each channel's filter and encodes the
// outputs into output, as filter_sample per sample would on delay_lines (0 left, 1 right). The first
// call takes the channels' history from delay_lines; later calls continue from the windows and leave
// delay_lines as they are. Returns how many of the block's samples (both channels) the limiter replaced.
std::size_t filter_frames(const ChannelDelayLine (&delay_lines)[2], BlockFrames& frames, const std::uint8_t* input,
                          std::uint8_t* output, float gain);

// The last, part-block of a run: its first `count` frames (fewer than a block) filtered into output, as
// filter_frames would have filtered them in a whole block. The rest of input is zeroed first; silence
// after the last frame changes no earlier output, the filter looking only back, and only those frames
// are filtered. Returns how many of their samples (both channels) the limiter replaced.
std::size_t filter_last_frames(const ChannelDelayLine (&delay_lines)[2], BlockFrames& frames, std::uint8_t* input,
                               std::size_t count, std::uint8_t* output, float gain);

}  // namespace varno
