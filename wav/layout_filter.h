// Filtering the audio of any layout but the canonical one: each channel of the file through its own
// any-rate channel (reflection/channel.h), piece by piece.
//
//   input bytes --decode_frames--> one float run per channel --any-rate channel--> outputs
//               --encode_frames--> output bytes
//
// Set up once per run, with every buffer the run needs; filtering allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reflection/channel.h"
#include "riff/wav_layout.h"

namespace varno {

struct LayoutFilter {
    WavLayout layout;
    ChannelShape shape;
    std::size_t piece_frames;  // frames per piece: at most CHANNEL_PIECE, and about a block's bytes
    std::size_t piece_bytes;
    std::unique_ptr<std::uint8_t[]> input;   // piece_bytes of the file's frames
    std::unique_ptr<std::uint8_t[]> output;  // the same, filtered
    std::unique_ptr<ReflectionChannel[]> channels;
    std::unique_ptr<float[]> floats;    // every channel's history, inputs and outputs
    std::unique_ptr<float*[]> inputs;   // inputs[c]: channel c's decoded piece
    std::unique_ptr<float*[]> outputs;  // outputs[c]: channel c's filtered piece
};

// Sets up filter for layout (whose rate the walker has checked); false when memory runs out.
bool set_up_layout_filter(LayoutFilter& filter, const WavLayout& layout);

// Filters the first `frames` (at most piece_frames) whole frames of filter.input into filter.output.
// Returns how many of their samples (every channel) the limiter replaced.
std::size_t filter_layout_frames(LayoutFilter& filter, std::size_t frames, float gain);

}  // namespace varno
