// Comparing floats bit for bit, the way every exactness test judges the filter.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace testing_support {

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Bit for bit, except that any NaN equals any NaN: the limiter maps every NaN alike, so its payload
// carries nothing.
bool same_or_both_nan(float a, float b);

// want and got hold the same floats bit for bit (-0 is not +0, and a NaN matches nothing); the first
// mismatches are reported by sample, with what (when given) saying which run the outputs came from.
void expect_same_bits(const std::vector<float>& want, const std::vector<float>& got, const char* what = nullptr);

// The same, with any NaN equal to any NaN (see same_or_both_nan).
void expect_same_or_both_nan(const std::vector<float>& want, const std::vector<float>& got);

}  // namespace testing_support
