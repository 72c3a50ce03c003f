// varno_headroom: how loud varno's output gets for one input and gain, before its limiter, and how much
// to lower the input so that the limiter never acts. Installed beside varno.
//
//   varno_headroom input.wav gain
//
// It reads the input as varno does (the header walked to the audio, or 44 bytes and then 16-bit stereo
// for a file that is not RIFF; every whole frame, each channel through its own filter at the file's rate),
// runs it through the same filter at the same gain, writes nothing, and prints the input's peak, the
// output's peak before the limiter and where it is, how many samples the limiter changes, the
// attenuation that keeps it idle, and how much louder the output is. Exit status 0 when the file was
// measured and the report written, 1 when the file cannot be read, varno would refuse it (the same line
// on standard error), or the report cannot be written (standard output closed, or a full disk), 2 for a
// wrong command line. Names are shown as varno shows them, and the sox command it suggests quotes the
// name for the shell.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "reflection/channel.h"
#include "riff/chunks.h"
#include "wav/console.h"
#include "reflection/gain.h"
#include "reflection/headroom.h"
#include "wav/layout.h"
#include "riff/samples.h"
#include "riff/wav_layout.h"

namespace {

constexpr char USAGE[] = "usage: varno_headroom input.wav gain\n";

// The meter takes the run's blocks of the canonical layout whole, so it filters them as varno does.
static_assert(varno::METER_BLOCK == varno::FRAMES_PER_BLOCK, "the meter's block is the run's");

// dB of full scale for a value where 1.0 is full scale; silence gives -inf.
double dbfs(double v) { return 20.0 * std::log10(v); }

// A sample number as minutes:seconds.milliseconds of audio.
void print_time(std::int64_t sample, std::int64_t rate) {
    const std::int64_t ms = sample * 1000 / rate;
    std::printf("%lld:%02lld.%03lld", static_cast<long long>(ms / 60000), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
}

// Every channel's meter, and for a layout other than 16-bit stereo 44.1 kHz each channel's any-rate
// channel, the filter varno runs on it.
struct Meters {
    varno::WavLayout layout;
    std::vector<std::unique_ptr<varno::ChannelMeter>> channel;
    varno::ChannelShape shape;
    std::vector<float> histories;
    std::unique_ptr<varno::ReflectionChannel[]> filters;
};

enum class Reading { read, refused, failed };

// Reads the header as varno does, up to the first sample; a file varno refuses gets varno's line.
Reading read_layout(std::FILE* input, const char* path, varno::WavLayout& layout) {
    static std::uint8_t bytes[65536];
    const std::size_t first = std::fread(bytes, 1, varno::IDENTIFY_BYTES, input);
    if (std::ferror(input)) return Reading::failed;
    const varno::Identification identified = varno::identify_input(bytes, first);
    varno::Verdict verdict = identified.verdict;
    if (identified.kind == varno::InputKind::raw) {
        layout = varno::CANONICAL_LAYOUT;
        return Reading::read;
    }
    if (identified.kind == varno::InputKind::riff) {
        varno::ChunkWalker walker;
        varno::start_walk(walker);
        varno::walk_bytes(walker, bytes, first);
        for (std::size_t want = varno::walk_wants(walker, sizeof bytes); want > 0;
             want = varno::walk_wants(walker, sizeof bytes)) {
            const std::size_t got = std::fread(bytes, 1, want, input);
            if (std::ferror(input)) return Reading::failed;
            varno::walk_bytes(walker, bytes, got);
            if (got < want) varno::walk_ended(walker);
        }
        if (walker.phase == varno::WalkPhase::audio) {
            layout = walker.layout;
            return Reading::read;
        }
        verdict = walker.verdict;
    }
    std::fprintf(stderr, "%s\n", varno::refusal_line(verdict, path).c_str());
    return Reading::refused;
}

bool set_up(Meters& meters, const varno::WavLayout& layout) {
    meters.layout = layout;
    for (std::size_t c = 0; c < layout.channels; ++c) {
        meters.channel.emplace_back(new (std::nothrow) varno::ChannelMeter);
        if (!meters.channel.back()) return false;
        varno::reset_meter(*meters.channel.back());
    }
    if (varno::is_canonical(layout)) return true;
    if (!varno::shape_channels(static_cast<double>(layout.rate), meters.shape)) return false;
    meters.histories.resize(layout.channels * meters.shape.history_length);
    meters.filters.reset(new (std::nothrow) varno::ReflectionChannel[layout.channels]);
    if (!meters.filters) return false;
    for (std::size_t c = 0; c < layout.channels; ++c) {
        meters.filters[c].history = meters.histories.data() + c * meters.shape.history_length;
        varno::reset_channel(meters.shape, meters.filters[c]);
    }
    return true;
}

// Every whole frame of the audio, as varno filters it: blocks of 24000 frames through the program's block
// filter for 16-bit stereo 44.1 kHz, pieces through the any-rate channels otherwise.
bool measure(std::FILE* input, Meters& meters, float gain) {
    const varno::WavLayout& layout = meters.layout;
    const bool canonical = varno::is_canonical(layout);
    const std::size_t frame = varno::bytes_per_frame(layout);
    const std::size_t most = canonical ? varno::FRAMES_PER_BLOCK : varno::CHANNEL_PIECE;
    std::vector<std::uint8_t> bytes(most * frame);
    std::vector<float> samples(most * layout.channels);
    std::vector<float*> runs(layout.channels);
    for (std::size_t c = 0; c < layout.channels; ++c) runs[c] = samples.data() + c * most;
    std::uint64_t left = layout.audio_bytes;
    while (left >= frame) {
        const std::size_t want = left < bytes.size() ? static_cast<std::size_t>(left) / frame * frame : bytes.size();
        const std::size_t got = std::fread(bytes.data(), 1, want, input);
        const std::size_t count = got / frame;
        varno::decode_frames(layout, bytes.data(), count, runs.data());
        for (std::size_t c = 0; c < layout.channels; ++c) {
            if (canonical) {
                varno::meter_block(*meters.channel[c], runs[c], count, gain);
            } else {
                varno::meter_channel(*meters.channel[c], meters.shape, meters.filters[c], runs[c], count, gain);
            }
        }
        left -= got;
        if (got < want) break;
    }
    return !std::ferror(input);
}

std::string channel_name(std::size_t channel, std::size_t channels) {
    if (channels == 2) return channel == 0 ? "left channel" : "right channel";
    if (channels == 1) return "the channel";
    return "channel " + std::to_string(channel + 1);
}

void report(const char* path, float gain, const Meters& meters) {
    const std::int64_t rate = meters.layout.rate;
    const std::int64_t frames = meters.channel[0]->samples;
    std::size_t loudest = 0;
    double input_peak = 0.0;
    std::int64_t limited = 0;
    double input_energy = 0.0;
    double output_energy = 0.0;
    for (std::size_t c = 0; c < meters.channel.size(); ++c) {
        const varno::ChannelMeter& m = *meters.channel[c];
        if (m.peak > meters.channel[loudest]->peak) loudest = c;
        input_peak = std::fmax(input_peak, m.input_peak);
        limited += m.limited;
        input_energy += m.input_energy;
        output_energy += m.output_energy;
    }
    const varno::ChannelMeter& loud = *meters.channel[loudest];
    const double samples = static_cast<double>(meters.channel.size()) * static_cast<double>(frames);

    std::printf("input:        %s, ", varno::shown_name(path).c_str());
    print_time(frames, rate);
    std::printf(" of audio");
    if (!varno::is_canonical(meters.layout)) std::printf(", %s", varno::layout_description(meters.layout).c_str());
    std::printf("\n");
    std::printf("gain:         %g\n", static_cast<double>(gain));
    if (frames == 0) {
        std::printf("no audio: varno gives the file back as it is\n");
        return;
    }
    if (input_peak == 0.0) {
        std::printf("input peak:   silence\n");
    } else {
        std::printf("input peak:   %+.2f dBFS\n", dbfs(input_peak));
    }
    if (loud.peak == 0.0) {
        std::printf("output peak:  silence\n");
    } else {
        std::printf("output peak:  %+.2f dBFS before the limiter (%.4g of full scale), %s at ", dbfs(loud.peak),
                    loud.peak, channel_name(loudest, meters.channel.size()).c_str());
        print_time(loud.peak_at, rate);
        std::printf("\n");
    }
    if (limited == 0) {
        std::printf("limited:      none\n");
        if (loud.peak == 0.0) {
            std::printf("headroom:     the limiter stays idle, the output is silent\n");
        } else {
            std::printf("headroom:     the limiter stays idle, %.1f dB to spare\n", std::floor(-dbfs(loud.peak) * 10) / 10);
        }
    } else {
        std::printf("limited:      %lld samples (%.3f%%) go beyond full scale and become +-0.99\n",
                    static_cast<long long>(limited),
                    100.0 * static_cast<double>(limited) / samples);
        const double db = varno::attenuation_db(loud.peak, gain);
        if (std::isinf(db)) {
            std::printf("headroom:     no attenuation of a 16-bit input keeps the limiter idle at this gain\n");
        } else {
            std::printf(
                "headroom:     lower the input by %.1f dB to keep the limiter idle:"
                " sox %s quieter.wav gain -%.1f\n",
                db, varno::shell_quoted(path).c_str(), db);
        }
    }
    const double rms_in = std::sqrt(input_energy / samples);
    const double rms_out = std::sqrt(output_energy / samples);
    if (rms_in == 0.0 || rms_out == 0.0) {
        std::printf("loudness:     %s\n", rms_in == rms_out   ? "the input and the output are silent"
                                         : rms_in == 0.0 ? "the input is silent, the output is not"
                                                         : "the output is silent, the input is not");
        return;
    }
    const double rise = dbfs(rms_out) - dbfs(rms_in);
    std::printf("loudness:     the output is %.1f dB %s than the input (RMS %.1f dBFS in, %.1f dBFS out)\n",
                std::fabs(rise), rise >= 0.0 ? "louder" : "quieter", dbfs(rms_in), dbfs(rms_out));
}

}  // namespace

int main(int argc, char** argv) {
    // With standard output closed, the report has nowhere to go; the input must not take its place.
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        std::fputs("varno_headroom: standard output is closed: the report cannot be written\n", stderr);
        return 1;
    }
    if (argc != 3) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const varno::GainReading gain = varno::read_gain(argv[2]);
    if (!gain.in_range) {
        std::fprintf(stderr, "varno_headroom: gain beyond the range of a 32-bit float: %s\n",
                     varno::shown_name(argv[2]).c_str());
        return 2;
    }
    std::FILE* input = std::fopen(argv[1], "rb");
    if (!input) {
        std::fprintf(stderr, "varno_headroom: cannot open %s\n", varno::shown_name(argv[1]).c_str());
        return 1;
    }
    varno::WavLayout layout{};
    const Reading header = read_layout(input, argv[1], layout);
    if (header != Reading::read) {
        std::fclose(input);
        if (header == Reading::failed) {
            std::fprintf(stderr, "varno_headroom: cannot read %s\n", varno::shown_name(argv[1]).c_str());
        }
        return 1;
    }
    std::unique_ptr<Meters> meters(new (std::nothrow) Meters);
    if (!meters || !set_up(*meters, layout)) {
        std::fclose(input);
        std::fprintf(stderr, "varno_headroom: out of memory\n");
        return 1;
    }
    const bool read = measure(input, *meters, gain.gain);
    std::fclose(input);
    if (!read) {
        std::fprintf(stderr, "varno_headroom: cannot read %s\n", varno::shown_name(argv[1]).c_str());
        return 1;
    }
    report(argv[1], gain.gain, *meters);
    // A report lost on the way (a full disk, a closed pipe) is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("varno_headroom: the report could not be written\n", stderr);
        return 1;
    }
    return 0;
}
