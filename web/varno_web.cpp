// The web page's engine: the program's run over a file held in memory, compiled to WebAssembly and
// driven by web/worker.js. The file's bytes are filtered in place, so the page holds one copy of the file
// in the engine while it works, and the result is byte for byte what varno writes for the same file and
// gain text: every byte outside the audio's whole frames stays as it is. On the way it gathers what the
// page shows: the headroom figures (what the output reaches before the limiter) and a waveform overview
// of the result with the limiter's hits.
//
//   page --file--> worker --bytes--> varno_web_begin: identify_input, the chunk walk (riff/)
//                                         | refusal text, as the program words it
//                                         v
//                                    varno_web_step ... in place:
//                                      16-bit stereo 44.1 kHz: the program's block filter (the headroom
//                                        meter of varno_headroom runs it and keeps the tap sums)
//                                      any other layout: one any-rate channel per channel (reflection/)
//                                         --> result bytes, headroom figures, overview columns
//
// Every function is exported to JavaScript by name (web/CMakeLists.txt lists them); pointers are offsets
// into the engine's memory.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "channel.h"
#include "chunks.h"
#include "exact.h"
#include "gain.h"
#include "headroom.h"
#include "reflection.h"
#include "samples.h"
#include "wav_layout.h"

namespace {

// Columns of the waveform overview; the page draws it at any width from these.
constexpr std::size_t COLUMNS = 1000;

// Frames of the canonical layout filtered at a time: a block, as the program's run does.
constexpr std::size_t BLOCK_FRAMES = varno::FRAMES_PER_BLOCK;

struct Overview {
    float low[COLUMNS];   // lowest output sample of the column, any channel
    float high[COLUMNS];  // highest
    float hits[COLUMNS];  // samples the limiter replaced in the column
};

// What one channel of any other layout reaches, as the headroom meter measures it for 16-bit stereo.
struct Figures {
    double peak = 0.0;  // largest |y| before the limiter
    std::int64_t peak_at = -1;
    std::int64_t limited = 0;
    double input_peak = 0.0;
    double input_energy = 0.0;
    double output_energy = 0.0;
};

struct WebRun {
    std::uint8_t* bytes;  // the file, filtered in place
    std::size_t size;
    float gain;
    varno::WavLayout layout;
    bool canonical;              // 16-bit stereo at 44.1 kHz: the program's block path
    std::size_t audio_start;     // the first sample's byte
    std::size_t frame_bytes;
    std::size_t frames;          // whole frames of audio
    std::size_t next;            // the next frame to filter
    std::string refusal;         // why the program would not read the file; empty when it reads it
    std::string layout_text;
    Overview overview;
    double report[10];
    // The canonical path: the headroom meter runs the program's filter on each channel.
    std::unique_ptr<tools::ChannelMeter[]> meters;
    std::unique_ptr<float[]> canonical_samples;  // two channels of a block, decoded
    // Any other layout: one any-rate channel per channel, its history and a piece of inputs and outputs.
    varno::ChannelShape shape;
    std::unique_ptr<varno::ReflectionChannel[]> channels;
    std::unique_ptr<float[]> floats;
    std::unique_ptr<float*[]> inputs;
    std::unique_ptr<float*[]> outputs;
    std::unique_ptr<varno::BlockScratch> scratch;
    std::unique_ptr<Figures[]> figures;
};

// The gain as read from a text: what varno_web_gain hands the page.
struct GainView {
    float gain;
    std::int32_t in_range;
    std::int32_t length;
};

GainView gain_view;

void add_to_overview(WebRun& run, std::size_t first_frame, const float* out, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t column = (first_frame + k) * COLUMNS / run.frames;
        const float y = out[k];
        if (y < run.overview.low[column]) run.overview.low[column] = y;
        if (y > run.overview.high[column]) run.overview.high[column] = y;
    }
}

void add_hit(WebRun& run, std::size_t frame) { run.overview.hits[frame * COLUMNS / run.frames] += 1.0f; }

