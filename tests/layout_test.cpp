// The program on the WAV files people have: layouts made by sox and ffmpeg from synthesised noise (no
// checked-in audio), each run through the built program and held to what a reader of the format and
// the literal oracle give, worked out here without the program's own reader or conversions:
//   - every byte outside the data chunk's whole frames is the input's (header, chunks before and after
//     the audio, pad bytes, a trailing part-frame), so the output has the input's length and layout;
//   - every channel of every whole frame is the oracle's filter on that channel alone, with the delays
//     scaled to the file's rate, the sample turned into a float and back as the README states;
//   - the commentary names a layout other than 16-bit stereo 44.1 kHz, and FILE is frames / rate;
//   - the limiter's note on standard error counts the samples the oracle's limiter replaced.
// And the refusals: other formats named .wav leave an earlier output as it was. And the program against
// the LADSPA plugin inside ffmpeg on one 24-bit 48 kHz file.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/oracle.h"
#include "tests/support/program.h"
#include "reflection/reflection.h"
#include "tests/support/wav_bytes.h"

namespace {

using testing_support::le32;
using testing_support::read_file;
using testing_support::u32_at;
using testing_support::write_file;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// --- The format, read plainly -----------------------------------------------------------------------------

struct Audio {
    std::size_t start;  // first byte of the first sample
    std::size_t bytes;  // of audio, to the end of the file when the size is unknown or too large
    bool is_float;
    unsigned bits;
    unsigned channels;
    std::uint32_t rate;
    std::size_t frame() const { return channels * bits / 8; }
};

std::uint64_t load(const std::string& f, std::size_t at, unsigned bytes) {
    std::uint64_t v = 0;
    for (unsigned b = bytes; b-- > 0;) v = v << 8 | static_cast<unsigned char>(f[at + b]);
    return v;
}
std::uint64_t u64_at(const std::string& f, std::size_t at) { return load(f, at, 8); }
unsigned u16_at(const std::string& f, std::size_t at) { return static_cast<unsigned>(load(f, at, 2)); }

// Walks the chunks as the RIFF and RF64 documents describe them; a file that is not RIFF is 16-bit stereo
// at 44.1 kHz after 44 bytes.
Audio find_audio(const std::string& f) {
    const std::string id = f.substr(0, 4);
    if (id != "RIFF" && id != "RF64" && id != "BW64") return {44, f.size() - 44, false, 16, 2, 44100};
    Audio a{};
    std::uint64_t ds64_data = 0;
    for (std::size_t at = 12; at + 8 <= f.size();) {
        const std::string chunk = f.substr(at, 4);
        const std::uint32_t size = u32_at(f, at + 4);
        if (chunk == "ds64") ds64_data = u64_at(f, at + 16);
        if (chunk == "fmt ") {
            unsigned tag = u16_at(f, at + 8);
            if (tag == 0xFFFE) tag = u16_at(f, at + 8 + 24);
            a.is_float = tag == 3;
            a.channels = u16_at(f, at + 10);
            a.rate = u32_at(f, at + 12);
            a.bits = u16_at(f, at + 22);
        }
        if (chunk == "data") {
            a.start = at + 8;
            std::uint64_t bytes = size == 0xFFFFFFFFu && id != "RIFF" ? ds64_data : size;
            if (bytes == 0 || bytes == 0xFFFFFFFFu || a.start + bytes > f.size()) bytes = f.size() - a.start;
            a.bytes = static_cast<std::size_t>(bytes);
            return a;
        }
        at += 8 + size + (size & 1u);
    }
    ADD_FAILURE() << "no data chunk";
    return a;
}

// n-bit PCM s is s / 2^(n-1), 8-bit is (u - 128) / 128, each rounded to a float once; float as is, double
// rounded to a float.
float sample_in(const Audio& a, const std::string& f, std::size_t at) {
    const std::uint64_t v = load(f, at, a.bits / 8);
    if (a.is_float) {
        if (a.bits == 32) return std::bit_cast<float>(static_cast<std::uint32_t>(v));
        return static_cast<float>(std::bit_cast<double>(v));
    }
    const double full = std::ldexp(1.0, static_cast<int>(a.bits) - 1);
    if (a.bits == 8) return static_cast<float>((static_cast<double>(v) - 128.0) / 128.0);
    const double s = v >= static_cast<std::uint64_t>(full) ? static_cast<double>(v) - 2 * full : static_cast<double>(v);
    return static_cast<float>(s / full);
}

// y * 2^(n-1) truncated, 2^(n-1) itself stored as the largest sample, 8-bit plus 128; float as is, double
// widened.
std::string sample_out(const Audio& a, float y) {
    std::uint64_t v = 0;
    if (a.is_float) {
        v = a.bits == 32 ? std::bit_cast<std::uint32_t>(y) : std::bit_cast<std::uint64_t>(static_cast<double>(y));
    } else {
        const double full = std::ldexp(1.0, static_cast<int>(a.bits) - 1);
        double s = std::trunc(static_cast<double>(y) * full);
        if (s == full) s = full - 1;
        if (a.bits == 8) s += 128;
        v = static_cast<std::uint64_t>(static_cast<std::int64_t>(s));
    }
    std::string bytes;
    for (unsigned b = 0; b < a.bits / 8; ++b) bytes.push_back(static_cast<char>((v >> (8 * b)) & 0xFFu));
    return bytes;
}

// round(d * rate / 44100), halves up, in integers.
std::array<std::int32_t, varno::TAP_COUNT> delays_at(std::uint32_t rate) {
    std::array<std::int32_t, varno::TAP_COUNT> d{};
    for (std::size_t l = 0; l < d.size(); ++l) {
        const auto scaled = (2 * static_cast<std::int64_t>(varno::REFLECTION_DELAYS[l]) * rate + 44100) / 88200;
        d[l] = static_cast<std::int32_t>(scaled);
    }
    return d;
}

// The output the program must write for input at gain; limited gets how many samples the oracle's limiter
// replaced (beyond +-1, or NaN, before it).
std::string expected_output(const std::string& input, float gain, std::size_t& limited) {
    limited = 0;
    const Audio a = find_audio(input);
    const std::size_t frames = a.bytes / a.frame();
    std::string out = input;
    const auto delays = delays_at(a.rate);
    for (unsigned c = 0; c < a.channels; ++c) {
        std::vector<float> x(frames);
        for (std::size_t k = 0; k < frames; ++k) x[k] = sample_in(a, input, a.start + k * a.frame() + c * a.bits / 8);
        const std::vector<float> y = oracle::unlimited_signal(x, gain, delays, varno::REFLECTION_COEFFICIENTS);
        for (std::size_t k = 0; k < frames; ++k) {
            limited += !(y[k] >= -1.0f && y[k] <= 1.0f);
            out.replace(a.start + k * a.frame() + c * a.bits / 8, a.bits / 8,
                        sample_out(a, oracle::limit(y[k], varno::LIMIT_VALUE)));
        }
    }
    return out;
}

// --- The files -------------------------------------------------------------------------------------------

// What the test does to a file the tools made.
enum class Edit { none, chunk_after_audio, picture_before_audio, part_frame, data_size_zero, not_riff };

// Pink noise at about -10 dBFS (sox -R repeats it), so that gain 1.7 drives the limiter now and then.
struct Layout {
    const char* name;
    const char* make;    // shell commands that write in.wav in the scratch folder
    Edit edit;
    const char* shown;   // the commentary's line for the layout; "" for 16-bit stereo 44.1 kHz
    bool rf64;
    bool one_processor = false;  // run under taskset on one processor: no channel helper thread
};

const Layout LAYOUTS[] = {
    {"ffmpeg_list_before_audio",
     "sox -R -n -r 44100 -c 2 -b 16 src.wav synth 1.2 pinknoise vol 0.5 && "
     "ffmpeg -nostdin -v error -i src.wav -c:a pcm_s16le in.wav",
     Edit::none, "", false},
    {"metadata_after_audio", "sox -R -n -r 44100 -c 2 -b 16 in.wav synth 0.6 pinknoise vol 0.5", Edit::chunk_after_audio,
     "", false},
    {"picture_before_audio", "sox -R -n -r 48000 -c 2 -b 16 in.wav synth 0.3 pinknoise vol 0.5",
     Edit::picture_before_audio, "16-bit PCM, 2 channels, 48000 Hz", false},
    {"extensible_24_bit_48k", "sox -R -n -r 48000 -c 2 -b 24 in.wav synth 0.5 pinknoise vol 0.5", Edit::none,
     "24-bit PCM, 2 channels, 48000 Hz", false},
    {"float_32_mono", "sox -R -n -r 44100 -c 1 -b 32 -e floating-point in.wav synth 0.5 pinknoise vol 0.5", Edit::none,
     "32-bit float, 1 channel, 44100 Hz", false},
    {"float_64", "sox -R -n -r 32000 -c 2 -b 64 -e floating-point in.wav synth 0.5 pinknoise vol 0.5", Edit::none,
     "64-bit float, 2 channels, 32000 Hz", false},
    {"pcm_8_bit_22k", "sox -R -n -r 22050 -c 2 -b 8 -e unsigned-integer in.wav synth 0.6 pinknoise vol 0.5", Edit::none,
     "8-bit PCM, 2 channels, 22050 Hz", false},
    {"pcm_32_bit_96k", "sox -R -n -r 96000 -c 2 -b 32 -e signed-integer in.wav synth 0.4 pinknoise vol 0.5", Edit::none,
     "32-bit PCM, 2 channels, 96000 Hz", false},
    {"six_channels",
     "sox -R -n -r 44100 -c 6 -b 16 src.wav synth 0.5 pinknoise vol 0.5 && "
     "ffmpeg -nostdin -v error -i src.wav -c:a pcm_s16le in.wav",
     Edit::none, "16-bit PCM, 6 channels, 44100 Hz", false},
    {"rf64",
     "sox -R -n -r 48000 -c 2 -b 24 src.wav synth 0.5 pinknoise vol 0.5 && "
     "ffmpeg -nostdin -v error -i src.wav -rf64 always -c:a pcm_s24le in.wav",
     Edit::none, "24-bit PCM, 2 channels, 48000 Hz", true},
    {"streamed_through_a_pipe",
     "sox -R -n -r 44100 -c 2 -b 16 src.wav synth 0.6 pinknoise vol 0.5 && "
     "ffmpeg -nostdin -v error -i src.wav -c:a pcm_s16le -f wav - > in.wav",
     Edit::none, "", false},
    {"data_size_zero", "sox -R -n -r 48000 -c 1 -b 16 in.wav synth 0.3 pinknoise vol 0.5", Edit::data_size_zero,
     "16-bit PCM, 1 channel, 48000 Hz", false},
    {"tail_no_whole_block", "sox -R -n -r 44100 -c 2 -b 16 in.wav synth 1.2 pinknoise vol 0.5", Edit::part_frame, "",
     false},
    {"not_riff", "sox -R -n -r 44100 -c 2 -b 16 in.wav synth 0.6 pinknoise vol 0.5", Edit::not_riff, "", false},
    // Several pieces, shared between the run and its helper thread (two channels and three), and the same
    // kind of file on one processor, where the run filters every channel itself.
    {"five_channels_many_pieces", "sox -R -n -r 48000 -c 5 -b 24 in.wav synth 2.5 pinknoise vol 0.5", Edit::none,
     "24-bit PCM, 5 channels, 48000 Hz", false},
    {"five_channels_one_processor", "sox -R -n -r 48000 -c 5 -b 24 in.wav synth 2.5 pinknoise vol 0.5", Edit::none,
     "24-bit PCM, 5 channels, 48000 Hz", false, true},
};

std::size_t data_chunk(const std::string& f) { return f.find("data") + 4; }

// The edits of a canonical sox file (header "RIFF", size, "WAVE", "fmt ", then "data").
void edit(std::string& f, Edit how) {
    const std::size_t size_at = data_chunk(f);
    switch (how) {
        case Edit::none:
            break;
        case Edit::chunk_after_audio: {
            // An odd-sized LIST chunk and its pad byte, then another chunk, as taggers add them.
            const std::string text = "INFOICMTtagged after the audio";
            f += "LIST" + le32(static_cast<std::uint32_t>(text.size())) + text + std::string(1, '\0');
            f += "id3 " + le32(10) + "ID3\x04\0\0\0\0\0\0";
            f.replace(4, 4, le32(static_cast<std::uint32_t>(f.size() - 8)));
            break;
        }
        case Edit::picture_before_audio: {
            // 300 KB of picture before the audio, more than the run holds before it writes: the header
            // streams through.
            std::string picture(300001, '\0');
            for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7919 % 251);
            f.insert(size_at - 4, "id3 " + le32(static_cast<std::uint32_t>(picture.size())) + picture + '\0');
            f.replace(4, 4, le32(static_cast<std::uint32_t>(f.size() - 8)));
            break;
        }
        case Edit::part_frame:
            f += "\x7F\x80";  // half a frame: its bytes go out as they are
            f.replace(size_at, 4, le32(u32_at(f, size_at) + 2));
            f.replace(4, 4, le32(static_cast<std::uint32_t>(f.size() - 8)));
            break;
        case Edit::data_size_zero:
            f.replace(size_at, 4, le32(0));
            break;
        case Edit::not_riff:
            f.replace(0, 44, "Raw audio after 44 bytes of a note.........\n");
            break;
    }
}

