// exact_bench: samples per second of exact_block, the filter for any float, on every kernel this CPU has,
// one channel at the 48 kHz delays in calls of 4096 samples, and how often the fused-multiply-add kernels'
// second stage and guard ran:
//
//   exact_block_on/KERNEL/material:M   M = 0 16-bit music, 1 24-bit music, 2 float music,
//                                      3 quiet 16-bit (tap sums of few bits: many exact ties),
//                                      4 full-scale float noise, 5 float music fading to 2^-120
//                                      (the guard's subnormal range), 6 digital silence (every tap
//                                      a false alarm of the AVX-512 quick test)
//   exact_sums_on/KERNEL/material:1    the tap sums alone (the kernel row's exact_sums, no output pass)
//                                      on 24-bit music: beside exact_block_on, the output pass's share
//
// Counters: items_per_second (samples), settled_per_mille (registers of tap steps the second stage redid
// in double, per thousand that went through the screen), redone_groups_percent (groups the exception
// flags sent through the double form). Built on the library that counts, which differs from the
// program's only by those counts, kept outside the tap loop.
//
//   build/exact_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/material.h"
#include "reflection/exact.h"
#include "reflection/kernels.h"

#if VARNO_X86_KERNELS
#include <xmmintrin.h>
#endif

namespace {

constexpr std::size_t LENGTH = 96000;
constexpr std::size_t CALL = 4096;

varno::TapDelays delays_48k() {
    varno::TapDelays delays{};
    for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
        delays[tap] = static_cast<std::int32_t>((2 * varno::REFLECTION_DELAYS[tap] * 48000 + 44100) / 88200);
    }
    return delays;
}

// The material after the longest delay's worth of silence: the benchmark's notes change every 12000
// samples, four times a second at 48 kHz.
std::vector<float> material(int kind, std::size_t history) {
    constexpr int SILENCE = 6;
    const std::vector<float> tones = kind == SILENCE
                                         ? std::vector<float>(LENGTH, 0.0f)
                                         : bench::material(static_cast<bench::Material>(kind), LENGTH, 48000.0, 1);
    std::vector<float> x(history, 0.0f);
    x.insert(x.end(), tones.begin(), tones.end());
    return x;
}

// One benchmark's input: the 48 kHz delays and the material behind its history, with kernel made the
// active one; false (the benchmark skipped) on a CPU that lacks it.
struct Run {
    varno::TapDelays delays = delays_48k();
    std::size_t history = static_cast<std::size_t>(delays[varno::TAP_COUNT - 1]);
    std::vector<float> x;
    std::vector<float> out = std::vector<float>(LENGTH);
};

bool set_up(benchmark::State& state, varno::Kernel kernel, Run& run) {
    if (!varno::use_kernel(kernel)) {
        state.SkipWithError("this CPU lacks the kernel");
        return false;
    }
    run.x = material(static_cast<int>(state.range(0)), run.history);
    return true;
}

void exact_block_on(benchmark::State& state, varno::Kernel kernel) {
    const varno::Kernel saved = varno::active_kernel();
    Run run;
    if (!set_up(state, kernel, run)) return;
    auto& [delays, history, x, out] = run;
    const varno::ExactScreenCounts before = varno::exact_screen_counts();
    for (auto _ : state) {
        for (std::size_t start = 0; start < LENGTH; start += CALL) {
            varno::exact_block(x.data() + history + start, out.data() + start, std::min(CALL, LENGTH - start), delays,
                               0.8f);
        }
        benchmark::DoNotOptimize(out.data());
    }
    const varno::ExactScreenCounts after = varno::exact_screen_counts();
    varno::use_kernel(saved);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LENGTH));
    const auto screened = static_cast<double>(after.tap_registers - before.tap_registers);
    const auto groups = static_cast<double>(after.groups - before.groups);
    state.counters["settled_per_mille"] =
        screened > 0 ? 1000.0 * static_cast<double>(after.settled_registers - before.settled_registers) / screened : 0.0;
    state.counters["redone_groups_percent"] =
        groups > 0 ? 100.0 * static_cast<double>(after.redone_groups - before.redone_groups) / groups : 0.0;
}

// exact_block clears the exception flags that the fused-multiply-add kernels' guard reads; the sums alone
// need them clear too.
void clear_exception_flags() {
#if VARNO_X86_KERNELS
    _mm_setcsr(_mm_getcsr() & ~0x3Fu);
#endif
}

void exact_sums_on(benchmark::State& state, varno::Kernel kernel) {
    const varno::Kernel saved = varno::active_kernel();
    Run run;
    if (!set_up(state, kernel, run)) return;
    auto& [delays, history, x, out] = run;
    const varno::ExactSums sums = varno::kernel_row().exact_sums;
    clear_exception_flags();
    for (auto _ : state) {
        for (std::size_t start = 0; start < LENGTH; start += CALL) {
            sums(x.data() + history + start, out.data() + start, std::min(CALL, LENGTH - start), delays);
        }
        benchmark::DoNotOptimize(out.data());
    }
    varno::use_kernel(saved);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LENGTH));
}

void register_all() {
    for (const varno::Kernel kernel : varno::ALL_KERNELS) {
        if (!varno::kernel_supported(kernel)) continue;
        benchmark::RegisterBenchmark((std::string("exact_block_on/") + varno::kernel_name(kernel)).c_str(),
                                     exact_block_on, kernel)
            ->ArgName("material")
            ->DenseRange(0, 6)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("exact_sums_on/") + varno::kernel_name(kernel)).c_str(),
                                     exact_sums_on, kernel)
            ->ArgName("material")
            ->Arg(1)
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = (register_all(), 0);

}  // namespace