// Reads the file's layout as the program does: a file that is not RIFF is read the original way (44 bytes
// kept, 16-bit stereo at 44.1 kHz after them), a RIFF file's chunks are walked to its audio, anything else
// is refused with the program's words.
bool read_layout(WebRun& run, const char* name) {
    const varno::Identification identified =
        varno::identify_input(run.bytes, run.size < varno::IDENTIFY_BYTES ? run.size : varno::IDENTIFY_BYTES);
    if (identified.kind == varno::InputKind::refused) {
        run.refusal = varno::refusal_line(identified.verdict, name);
        return false;
    }
    if (identified.kind == varno::InputKind::raw) {
        run.layout = varno::CANONICAL_LAYOUT;
    } else {
        varno::ChunkWalker walker;
        varno::start_walk(walker);
        varno::walk_bytes(walker, run.bytes, run.size);  // takes the header only, up to the first sample
        if (walker.phase != varno::WalkPhase::audio) varno::walk_ended(walker);
        if (walker.phase == varno::WalkPhase::refused) {
            run.refusal = varno::refusal_line(walker.verdict, name);
            return false;
        }
        run.layout = walker.layout;
    }
    run.audio_start = static_cast<std::size_t>(run.layout.audio_start);
    const std::size_t available = run.size - run.audio_start;
    const std::uint64_t audio = run.layout.audio_bytes;
    const std::size_t audio_bytes = audio == varno::AUDIO_TO_END || audio > available ? available : static_cast<std::size_t>(audio);
    run.frame_bytes = varno::bytes_per_frame(run.layout);
    run.frames = audio_bytes / run.frame_bytes;
    run.canonical = varno::is_canonical(run.layout);
    return true;
}

bool set_up_canonical(WebRun& run) {
    run.meters.reset(new (std::nothrow) tools::ChannelMeter[2]);
    run.canonical_samples.reset(new (std::nothrow) float[2 * BLOCK_FRAMES]);
    if (!run.meters || !run.canonical_samples) return false;
    for (int c = 0; c < 2; ++c) tools::reset_meter(run.meters[c]);
    return true;
}

bool set_up_channels(WebRun& run) {
    if (!varno::shape_channels(static_cast<double>(run.layout.rate), run.shape)) return false;
    const std::size_t count = run.layout.channels;
    const std::size_t per_channel = run.shape.history_length + 2 * varno::CHANNEL_PIECE;
    run.channels.reset(new (std::nothrow) varno::ReflectionChannel[count]);
    run.floats.reset(new (std::nothrow) float[count * per_channel]);
    run.inputs.reset(new (std::nothrow) float*[count]);
    run.outputs.reset(new (std::nothrow) float*[count]);
    run.figures.reset(new (std::nothrow) Figures[count]);
    if (run.shape.native_rate) run.scratch.reset(new (std::nothrow) varno::BlockScratch);
    if (!run.channels || !run.floats || !run.inputs || !run.outputs || !run.figures ||
        (run.shape.native_rate && !run.scratch)) {
        return false;
    }
    for (std::size_t c = 0; c < count; ++c) {
        float* base = run.floats.get() + c * per_channel;
        run.channels[c].history = base;
        run.inputs[c] = base + run.shape.history_length;
        run.outputs[c] = run.inputs[c] + varno::CHANNEL_PIECE;
        varno::reset_channel(run.shape, run.channels[c]);
    }
    return true;
}

// One block of 16-bit stereo through the headroom meter, which runs the program's filter (tap sums, then
// the output pass) and keeps the sums, so a limited sample's value before the limiter costs one step.
void filter_canonical(WebRun& run, std::size_t count) {
    std::uint8_t* block = run.bytes + run.audio_start + run.next * run.frame_bytes;
    float* samples[2] = {run.canonical_samples.get(), run.canonical_samples.get() + BLOCK_FRAMES};
    varno::decode_frames(run.layout, block, count, samples);
    const float* outputs[2] = {run.meters[0].output, run.meters[1].output};
    for (int c = 0; c < 2; ++c) {
        tools::ChannelMeter& meter = run.meters[c];
        const std::int64_t limited_before = meter.limited;
        tools::meter_block(meter, samples[c], count, run.gain);
        add_to_overview(run, run.next, meter.output, count);
        if (meter.limited == limited_before) continue;
        for (std::size_t k = 0; k < count; ++k) {
            if (std::fabs(meter.output[k]) != varno::LIMIT_VALUE) continue;
            const float y = varno::output_step(samples[c][k], run.gain, meter.sums[k]);
            if (y > 1.0f || y < -1.0f) add_hit(run, run.next + k);
        }
    }
    // Every input of the block was decoded before the first output is written back over it.
    varno::encode_frames(run.layout, outputs, count, block);
}