std::string file_line(std::size_t frames, std::uint32_t rate) {
    const std::size_t seconds = frames / rate;
    char text[32];
    std::snprintf(text, sizeof text, "\nFILE %zu:%02zu\n", seconds / 60, seconds % 60);
    return text;
}

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class Layouts : public testing_support::ScratchFolder, public testing::WithParamInterface<Layout> {};

TEST_P(Layouts, OnlyTheAudioChangesAndItIsTheOracles) {
    const Layout& layout = GetParam();
    if (!have("sox") || !have("ffmpeg")) GTEST_SKIP() << "sox and ffmpeg make the files";
    const auto made = run_here("/bin/bash", {"-c", layout.make});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    std::string input = read_file(path("in.wav"));
    edit(input, layout.edit);
    write_file(path("in.wav"), input);
    if (layout.rf64) {
        ASSERT_EQ(input.substr(0, 4), "RF64");
    }
    const Audio audio = find_audio(input);
    ASSERT_GT(audio.bytes / audio.frame(), static_cast<std::size_t>(delays_at(audio.rate).back()))
        << "long enough that the last outputs see every tap";

    constexpr float GAIN = 1.7f;
    const auto run = layout.one_processor ? run_here("/usr/bin/taskset", {"-c", "0", VARNO_EXECUTABLE, "in.wav", "out.wav", "1.7"})
                                          : run_here(VARNO_EXECUTABLE, {"in.wav", "out.wav", "1.7"});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    const std::string shown = std::string("Header copied successfully\n") +
                              (*layout.shown != '\0' ? std::string("Audio: ") + layout.shown + "\n" : "");
    EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(file_line(audio.bytes / audio.frame(), audio.rate)), std::string::npos) << run.out;

    const std::string out = read_file(path("out.wav"));
    std::size_t limited = 0;
    const std::string want = expected_output(input, GAIN, limited);
    // The limiter's note counts every channel of every whole frame, as the oracle does.
    const std::size_t samples = audio.bytes / audio.frame() * audio.channels;
    char share[32];
    const double percent = 100.0 * static_cast<double>(limited) / static_cast<double>(samples);
    if (percent < 0.01) std::snprintf(share, sizeof share, "under 0.01%%");
    else std::snprintf(share, sizeof share, "%.2f%%", percent);
    EXPECT_EQ(run.err, limited == 0 ? std::string()
                                    : "The limiter replaced " + std::to_string(limited) + " of " +
                                          std::to_string(samples) + " samples (" + share +
                                          "); the attenuation that avoids it: varno_headroom 'in.wav' 1.7\n");
    ASSERT_EQ(out.size(), input.size());
    const std::size_t end = audio.start + audio.bytes / audio.frame() * audio.frame();
    EXPECT_EQ(out.substr(0, audio.start), input.substr(0, audio.start)) << "the bytes before the audio";
    EXPECT_EQ(out.substr(end), input.substr(end)) << "the bytes after the last whole frame";
    for (std::size_t at = audio.start; at < end; at += audio.bits / 8) {
        ASSERT_EQ(out.substr(at, audio.bits / 8), want.substr(at, audio.bits / 8))
            << "frame " << (at - audio.start) / audio.frame() << ", channel "
            << (at - audio.start) % audio.frame() / (audio.bits / 8);
    }
    EXPECT_NE(out, input) << "the gain changed nothing";
}

