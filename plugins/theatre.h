// The plugin-neutral core of the theatre plugins: one instance of the effect inside a host, whatever the
// host's API. The LADSPA and LV2 front ends only translate their calls (instantiate, connect a port,
// activate, run, clean up) into these functions, so this core carries all the arithmetic and its tests.
//
//   host input --copy--> history [ longest delay of past input | new piece ] --> host output
//                                           |
//                 44.1 kHz, every sample a tap can reach on the 16-bit grid, finite gain:
//                     filter_block (or filter_sample for very short calls), the program's own filter
//                 otherwise: exact_block, the same arithmetic for any float, with the delays scaled
//                     to the host's sample rate
//
// Inputs are copied before any output is written, so a host may pass the same buffer in and out.
// run_theatre allocates nothing, takes no lock, does no I/O and keeps the caller's floating-point
// environment, so hosts may call it from a real-time audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "exact.h"
#include "reflection.h"

namespace varno {

// The gain control: the program takes any gain, but hosts offer a range. -1 to 2 covers inverted
// reflections at full strength, the gentle 0.2 to 0.5, the demo's 0.8 and twice the reflections; its
// middle, 0.5, is the default, which LADSPA can state exactly (its defaults are fixed points of the range).
// Hosts that pass a value outside the range get that value; a gain that is not finite counts as 0, as
// the texts "inf" and "nan" do for the program.
inline constexpr float GAIN_MINIMUM = -1.0f;
inline constexpr float GAIN_MAXIMUM = 2.0f;
inline constexpr float GAIN_DEFAULT = 0.5f;

// The rate the tap delays are counted in, and the rates an instance accepts. At 1000 Hz the shortest
// delay is still 4 samples; at 1536 kHz the longest is under 332000.
inline constexpr double NATIVE_RATE = 44100.0;
inline constexpr double MINIMUM_RATE = 1000.0;
inline constexpr double MAXIMUM_RATE = 1536000.0;

inline constexpr std::size_t MAX_CHANNELS = 2;

// A port of a plugin, in the order of its index.
enum class PortRole { audio_in, audio_out, gain };

struct PortInfo {
    PortRole role;
    std::uint32_t channel;
    const char* symbol;  // the LV2 symbol and the LADSPA port name's short form
    const char* name;
};

inline constexpr PortInfo STEREO_PORTS[] = {
    {PortRole::audio_in, 0, "in_left", "Left in"},
    {PortRole::audio_in, 1, "in_right", "Right in"},
    {PortRole::audio_out, 0, "out_left", "Left out"},
    {PortRole::audio_out, 1, "out_right", "Right out"},
    {PortRole::gain, 0, "gain", "Gain"},
};

inline constexpr PortInfo MONO_PORTS[] = {
    {PortRole::audio_in, 0, "in", "In"},
    {PortRole::audio_out, 0, "out", "Out"},
    {PortRole::gain, 0, "gain", "Gain"},
};

std::span<const PortInfo> theatre_ports(std::size_t channels);

// One channel's state: the past inputs in a linear history (for exact_block), the same inputs in a
// ChannelDelayLine (for filter_block at 44.1 kHz), and how many of the latest inputs lie on the 16-bit
// grid.
struct TheatreChannel {
    ChannelDelayLine line;
    float* history;         // history[filled - longest delay .. filled) is the past the taps reach
    std::size_t filled;     // where the next input goes
    std::uint64_t on_grid;  // the latest inputs on the grid, counted up to a ceiling
};

// How many samples went through each path since activation; the tests read these.
struct TheatrePathCounts {
    std::uint64_t fast;
    std::uint64_t exact;
};

struct Theatre {
    std::size_t channels;
    bool native_rate;  // 44100 Hz: the table's own delays, and the fast path may run
    TapDelays delays;
    std::size_t longest_delay;
    std::size_t history_length;  // floats per channel history
    float* storage;              // one allocation holding every channel's history
    BlockScratch* scratch;       // filter_block's working storage at 44.1 kHz, off the host's stack
    TheatreChannel channel[MAX_CHANNELS];
    const float* input[MAX_CHANNELS];
    float* output[MAX_CHANNELS];
    const float* gain;
    TheatrePathCounts counts;
};

// round(delay * rate / 44100), halves rounded up, for rate in [MINIMUM_RATE, MAXIMUM_RATE].
std::int32_t scaled_delay(std::int32_t delay, double rate);

// A new instance for 1 or 2 channels at the given rate, reset as after activate_theatre, ports
// unconnected; nullptr when the channel count or the rate is out of range or memory runs out.
Theatre* create_theatre(std::size_t channels, double rate);
void destroy_theatre(Theatre* theatre);

// Points port number `port` (see theatre_ports) at the host's buffer or control value; other numbers
// are ignored.
void connect_theatre_port(Theatre& theatre, std::uint32_t port, void* data);

// Empties the history, as at the start of a run of the program.
void activate_theatre(Theatre& theatre);

// Filters count frames from the connected inputs to the connected outputs, with the gain read once.
void run_theatre(Theatre& theatre, std::size_t count);

}  // namespace varno
