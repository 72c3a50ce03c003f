// WAV files as bytes, for the tests: the sizes of the run's layout written out, header builders, sample
// access in raw data, and the outputs a run must give, worked out from the input independently of the
// program (gain 0, and the literal oracle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "riff/wav_header.h"

namespace testing_support {

inline constexpr std::size_t HEADER = 44;
inline constexpr std::size_t BLOCK = 96000;

// A little-endian 32-bit field.
std::string le32(std::uint32_t v);

// The little-endian 32-bit word and the signed 16-bit sample at byte `at`.
std::uint32_t u32_at(const std::string& bytes, std::size_t at);
std::int16_t s16_at(const std::string& bytes, std::size_t at);

// The signed 16-bit sample of a channel (0 left, 1 right) of a frame in interleaved little-endian data.
int sample_at(const std::string& data, std::size_t frame, int channel);

// The fields of the "fmt " chunk, and 16-bit stereo at 44.1 kHz (riff/wav_header.h).
using varno::WavFormat;
using varno::PCM16_STEREO;

// A WAV header for data_bytes of audio: the canonical 44 bytes (riff/wav_header.h), or longer when
// extra_chunks (whole chunks, id and size included) stand between "fmt " and "data".
std::string wav_header(std::uint32_t data_bytes, const std::string& extra_chunks = "",
                       const WavFormat& format = PCM16_STEREO);

// The output of a run with gain 0 on an input of 16-bit stereo (canonical or read raw, at least 44
// bytes): every byte as it came in, the last part-block included.
std::string identity_output(const std::string& input);

// The processed data must be what the literal oracle gives for every whole frame of data (16-bit stereo
// frames), truncated to 16 bits as the program stores samples, and a trailing part-frame as it came.
// limited, when given, gets how many of those samples the oracle's limiter replaced (its value before the
// limiter beyond +-1).
void expect_oracle_output(const std::string& data, const std::string& out_data, float gain,
                          std::size_t* limited = nullptr);

}  // namespace testing_support
