// What a run knows of an input file's layout: how its samples are written, how many channels at what
// rate, and where its audio lies. The chunk walker (chunks.h) fills one in, the sample conversions
// (samples.h) read it, and the run and its commentary act on it. Knows no filter and no file descriptor.
#pragma once

#include <cstdint>

namespace varno {

enum class SampleEncoding : std::uint8_t { pcm, ieee_float };

// Where the layout came from: a RIFF/RF64/BW64 header that was walked, or a file that is not RIFF at
// all, read the original way (44 bytes kept as they are, 16-bit stereo at 44.1 kHz after them).
enum class LayoutSource : std::uint8_t { riff_header, raw };

// The audio runs to the end of the file: a streamed file's data size (0 or 0xFFFFFFFF), a size past the
// end, or a file that is not RIFF.
inline constexpr std::uint64_t AUDIO_TO_END = ~std::uint64_t{0};

// The header length of the raw reading: the canonical header's 44 bytes, wherever they came from.
inline constexpr std::uint64_t RAW_HEADER_BYTES = 44;

struct WavLayout {
    SampleEncoding encoding;
    std::uint16_t bits;      // per sample: 8, 16, 24, 32 (PCM) or 32, 64 (float)
    std::uint16_t channels;  // 1 up
    std::uint32_t rate;      // frames per second
    std::uint64_t audio_start;  // the byte where the first sample is
    std::uint64_t audio_bytes;  // the data chunk's size, or AUDIO_TO_END
    LayoutSource source;
};

// 16-bit stereo PCM at 44.1 kHz: the layout the program's block path and its console were made for.
inline constexpr WavLayout CANONICAL_LAYOUT = {SampleEncoding::pcm, 16, 2, 44100, RAW_HEADER_BYTES, AUDIO_TO_END,
                                               LayoutSource::raw};

constexpr std::uint32_t bytes_per_sample(const WavLayout& layout) { return layout.bits / 8u; }
constexpr std::uint32_t bytes_per_frame(const WavLayout& layout) {
    return static_cast<std::uint32_t>(layout.channels) * bytes_per_sample(layout);
}

// The samples are 16-bit stereo PCM at 44.1 kHz, wherever the audio starts and however long it is.
constexpr bool is_canonical(const WavLayout& layout) {
    return layout.encoding == CANONICAL_LAYOUT.encoding && layout.bits == CANONICAL_LAYOUT.bits &&
           layout.channels == CANONICAL_LAYOUT.channels && layout.rate == CANONICAL_LAYOUT.rate;
}

}  // namespace varno
