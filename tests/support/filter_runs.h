// Running the project's filters over whole signals, the plain ways the tests hold the fast ones to, and
// a fixture that runs a test once per kernel. Header-only: every call binds to the filter library the
// test itself links (the output-pass tests link one that counts output_step calls).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "reflection/exact.h"
#include "reflection/reflection.h"

namespace testing_support {

// filter_sample on one fresh delay line, one sample at a time: the sequential filter.
inline std::vector<float> filter_sample_by_sample(const std::vector<float>& x, float gain) {
    varno::ChannelDelayLine line;
    varno::reset_delay_line(line);
    std::vector<float> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) y[n] = varno::filter_sample(line, x[n], gain);
    return y;
}

// Feeds x from a fresh start of line in pieces of the given sizes (cycling): filter_block for each, or
// one filter_sample call for a size of 0. line is left as the pieces leave it.
inline std::vector<float> filter_in_pieces(const std::vector<float>& x, float gain,
                                           const std::vector<std::size_t>& sizes, varno::ChannelDelayLine& line) {
    varno::reset_delay_line(line);
    std::vector<float> y(x.size());
    std::size_t k = 0;
    for (std::size_t start = 0; start < x.size(); ++k) {
        const std::size_t size = sizes[k % sizes.size()];
        if (size == 0) {
            y[start] = varno::filter_sample(line, x[start], gain);
            ++start;
            continue;
        }
        const std::size_t count = std::min(size, x.size() - start);
        varno::filter_block(line, x.data() + start, y.data() + start, count, gain);
        start += count;
    }
    return y;
}

inline std::vector<float> filter_in_pieces(const std::vector<float>& x, float gain,
                                           const std::vector<std::size_t>& sizes) {
    varno::ChannelDelayLine line;
    return filter_in_pieces(x, gain, sizes, line);
}

// The delays at a whole sample rate, worked out here in integers, apart from the plugin core's own
// arithmetic: round(d * rate / 44100), halves up.
inline varno::TapDelays delays_at(std::int64_t rate) {
    varno::TapDelays delays{};
    for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
        delays[tap] = static_cast<std::int32_t>((2 * varno::REFLECTION_DELAYS[tap] * rate + 44100) / 88200);
    }
    return delays;
}

inline std::size_t longest(const varno::TapDelays& delays) {
    return static_cast<std::size_t>(delays[varno::TAP_COUNT - 1]);
}

// x after the longest delay's worth of silence: the history exact_sample and exact_block expect in front
// of their input.
inline std::vector<float> with_silence(const std::vector<float>& x, const varno::TapDelays& delays) {
    std::vector<float> padded(longest(delays), 0.0f);
    padded.insert(padded.end(), x.begin(), x.end());
    return padded;
}

// The plain exact filter, exact_sample per output, over x after silence, with the given delays.
inline std::vector<float> exact_filter(const std::vector<float>& x, const varno::TapDelays& delays, float gain) {
    const std::vector<float> padded = with_silence(x, delays);
    std::vector<float> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        y[n] = varno::exact_sample(padded.data() + longest(delays) + n, delays, gain);
    }
    return y;
}

// A test run once per kernel (TEST_P over ALL_KERNELS): the kernel is in force during the test and the
// earlier choice comes back after it; a kernel this CPU lacks skips the test.
class OnEachKernel : public testing::TestWithParam<varno::Kernel> {
protected:
    void SetUp() override {
        saved_ = varno::active_kernel();
        if (!varno::use_kernel(GetParam())) GTEST_SKIP() << "this CPU lacks " << varno::kernel_name(GetParam());
    }
    void TearDown() override { varno::use_kernel(saved_); }
    varno::Kernel saved_ = varno::Kernel::portable;
};

inline std::string kernel_param_name(const testing::TestParamInfo<varno::Kernel>& info) {
    return varno::kernel_name(info.param);
}

}  // namespace testing_support

namespace varno {
// A kernel as GoogleTest prints a parameter (in test lists and failure messages): its name.
inline void PrintTo(Kernel kernel, std::ostream* os) { *os << kernel_name(kernel); }
}  // namespace varno
