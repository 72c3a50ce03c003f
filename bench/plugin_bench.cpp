// plugin_bench: how many times real time the stereo plugin core runs, as a host drives it: one second of
// stereo audio per iteration, in host blocks of 64, 1024 or 4096 frames, at 44.1 and 48 kHz, on 16-bit
// material (the program's fast filter at 44.1 kHz), on 24-bit and float material (the exact filter for any
// float), and on very quiet 16-bit material (tap sums of few bits, which often sit on float midpoints and
// make the exact filter settle steps), with gains 0.5 (a power of two, the default) and 0.8.
//
//   build/plugin_bench [--benchmark_filter=...]
//   VARNO_BENCH_KERNEL=avx2 build/plugin_bench     (a kernel other than the CPU's fastest, if it has it)
//
// The counter x_realtime is seconds of stereo audio per second of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/material.h"
#include "plugins/theatre.h"

namespace {

using bench::Material;
using bench::MATERIAL_NAMES;

// The material's notes change every 11025 samples, whatever the rate the plugin runs at.
std::vector<float> material(Material kind, std::size_t length, std::uint32_t seed) {
    return bench::material(kind, length, 44100.0, seed);
}

// Arguments: rate, material, block frames, gain in thousandths.
void run_stereo(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    const auto kind = static_cast<Material>(state.range(1));
    const auto block = static_cast<std::size_t>(state.range(2));
    float gain = static_cast<float>(state.range(3)) / 1000.0f;
    const std::vector<float> left = material(kind, rate, 1);
    const std::vector<float> right = material(kind, rate, 2);
    std::vector<float> out_left(rate);
    std::vector<float> out_right(rate);
    const varno::TheatreHandle theatre = varno::create_theatre(2, static_cast<double>(rate));
    if (!theatre) {
        state.SkipWithError("no instance");
        return;
    }
    varno::connect_theatre_port(*theatre, 4, &gain);
    for (auto _ : state) {
        for (std::size_t start = 0; start < rate; start += block) {
            // Hosts reconnect the audio ports before every run.
            varno::connect_theatre_port(*theatre, 0, const_cast<float*>(left.data() + start));
            varno::connect_theatre_port(*theatre, 1, const_cast<float*>(right.data() + start));
            varno::connect_theatre_port(*theatre, 2, out_left.data() + start);
            varno::connect_theatre_port(*theatre, 3, out_right.data() + start);
            varno::run_theatre(*theatre, std::min(block, rate - start));
        }
        benchmark::DoNotOptimize(out_left.data());
        benchmark::DoNotOptimize(out_right.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(MATERIAL_NAMES[kind]) +
                   (varno::theatre_path_counts(*theatre).exact == 0 ? " fast " : " exact ") +
                   varno::kernel_name(varno::active_kernel()));
}

// The kernel every row runs on: the CPU's fastest, or the one VARNO_BENCH_KERNEL names.
const bool kernel_chosen = [] {
    const char* wanted = std::getenv("VARNO_BENCH_KERNEL");
    if (wanted == nullptr) return true;
    for (const varno::Kernel kernel : varno::ALL_KERNELS) {
        if (std::string(varno::kernel_name(kernel)) == wanted && varno::use_kernel(kernel)) return true;
    }
    std::fprintf(stderr, "plugin_bench: no kernel %s on this CPU\n", wanted);
    std::exit(2);
}();

BENCHMARK(run_stereo)
    ->ArgNames({"rate", "material", "block", "gain_milli"})
    ->ArgsProduct({{44100, 48000}, {bench::pcm16, bench::pcm24, bench::float_material, bench::quiet16}, {64, 1024, 4096}, {500, 800}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
