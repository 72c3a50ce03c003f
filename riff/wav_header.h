// The canonical 44-byte WAV header, written: the RIFF header, a 16-byte "fmt " chunk and the "data"
// chunk's header, for the signal generators of tools/ and dev/ and for the tests, which make WAV files.
// The program writes no header of its own (its output keeps the input's); the chunk walker (chunks.h)
// reads what this writes.
//
//   [RIFF size WAVE] [fmt  16 format channels rate byte-rate frame-bytes bits] [data size]
//    0                12                                                         36 = DATA_CHUNK_AT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varno {

// The fields of a 16-byte "fmt " chunk: format 1 is integer PCM, 3 is IEEE float.
struct WavFormat {
    std::uint16_t format;
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint16_t bits;
};

inline constexpr WavFormat PCM16_STEREO = {1, 2, 44100, 16};

inline constexpr std::size_t CANONICAL_HEADER_BYTES = 44;

// Where the "data" chunk's header starts: chunks a file carries between "fmt " and "data" go here.
inline constexpr std::size_t DATA_CHUNK_AT = 36;

// The header of data_bytes of audio in format. extra_bytes counts whole chunks (ids, sizes and pad bytes
// included) that the caller puts at DATA_CHUNK_AT, for the RIFF size. Sizes wrap as 32-bit fields do.
constexpr std::array<std::uint8_t, CANONICAL_HEADER_BYTES> wav_header(const WavFormat& format,
                                                                      std::uint32_t data_bytes,
                                                                      std::uint32_t extra_bytes = 0) {
    const std::uint32_t frame_bytes = std::uint32_t{format.channels} * format.bits / 8u;
    std::array<std::uint8_t, CANONICAL_HEADER_BYTES> header{};
    std::size_t at = 0;
    const auto text = [&](const char* four) {
        for (int i = 0; i < 4; ++i) header[at++] = static_cast<std::uint8_t>(four[i]);
    };
    const auto field = [&](std::uint32_t v, int bytes) {  // little-endian
        for (int i = 0; i < bytes; ++i) header[at++] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFu);
    };
    text("RIFF");
    field(36u + extra_bytes + data_bytes, 4);
    text("WAVE");
    text("fmt ");
    field(16, 4);
    field(format.format, 2);
    field(format.channels, 2);
    field(format.rate, 4);
    field(format.rate * frame_bytes, 4);
    field(frame_bytes, 2);
    field(format.bits, 2);
    text("data");
    field(data_bytes, 4);
    return header;
}

static_assert(wav_header(PCM16_STEREO, 0)[DATA_CHUNK_AT] == 'd', "the data chunk's header starts at DATA_CHUNK_AT");

}  // namespace varno
