// The theatre plugins' core: instances, their history, the choice between the program's fast filter and
// the exact filter for any float, and the floating-point environment around a run. See theatre.h.
#include "theatre.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
constexpr std::size_t PIECE = 8192;
// Room after the longest delay in each history: the history slides back once per this many frames.
constexpr std::size_t HISTORY_ROOM = 4 * PIECE;
// Below this many frames a call filters sample by sample: filter_block lays out its whole history for
// every call, which costs as much as filter_sample on 8 samples and less from 16 on (measured on the
// development machine); lv2apply runs one frame per call.
constexpr std::size_t SHORT_CALL = 8;
// on_grid stops counting here, far beyond any delay.
constexpr std::uint64_t GRID_CEILING = std::uint64_t{1} << 62;

static_assert(PIECE <= static_cast<std::size_t>(RING_LENGTH), "one piece never laps the delay line's ring");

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

// --- Histories ------------------------------------------------------------------------------------------

// Appends n inputs to the channel's history and counts how many of the latest inputs lie on the grid.
void take_inputs(const Theatre& theatre, TheatreChannel& channel, const float* in, std::size_t n) {
    if (channel.filled + n > theatre.history_length) {
        const std::size_t keep = theatre.longest_delay;
        std::memmove(channel.history, channel.history + channel.filled - keep, keep * sizeof(float));
        channel.filled = keep;
    }
    float* x = channel.history + channel.filled;
    std::memcpy(x, in, n * sizeof(float));
    const std::size_t tail = pcm16_tail(x, n);
    channel.on_grid = tail == n ? std::min(channel.on_grid + n, GRID_CEILING) : tail;
}

// Filters the n inputs take_inputs just appended. filter_block (and filter_sample) are exact only on
// 16-bit input, so they run only at 44.1 kHz and only while every sample a tap reaches, the n new ones and
// the longest delay before them, is on the grid; everything else goes through exact_block.
void filter_piece(Theatre& theatre, TheatreChannel& channel, float* out, std::size_t n, float gain) {
    const float* x = channel.history + channel.filled;
    const bool fast = theatre.native_rate && channel.on_grid >= n + static_cast<std::uint64_t>(MAX_DELAY);
    if (fast) {
        if (n < SHORT_CALL) {
            for (std::size_t i = 0; i < n; ++i) out[i] = filter_sample(channel.line, x[i], gain);
        } else {
            filter_block(channel.line, x, out, n, gain, *theatre.scratch);
        }
        theatre.counts.fast += n;
    } else {
        exact_block(x, out, n, theatre.delays, gain);
        if (theatre.native_rate) store_in_delay_line(channel.line, x, n);
        theatre.counts.exact += n;
    }
    channel.filled += n;
}

// The work of run_theatre, out of line so that none of it moves across the environment switch.
[[gnu::noinline]] void filter_frames(Theatre& theatre, std::size_t count, float gain) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(PIECE, count - done);
        // Every input of the piece is copied before any output is written: a host may pass one buffer as
        // an input and an output, of the same channel or of the other one.
        for (std::size_t c = 0; c < theatre.channels; ++c) {
            take_inputs(theatre, theatre.channel[c], theatre.input[c] + done, n);
        }
        for (std::size_t c = 0; c < theatre.channels; ++c) {
            filter_piece(theatre, theatre.channel[c], theatre.output[c] + done, n, gain);
        }
        done += n;
    }
}

}  // namespace

std::span<const PortInfo> theatre_ports(std::size_t channels) {
    if (channels == 1) return MONO_PORTS;
    return STEREO_PORTS;
}

std::int32_t scaled_delay(std::int32_t delay, double rate) {
    // For a whole rate delay * rate is exact and a quotient ending in one half is exact too, so halves
    // are recognised exactly before floor(q + 1/2) rounds them up.
    return static_cast<std::int32_t>(std::floor(static_cast<double>(delay) * rate / NATIVE_RATE + 0.5));
}

Theatre* create_theatre(std::size_t channels, double rate) {
    if (channels < 1 || channels > MAX_CHANNELS || !(rate >= MINIMUM_RATE && rate <= MAXIMUM_RATE)) return nullptr;
    auto* theatre = new (std::nothrow) Theatre{};
    if (theatre == nullptr) return nullptr;
    theatre->channels = channels;
    theatre->native_rate = rate == NATIVE_RATE;
    for (std::size_t tap = 0; tap < TAP_COUNT; ++tap) {
        theatre->delays[tap] = scaled_delay(REFLECTION_DELAYS[tap], rate);
    }
    theatre->longest_delay =
        static_cast<std::size_t>(*std::max_element(theatre->delays.begin(), theatre->delays.end()));
    theatre->history_length = theatre->longest_delay + HISTORY_ROOM;
    theatre->storage = new (std::nothrow) float[channels * theatre->history_length];
    if (theatre->native_rate) theatre->scratch = new (std::nothrow) BlockScratch;
    if (theatre->storage == nullptr || (theatre->native_rate && theatre->scratch == nullptr)) {
        destroy_theatre(theatre);
        return nullptr;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        theatre->channel[c].history = theatre->storage + c * theatre->history_length;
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
    for (std::size_t c = 0; c < theatre.channels; ++c) {
        TheatreChannel& channel = theatre.channel[c];
        reset_delay_line(channel.line);
        std::fill(channel.history, channel.history + theatre.longest_delay, 0.0f);
        channel.filled = theatre.longest_delay;
        channel.on_grid = GRID_CEILING;  // the silence before the first sample is on the grid
    }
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
