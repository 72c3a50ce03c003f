// The theatre plugins' core: instances, their ports, and the floating-point environment around a run; the
// channels themselves are the any-rate channels of reflection/channel.h. See theatre.h.
#include "plugins/theatre.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#include <cfenv>
#endif

namespace varno {

// An instance: its channels, one history each (kept in one block), and the host's buffers.
struct Theatre {
    std::size_t channels = 0;
    ChannelShape shape{};                          // the delays at the host's rate, shared by the channels
    std::unique_ptr<float[]> histories;            // every channel's history, one after another
    std::unique_ptr<ReflectionChannel[]> channel;  // channel[c] reads histories[c * history_length ...]
    std::unique_ptr<const float*[]> input;         // the host's buffers, per channel; null until connected
    std::unique_ptr<float*[]> output;
    const float* gain = nullptr;
    TheatrePathCounts counts{};
};

namespace {

// Frames handled per step: the inputs of every channel are taken before any output of the step is
// written.
constexpr std::size_t PIECE = CHANNEL_PIECE;

// --- The floating-point environment ---------------------------------------------------------------------
// The exactness arguments assume round-to-nearest with subnormals kept. Audio threads often set
// flush-to-zero and denormals-are-zero, and a caller may have changed the rounding or unmasked
// exceptions, so a run sets the default and puts the caller's state back, flags included, on return.

#if defined(__x86_64__) || defined(__i386__)
struct FloatEnvironment {
    unsigned int mxcsr;
};
// Every exception masked, no flag raised, round to nearest, no flush-to-zero, no denormals-are-zero.
constexpr unsigned int DEFAULT_MXCSR = 0x1F80u;
FloatEnvironment enter_default_environment() {
    const FloatEnvironment saved{_mm_getcsr()};
    _mm_setcsr(DEFAULT_MXCSR);
    return saved;
}
void restore_environment(FloatEnvironment saved) { _mm_setcsr(saved.mxcsr); }
#elif defined(__aarch64__)
struct FloatEnvironment {
    std::uint64_t fpcr;
    std::uint64_t fpsr;
};
// FPCR 0: round to nearest, no flush-to-zero, no traps, NaNs propagated.
FloatEnvironment enter_default_environment() {
    FloatEnvironment saved{};
    asm volatile("mrs %0, fpcr" : "=r"(saved.fpcr));
    asm volatile("mrs %0, fpsr" : "=r"(saved.fpsr));
    asm volatile("msr fpcr, %0" : : "r"(std::uint64_t{0}) : "memory");
    return saved;
}
void restore_environment(FloatEnvironment saved) {
    asm volatile("msr fpcr, %0" : : "r"(saved.fpcr) : "memory");
    asm volatile("msr fpsr, %0" : : "r"(saved.fpsr) : "memory");
}
#else
// Elsewhere only the rounding mode can be set portably.
struct FloatEnvironment {
    int rounding;
};
FloatEnvironment enter_default_environment() {
    const FloatEnvironment saved{std::fegetround()};
    std::fesetround(FE_TONEAREST);
    return saved;
}
void restore_environment(FloatEnvironment saved) { std::fesetround(saved.rounding); }
#endif

// The work of run_theatre, out of line so that none of it moves across the environment switch.
[[gnu::noinline]] void filter_theatre_pieces(Theatre& theatre, std::size_t count, float gain) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(PIECE, count - done);
        // Every input of the piece is copied before any output is written: a host may pass one buffer as
        // an input and an output, of the same channel or of another one.
        for (std::size_t c = 0; c < theatre.channels; ++c) {
            take_channel_inputs(theatre.shape, theatre.channel[c], theatre.input[c] + done, n);
        }
        for (std::size_t c = 0; c < theatre.channels; ++c) {
            const ChannelPath path =
                filter_channel_inputs(theatre.shape, theatre.channel[c], theatre.output[c] + done, n, gain);
            (path == ChannelPath::fast ? theatre.counts.fast : theatre.counts.exact) += n;
        }
        done += n;
    }
}

}  // namespace

std::span<const PortInfo> theatre_ports(std::size_t channels) {
    if (channels == 1) return MONO_PORTS;
    if (channels == 2) return STEREO_PORTS;
    return {};
}

std::size_t theatre_port_count(std::size_t channels) { return 2 * channels + 1; }

PortInfo theatre_port(std::size_t channels, std::uint32_t port) {
    const std::span<const PortInfo> named = theatre_ports(channels);
    if (port < named.size()) return named[port];
    if (port < channels) return {PortRole::audio_in, port, nullptr, nullptr};
    const auto output = static_cast<std::uint32_t>(port - channels);
    if (output < channels) return {PortRole::audio_out, output, nullptr, nullptr};
    return {PortRole::gain, 0, nullptr, nullptr};
}

void TheatreDeleter::operator()(Theatre* theatre) const noexcept { std::default_delete<Theatre>{}(theatre); }

TheatreHandle create_theatre(std::size_t channels, double rate) {
    ChannelShape shape{};
    if (channels < 1 || !shape_channels(rate, shape)) return nullptr;
    // Every count below must fit a size_t: the histories' floats and the port numbers (32 bits).
    if (channels > std::numeric_limits<std::size_t>::max() / sizeof(float) / shape.history_length ||
        theatre_port_count(channels) > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    TheatreHandle theatre{new (std::nothrow) Theatre};
    if (!theatre) return nullptr;
    theatre->channels = channels;
    theatre->shape = shape;
    theatre->histories.reset(new (std::nothrow) float[channels * shape.history_length]);
    theatre->channel.reset(new (std::nothrow) ReflectionChannel[channels]);
    theatre->input.reset(new (std::nothrow) const float*[channels]());
    theatre->output.reset(new (std::nothrow) float*[channels]());
    if (!theatre->histories || !theatre->channel || !theatre->input || !theatre->output) return nullptr;
    for (std::size_t c = 0; c < channels; ++c) {
        theatre->channel[c].history = theatre->histories.get() + c * shape.history_length;
    }
    activate_theatre(*theatre);
    return theatre;
}

void connect_theatre_port(Theatre& theatre, std::uint32_t port, void* data) {
    if (port >= theatre_port_count(theatre.channels)) return;
    const PortInfo info = theatre_port(theatre.channels, port);
    switch (info.role) {
        case PortRole::audio_in:
            theatre.input[info.channel] = static_cast<const float*>(data);
            break;
        case PortRole::audio_out:
            theatre.output[info.channel] = static_cast<float*>(data);
            break;
        case PortRole::gain:
            theatre.gain = static_cast<const float*>(data);
            break;
    }
}

void activate_theatre(Theatre& theatre) {
    for (std::size_t c = 0; c < theatre.channels; ++c) reset_channel(theatre.shape, theatre.channel[c]);
    theatre.counts = {};
}

void run_theatre(Theatre& theatre, std::size_t count) {
    for (std::size_t c = 0; c < theatre.channels; ++c) {
        if (theatre.input[c] == nullptr || theatre.output[c] == nullptr) return;  // a host that skipped connecting
    }
    float gain = theatre.gain != nullptr ? *theatre.gain : GAIN_DEFAULT;
    if (!std::isfinite(gain)) gain = 0.0f;
    const FloatEnvironment saved = enter_default_environment();
    filter_theatre_pieces(theatre, count, gain);
    restore_environment(saved);
}

std::size_t theatre_channels(const Theatre& theatre) { return theatre.channels; }

const ChannelShape& theatre_shape(const Theatre& theatre) { return theatre.shape; }

TheatrePathCounts theatre_path_counts(const Theatre& theatre) { return theatre.counts; }

}  // namespace varno