std::string layout_name(const testing::TestParamInfo<Layout>& layout) { return layout.param.name; }

INSTANTIATE_TEST_SUITE_P(MadeBySoxAndFfmpeg, Layouts, testing::ValuesIn(LAYOUTS), layout_name);

// --- Refusals ----------------------------------------------------------------------------------------------

class Refusals : public testing_support::ScratchFolder {};

// Other formats named .wav: status 1, one line on standard error naming the file and what it is, the
// earlier output as it was and no file left behind.
TEST_F(Refusals, OtherFormatsLeaveTheOldOutput) {
    if (!have("sox") || !have("ffmpeg")) GTEST_SKIP() << "sox and ffmpeg make the files";
    struct Case {
        const char* make;
        const char* what;
    };
    const Case cases[] = {
        {"ffmpeg -nostdin -v error -i src.wav -c:a libmp3lame -f mp3 song.wav", "is an MP3 file"},
        {"ffmpeg -nostdin -v error -i src.wav -c:a libmp3lame -write_xing 0 -id3v2_version 0 -f mp3 song.wav",
         "is MPEG audio"},
        {"ffmpeg -nostdin -v error -i src.wav -c:a flac -f flac song.wav", "is a FLAC file"},
        {"ffmpeg -nostdin -v error -i src.wav -c:a pcm_alaw song.wav",
         "is a WAV file whose samples are compressed (A-law, format tag 0x0006)"},
        {"sox src.wav -t aiff song.wav", "is an AIFF file"},
        {"head -c 20 src.wav > song.wav", "is shorter than a WAV header (44 bytes)"},
        {"ffmpeg -nostdin -v error -i src.wav full.wav && head -c 60 full.wav > song.wav",
         "is a WAV file that ends before its audio starts"},
    };
    ASSERT_EQ(run_here("/bin/bash", {"-c", "sox -R -n -r 44100 -c 2 -b 16 src.wav synth 0.5 pinknoise"}).exit_status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        const auto made = run_here("/bin/bash", {"-c", std::string("rm -f song.wav full.wav && ") + c.make});
        if (made.exit_status != 0) {
            ADD_FAILURE() << "could not make the file: " << made.err;
            continue;
        }
        write_file(path("out.wav"), "the old output");
        const auto run = run_here(VARNO_EXECUTABLE, {"song.wav", "out.wav", "0.8"});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err.rfind(std::string("Input file song.wav ") + c.what, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_NE(run.err.find("ffmpeg -i song.wav converted.wav"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Header copied"), std::string::npos);
        EXPECT_EQ(read_file(path("out.wav")), "the old output");
        EXPECT_TRUE(testing_support::temporary_files(dir).empty());
    }
}

// Through a FIFO, read once front to back: an RF64 file with a picture before its audio gives what the
// same file gives from disk.
TEST_F(Refusals, FifoInputReadsLikeAFile) {
    if (!have("sox") || !have("ffmpeg")) GTEST_SKIP() << "sox and ffmpeg make the files";
    const std::string make = "sox -R -n -r 48000 -c 2 -b 24 src.wav synth 0.3 pinknoise vol 0.5 && "
                             "ffmpeg -nostdin -v error -i src.wav -rf64 always -c:a pcm_s24le in.wav";
    ASSERT_EQ(run_here("/bin/bash", {"-c", make}).exit_status, 0);
    std::string input = read_file(path("in.wav"));
    edit(input, Edit::picture_before_audio);
    write_file(path("in.wav"), input);
    ASSERT_EQ(run_here(VARNO_EXECUTABLE, {"in.wav", "file.wav", "0.8"}).exit_status, 0);
    const std::string piped = "mkfifo in.fifo && { cat in.wav > in.fifo & } && " VARNO_EXECUTABLE
                              " in.fifo fifo.wav 0.8 > /dev/null";
    ASSERT_EQ(run_here("/bin/bash", {"-c", piped}).exit_status, 0);
    EXPECT_EQ(read_file(path("fifo.wav")), read_file(path("file.wav")));
    EXPECT_NE(read_file(path("file.wav")), input);
}

// A refusal found after the header has begun to stream out (a RIFF file whose 200 KB chunk is followed by
// "data" with no "fmt " before it) still leaves an earlier output as it was and no temporary file.
TEST_F(Refusals, LateRefusalKeepsTheOldOutput) {
    std::string file = "RIFF" + le32(0) + "WAVE" + "junk" + le32(200000) + std::string(200000, 'j') + "data" + le32(8) +
                       std::string(8, '\0');
    write_file(path("late.wav"), file);
    write_file(path("out.wav"), "the old output");
    const auto run = run_here(VARNO_EXECUTABLE, {"late.wav", "out.wav", "0.8"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Input file late.wav is a WAV file whose data chunk comes before its fmt chunk; convert it to "
                       "a PCM WAV first: ffmpeg -i late.wav converted.wav\n");
    EXPECT_EQ(read_file(path("out.wav")), "the old output");
    EXPECT_TRUE(testing_support::temporary_files(dir).empty());
}

// --- The plugin ----------------------------------------------------------------------------------------------

// The LADSPA plugin inside ffmpeg and the program give the same samples for one 24-bit 48 kHz file: the
// plugin's floats, stored as the program stores 24-bit samples, are the program's output.
class PluginInFfmpeg : public testing_support::ScratchFolder {};

TEST_F(PluginInFfmpeg, GivesTheProgramsSamplesAt24Bit48k) {
    if (!VARNO_HAVE_LADSPA) GTEST_SKIP() << "this build has no LADSPA plugin";
    if (VARNO_SANITIZED) GTEST_SKIP() << "sanitizer build: hosts cannot load instrumented plugins";
    if (!have("sox") || !have("ffmpeg")) GTEST_SKIP() << "sox and ffmpeg make the files";
    const std::string make = "sox -R -n -r 48000 -c 2 -b 24 in.wav synth 0.6 pinknoise vol 0.5 && "
                             "LADSPA_PATH=" VARNO_LADSPA_DIR " ffmpeg -nostdin -v error -i in.wav "
                             "-af 'ladspa=f=varno:p=theatre_stereo:c=c0=0.8' -f f32le plugin.f32";
    const auto made = run_here("/bin/bash", {"-c", make});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_EQ(run_here(VARNO_EXECUTABLE, {"in.wav", "out.wav", "0.8"}).exit_status, 0);
    const std::string input = read_file(path("in.wav"));
    const std::string out = read_file(path("out.wav"));
    const std::string plugin = read_file(path("plugin.f32"));
    const Audio audio = find_audio(input);
    ASSERT_EQ(plugin.size() / 4, audio.bytes / 3) << "one float per sample";
    for (std::size_t i = 0; i < plugin.size() / 4; ++i) {
        const float y = std::bit_cast<float>(static_cast<std::uint32_t>(load(plugin, 4 * i, 4)));
        ASSERT_EQ(out.substr(audio.start + 3 * i, 3), sample_out(audio, y)) << "sample " << i;
    }
}

}  // namespace
