// The WAV byte helpers of wav_bytes.h. The oracle check reads only the filter's constant tables, so this
// library links no filter: each test binds to the filter library it is built against.
#include "tests/support/wav_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/oracle.h"
#include "reflection/reflection.h"
#include "tests/support/signals.h"

namespace testing_support {

// Low byte first: 0x12345678 gives the bytes 78 56 34 12.
std::string le32(std::uint32_t v) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return bytes;
}

// The loop runs b from 3 down to 0, shifting each earlier byte in below the later ones, so the
// byte at at+3 ends up most significant; at+4 must not pass the end.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t b = 4; b-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + b]);
    return v;
}

// The bytes are joined as unsigned and then reinterpreted: 0x00, 0x80 gives 0x8000, read as
// -32768.
std::int16_t s16_at(const std::string& bytes, std::size_t at) {
    const auto low = static_cast<std::uint8_t>(bytes[at]);
    const auto high = static_cast<std::uint8_t>(bytes[at + 1]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

// Frames are 4 bytes, left then right: frame 3, channel 1 starts at byte 14.
int sample_at(const std::string& data, std::size_t frame, int channel) {
    return s16_at(data, frame * 4 + static_cast<std::size_t>(channel) * 2);
}

// The canonical header is built with room for the extra chunks, which are then inserted where
// "data" would begin, so they sit between "fmt " and "data".
std::string wav_header(std::uint32_t data_bytes, const std::string& extra_chunks, const WavFormat& format) {
    const auto canonical = varno::wav_header(format, data_bytes, static_cast<std::uint32_t>(extra_chunks.size()));
    std::string header(canonical.begin(), canonical.end());
    return header.insert(varno::DATA_CHUNK_AT, extra_chunks);
}

std::string identity_output(const std::string& input) { return input; }

void expect_oracle_output(const std::string& data, const std::string& out_data, float gain, std::size_t* limited) {
    const std::size_t frames = data.size() / 4;
    if (limited != nullptr) *limited = 0;
    ASSERT_EQ(out_data.size(), data.size());
    // Only the size % 4 bytes past the last whole frame are compared here.
    EXPECT_EQ(out_data.substr(frames * 4), data.substr(frames * 4)) << "the trailing part-frame is kept";
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<float> x(frames);
        for (std::size_t k = 0; k < frames; ++k) x[k] = signals::pcm(sample_at(data, k, channel));
        std::vector<float> y = oracle::unlimited_signal(x, gain, varno::REFLECTION_DELAYS, varno::REFLECTION_COEFFICIENTS);
        for (float& v : y) {
            // Written as a negated range test, so a NaN also counts as limited.
            if (limited != nullptr) *limited += !(v >= -1.0f && v <= 1.0f);
            v = oracle::limit(v, varno::LIMIT_VALUE);
        }
        for (std::size_t k = 0; k < frames; ++k) {
            // A limited value of exactly 1.0 gives 32768, one past the 16-bit range, and is stored
            // as 32767, matching the encoder's table in wav_test; -1.0 gives -32768, which fits.
            long v = static_cast<long>(static_cast<double>(y[k]) * 32768.0);  // truncates toward zero
            if (v == 32768) v = 32767;
            // The ASSERT stops at the first wrong sample, so a broken filter reports one frame
            // rather than every frame of both channels.
            ASSERT_EQ(sample_at(out_data, k, channel), v) << "channel " << channel << " frame " << k;
        }
    }
}

}  // namespace testing_support
