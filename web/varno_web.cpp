// The web page's engine: the program's run over a file held in memory, compiled to WebAssembly and
// driven by web/worker.js. The file's bytes are filtered in place, so the page holds one copy of the file
// in the engine while it works, and the result is byte for byte what varno writes for the same file and
// gain text. On the way it gathers what the page shows: the headroom meter's figures (the same meter as
// varno_headroom) and a waveform overview of the result with the limiter's hits.
//
//   page --file--> worker --bytes--> varno_web_begin --> varno_web_step ... (in place) --> result bytes
//                                          |                    |
//                                          +-- refusal text     +-- meter figures, overview columns
//
// The run reads the file as the program does: the first 44 bytes are the header, copied unchanged (an
// input shorter than that is completed with zeros), and every whole 96000-byte block after it is 16-bit
// stereo; a trailing part-block is dropped.
//
// Every function is exported to JavaScript by name (web/CMakeLists.txt lists them); pointers are offsets
// into the engine's memory.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "frames.h"
#include "gain.h"
#include "headroom.h"
#include "layout.h"
#include "reflection.h"

namespace {

// Columns of the waveform overview; the page draws it at any width from these.
constexpr std::size_t COLUMNS = 1000;

struct Overview {
    float low[COLUMNS];   // lowest output sample of the column, either channel
    float high[COLUMNS];  // highest
    float hits[COLUMNS];  // samples the limiter replaced in the column
};

struct WebRun {
    std::uint8_t* bytes;   // the file, at least HEADER_BYTES long, filtered in place
    std::size_t blocks;    // whole blocks after the header
    std::size_t next;      // the next block to filter
    float gain;
    tools::ChannelMeter meters[2];  // 0 left, 1 right: the filter and its headroom figures
    float samples[2][varno::FRAMES_PER_BLOCK];
    std::size_t dropped;   // bytes after the last whole block, which the program leaves out
    Overview overview;
    double report[12];
    char layout[256];
};

// The gain as read from a text: what varno_web_gain hands the page.
struct GainView {
    float gain;
    std::int32_t in_range;
    std::int32_t length;
};

GainView gain_view;

void add_to_overview(WebRun& run, std::size_t first_frame) {
    const std::size_t total = run.blocks * varno::FRAMES_PER_BLOCK;
    for (int c = 0; c < 2; ++c) {
        const float* out = run.meters[c].output;
        for (std::size_t k = 0; k < varno::FRAMES_PER_BLOCK; ++k) {
            const std::size_t column = (first_frame + k) * COLUMNS / total;
            const float y = out[k];
            if (y < run.overview.low[column]) run.overview.low[column] = y;
            if (y > run.overview.high[column]) run.overview.high[column] = y;
        }
    }
}

// A limited sample shows as +-LIMIT_VALUE in the output; the meter counts those that were beyond full
// scale, so a hit is counted per column from the meter's running count.
void count_hits(WebRun& run, std::size_t first_frame, std::int64_t before) {
    const std::int64_t now = run.meters[0].limited + run.meters[1].limited;
    if (now == before) return;
    // Where in the block they were: find them again from the written values and the sums.
    const std::size_t total = run.blocks * varno::FRAMES_PER_BLOCK;
    const float* x[2] = {run.samples[0], run.samples[1]};
    for (int c = 0; c < 2; ++c) {
        const tools::ChannelMeter& m = run.meters[c];
        for (std::size_t k = 0; k < varno::FRAMES_PER_BLOCK; ++k) {
            if (std::fabs(m.output[k]) != varno::LIMIT_VALUE) continue;
            const float y = varno::output_step(x[c][k], run.gain, m.sums[k]);
            if (y > 1.0f || y < -1.0f) run.overview.hits[(first_frame + k) * COLUMNS / total] += 1.0f;
        }
    }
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
int varno_web_frames_per_second() { return static_cast<int>(varno::FRAMES_PER_SECOND); }
float varno_web_limit_value() { return varno::LIMIT_VALUE; }
int varno_web_columns() { return static_cast<int>(COLUMNS); }

// Starts a run over size bytes at bytes (size at least HEADER_BYTES: the page completes a shorter file
// with zeros, as the program does). Null when the engine has no memory for the run.
WebRun* varno_web_begin(std::uint8_t* bytes, std::size_t size, float gain) {
    auto* run = new (std::nothrow) WebRun;
    if (run == nullptr) return nullptr;
    run->bytes = bytes;
    run->blocks = size < varno::HEADER_BYTES ? 0 : (size - varno::HEADER_BYTES) / varno::BLOCK_BYTES;
    run->next = 0;
    run->gain = gain;
    run->dropped = size < varno::HEADER_BYTES ? 0 : (size - varno::HEADER_BYTES) % varno::BLOCK_BYTES;
    const double seconds = static_cast<double>(run->blocks * varno::FRAMES_PER_BLOCK) /
                           static_cast<double>(varno::FRAMES_PER_SECOND);
    std::snprintf(run->layout, sizeof run->layout,
                  "Read as the program reads every file: a 44-byte header, then 16-bit stereo at 44100 Hz; "
                  "%zu whole blocks (%.2f s), and the last %zu bytes, less than a block, are left out.",
                  run->blocks, seconds, run->dropped);
    for (tools::ChannelMeter& m : run->meters) tools::reset_meter(m);
    for (std::size_t i = 0; i < COLUMNS; ++i) {
        run->overview.low[i] = 0.0f;
        run->overview.high[i] = 0.0f;
        run->overview.hits[i] = 0.0f;
    }
    return run;
}

// Why the program would not read the file, or an empty text when it reads it.
const char* varno_web_refusal(const WebRun*) { return ""; }

// How the file is read, in a sentence for the page.
const char* varno_web_layout(const WebRun* run) { return run->layout; }

// Bytes of the result: the header and the whole blocks.
std::size_t varno_web_output_size(const WebRun* run) {
    return varno::HEADER_BYTES + run->blocks * varno::BLOCK_BYTES;
}

// Filters up to max_blocks more blocks in place; returns the share of the work done, 1 when finished.
double varno_web_step(WebRun* run, int max_blocks) {
    for (int b = 0; b < max_blocks && run->next < run->blocks; ++b, ++run->next) {
        std::uint8_t* block = run->bytes + varno::HEADER_BYTES + run->next * varno::BLOCK_BYTES;
        for (std::size_t k = 0; k < varno::FRAMES_PER_BLOCK; ++k) {
            const std::uint8_t* frame = block + k * varno::BYTES_PER_FRAME;
            run->samples[0][k] = varno::decode_sample(frame[0], frame[1]);
            run->samples[1][k] = varno::decode_sample(frame[2], frame[3]);
        }
        const std::int64_t limited_before = run->meters[0].limited + run->meters[1].limited;
        for (int c = 0; c < 2; ++c) {
            tools::meter_block(run->meters[c], run->samples[c], varno::FRAMES_PER_BLOCK, run->gain);
        }
        // The frame's bytes are read before they are written, so the block is filtered in place.
        for (std::size_t k = 0; k < varno::FRAMES_PER_BLOCK; ++k) {
            std::uint8_t* frame = block + k * varno::BYTES_PER_FRAME;
            varno::store_sample(frame, varno::encode_sample(run->meters[0].output[k]));
            varno::store_sample(frame + 2, varno::encode_sample(run->meters[1].output[k]));
        }
        const std::size_t first_frame = run->next * varno::FRAMES_PER_BLOCK;
        add_to_overview(*run, first_frame);
        count_hits(*run, first_frame, limited_before);
    }
    return run->blocks == 0 ? 1.0 : static_cast<double>(run->next) / static_cast<double>(run->blocks);
}

// The headroom figures, as varno_headroom works them out:
//   [0] frames  [1] frames per second  [2] input peak  [3] output peak before the limiter
//   [4] its time in seconds  [5] its channel (0 left, 1 right)  [6] samples the limiter replaced
//   [7] attenuation in dB that keeps the limiter idle (0 when it is idle, infinity when none can)
//   [8] RMS of the input  [9] RMS of the output
const double* varno_web_report(WebRun* run) {
    const tools::ChannelMeter& left = run->meters[0];
    const tools::ChannelMeter& right = run->meters[1];
    const tools::ChannelMeter& loud = right.peak > left.peak ? right : left;
    const auto frames = static_cast<double>(left.samples);
    double* r = run->report;
    r[0] = frames;
    r[1] = static_cast<double>(varno::FRAMES_PER_SECOND);
    r[2] = std::fmax(left.input_peak, right.input_peak);
    r[3] = loud.peak;
    r[4] = static_cast<double>(loud.peak_at < 0 ? 0 : loud.peak_at) / r[1];
    r[5] = &loud == &left ? 0.0 : 1.0;
    r[6] = static_cast<double>(left.limited + right.limited);
    r[7] = tools::attenuation_db(loud.peak, run->gain);
    r[8] = frames > 0 ? std::sqrt((left.input_energy + right.input_energy) / (2.0 * frames)) : 0.0;
    r[9] = frames > 0 ? std::sqrt((left.output_energy + right.output_energy) / (2.0 * frames)) : 0.0;
    return r;
}

// The overview: COLUMNS lows, then COLUMNS highs, then COLUMNS hit counts.
const float* varno_web_overview(WebRun* run) { return run->overview.low; }

void varno_web_end(WebRun* run) { delete run; }

}  // extern "C"
