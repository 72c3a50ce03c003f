// Deinterleaving and interleaving frames of any layout the walker accepts, through the conversions of
// samples.h. The codec is chosen once per call, and each loop is built for one conversion, so the
// conversion is inlined into it rather than called per sample (a quarter of a 24-bit run's time when it
// was called through a pointer).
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

namespace {

template <SampleDecoder DECODE>
void decode_run(const std::uint8_t* in, std::size_t frame, std::size_t frames, float* out) {
    for (std::size_t k = 0; k < frames; ++k) out[k] = DECODE(in + k * frame);
}

template <SampleEncoder ENCODE>
void encode_run(const float* in, std::size_t frame, std::size_t frames, std::uint8_t* out) {
    for (std::size_t k = 0; k < frames; ++k) ENCODE(in[k], out + k * frame);
}

// The loop for the layout's conversion; null for a layout the walker would have refused.
using DecodeRun = void (*)(const std::uint8_t*, std::size_t, std::size_t, float*);
using EncodeRun = void (*)(const float*, std::size_t, std::size_t, std::uint8_t*);

DecodeRun decode_run_for(const WavLayout& layout) {
    const SampleDecoder decode = sample_codec(layout).decode;
    if (decode == decode_u8) return decode_run<decode_u8>;
    if (decode == decode_s16) return decode_run<decode_s16>;
    if (decode == decode_s24) return decode_run<decode_s24>;
    if (decode == decode_s32) return decode_run<decode_s32>;
    if (decode == decode_f32) return decode_run<decode_f32>;
    if (decode == decode_f64) return decode_run<decode_f64>;
    return nullptr;
}

EncodeRun encode_run_for(const WavLayout& layout) {
    const SampleEncoder encode = sample_codec(layout).encode;
    if (encode == encode_u8) return encode_run<encode_u8>;
    if (encode == encode_s16) return encode_run<encode_s16>;
    if (encode == encode_s24) return encode_run<encode_s24>;
    if (encode == encode_s32) return encode_run<encode_s32>;
    if (encode == encode_f32) return encode_run<encode_f32>;
    if (encode == encode_f64) return encode_run<encode_f64>;
    return nullptr;
}

}  // namespace

void decode_channel(const WavLayout& layout, const std::uint8_t* bytes, std::size_t frames, std::size_t c, float* out) {
    decode_run_for(layout)(bytes + c * bytes_per_sample(layout), bytes_per_frame(layout), frames, out);
}

void decode_frames(const WavLayout& layout, const std::uint8_t* bytes, std::size_t frames, float* const* channels) {
    const DecodeRun decode = decode_run_for(layout);
    const std::size_t sample = bytes_per_sample(layout);
    const std::size_t frame = bytes_per_frame(layout);
    for (std::size_t c = 0; c < layout.channels; ++c) decode(bytes + c * sample, frame, frames, channels[c]);
}

void encode_frames(const WavLayout& layout, const float* const* channels, std::size_t frames, std::uint8_t* bytes) {
    const EncodeRun encode = encode_run_for(layout);
    const std::size_t sample = bytes_per_sample(layout);
    const std::size_t frame = bytes_per_frame(layout);
    for (std::size_t c = 0; c < layout.channels; ++c) encode(channels[c], frame, frames, bytes + c * sample);
}

}  // namespace varno
