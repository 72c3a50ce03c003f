// The benchmarks' material: decaying tones on changing notes with a little noise, at the resolution of
// the material, so that a benchmark's second stage and limiter meet what music gives them, plus the
// constructed kinds (very quiet 16-bit, full-scale noise, a fade into the subnormals). One generator
// for every benchmark, so their figures speak of the same signals.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

enum Material { pcm16, pcm24, float_material, quiet16, full_noise, fading };
inline const char* const MATERIAL_NAMES[] = {"pcm16", "pcm24", "float", "quiet16", "noise", "fading"};

// length samples of kind; the notes change four times per second of tone_rate, and seed fixes the notes
// and the noise.
inline std::vector<float> material(Material kind, std::size_t length, double tone_rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> hiss(-1e-3, 1e-3);
    std::uniform_real_distribution<double> full(-1.0, 1.0);
    std::uniform_int_distribution<int> quiet(-3, 3);
    const auto note_length = static_cast<std::size_t>(tone_rate / 4.0);
    std::vector<float> x(length);
    double f = 220.0;
    for (std::size_t n = 0; n < length; ++n) {
        const std::size_t t = n % note_length;
        if (t == 0) f = 110.0 * std::pow(2.0, static_cast<double>(rng() % 36) / 12.0);
        const double time = static_cast<double>(t) / tone_rate;
        const double v = 0.8 * std::exp(-4.0 * time) * std::sin(2 * M_PI * f * time) + hiss(rng);
        switch (kind) {
            case pcm16:
                x[n] = static_cast<float>(std::round(v * 32767.0) + 0.0) / 32768.0f;  // + 0.0: no -0.0, as from a file
                break;
            case pcm24:
                x[n] = static_cast<float>(std::round(v * 8388607.0) / 8388608.0);
                break;
            case float_material:
                x[n] = static_cast<float>(v);
                break;
            case quiet16:
                x[n] = static_cast<float>(quiet(rng)) / 32768.0f;
                break;
            case full_noise:
                x[n] = static_cast<float>(full(rng));
                break;
            case fading:
                x[n] = static_cast<float>(v * std::exp2(-120.0 * static_cast<double>(n) / static_cast<double>(length)));
                break;
        }
    }
    return x;
}

}  // namespace bench
