// The kernels' tap sums for 16-bit input with any delays (the kernel table's grid_sums, which the any-rate
// channel runs at rates other than 44.1 kHz): on each kernel this CPU has, with the delays of several rates,
// on 16-bit signals of every kind, held bit for bit to the literal oracle's tap steps, in pieces of every
// length that start at every float of a 64-byte line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "reflection/channel.h"
#include "reflection/kernels.h"
#include "tests/support/compare.h"
#include "tests/support/filter_runs.h"
#include "tests/support/float_signals.h"
#include "tests/support/oracle.h"
#include "tests/support/signals.h"

namespace {

using testing_support::delays_at;
using testing_support::expect_same_bits;
using testing_support::longest;

// Pieces of 1, 2, ..., LONGEST frames: every remainder of every kernel's group (the widest is 128 outputs)
// and, as the pieces follow one another, starts at every float of a 64-byte line.
constexpr std::size_t LONGEST = 150;
constexpr std::size_t STREAM = LONGEST * (LONGEST + 1) / 2;

constexpr std::int64_t RATES[] = {8000, 22050, 48000, 96000, 192000};

// The 16-bit signals: full scale, very quiet (tap sums of few bits, which land on float midpoints), and the
// output-step corners of the 16-bit tests, their one tap's delay scaled to the rate.
std::vector<signals::NamedSignal> grid_signals(std::int64_t rate) {
    const auto at = [rate](int delay) { return varno::scaled_delay(delay, static_cast<double>(rate)); };
    return {
        {"full-scale noise", signals::noise(STREAM, 31)},
        {"very quiet", float_signals::quiet(STREAM, 32)},
        {"double corner", signals::corner(STREAM, -641, at(458), 0.5f)},
        {"64-bit corner", signals::corner(STREAM, -6061, at(186), 0.5f)},
    };
}

// The oracle's tap sums: the 90 literal steps over x[n - d] in table order, zeros before the start.
std::vector<float> oracle_sums(const std::vector<float>& x, const varno::TapDelays& delays) {
    std::vector<float> sums(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        float acc = 0.0f;
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            const auto d = static_cast<std::size_t>(delays[tap]);
            acc = oracle::step(acc, n >= d ? x[n - d] : 0.0f, varno::REFLECTION_COEFFICIENTS[tap]);
        }
        sums[n] = acc;
    }
    return sums;
}

struct Case {
    std::int64_t rate;
    signals::NamedSignal signal;
    std::vector<float> want;
};

// Every rate and signal with the oracle's sums, worked out once for all kernels.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> made;
        for (const std::int64_t rate : RATES) {
            for (signals::NamedSignal& s : grid_signals(rate)) {
                std::vector<float> want = oracle_sums(s.x, delays_at(rate));
                made.push_back({rate, std::move(s), std::move(want)});
            }
        }
        return made;
    }();
    return all;
}

class GridSums : public testing_support::OnEachKernel {};

// Each piece is read where it lies after the ones before it, with the longest delay's silence in front of
// the first; sums beyond a piece stay unwritten (NaN) until the next piece.
TEST_P(GridSums, EveryRateAndSignalInPiecesOfEveryLengthMatchTheOracle) {
    const varno::KernelRow& row = varno::kernel_row();
    for (const Case& k : cases()) {
        SCOPED_TRACE(testing::Message() << k.signal.what << ", " << k.rate << " Hz");
        const varno::TapDelays delays = delays_at(k.rate);
        const std::vector<float> padded = testing_support::with_silence(k.signal.x, delays);
        const float* x = padded.data() + longest(delays);
        std::vector<float> got(STREAM + 1, std::numeric_limits<float>::quiet_NaN());
        std::size_t start = 0;
        for (std::size_t n = 1; n <= LONGEST; start += n, ++n) {
            row.grid_sums(x + start, got.data() + start, n, delays);
            ASSERT_TRUE(std::isnan(got[start + n])) << "a piece of " << n << " wrote beyond its end";
        }
        got.pop_back();
        expect_same_bits(k.want, got, "pieces of 1 to 150 frames");
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GridSums, testing::ValuesIn(varno::ALL_KERNELS), testing_support::kernel_param_name);

}  // namespace