// One piece of any other layout through the any-rate channels, as the program's run does it, with the
// headroom figures: a sample the limiter may have replaced is worked out again without the limiter, by
// the exact steps (which give the fast path's values too).
void filter_piece(WebRun& run, std::size_t count) {
    std::uint8_t* piece = run.bytes + run.audio_start + run.next * run.frame_bytes;
    varno::decode_frames(run.layout, piece, count, run.inputs.get());
    for (std::size_t c = 0; c < run.layout.channels; ++c) {
        varno::ReflectionChannel& channel = run.channels[c];
        varno::take_channel_inputs(run.shape, channel, run.inputs[c], count);
        varno::filter_channel_inputs(run.shape, channel, run.outputs[c], count, run.gain, run.scratch.get());
        const float* x = channel.history + channel.filled - count;
        const float* out = run.outputs[c];
        Figures& f = run.figures[c];
        for (std::size_t k = 0; k < count; ++k) {
            float y = out[k];
            if (std::fabs(y) == varno::LIMIT_VALUE) {
                float acc = 0.0f;
                for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
                    acc = varno::exact_step(acc, x[k - static_cast<std::size_t>(run.shape.delays[tap])],
                                            varno::REFLECTION_COEFFICIENTS[tap]);
                }
                y = varno::exact_step(x[k], run.gain, acc);
                if (y > 1.0f || y < -1.0f) {
                    ++f.limited;
                    add_hit(run, run.next + k);
                }
            }
            const double magnitude = std::fabs(static_cast<double>(y));
            if (magnitude > f.peak || f.peak_at < 0) {
                f.peak = magnitude;
                f.peak_at = static_cast<std::int64_t>(run.next + k);
            }
            const double in = x[k];
            f.input_peak = std::fmax(f.input_peak, std::fabs(in));
            f.input_energy += in * in;
            f.output_energy += static_cast<double>(out[k]) * out[k];
        }
        add_to_overview(run, run.next, out, count);
    }
    varno::encode_frames(run.layout, run.outputs.get(), count, piece);
}

}  // namespace

