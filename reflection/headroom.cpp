// The headroom meter: one fast pass of the program's own filter over a channel, with the output step of
// each sample the limiter replaced taken again without it. See headroom.h.
#include "reflection/headroom.h"

#include <cmath>
#include <cstring>

namespace varno {
namespace {

constexpr auto HISTORY = varno::WINDOW_HISTORY;

// The largest |tap sum| per unit of input: the sum of |c| over the taps.
constexpr double ABSOLUTE_TAP_SUM = [] {
    double sum = 0.0;
    for (const float c : varno::REFLECTION_COEFFICIENTS) sum += c < 0.0f ? -static_cast<double>(c) : c;
    return sum;
}();
static_assert(ABSOLUTE_TAP_SUM < 8.0, "|tap sum| < 8, so a float accumulator rounds by at most 2^-22");

}  // namespace

void reset_meter(ChannelMeter& meter) {
    for (float& v : meter.window) v = 0.0f;
    meter.peak = 0.0;
    meter.peak_at = -1;
    meter.limited = 0;
    meter.input_peak = 0.0;
    meter.input_energy = 0.0;
    meter.output_energy = 0.0;
    meter.samples = 0;
}

namespace {

// Adds count outputs to the meter's figures: block the inputs, meter.output what the filter wrote, and
// unlimited(i) the i-th output before the limiter, asked for only where the filter wrote +-LIMIT_VALUE.
template <typename Unlimited>
void add_figures(ChannelMeter& meter, const float* block, std::size_t count, Unlimited unlimited) {
    for (std::size_t i = 0; i < count; ++i) {
        const float written = meter.output[i];
        // Every value in [-1, 1] passes the limiter unchanged, so only a +-LIMIT_VALUE can hide another.
        const float y = std::fabs(written) == varno::LIMIT_VALUE ? unlimited(i) : written;
        if (y > 1.0f || y < -1.0f) ++meter.limited;
        const double magnitude = std::fabs(static_cast<double>(y));
        if (magnitude > meter.peak || meter.peak_at < 0) {
            meter.peak = magnitude;
            meter.peak_at = meter.samples + static_cast<std::int64_t>(i);
        }
        const double in = block[i];
        meter.input_peak = std::fmax(meter.input_peak, std::fabs(in));
        meter.input_energy += in * in;
        meter.output_energy += static_cast<double>(written) * written;
    }
    meter.samples += static_cast<std::int64_t>(count);
}

}  // namespace

void meter_block(ChannelMeter& meter, const float* x, std::size_t count, float gain) {
    float* const block = meter.window + HISTORY;
    std::memcpy(block, x, count * sizeof(float));
    varno::tap_sums(block, meter.sums, count);
    varno::output_pass(block, meter.sums, meter.output, count, gain);
    add_figures(meter, block, count, [&](std::size_t i) { return varno::output_step(block[i], gain, meter.sums[i]); });
    // The last WINDOW_HISTORY inputs become the history of the next block.
    std::memmove(meter.window, meter.window + count, HISTORY * sizeof(float));
}

void meter_channel(ChannelMeter& meter, const varno::ChannelShape& shape, varno::ReflectionChannel& channel,
                   const float* x, std::size_t count, float gain) {
    varno::take_channel_inputs(shape, channel, x, count);
    const float* const block = channel.history + channel.filled;
    varno::filter_channel_inputs(shape, channel, meter.output, count, gain);
    // The tap sum of a limited sample again, step by step as the exact filter takes it, then its output
    // step without the limiter. Either path the channel took gives these bits.
    add_figures(meter, block, count, [&](std::size_t i) {
        const float* const now = block + i;  // the history holds the longest delay's worth before it
        float acc = 0.0f;
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            acc = varno::exact_step(acc, now[-shape.delays[tap]], varno::REFLECTION_COEFFICIENTS[tap]);
        }
        return varno::exact_step(now[0], gain, acc);
    });
}

double attenuation_db(double peak, float gain) {
    if (!(peak > 1.0)) return 0.0;
    const double g = std::fabs(static_cast<double>(gain));
    // Lowering by a and requantising moves each input sample by e, |e| <= REQUANTISATION_STEPS * 2^-15,
    // so y moves by a * (what y was) + e + gain * sum c e[n - d]: at most e (1 + |g| sum |c|). Each run's
    // own float roundings add at most 2^-22 per tap step (|acc| < 8) times |g|, and 2^-24 at the output.
    const double requantisation = REQUANTISATION_STEPS * 0x1p-15 * (1.0 + g * ABSOLUTE_TAP_SUM);
    const double rounding = g * static_cast<double>(varno::TAP_COUNT) * 0x1p-22 + 0x1p-24;
    const double room = 1.0 - requantisation - rounding;
    if (!(room > 0.0)) return INFINITY;
    const double db = 20.0 * std::log10((peak + rounding) / room);
    return std::ceil(db * 10.0) / 10.0;
}

}  // namespace varno
