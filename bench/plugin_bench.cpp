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

#include "plugins/theatre.h"

namespace {

enum Material { pcm16, pcm24, float_material, quiet16 };
const char* const MATERIAL_NAMES[] = {"pcm16", "pcm24", "float", "quiet16"};

// Decaying tones on changing notes with a little noise, at the resolution of the material.
std::vector<float> material(Material kind, std::size_t length, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> hiss(-1e-3, 1e-3);
    std::uniform_int_distribution<int> quiet(-3, 3);
    std::vector<float> x(length);
    double f = 220.0;
    for (std::size_t n = 0; n < length; ++n) {
        const std::size_t t = n % 11025;
        if (t == 0) f = 110.0 * std::pow(2.0, static_cast<double>(rng() % 36) / 12.0);
        const double time = static_cast<double>(t) / 44100.0;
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
        }
    }
    return x;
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
    ->ArgsProduct({{44100, 48000}, {pcm16, pcm24, float_material, quiet16}, {64, 1024, 4096}, {500, 800}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
