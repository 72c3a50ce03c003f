// The headroom meter behind varno_headroom and the web page: what one channel of the effect reaches
// before the limiter, for a given input and gain, with the same filter and the same arithmetic as varno.
//
//   input --> window --> tap_sums --> output_pass (the program's filter) --> y, limited
//                            |  where y came out as +-LIMIT_VALUE
//                            +--> output_step on the same tap sum, without the limiter --> the value it replaced
//
// So the figures cost one fast pass over the file: the tap sums are kept, and a limited sample's value
// needs only its output step again. No part of this changes what varno writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reflection/channel.h"
#include "reflection/reflection.h"

namespace varno {

// The most samples one meter_block call takes: a block of the run's canonical layout (FRAMES_PER_BLOCK,
// which varno_headroom holds equal to this), so the meter filters in the blocks the program does.
inline constexpr std::size_t METER_BLOCK = 24000;

// One channel's meter. Large (the filter's window and a block of sums and outputs), so it lives on the heap.
struct ChannelMeter {
    // The filter's window: the last WINDOW_HISTORY inputs (zeros before the start), then the block.
    alignas(64) float window[varno::WINDOW_HISTORY + METER_BLOCK];
    alignas(64) float sums[METER_BLOCK];
    float output[METER_BLOCK];
    double peak;           // largest |y| before the limiter
    std::int64_t peak_at;  // its sample number, -1 before any sample
    std::int64_t limited;  // samples the limiter changes: y > 1 or y < -1
    double input_peak;     // largest |x|
    double input_energy;   // sum of x^2
    double output_energy;  // sum of the written y^2, the limiter included
    std::int64_t samples;
};

void reset_meter(ChannelMeter& meter);

// Feeds count (at most METER_BLOCK) consecutive samples of the channel, each a 16-bit sample
// times 2^-15, through the filter at gain and adds them to the meter's figures.
void meter_block(ChannelMeter& meter, const float* x, std::size_t count, float gain);

// Feeds count (at most varno::CHANNEL_PIECE) consecutive samples of one channel of any layout, any floats at
// any rate, through that channel's any-rate channel (the filter the program runs on layouts other than
// 16-bit stereo 44.1 kHz) and adds them to the meter's figures. The meter's window is not used.
void meter_channel(ChannelMeter& meter, const varno::ChannelShape& shape, varno::ReflectionChannel& channel,
                   const float* x, std::size_t count, float gain);

// Requantising an input to 16 bits after lowering it (sox rounds and dithers) moves each sample by at
// most this many steps of 2^-15.
inline constexpr double REQUANTISATION_STEPS = 2.0;

// The attenuation in dB, rounded up to a tenth, that keeps the limiter idle once the input is lowered by
// it and written back as 16-bit samples: the lowered peak, plus the most that requantisation and the
// filter's own roundings can add, stays at or below 1. 0 when peak <= 1 (the limiter is idle already);
// infinity when no attenuation can do it (a gain so large that one step of the input overshoots).
double attenuation_db(double peak, float gain);

}  // namespace varno
