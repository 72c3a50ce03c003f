// The units of the block path, the run's path for the canonical layout (16-bit stereo at 44100 frames per
// second): a canonical WAV's 44-byte header, then interleaved 16-bit stereo frames, taken in blocks of
// 96000 bytes. Other layouts are described by riff/wav_layout.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varno {

inline constexpr std::size_t HEADER_BYTES = 44;
inline constexpr std::size_t BLOCK_BYTES = 96000;
inline constexpr std::size_t BYTES_PER_FRAME = 4;
inline constexpr std::size_t FRAMES_PER_BLOCK = BLOCK_BYTES / BYTES_PER_FRAME;
inline constexpr std::int64_t FRAMES_PER_SECOND = 44100;

static_assert(FRAMES_PER_BLOCK * BYTES_PER_FRAME == BLOCK_BYTES, "a block holds whole frames");

}  // namespace varno
