// filter_bench: samples per second of the filter's parts on every kernel this CPU has, one block (24000
// samples of one channel, or 96000 bytes of stereo frames) at a time, on full-scale noise:
//
//   filter_sample_loop              the sequential filter
//   filter_block_on/KERNEL          the whole block filter: history, kernel, output pass, ring (gain 0.8)
//   tap_sums_on/KERNEL              the kernel alone
//   output_pass_on/KERNEL/gain:G    the output step and limiter alone, for each gain users type
//   block_step/gain:G               one 96000-byte block through decode, both channels and encode, on the
//                                   kernel the CPU picks
//   fused_add_ceiling/KERNEL        the kernel's fused multiply-adds alone, with no loads and no lane
//                                   shifts: the rate it would reach if its arithmetic were all it did
//
//   build/filter_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
//
// Power-of-two gains put the double sum on a float midpoint in 10 to 20 % of samples; the output pass
// takes the same time for every gain, which output_pass_on shows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wav/frames.h"
#include "reflection/reflection.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t BLOCK = varno::FRAMES_PER_BLOCK;
constexpr float GAINS[] = {0.8f, 0.3f, 1.0f, 0.5f, 2.0f, -1.0f, 0.25f};

std::vector<float> noise(std::size_t length) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<float> x(length);
    for (float& v : x) v = static_cast<float>(sample(rng)) / 32768.0f;
    return x;
}

// A 64-byte aligned window of noise: WINDOW_HISTORY inputs, then a block.
struct NoiseWindow {
    alignas(64) float x[varno::WINDOW_HISTORY + BLOCK];
    alignas(64) float sums[BLOCK];
    alignas(64) float out[BLOCK];
};

std::unique_ptr<NoiseWindow> noise_window() {
    auto w = std::make_unique<NoiseWindow>();
    const std::vector<float> x = noise(varno::WINDOW_HISTORY + BLOCK);
    std::copy(x.begin(), x.end(), w->x);
    return w;
}

void count_items(benchmark::State& state, std::size_t per_iteration) {
    state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(per_iteration));
}

// Switches to kernel for one benchmark and back; false (with the benchmark skipped) when the CPU lacks it.
struct OnKernel {
    explicit OnKernel(benchmark::State& state, varno::Kernel kernel) : saved(varno::active_kernel()) {
        ok = varno::use_kernel(kernel);
        if (!ok) state.SkipWithError("this CPU lacks the kernel");
    }
    ~OnKernel() { varno::use_kernel(saved); }
    varno::Kernel saved;
    bool ok = false;
};

void filter_sample_loop(benchmark::State& state) {
    const std::vector<float> x = noise(BLOCK);
    std::vector<float> y(BLOCK);
    varno::ChannelDelayLine line;
    varno::reset_delay_line(line);
    for (auto _ : state) {
        for (std::size_t n = 0; n < BLOCK; ++n) y[n] = varno::filter_sample(line, x[n], 0.8f);
        benchmark::DoNotOptimize(y.data());
    }
    count_items(state, BLOCK);
}

void filter_block_on(benchmark::State& state, varno::Kernel kernel) {
    const OnKernel on(state, kernel);
    if (!on.ok) return;
    const std::vector<float> x = noise(BLOCK);
    std::vector<float> y(BLOCK);
    varno::ChannelDelayLine line;
    varno::reset_delay_line(line);
    for (auto _ : state) {
        varno::filter_block(line, x.data(), y.data(), BLOCK, 0.8f);
        benchmark::DoNotOptimize(y.data());
    }
    count_items(state, BLOCK);
}

void tap_sums_on(benchmark::State& state, varno::Kernel kernel) {
    const OnKernel on(state, kernel);
    if (!on.ok) return;
    const auto w = noise_window();
    for (auto _ : state) {
        varno::tap_sums(w->x + varno::WINDOW_HISTORY, w->sums, BLOCK);
        benchmark::DoNotOptimize(w->sums);
    }
    count_items(state, BLOCK);
}

void output_pass_on(benchmark::State& state, varno::Kernel kernel, float gain) {
    const OnKernel on(state, kernel);
    if (!on.ok) return;
    const auto w = noise_window();
    varno::tap_sums(w->x + varno::WINDOW_HISTORY, w->sums, BLOCK);
    for (auto _ : state) {
        varno::output_pass(w->x + varno::WINDOW_HISTORY, w->sums, w->out, BLOCK, gain);
        benchmark::DoNotOptimize(w->out);
    }
    count_items(state, BLOCK);
}

#if defined(__x86_64__)

