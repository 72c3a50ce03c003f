// The plugin-neutral core of the theatre plugins: one instance of the effect inside a host, whatever the
// host's API. The LADSPA and LV2 front ends only translate their calls (instantiate, connect a port,
// activate, run, clean up) into these functions. The arithmetic is the any-rate channel's
// (reflection/channel.h), one per port pair, which the program uses too; this core keeps the ports,
// the gain range and the floating-point environment.
//
//   host input --copy--> channel history [ kept past | piece ] --> 16-bit kernel (any rate) on 16-bit
//              input, exact filter otherwise (both reading the history in place) --> host output
//
// Inputs are copied before any output is written, so a host may pass the same buffer in and out.
// An instance owns its memory (every channel's history, taken once when it is made); run_theatre
// allocates nothing, takes no lock, does no I/O and keeps the caller's floating-point environment, so
// hosts may call it from a real-time audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "reflection/channel.h"
#include "reflection/exact.h"
#include "reflection/reflection.h"

namespace varno {

// The gain control: the program takes any gain, but hosts offer a range. -1 to 2 covers inverted
// reflections at full strength, the gentle 0.2 to 0.5, the demo's 0.8 and twice the reflections; its
// middle, 0.5, is the default, which LADSPA can state exactly (its defaults are fixed points of the range).
// Hosts that pass a value outside the range get that value; a gain that is not finite counts as 0, as
// the texts "inf" and "nan" do for the program.
inline constexpr float GAIN_MINIMUM = -1.0f;
inline constexpr float GAIN_MAXIMUM = 2.0f;
inline constexpr float GAIN_DEFAULT = 0.5f;

// A port of a plugin, in the order of its index: every channel's input, then every channel's output,
// then the gain.
enum class PortRole { audio_in, audio_out, gain };

struct PortInfo {
    PortRole role;
    std::uint32_t channel;
    const char* symbol;  // the LV2 symbol and the LADSPA port name's short form; null beyond stereo
    const char* name;    // null beyond stereo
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

// The named ports of the plugins the front ends describe: mono (1) and stereo (2); empty for any other
// count.
std::span<const PortInfo> theatre_ports(std::size_t channels);

// How many ports an instance of `channels` channels has (2 * channels + 1), and what port number `port`
// (below that) is: the named port for mono and stereo, the role and channel alone for more channels.
std::size_t theatre_port_count(std::size_t channels);
PortInfo theatre_port(std::size_t channels, std::uint32_t port);

// An instance: opaque, made by create_theatre and owned through a TheatreHandle. A front end whose host
// API needs a raw pointer hands over handle.release() and takes it back into a handle to destroy it.
struct Theatre;

struct TheatreDeleter {
    void operator()(Theatre* theatre) const noexcept;
};
using TheatreHandle = std::unique_ptr<Theatre, TheatreDeleter>;

// A new instance for any number of channels (at least 1) at the given rate, reset as after
// activate_theatre, ports unconnected; empty when the channel count or the rate is out of range or
// memory runs out. Every allocation the instance makes is made here.
TheatreHandle create_theatre(std::size_t channels, double rate);

// Points port number `port` (see theatre_port) at the host's buffer or control value; other numbers are
// ignored.
void connect_theatre_port(Theatre& theatre, std::uint32_t port, void* data);

// Empties the history, as at the start of a run of the program.
void activate_theatre(Theatre& theatre);

// Filters count frames from the connected inputs to the connected outputs, with the gain read once.
void run_theatre(Theatre& theatre, std::size_t count);

// What tests and benchmarks look at: the channel count, the shape (delays at the host's rate), and how
// many samples went through each path since activation (each channel's frames counted apart, summed).
struct TheatrePathCounts {
    std::uint64_t fast;
    std::uint64_t exact;
};
std::size_t theatre_channels(const Theatre& theatre);
const ChannelShape& theatre_shape(const Theatre& theatre);
TheatrePathCounts theatre_path_counts(const Theatre& theatre);

}  // namespace varno
