// The plugin-neutral core of the theatre plugins: one instance of the effect inside a host, whatever the
// host's API. The LADSPA and LV2 front ends only translate their calls (instantiate, connect a port,
// activate, run, clean up) into these functions. The arithmetic is the any-rate channel's
// (reflection/channel.h), one per port pair, which the program uses too; this core keeps the ports,
// the gain range and the floating-point environment.
//
//   host input --copy--> any-rate channel (fast filter on 16-bit input at 44.1 kHz, exact otherwise)
//              --> host output
//
// Inputs are copied before any output is written, so a host may pass the same buffer in and out.
// run_theatre allocates nothing, takes no lock, does no I/O and keeps the caller's floating-point
// environment, so hosts may call it from a real-time audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "channel.h"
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

// How many samples went through each path since activation; the tests read these.
struct TheatrePathCounts {
    std::uint64_t fast;
    std::uint64_t exact;
};

struct Theatre {
    std::size_t channels;
    ChannelShape shape;     // the delays at the host's rate, shared by the channels
    float* storage;         // one allocation holding every channel's history
    BlockScratch* scratch;  // filter_block's working storage at 44.1 kHz, off the host's stack
    ReflectionChannel channel[MAX_CHANNELS];
    const float* input[MAX_CHANNELS];
    float* output[MAX_CHANNELS];
    const float* gain;
    TheatrePathCounts counts;
};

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
