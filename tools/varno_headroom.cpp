// varno_headroom: how loud varno's output gets for one input and gain, before its limiter, and how much
// to lower the input so that the limiter never acts. Installed beside varno.
//
//   varno_headroom input.wav gain
//
// It reads the input as varno does (the 44-byte header skipped, the whole 96000-byte blocks of 16-bit
// stereo after it), runs it through the same filter at the same gain, writes nothing, and prints the
// input's peak, the output's peak before the limiter and where it is, how many samples the limiter
// changes, the attenuation that keeps it idle, and how much louder the output is. Exit status 0 when the
// file was measured and the report written, 1 when the file cannot be read or the report cannot be
// written (standard output closed, or a full disk), 2 for a wrong command line. Names are shown as varno
// shows them, and the sox command it suggests quotes the name for the shell.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "console.h"
#include "frames.h"
#include "gain.h"
#include "headroom.h"
#include "layout.h"

namespace {

constexpr char USAGE[] = "usage: varno_headroom input.wav gain\n";

// dB of full scale for a value where 1.0 is full scale; silence gives -inf.
double dbfs(double v) { return 20.0 * std::log10(v); }

// A sample number as minutes:seconds.milliseconds of audio.
void print_time(std::int64_t sample) {
    const std::int64_t ms = sample * 1000 / varno::FRAMES_PER_SECOND;
    std::printf("%lld:%02lld.%03lld", static_cast<long long>(ms / 60000), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
}

struct Meters {
    tools::ChannelMeter channel[2];  // 0 left, 1 right
};

bool measure(std::FILE* input, Meters& meters, float gain) {
    static std::uint8_t block[varno::BLOCK_BYTES];
    static float samples[2][varno::FRAMES_PER_BLOCK];
    if (std::fread(block, 1, varno::HEADER_BYTES, input) != varno::HEADER_BYTES) return !std::ferror(input);
    // Only whole blocks, as varno writes only those.
    while (std::fread(block, 1, varno::BLOCK_BYTES, input) == varno::BLOCK_BYTES) {
        for (std::size_t k = 0; k < varno::FRAMES_PER_BLOCK; ++k) {
            const std::uint8_t* frame = block + k * varno::BYTES_PER_FRAME;
            samples[0][k] = varno::decode_sample(frame[0], frame[1]);
            samples[1][k] = varno::decode_sample(frame[2], frame[3]);
        }
        for (int c = 0; c < 2; ++c) tools::meter_block(meters.channel[c], samples[c], varno::FRAMES_PER_BLOCK, gain);
    }
    return !std::ferror(input);
}

void report(const char* path, float gain, const Meters& meters) {
    const tools::ChannelMeter& left = meters.channel[0];
    const tools::ChannelMeter& right = meters.channel[1];
    const std::int64_t frames = left.samples;
    const tools::ChannelMeter& loud = right.peak > left.peak ? right : left;
    const double input_peak = std::fmax(left.input_peak, right.input_peak);
    const std::int64_t limited = left.limited + right.limited;

    std::printf("input:        %s, ", varno::shown_name(path).c_str());
    print_time(frames);
    std::printf(" of audio in %lld whole blocks\n",
                static_cast<long long>(frames / static_cast<std::int64_t>(varno::FRAMES_PER_BLOCK)));
    std::printf("gain:         %g\n", static_cast<double>(gain));
    if (frames == 0) {
        std::printf("no whole block of audio: varno writes the header alone\n");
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
        std::printf("output peak:  %+.2f dBFS before the limiter (%.4g of full scale), %s channel at ", dbfs(loud.peak),
                    loud.peak, &loud == &left ? "left" : "right");
        print_time(loud.peak_at);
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
                    100.0 * static_cast<double>(limited) / (2.0 * static_cast<double>(frames)));
        const double db = tools::attenuation_db(loud.peak, gain);
        if (std::isinf(db)) {
            std::printf("headroom:     no attenuation of a 16-bit input keeps the limiter idle at this gain\n");
        } else {
            std::printf(
                "headroom:     lower the input by %.1f dB to keep the limiter idle:"
                " sox %s quieter.wav gain -%.1f\n",
                db, varno::shell_quoted(path).c_str(), db);
        }
    }
    const double rms_in = std::sqrt((left.input_energy + right.input_energy) / (2.0 * static_cast<double>(frames)));
    const double rms_out = std::sqrt((left.output_energy + right.output_energy) / (2.0 * static_cast<double>(frames)));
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
    std::unique_ptr<Meters> meters(new (std::nothrow) Meters);
    if (!meters) {
        std::fclose(input);
        std::fprintf(stderr, "varno_headroom: out of memory\n");
        return 1;
    }
    for (tools::ChannelMeter& m : meters->channel) tools::reset_meter(m);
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
