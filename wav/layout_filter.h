// Filtering the audio of any layout but the canonical one: each channel of the file through its own
// any-rate channel (reflection/channel.h), piece by piece.
//
//   input bytes --decode_channel--> one float run per channel --any-rate channel--> outputs
//               --encode_frames--> output bytes
//
// Channels never exchange data, so a file of two or more channels is shared between the calling thread
// and one helper thread when the process may run on two processors or more: the helper decodes and
// filters the upper half of the channels while the caller does the lower half, and the caller encodes
// the piece once both are done. Either way every output is the same float.
//
// Set up once per run, with every buffer and the helper the run needs; filtering allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reflection/channel.h"
#include "riff/wav_layout.h"

namespace varno {

// The helper thread of a LayoutFilter; ending it (the deleter) waits for it to finish.
struct ChannelHelper;
struct ChannelHelperEnd {
    void operator()(ChannelHelper* helper) const;
};

struct LayoutFilter {
    WavLayout layout;
    ChannelShape shape;
    std::size_t piece_frames;  // frames per piece: at most four times CHANNEL_PIECE, about four blocks' bytes
    std::size_t piece_bytes;
    std::unique_ptr<std::uint8_t[]> input;   // piece_bytes of the file's frames
    std::unique_ptr<std::uint8_t[]> output;  // the same, filtered
    std::unique_ptr<ReflectionChannel[]> channels;
    std::unique_ptr<float[]> floats;    // every channel's history, inputs and outputs
    std::unique_ptr<float*[]> inputs;   // inputs[c]: channel c's decoded piece
    std::unique_ptr<float*[]> outputs;  // outputs[c]: channel c's filtered piece
    std::size_t own_channels;           // channels [0, own_channels) are filtered by the caller
    std::unique_ptr<ChannelHelper, ChannelHelperEnd> helper;  // the rest, when there is a helper
};

// Sets up filter for layout (whose rate the walker has checked), with a helper thread where it pays;
// false when memory runs out. A helper that cannot be started leaves every channel to the caller. The
// helper works on filter where it lies: do not move filter after this.
bool set_up_layout_filter(LayoutFilter& filter, const WavLayout& layout);

// Filters the first `frames` (at most piece_frames) whole frames of filter.input into filter.output.
// Returns how many of their samples (every channel) the limiter replaced.
std::size_t filter_layout_frames(LayoutFilter& filter, std::size_t frames, float gain);

}  // namespace varno
