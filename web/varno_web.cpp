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
//                                    varno_web_step ... in place, through the headroom meter of
//                                    varno_headroom, which runs the program's filter on each channel:
//                                      16-bit stereo 44.1 kHz: the block filter (meter_block)
//                                      any other layout: one any-rate channel per channel (meter_channel)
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

#include "reflection/channel.h"
#include "riff/chunks.h"
#include "reflection/gain.h"
#include "reflection/headroom.h"
#include "reflection/reflection.h"
#include "riff/samples.h"
#include "riff/wav_layout.h"

namespace {

// Columns of the waveform overview; the page draws it at any width from these.
constexpr std::size_t COLUMNS = 1000;

// Frames of the canonical layout filtered at a time: a block, as the program's run does (the meter's).
constexpr std::size_t BLOCK_FRAMES = varno::METER_BLOCK;

struct Overview {
    float low[COLUMNS];   // lowest output sample of the column, any channel
    float high[COLUMNS];  // highest
    float hits[COLUMNS];  // samples the limiter replaced in the column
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
    double report[11];
    // One headroom meter per channel: it runs the program's filter and keeps the figures.
    std::size_t channel_count;
    std::unique_ptr<varno::ChannelMeter[]> meters;
    std::unique_ptr<float[]> samples;  // each channel's decoded piece
    std::unique_ptr<float*[]> inputs;
    std::unique_ptr<const float*[]> outputs;  // each channel's filtered piece: its meter's outputs
    // Any other layout: one any-rate channel per channel, and its history.
    varno::ChannelShape shape;
    std::unique_ptr<varno::ReflectionChannel[]> channels;
    std::unique_ptr<float[]> histories;
};

// The gain as read from a text: what varno_web_gain hands the page.
struct GainView {
    float gain;
    std::int32_t in_range;
    std::int32_t length;
};

GainView gain_view;

// Adds a piece of one channel's output to the overview. The limiter's hits are the outputs it wrote,
// +-LIMIT_VALUE, in a piece where the meter counted any (an output of exactly 0.99 that was not limited
// would show as one too: a picture can bear that).
void add_to_overview(WebRun& run, std::size_t first_frame, const float* out, std::size_t count, bool limited) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t column = (first_frame + k) * COLUMNS / run.frames;
        const float y = out[k];
        if (y < run.overview.low[column]) run.overview.low[column] = y;
        if (y > run.overview.high[column]) run.overview.high[column] = y;
        if (limited && std::fabs(y) == varno::LIMIT_VALUE) run.overview.hits[column] += 1.0f;
    }
}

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

// The meters and the buffers of a piece; for any layout but the canonical one, the any-rate channels too.
bool set_up(WebRun& run) {
    const std::size_t count = run.layout.channels;
    const std::size_t piece = run.canonical ? BLOCK_FRAMES : varno::CHANNEL_PIECE;
    run.channel_count = count;
    run.meters.reset(new (std::nothrow) varno::ChannelMeter[count]);
    run.samples.reset(new (std::nothrow) float[count * piece]);
    run.inputs.reset(new (std::nothrow) float*[count]);
    run.outputs.reset(new (std::nothrow) const float*[count]);
    if (!run.meters || !run.samples || !run.inputs || !run.outputs) return false;
    for (std::size_t c = 0; c < count; ++c) {
        varno::reset_meter(run.meters[c]);
        run.inputs[c] = run.samples.get() + c * piece;
        run.outputs[c] = run.meters[c].output;
    }
    if (run.canonical) return true;
    if (!varno::shape_channels(static_cast<double>(run.layout.rate), run.shape)) return false;
    run.channels.reset(new (std::nothrow) varno::ReflectionChannel[count]);
    run.histories.reset(new (std::nothrow) float[count * run.shape.history_length]);
    if (!run.channels || !run.histories) return false;
    for (std::size_t c = 0; c < count; ++c) {
        run.channels[c].history = run.histories.get() + c * run.shape.history_length;
        varno::reset_channel(run.shape, run.channels[c]);
    }
    return true;
}

// One piece through each channel's meter, which filters it as the program does (the block filter for
// 16-bit stereo 44.1 kHz, the any-rate channel otherwise) and keeps the headroom figures. Every input of
// the piece is decoded before the first output is written back over it.
void filter_piece(WebRun& run, std::size_t count) {
    std::uint8_t* piece = run.bytes + run.audio_start + run.next * run.frame_bytes;
    varno::decode_frames(run.layout, piece, count, run.inputs.get());
    for (std::size_t c = 0; c < run.channel_count; ++c) {
        varno::ChannelMeter& meter = run.meters[c];
        const std::int64_t limited_before = meter.limited;
        if (run.canonical) varno::meter_block(meter, run.inputs[c], count, run.gain);
        else varno::meter_channel(meter, run.shape, run.channels[c], run.inputs[c], count, run.gain);
        add_to_overview(run, run.next, meter.output, count, meter.limited != limited_before);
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
    run->channel_count = 0;
    for (std::size_t i = 0; i < COLUMNS; ++i) {
        run->overview.low[i] = 0.0f;
        run->overview.high[i] = 0.0f;
        run->overview.hits[i] = 0.0f;
    }
    if (!read_layout(*run, name)) return run;
    if (!set_up(*run)) {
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
        filter_piece(*run, count);
        run->next += count;
        budget = count >= budget ? 0 : budget - count;
    }
    return run->frames == 0 ? 1.0 : static_cast<double>(run->next) / static_cast<double>(run->frames);
}

// The headroom figures, as varno_headroom works them out, over every channel:
//   [0] frames  [1] frames per second  [2] input peak  [3] output peak before the limiter
//   [4] its time in seconds  [5] its channel (0 first)  [6] samples the limiter replaced
//   [7] attenuation in dB that keeps the limiter idle (0 when it is idle, infinity when none can)
//   [8] RMS of the input  [9] RMS of the output  [10] channels
const double* varno_web_report(WebRun* run) {
    const std::size_t count = run->channel_count;
    double input_peak = 0.0, peak = 0.0, input_energy = 0.0, output_energy = 0.0;
    std::int64_t peak_at = 0, limited = 0;
    std::size_t loud = 0;
    for (std::size_t c = 0; c < count; ++c) {
        const varno::ChannelMeter& f = run->meters[c];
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
    r[7] = varno::attenuation_db(peak, run->gain);
    r[8] = samples > 0 ? std::sqrt(input_energy / samples) : 0.0;
    r[9] = samples > 0 ? std::sqrt(output_energy / samples) : 0.0;
    r[10] = static_cast<double>(count);
    return r;
}

// The overview: COLUMNS lows, then COLUMNS highs, then COLUMNS hit counts.
const float* varno_web_overview(WebRun* run) { return run->overview.low; }

void varno_web_end(WebRun* run) { delete run; }

}  // extern "C"
