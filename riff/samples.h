// The sample conversions of every layout the program reads: a sample's bytes to the filter's float, and
// the filtered float back to the same bytes. Little-endian by shifts, so the file's byte order holds on
// any CPU.
//
//   n-bit PCM s      in: s / 2^(n-1) as a float (32-bit: rounded to the nearest float)
//                    out: y * 2^(n-1) truncated toward zero, 2^(n-1) (y = +1.0) stored as 2^(n-1) - 1
//   8-bit PCM u      in: (u - 128) / 128              out: as above, plus 128
//   32-bit float     in and out as they are
//   64-bit float     in: rounded to the nearest float out: widened, exactly
//
// For 8, 16 and 24 bits a sample and its float are exact images of each other, so gain 0 gives back
// every byte. The truncation is spelled out in integers, so it holds whatever rounding mode is in force.
#pragma once

#include <cstddef>
#include <cstdint>

#include "riff/wav_layout.h"

namespace varno {

inline std::uint32_t load_u16(const std::uint8_t* b) { return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8; }
inline std::uint32_t load_u24(const std::uint8_t* b) { return load_u16(b) | std::uint32_t{b[2]} << 16; }
inline std::uint32_t load_u32(const std::uint8_t* b) { return load_u24(b) | std::uint32_t{b[3]} << 24; }
inline std::uint64_t load_u64(const std::uint8_t* b) {
    return std::uint64_t{load_u32(b)} | std::uint64_t{load_u32(b + 4)} << 32;
}

inline void store_u16(std::uint8_t* b, std::uint32_t v) {
    b[0] = static_cast<std::uint8_t>(v & 0xFFu);
    b[1] = static_cast<std::uint8_t>((v >> 8) & 0xFFu);
}
inline void store_u24(std::uint8_t* b, std::uint32_t v) {
    store_u16(b, v);
    b[2] = static_cast<std::uint8_t>((v >> 16) & 0xFFu);
}
inline void store_u32(std::uint8_t* b, std::uint32_t v) {
    store_u24(b, v);
    b[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_u64(std::uint8_t* b, std::uint64_t v) {
    store_u32(b, static_cast<std::uint32_t>(v));
    store_u32(b + 4, static_cast<std::uint32_t>(v >> 32));
}

// The sign of an n-bit two's-complement field in the low bits of v.
inline std::int32_t sign_extend(std::uint32_t v, int bits) {
    const std::uint32_t sign = std::uint32_t{1} << (bits - 1);
    return static_cast<std::int32_t>((v ^ sign) - sign);
}

// y * 2^(bits-1) truncated toward zero, for y in [-1, 1] as the limiter leaves it (NaN cannot come out of
// the limiter). Exactly +1.0 would be one past the largest sample and is stored as the largest.
inline std::int32_t truncate_scaled(float y, int bits) {
    if (bits <= 24) {
        // Scaling by a power of two is exact in a float, and so is truncating the result (|y| * 2^23 fits
        // an int32): the same integer as the double form below, in the float unit.
        const std::int32_t largest = (std::int32_t{1} << (bits - 1)) - 1;
        const auto v = static_cast<std::int32_t>(y * static_cast<float>(largest + 1));
        return v > largest ? largest : v;
    }
    const double scaled = static_cast<double>(y) * static_cast<double>(std::uint64_t{1} << (bits - 1));
    const auto v = static_cast<std::int64_t>(scaled);  // truncates toward zero; exact, |scaled| <= 2^31
    const std::int64_t largest = (std::int64_t{1} << (bits - 1)) - 1;
    return static_cast<std::int32_t>(v > largest ? largest : v);
}

inline float decode_u8(const std::uint8_t* b) { return static_cast<float>(int{b[0]} - 128) * 0.0078125f; }
inline float decode_s16(const std::uint8_t* b) {
    return static_cast<float>(sign_extend(load_u16(b), 16)) * 0.000030517578125f;
}
inline float decode_s24(const std::uint8_t* b) {
    return static_cast<float>(sign_extend(load_u24(b), 24)) * 0.00000011920928955078125f;  // 2^-23
}
// Up to 31 significant bits: the conversion to float rounds to nearest (ties to even); the scaling by
// 2^-31 is then exact.
inline float decode_s32(const std::uint8_t* b) {
    return static_cast<float>(static_cast<std::int32_t>(load_u32(b))) * 4.656612873077392578125e-10f;
}
// The float layouts' bits through the compilers' builtin: the WebAssembly toolchain's libc++ has no
// std::bit_cast, and this room shares no header with the filter's (reflection/bits.h).
inline float decode_f32(const std::uint8_t* b) { return __builtin_bit_cast(float, load_u32(b)); }
inline float decode_f64(const std::uint8_t* b) { return static_cast<float>(__builtin_bit_cast(double, load_u64(b))); }

inline void encode_u8(float y, std::uint8_t* b) { b[0] = static_cast<std::uint8_t>(truncate_scaled(y, 8) + 128); }
inline void encode_s16(float y, std::uint8_t* b) { store_u16(b, static_cast<std::uint32_t>(truncate_scaled(y, 16))); }
inline void encode_s24(float y, std::uint8_t* b) { store_u24(b, static_cast<std::uint32_t>(truncate_scaled(y, 24))); }
inline void encode_s32(float y, std::uint8_t* b) { store_u32(b, static_cast<std::uint32_t>(truncate_scaled(y, 32))); }
inline void encode_f32(float y, std::uint8_t* b) { store_u32(b, __builtin_bit_cast(std::uint32_t, y)); }
inline void encode_f64(float y, std::uint8_t* b) {
    store_u64(b, __builtin_bit_cast(std::uint64_t, static_cast<double>(y)));
}

using SampleDecoder = float (*)(const std::uint8_t*);
using SampleEncoder = void (*)(float, std::uint8_t*);

struct SampleCodec {
    SampleDecoder decode;
    SampleEncoder encode;
};

// The pair for a layout's encoding and depth; both null for one the walker would have refused.
SampleCodec sample_codec(const WavLayout& layout);

// Deinterleaves: channels[c][k] = channel c of frame k as a float, for k < frames.
void decode_frames(const WavLayout& layout, const std::uint8_t* bytes, std::size_t frames, float* const* channels);

// Deinterleaves channel c alone: out[k] = channel c of frame k, for k < frames. Callers that share the
// channels of one piece between threads decode each its own.
void decode_channel(const WavLayout& layout, const std::uint8_t* bytes, std::size_t frames, std::size_t c, float* out);

// Interleaves: channels[c][k] written as channel c of frame k, for k < frames.
void encode_frames(const WavLayout& layout, const float* const* channels, std::size_t frames, std::uint8_t* bytes);

}  // namespace varno
