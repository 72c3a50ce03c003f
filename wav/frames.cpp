// The block step of a run: one 96000-byte block of interleaved 16-bit stereo frames in, the same block
// filtered out.
//
//   input block --decode--> left window  [ history | 24000 inputs ] --filter_window--> left outputs  --encode--+
//               \-decode--> right window [ history | 24000 inputs ] --filter_window--> right outputs --encode--+
//                                                                                             output block <--+
//
// Each channel's inputs are decoded straight into its filter window, behind the history the window keeps
// from block to block, and the outputs are encoded straight from where the filter's output pass leaves
// them: no input or output is copied on the way, and no ring is kept.
#include "wav/frames.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "reflection/cpu_clones.h"

namespace varno {
namespace {

// Decoding and encoding are a small share of a block's work only if they are vectorised as well as the
// filter, so they are built once per CPU level (VARNO_CPU_CLONES). A frame is handled as one 32-bit
// word, left sample in the low half: on a little-endian CPU that is the file's byte order, and the
// compiler turns the loops into whole-vector loads, shifts and stores.

VARNO_CPU_CLONES void decode_block(const std::uint8_t* bytes, float* left, float* right) {
    for (std::size_t k = 0; k < FRAMES_PER_BLOCK; ++k) {
        const std::uint8_t* frame = bytes + k * BYTES_PER_FRAME;
        if constexpr (std::endian::native == std::endian::little) {
            std::uint32_t word = 0;
            std::memcpy(&word, frame, sizeof word);
            // Arithmetic shifts extend each half's sign: the two 16-bit samples, as decode_sample reads them.
            const std::int32_t low = static_cast<std::int32_t>(word << 16) >> 16;
            const std::int32_t high = static_cast<std::int32_t>(word) >> 16;
            left[k] = static_cast<float>(low) * 0.000030517578125f;
            right[k] = static_cast<float>(high) * 0.000030517578125f;
        } else {
            left[k] = decode_sample(frame[0], frame[1]);
            right[k] = decode_sample(frame[2], frame[3]);
        }
    }
}

VARNO_CPU_CLONES void encode_block(const float* left, const float* right, std::uint8_t* bytes) {
    for (std::size_t k = 0; k < FRAMES_PER_BLOCK; ++k) {
        std::uint8_t* frame = bytes + k * BYTES_PER_FRAME;
        if constexpr (std::endian::native == std::endian::little) {
            const auto low = static_cast<std::uint16_t>(encode_sample(left[k]));
            const auto high = static_cast<std::uint16_t>(encode_sample(right[k]));
            const std::uint32_t word = low | static_cast<std::uint32_t>(high) << 16;
            std::memcpy(frame, &word, sizeof word);
        } else {
            store_sample(frame, encode_sample(left[k]));
            store_sample(frame + 2, encode_sample(right[k]));
        }
    }
}

// The block step on a whole block of input, with the filter run on its first `count` frames only: the
// limiter's count is then that of those frames, and the frames after them are left unfiltered.
std::size_t filter_first_frames(const ChannelDelayLine (&delay_lines)[2], BlockFrames& frames,
                                const std::uint8_t* input, std::size_t count, std::uint8_t* output, float gain) {
    if (!frames.started) {
        for (int channel = 0; channel < 2; ++channel) start_window(delay_lines[channel], frames.windows[channel]);
        frames.started = true;
    }
    decode_block(input, frames.windows[0] + WINDOW_HISTORY, frames.windows[1] + WINDOW_HISTORY);
    // The channels never exchange data, so filtering all of one and then the other gives the same
    // samples as alternating left and right frame by frame.
    std::size_t limited = 0;
    for (int channel = 0; channel < 2; ++channel) {
        limited += filter_window(frames.windows[channel], frames.outputs[channel], count, gain);
        // Outputs past count are encoded too, as silence: the caller keeps only the first count frames.
        std::fill(frames.outputs[channel] + count, frames.outputs[channel] + FRAMES_PER_BLOCK, 0.0f);
    }
    encode_block(frames.outputs[0], frames.outputs[1], output);
    return limited;
}

}  // namespace

std::size_t filter_frames(const ChannelDelayLine (&delay_lines)[2], BlockFrames& frames, const std::uint8_t* input,
                          std::uint8_t* output, float gain) {
    return filter_first_frames(delay_lines, frames, input, FRAMES_PER_BLOCK, output, gain);
}

std::size_t filter_last_frames(const ChannelDelayLine (&delay_lines)[2], BlockFrames& frames, std::uint8_t* input,
                               std::size_t count, std::uint8_t* output, float gain) {
    std::memset(input + count * BYTES_PER_FRAME, 0, BLOCK_BYTES - count * BYTES_PER_FRAME);
    return filter_first_frames(delay_lines, frames, input, count, output, gain);
}

}  // namespace varno
