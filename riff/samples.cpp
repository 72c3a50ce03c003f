// Deinterleaving and interleaving frames of any layout the walker accepts, through the conversions of
// samples.h. One codec is chosen per call, not per sample.
#include "riff/samples.h"

namespace varno {

SampleCodec sample_codec(const WavLayout& layout) {
    if (layout.encoding == SampleEncoding::ieee_float) {
        if (layout.bits == 32) return {decode_f32, encode_f32};
        if (layout.bits == 64) return {decode_f64, encode_f64};
        return {nullptr, nullptr};
    }
    switch (layout.bits) {
        case 8:
            return {decode_u8, encode_u8};
        case 16:
            return {decode_s16, encode_s16};
        case 24:
            return {decode_s24, encode_s24};
        case 32:
            return {decode_s32, encode_s32};
        default:
            return {nullptr, nullptr};
    }
}

void decode_frames(const WavLayout& layout, const std::uint8_t* bytes, std::size_t frames, float* const* channels) {
    const SampleDecoder decode = sample_codec(layout).decode;
    const std::size_t sample = bytes_per_sample(layout);
    const std::size_t frame = bytes_per_frame(layout);
    for (std::size_t c = 0; c < layout.channels; ++c) {
        const std::uint8_t* in = bytes + c * sample;
        float* out = channels[c];
        for (std::size_t k = 0; k < frames; ++k) out[k] = decode(in + k * frame);
    }
}

void encode_frames(const WavLayout& layout, const float* const* channels, std::size_t frames, std::uint8_t* bytes) {
    const SampleEncoder encode = sample_codec(layout).encode;
    const std::size_t sample = bytes_per_sample(layout);
    const std::size_t frame = bytes_per_frame(layout);
    for (std::size_t c = 0; c < layout.channels; ++c) {
        std::uint8_t* out = bytes + c * sample;
        const float* in = channels[c];
        for (std::size_t k = 0; k < frames; ++k) encode(in[k], out + k * frame);
    }
}

}  // namespace varno
