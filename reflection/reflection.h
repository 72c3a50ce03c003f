// The theatre reflection filter: one channel's tapped delay line, the limiter, and the per-sample and
// per-block entry points that the WAV run calls.
//
//   x --+------------------------------------------(+)--> limit --> y
//       |                                            ^
//       v                                            | gain
//     ring (past input) --> sum of c[l] * x[n - d[l]]
//
// The ring holds input only, so the filter has no feedback: it is a 90-tap FIR on the channel's past.
#pragma once

#include "reflection/bits.h"
#include <cstddef>
#include <cstdint>

#include "reflection/taps.h"

namespace varno {

// Out-of-range outputs become +-LIMIT_VALUE (the float nearest 0.99), not +-1.0.
inline constexpr float LIMIT_VALUE = varno::bit_cast<float>(0x3F7D70A4u);

struct ChannelDelayLine {
    float ring[RING_LENGTH];
    std::int32_t write_index;
};

// Zeroes the ring and puts the write index at RING_START.
void reset_delay_line(ChannelDelayLine& line);

// Leaves the line as count filter_sample calls on in[0..count) would, without filtering: for a caller
// that works out those outputs another way and may hand the line back to filter_sample or filter_block.
void store_in_delay_line(ChannelDelayLine& line, const float* in, std::size_t count);

// The limiter: values in [-1, 1] pass; above 1 gives LIMIT_VALUE, anything else (below -1, NaN) gives
// -LIMIT_VALUE.
constexpr float limit_sample(float y) {
    if (y > 1.0f) y = LIMIT_VALUE;
    if (!(y >= -1.0f)) y = -LIMIT_VALUE;
    return y;
}

// True when limit_sample replaces y: y above 1, below -1, or NaN. The limiter's count is taken here,
// from the value before it, because an output of +-LIMIT_VALUE may also be one the limiter let through.
// The two tests are limit_sample's, joined without a branch so that a loop counting them vectorises.
constexpr bool is_limited(float y) { return (y > 1.0f) | !(y >= -1.0f); }

// Filters one sample of one channel: stores x in the ring and returns
// limit(x + gain * sum over taps of c[l] * x[n - d[l]]), each step rounded as the header comment of
// filter.cpp explains. Samples of a channel must come in stream order, and each x must be a 16-bit sample
// times 2^-15 (what decode_sample gives): the exactness argument rests on it. gain must be finite.
float filter_sample(ChannelDelayLine& line, float x, float gain);

// The same, adding 1 to limited when the limiter replaced the output.
float filter_sample(ChannelDelayLine& line, float x, float gain, std::size_t& limited);

// The inputs a block kernel reads in front of its first new sample: MAX_DELAY, rounded up to whole
// 64-byte lines so the new samples start on one.
inline constexpr std::size_t WINDOW_HISTORY = (static_cast<std::size_t>(MAX_DELAY) + 15) / 16 * 16;

// New samples per kernel call in filter_block: a whole number of AVX-512 wide groups (192 outputs) and of
// AVX2 groups (64).
inline constexpr std::size_t BLOCK_CHUNK = 9600;

// filter_block's working storage: the history and one chunk of inputs laid out linearly (the tap sums go
// straight into the caller's outputs). About 76 KB, so a caller whose stack is small keeps one of its own,
// allocated ahead of time. (The any-rate channel needs none: it keeps its history linear itself.)
struct BlockScratch {
    alignas(64) float x[WINDOW_HISTORY + BLOCK_CHUNK];
};

// Filters count consecutive samples of one channel; out[i] is what filter_sample would return for in[i],
// bit for bit, and the line ends as count filter_sample calls would leave it, so the two can be mixed.
// in and out must not overlap. Inputs are 16-bit samples times 2^-15, as for filter_sample. The first
// form works in scratch; the second keeps its scratch on the stack. Both return how many of the count
// outputs the limiter replaced.
std::size_t filter_block(ChannelDelayLine& line, const float* in, float* out, std::size_t count, float gain,
                         BlockScratch& scratch);
std::size_t filter_block(ChannelDelayLine& line, const float* in, float* out, std::size_t count, float gain);

// Filtering in a caller's window, for a caller that filters one channel block after block (the run):
// the window (64-byte aligned) holds the channel's last WINDOW_HISTORY inputs and then room for a block.
// The caller puts each block's inputs behind the history, so they are not copied in, and the history
// stays in the window from one block to the next, so no ring is kept.

// Puts line's last WINDOW_HISTORY inputs (zeros for a fresh line) at the front of window: the window then
// continues the line.
void start_window(const ChannelDelayLine& line, float* window);

// Filters the count inputs the caller has put at window[WINDOW_HISTORY ...]: out[i] is what filter_sample
// would return for the i-th, on the channel whose history the window holds. Then moves the last
// WINDOW_HISTORY inputs to the front, for the next block. out must not overlap window. Returns how many
// of the count outputs the limiter replaced.
std::size_t filter_window(float* window, float* out, std::size_t count, float gain);

// The active kernel alone: sums[n] = the 90 tap steps over x[n - delay] in table order,
// for n < count, reading the WINDOW_HISTORY inputs in front of x. x may start anywhere; on a 64-byte line
// each AVX-512 load reads one line. output_pass then turns the sums into outputs.
void tap_sums(const float* x, float* sums, std::size_t count);

// --- The exact steps, shared by filter_sample and every block kernel ------------------------------------

// One tap: acc + past * coefficient with a 64-bit significand, then rounded to float. For a past value
// that is a 16-bit sample times 2^-15 the product is exact in a double and the double sum rounded to float
// gives that (see filter.cpp), so no wider format is needed.
inline float tap_step(float acc, float past, float coefficient) {
    return static_cast<float>(static_cast<double>(acc) +
                              static_cast<double>(past) * static_cast<double>(coefficient));
}

// The output step before the limiter: x + gain * acc with a 64-bit significand, then rounded to float.
// The readable reference for output_pass.
float output_step(float x, float gain, float acc);

// The output step and the limiter over count tap sums, what every block kernel's sums go through:
// out[n] = limit_sample(output_step(x[n], gain, sums[n])), bit for bit, with no per-sample branch and no
// call to output_step. Each x[n] must be a 16-bit sample times 2^-15, as for filter_sample; sums and gain
// may be any finite floats. out may be x or sums (the pass works in place). Runs the active kernel's form,
// built for its CPU level (for the sequential kernel, output_step one output at a time). Returns how many
// outputs the limiter replaced (is_limited before it).
std::size_t output_pass(const float* x, const float* sums, float* out, std::size_t count, float gain);

#if VARNO_COUNT_OUTPUT_STEPS
// Test builds only (varno_reflection_counted): how many times output_step has run in this process, so a
// test can show that no kernel but sequential falls back to it.
std::uint64_t output_step_count();
#endif

// --- Kernels --------------------------------------------------------------------------------------------

// The kernels filter_block, filter_window and exact_block can run on, each a row of one table with its tap
// sums and output passes (reflection/kernels.h). All give the same bits; they differ in speed and in the
// CPUs that have them. sequential is filter_sample's (and exact_sample's) steps one output at a time,
// the plain twin the others are held to; portable is plain C++ on every CPU.
enum class Kernel { sequential, portable, sse2, avx2, avx512 };

inline constexpr Kernel ALL_KERNELS[] = {Kernel::sequential, Kernel::portable, Kernel::sse2, Kernel::avx2,
                                         Kernel::avx512};

const char* kernel_name(Kernel kernel);
bool kernel_supported(Kernel kernel);

// The kernel the filter uses: the fastest this CPU supports, chosen on first use, unless use_kernel chose
// another (the tests and dev/varno_with_kernel, for timing).
Kernel active_kernel();

// Makes the filter use kernel from now on; false (and no change) when this CPU lacks it. A call already
// filtering finishes on the kernel it started with.
bool use_kernel(Kernel kernel);

}  // namespace varno