// The ceiling of a kernel on this CPU: its fused multiply-adds and nothing else (no loads, no lane
// shifts), in as many independent chains as the kernel keeps accumulators, TAP_COUNT of them per chain
// and iteration. A sample takes TAP_COUNT fused adds of one lane, so the items are samples: a kernel
// that reached this rate would do nothing but its arithmetic. They ask kernel_supported themselves rather
// than hold an OnKernel: with that object's destructor around the loop, GCC 12 stored every chain to the
// stack after each tap, and the figure fell by more than half.
__attribute__((target("avx512f"))) void fused_add_ceiling_avx512(benchmark::State& state) {
    if (!varno::kernel_supported(varno::Kernel::avx512)) return state.SkipWithError("this CPU lacks the kernel");
    constexpr std::size_t CHAINS = 12;  // the AVX-512 kernel's registers of outputs
    volatile float seed = 0.999f;
    const __m512 c = _mm512_set1_ps(seed);
    const __m512 d = _mm512_set1_ps(1.0f - seed);
    __m512 acc[CHAINS];  // each from a start of its own, so that no two chains are the same computation
    for (std::size_t k = 0; k < CHAINS; ++k) acc[k] = _mm512_set1_ps(seed * static_cast<float>(k + 1));
    for (auto _ : state) {
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            for (__m512& a : acc) a = _mm512_fmadd_ps(a, c, d);
        }
    }
    alignas(64) float sink[CHAINS][16];
    for (std::size_t k = 0; k < CHAINS; ++k) _mm512_store_ps(sink[k], acc[k]);
    benchmark::DoNotOptimize(sink);
    count_items(state, CHAINS * 16);
}

__attribute__((target("avx2,fma"))) void fused_add_ceiling_avx2(benchmark::State& state) {
    if (!varno::kernel_supported(varno::Kernel::avx2)) return state.SkipWithError("this CPU lacks the kernel");
    constexpr std::size_t CHAINS = 8;  // the AVX2 kernel's registers of outputs
    volatile float seed = 0.999f;
    const __m256 c = _mm256_set1_ps(seed);
    const __m256 d = _mm256_set1_ps(1.0f - seed);
    __m256 acc[CHAINS];  // each from a start of its own, so that no two chains are the same computation
    for (std::size_t k = 0; k < CHAINS; ++k) acc[k] = _mm256_set1_ps(seed * static_cast<float>(k + 1));
    for (auto _ : state) {
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            for (__m256& a : acc) a = _mm256_fmadd_ps(a, c, d);
        }
    }
    alignas(32) float sink[CHAINS][8];
    for (std::size_t k = 0; k < CHAINS; ++k) _mm256_store_ps(sink[k], acc[k]);
    benchmark::DoNotOptimize(sink);
    count_items(state, CHAINS * 8);
}

#endif

// The compute of one block of a run, without the file reads and writes.
void block_step(benchmark::State& state, float gain) {
    struct Step {
        varno::ChannelDelayLine delay_lines[2];
        varno::BlockFrames frames;
        std::uint8_t input[varno::BLOCK_BYTES];
        std::uint8_t output[varno::BLOCK_BYTES];
    };
    const auto step = std::make_unique<Step>();
    varno::reset_delay_line(step->delay_lines[0]);
    varno::reset_delay_line(step->delay_lines[1]);
    std::mt19937 rng(2);
    for (std::uint8_t& byte : step->input) byte = static_cast<std::uint8_t>(rng());
    for (auto _ : state) {
        varno::filter_frames(step->delay_lines, step->frames, step->input, step->output, gain);
        benchmark::DoNotOptimize(step->output);
    }
    count_items(state, 2 * BLOCK);
}

std::string gain_name(float gain) {
    char text[32];
    std::snprintf(text, sizeof text, "gain:%g", static_cast<double>(gain));
    return text;
}

const bool registered = [] {
    benchmark::RegisterBenchmark("filter_sample_loop", filter_sample_loop);
    for (const varno::Kernel kernel : varno::ALL_KERNELS) {
        if (kernel == varno::Kernel::sequential) continue;
        const std::string name = varno::kernel_name(kernel);
        benchmark::RegisterBenchmark(("filter_block_on/" + name).c_str(), filter_block_on, kernel);
        benchmark::RegisterBenchmark(("tap_sums_on/" + name).c_str(), tap_sums_on, kernel);
        for (const float gain : GAINS) {
            benchmark::RegisterBenchmark(("output_pass_on/" + name + "/" + gain_name(gain)).c_str(), output_pass_on,
                                         kernel, gain);
        }
    }
    for (const float gain : GAINS) {
        benchmark::RegisterBenchmark(("block_step/" + gain_name(gain)).c_str(), block_step, gain);
    }
#if defined(__x86_64__)
    benchmark::RegisterBenchmark("fused_add_ceiling/avx2", fused_add_ceiling_avx2);
    benchmark::RegisterBenchmark("fused_add_ceiling/avx512", fused_add_ceiling_avx512);
#endif
    return true;
}();

}  // namespace
