// Deinterleaving and interleaving frames of any layout the walker accepts, through the conversions of
// samples.h. One table holds each encoding and depth with its conversions and the loops built around them,
// chosen once per call (per channel); each loop inlines its conversion rather than calling it per sample
// (a quarter of a 24-bit run's time when it was called through a pointer).
#include "riff/samples.h"

namespace varno {

namespace {

template <SampleDecoder DECODE>
void decode_run(const std::uint8_t* in, std::size_t frame, std::size_t frames, float* out) {
    for (std::size_t k = 0; k < frames; ++k) out[k] = DECODE(in + k * frame);
}

template <SampleEncoder ENCODE>
void encode_run(const float* in, std::size_t frame, std::size_t frames, std::uint8_t* out) {
    for (std::size_t k = 0; k < frames; ++k) ENCODE(in[k], out + k * frame);
}

using DecodeRun = void (*)(const std::uint8_t*, std::size_t, std::size_t, float*);
using EncodeRun = void (*)(const float*, std::size_t, std::size_t, std::uint8_t*);

// Every encoding and depth the walker accepts: its conversions, and the loops built around them.
struct Codec {
    SampleEncoding encoding;
    unsigned bits;
    SampleDecoder decode;
    SampleEncoder encode;
    DecodeRun decode_run;
    EncodeRun encode_run;
};

template <SampleDecoder DECODE, SampleEncoder ENCODE>
constexpr Codec codec(SampleEncoding encoding, unsigned bits) {
    return {encoding, bits, DECODE, ENCODE, decode_run<DECODE>, encode_run<ENCODE>};
}

constexpr Codec CODECS[] = {
    codec<decode_u8, encode_u8>(SampleEncoding::pcm, 8),
    codec<decode_s16, encode_s16>(SampleEncoding::pcm, 16),
    codec<decode_s24, encode_s24>(SampleEncoding::pcm, 24),
    codec<decode_s32, encode_s32>(SampleEncoding::pcm, 32),
    codec<decode_f32, encode_f32>(SampleEncoding::ieee_float, 32),
    codec<decode_f64, encode_f64>(SampleEncoding::ieee_float, 64),
};

// The layout's row; null for a layout the walker would have refused.
const Codec* codec_for(const WavLayout& layout) {
    for (const Codec& c : CODECS) {
        if (c.encoding == layout.encoding && c.bits == layout.bits) return &c;
    }
    return nullptr;
}

}  // namespace

SampleCodec sample_codec(const WavLayout& layout) {
    const Codec* c = codec_for(layout);
    if (c == nullptr) return {nullptr, nullptr};
    return {c->decode, c->encode};
}

void decode_channel(const WavLayout& layout, const std::uint8_t* bytes, std::size_t frames, std::size_t c, float* out) {
    codec_for(layout)->decode_run(bytes + c * bytes_per_sample(layout), bytes_per_frame(layout), frames, out);
}

void decode_frames(const WavLayout& layout, const std::uint8_t* bytes, std::size_t frames, float* const* channels) {
    for (std::size_t c = 0; c < layout.channels; ++c) decode_channel(layout, bytes, frames, c, channels[c]);
}

void encode_frames(const WavLayout& layout, const float* const* channels, std::size_t frames, std::uint8_t* bytes) {
    const EncodeRun encode = codec_for(layout)->encode_run;
    const std::size_t sample = bytes_per_sample(layout);
    const std::size_t frame = bytes_per_frame(layout);
    for (std::size_t c = 0; c < layout.channels; ++c) encode(channels[c], frame, frames, bytes + c * sample);
}

}  // namespace varno