extern "C" {

// Reads a gain text as the program does. The result stays valid until the next call.
const GainView* varno_web_gain(const char* text) {
    const varno::GainReading reading = varno::read_gain(text);
    gain_view = {reading.gain, reading.in_range ? 1 : 0, static_cast<std::int32_t>(reading.length)};
    return &gain_view;
}

// The tap table, for the page's frequency response.
int varno_web_tap_count() { return static_cast<int>(varno::TAP_COUNT); }
int varno_web_tap_delay(int tap) { return varno::REFLECTION_DELAYS[static_cast<std::size_t>(tap)]; }
float varno_web_tap_coefficient(int tap) { return varno::REFLECTION_COEFFICIENTS[static_cast<std::size_t>(tap)]; }
int varno_web_native_rate() { return static_cast<int>(varno::NATIVE_RATE); }
int varno_web_columns() { return static_cast<int>(COLUMNS); }

// Starts a run over the size bytes of the file called name. Null only when the engine has no memory for
// the run; a file the program would not read gives a run whose refusal says why.
WebRun* varno_web_begin(std::uint8_t* bytes, std::size_t size, float gain, const char* name) {
    auto* run = new (std::nothrow) WebRun;
    if (run == nullptr) return nullptr;
    run->bytes = bytes;
    run->size = size;
    run->gain = gain;
    run->next = 0;
    run->frames = 0;
    for (std::size_t i = 0; i < COLUMNS; ++i) {
        run->overview.low[i] = 0.0f;
        run->overview.high[i] = 0.0f;
        run->overview.hits[i] = 0.0f;
    }
    if (!read_layout(*run, name)) return run;
    if (!(run->canonical ? set_up_canonical(*run) : set_up_channels(*run))) {
        delete run;
        return nullptr;
    }
    const double seconds = static_cast<double>(run->frames) / static_cast<double>(run->layout.rate);
    char text[256];
    if (run->layout.source == varno::LayoutSource::raw) {
        std::snprintf(text, sizeof text,
                      "Not a RIFF WAV file, so read the original way: 44 bytes kept as they are, then 16-bit "
                      "stereo at 44100 Hz; %.2f s of audio.", seconds);
    } else {
        std::snprintf(text, sizeof text, "%s; %.2f s of audio.", varno::layout_description(run->layout).c_str(),
                      seconds);
    }
    run->layout_text = text;
    return run;
}

// Why the program would not read the file, in its words; an empty text when it reads it.
const char* varno_web_refusal(const WebRun* run) { return run->refusal.c_str(); }

// How the file is read, in a sentence for the page.
const char* varno_web_layout(const WebRun* run) { return run->layout_text.c_str(); }

// Filters about max_frames more frames in place; returns the share of the work done, 1 when finished.
double varno_web_step(WebRun* run, int max_frames) {
    const std::size_t piece = run->canonical ? BLOCK_FRAMES : varno::CHANNEL_PIECE;
    std::size_t budget = static_cast<std::size_t>(max_frames);
    while (run->next < run->frames && budget > 0) {
        const std::size_t left = run->frames - run->next;
        const std::size_t count = left < piece ? left : piece;
        if (run->canonical) filter_canonical(*run, count);
        else filter_piece(*run, count);
        run->next += count;
        budget = count >= budget ? 0 : budget - count;
    }
    return run->frames == 0 ? 1.0 : static_cast<double>(run->next) / static_cast<double>(run->frames);
}

// The headroom figures, as varno_headroom works them out, over every channel:
//   [0] frames  [1] frames per second  [2] input peak  [3] output peak before the limiter
//   [4] its time in seconds  [5] its channel (0 first)  [6] samples the limiter replaced
//   [7] attenuation in dB that keeps the limiter idle (0 when it is idle, infinity when none can)
//   [8] RMS of the input  [9] RMS of the output
const double* varno_web_report(WebRun* run) {
    const std::size_t count = run->canonical ? 2 : run->layout.channels;
    double input_peak = 0.0, peak = 0.0, input_energy = 0.0, output_energy = 0.0;
    std::int64_t peak_at = 0, limited = 0;
    std::size_t loud = 0;
    for (std::size_t c = 0; c < count; ++c) {
        Figures f;
        if (run->canonical) {
            const tools::ChannelMeter& m = run->meters[c];
            f = {m.peak, m.peak_at, m.limited, m.input_peak, m.input_energy, m.output_energy};
        } else {
            f = run->figures[c];
        }
        if (c == 0 || f.peak > peak) {
            peak = f.peak;
            peak_at = f.peak_at < 0 ? 0 : f.peak_at;
            loud = c;
        }
        input_peak = std::fmax(input_peak, f.input_peak);
        limited += f.limited;
        input_energy += f.input_energy;
        output_energy += f.output_energy;
    }
    const auto frames = static_cast<double>(run->frames);
    const double samples = frames * static_cast<double>(count);
    double* r = run->report;
    r[0] = frames;
    r[1] = static_cast<double>(run->layout.rate);
    r[2] = input_peak;
    r[3] = peak;
    r[4] = static_cast<double>(peak_at) / r[1];
    r[5] = static_cast<double>(loud);
    r[6] = static_cast<double>(limited);
    r[7] = tools::attenuation_db(peak, run->gain);
    r[8] = samples > 0 ? std::sqrt(input_energy / samples) : 0.0;
    r[9] = samples > 0 ? std::sqrt(output_energy / samples) : 0.0;
    return r;
}

// The overview: COLUMNS lows, then COLUMNS highs, then COLUMNS hit counts.
const float* varno_web_overview(WebRun* run) { return run->overview.low; }

void varno_web_end(WebRun* run) { delete run; }

}  // extern "C"
