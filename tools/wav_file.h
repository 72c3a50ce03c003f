// Writing a WAV file for the project's signal generators (make_demo here, those of dev/): samples as
// little-endian fields behind the canonical header of riff/wav_header.h, then the bytes to a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "riff/wav_header.h"

namespace tools {

inline void put_u16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFFu));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFFu);
    put_u16(out, v >> 16);
}

// Starts wav with the canonical header of data_bytes of audio in format.
inline void start_wav(std::vector<std::uint8_t>& wav, const varno::WavFormat& format, std::uint32_t data_bytes) {
    const auto header = varno::wav_header(format, data_bytes);
    wav.assign(header.begin(), header.end());
}

// Writes the bytes to path; a message on standard error and false when that fails.
inline bool write_wav(const char* program, const char* path, const std::vector<std::uint8_t>& wav) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::fprintf(stderr, "%s: cannot create %s\n", program, path);
        return false;
    }
    const bool written = std::fwrite(wav.data(), 1, wav.size(), out) == wav.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, path);
        return false;
    }
    return true;
}

}  // namespace tools
