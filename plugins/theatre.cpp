// The theatre plugins' core: instances, their ports, and the floating-point environment around a run; the
// channels themselves are the any-rate channels of reflection/channel.h. See theatre.h.
#include "theatre.h"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#include <cfenv>
#endif

namespace varno {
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
[[gnu::noinline]] void filter_frames(Theatre& theatre, std::size_t count, float gain) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(PIECE, count - done);
        // Every input of the piece is copied before any output is written: a host may pass one buffer as
        // an input and an output, of the same channel or of the other one.
        for (std::size_t c = 0; c < theatre.channels; ++c) {
            take_channel_inputs(theatre.shape, theatre.channel[c], theatre.input[c] + done, n);
        }
        for (std::size_t c = 0; c < theatre.channels; ++c) {
            const ChannelPath path = filter_channel_inputs(theatre.shape, theatre.channel[c], theatre.output[c] + done,
                                                           n, gain, theatre.scratch);
            (path == ChannelPath::fast ? theatre.counts.fast : theatre.counts.exact) += n;
        }
        done += n;
    }
}

}  // namespace

std::span<const PortInfo> theatre_ports(std::size_t channels) {
    if (channels == 1) return MONO_PORTS;
    return STEREO_PORTS;
}

Theatre* create_theatre(std::size_t channels, double rate) {
    ChannelShape shape{};
    if (channels < 1 || channels > MAX_CHANNELS || !shape_channels(rate, shape)) return nullptr;
    auto* theatre = new (std::nothrow) Theatre{};
    if (theatre == nullptr) return nullptr;
    theatre->channels = channels;
    theatre->shape = shape;
    theatre->storage = new (std::nothrow) float[channels * shape.history_length];
    if (shape.native_rate) theatre->scratch = new (std::nothrow) BlockScratch;
    if (theatre->storage == nullptr || (shape.native_rate && theatre->scratch == nullptr)) {
        destroy_theatre(theatre);
        return nullptr;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        theatre->channel[c].history = theatre->storage + c * shape.history_length;
    }
    activate_theatre(*theatre);
    return theatre;
}

void destroy_theatre(Theatre* theatre) {
    if (theatre == nullptr) return;
    delete[] theatre->storage;
    delete theatre->scratch;
    delete theatre;
}

void connect_theatre_port(Theatre& theatre, std::uint32_t port, void* data) {
    const std::span<const PortInfo> ports = theatre_ports(theatre.channels);
    if (port >= ports.size()) return;
    const PortInfo& info = ports[port];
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
    filter_frames(theatre, count, gain);
    restore_environment(saved);
}

}  // namespace varno
