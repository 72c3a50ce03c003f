// The per-channel filtering of layouts other than the canonical one. See layout_filter.h.
#include "wav/layout_filter.h"

#include <new>

#include "riff/chunks.h"
#include "riff/samples.h"

namespace varno {

static_assert(LOWEST_RATE == MINIMUM_RATE && HIGHEST_RATE == MAXIMUM_RATE,
              "the walker accepts the rates the any-rate channel takes");

namespace {

// A piece holds about as many bytes as a block of the canonical path, so a file of many channels reads
// and writes in records of the same size.
constexpr std::size_t PIECE_BYTES = 96000;

}  // namespace

bool set_up_layout_filter(LayoutFilter& filter, const WavLayout& layout) {
    filter.layout = layout;
    if (!shape_channels(static_cast<double>(layout.rate), filter.shape)) return false;
    const std::size_t frame = bytes_per_frame(layout);
    const std::size_t fit = PIECE_BYTES / frame;
    filter.piece_frames = fit == 0 ? 1 : (fit < CHANNEL_PIECE ? fit : CHANNEL_PIECE);
    filter.piece_bytes = filter.piece_frames * frame;
    const std::size_t channels = layout.channels;
    const std::size_t per_channel = filter.shape.history_length + 2 * filter.piece_frames;
    filter.input.reset(new (std::nothrow) std::uint8_t[filter.piece_bytes]);
    filter.output.reset(new (std::nothrow) std::uint8_t[filter.piece_bytes]);
    filter.channels.reset(new (std::nothrow) ReflectionChannel[channels]);
    filter.floats.reset(new (std::nothrow) float[channels * per_channel]);
    filter.inputs.reset(new (std::nothrow) float*[channels]);
    filter.outputs.reset(new (std::nothrow) float*[channels]);
    if (!filter.input || !filter.output || !filter.channels || !filter.floats || !filter.inputs || !filter.outputs) {
        return false;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        float* base = filter.floats.get() + c * per_channel;
        filter.channels[c].history = base;
        filter.inputs[c] = base + filter.shape.history_length;
        filter.outputs[c] = filter.inputs[c] + filter.piece_frames;
        reset_channel(filter.shape, filter.channels[c]);
    }
    return true;
}

std::size_t filter_layout_frames(LayoutFilter& filter, std::size_t frames, float gain) {
    decode_frames(filter.layout, filter.input.get(), frames, filter.inputs.get());
    // The channels never exchange data, so one channel after another gives what frame by frame would.
    std::size_t limited = 0;
    for (std::size_t c = 0; c < filter.layout.channels; ++c) {
        take_channel_inputs(filter.shape, filter.channels[c], filter.inputs[c], frames);
        filter_channel_inputs(filter.shape, filter.channels[c], filter.outputs[c], frames, gain, &limited);
    }
    encode_frames(filter.layout, filter.outputs.get(), frames, filter.output.get());
    return limited;
}

}  // namespace varno
