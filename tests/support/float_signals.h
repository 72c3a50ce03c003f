// Fixed-seed test signals beyond the 16-bit grid, for the exact filter and the plugins: the material hosts
// hand a plugin (24-bit, float, loud, tiny, broken) and streams that switch between it and 16-bit input.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/signals.h"

namespace float_signals {

// 24-bit material: every value k * 2^-23.
inline std::vector<float> pcm24(std::size_t length, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> sample(-(1 << 23), (1 << 23) - 1);
    std::vector<float> x(length);
    for (float& v : x) v = std::ldexp(static_cast<float>(sample(rng)), -23);
    return x;
}

// Float material of every size: mostly within +-1, some far beyond, some tiny, every mantissa.
inline std::vector<float> any_float(std::size_t length, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> mantissa(0, (1u << 23) - 1);
    std::uniform_int_distribution<int> exponent(-40, 6);
    std::vector<float> x(length);
    for (float& v : x) {
        v = std::ldexp(1.0f + std::ldexp(static_cast<float>(mantissa(rng)), -23), exponent(rng));
        if (rng() & 1) v = -v;
    }
    return x;
}

// Subnormal and barely normal values, where flush-to-zero and denormals-are-zero would change results.
inline std::vector<float> tiny(std::size_t length, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> bits(0, (1u << 24) - 1);
    std::vector<float> x(length);
    for (float& v : x) {
        v = std::bit_cast<float>(bits(rng));  // exponent field 0 or 1: subnormal or the smallest normals
        if (rng() & 1) v = -v;
    }
    return x;
}

// Quiet 16-bit material (a few steps of the grid): tap sums of few significant bits, which land on float
// midpoints often, so the exact filter settles many steps.
inline std::vector<float> quiet(std::size_t length, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(-3, 3);
    std::vector<float> x(length);
    for (float& v : x) v = signals::pcm(sample(rng));
    return x;
}

// 16-bit music with infinities, NaNs and huge values dropped in now and then.
inline std::vector<float> broken(std::size_t length, std::uint32_t seed) {
    std::vector<float> x = signals::music(length, seed);
    const float specials[] = {std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              3e38f,
                              -1e30f,
                              1e-45f};
    std::size_t k = 0;
    for (std::size_t n = 1000; n < length; n += 12011, ++k) x[n] = specials[k % std::size(specials)];
    return x;
}

// 16-bit and other material in turns: long 16-bit stretches (where a plugin can go fast) broken by
// stretches of 24-bit, float and tiny input of assorted lengths, some shorter than the longest delay.
inline std::vector<float> switching(std::size_t length, std::uint32_t seed) {
    std::vector<float> x = signals::music(length, seed);
    const std::vector<float> others[] = {pcm24(length, seed + 1), any_float(length, seed + 2), tiny(length, seed + 3)};
    const std::size_t stretches[][2] = {{30000, 3}, {52000, 4000}, {70000, 1}, {90000, 12000}, {120000, 700}};
    std::size_t k = 0;
    for (const auto& [start, size] : stretches) {
        for (std::size_t n = start; n < start + size && n < length; ++n) x[n] = others[k % 3][n];
        ++k;
    }
    return x;
}

}  // namespace float_signals
