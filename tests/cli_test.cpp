// The varno program end to end: the whole console transcript, the output bytes against the literal
// oracle, the file sizes, and the identities a user can check by ear.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/oracle.h"
#include "tests/support/program.h"
#include "reflection/reflection.h"
#include "tests/support/transcript.h"
#include "tests/support/wav_bytes.h"

namespace {

using testing_support::BLOCK;
using testing_support::file_exists;
using testing_support::FOOTER;
using testing_support::HEADER;
using testing_support::mask_clock;
using testing_support::read_file;
using testing_support::sample_at;
using testing_support::wav_header;
using testing_support::write_file;

// Interleaved stereo frames from two sample lists.
std::string frames(const std::vector<int>& left, const std::vector<int>& right) {
    std::string data;
    for (std::size_t k = 0; k < left.size(); ++k) {
        for (const int s : {left[k], right[k]}) {
            const auto u = static_cast<std::uint16_t>(s);
            data.push_back(static_cast<char>(u & 0xFF));
            data.push_back(static_cast<char>(u >> 8));
        }
    }
    return data;
}

std::vector<int> noise(std::size_t count, std::uint32_t seed, int amplitude) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-amplitude - 1, amplitude);
    std::vector<int> s(count);
    for (int& v : s) v = dist(rng);
    return s;
}

// The whole commentary of a run of a few blocks (under 32 seconds), clock values masked.
std::string transcript(const std::string& input, const std::string& output, const std::string& marks) {
    return "\n\n\n" + std::string(25, ' ') + "VARNO version 5.1 \n\n" + "process : WAV = " + input + "  -> " + output +
           "\n" + std::string(50, '-') + "\n\n" + "Time #\n" + "Start loading\n" + "Header copied successfully\n" +
           marks + "\nFILE 0:0" + std::to_string(marks.size() * 24000 / 44100) + "\n" + "\nTIME: #" + FOOTER;
}

class VarnoRun : public testing_support::ScratchFolder {
protected:
    testing_support::ProgramResult varno(const std::vector<std::string>& args) { return run_here(VARNO_EXECUTABLE, args); }
};

TEST_F(VarnoRun, WholeTranscript) {
    // 61 blocks and a part-block: the count line after block 60, one mark after it, then the summary.
    const std::size_t frames_count = 61 * (BLOCK / 4) + 300;
    const std::string data = frames(noise(frames_count, 1, 3000), noise(frames_count, 2, 3000));
    write_file(path("in.wav"), wav_header(static_cast<std::uint32_t>(data.size())) + data);
    const auto result = varno({"in.wav", "out.wav", "0.5"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const std::string want = "\n\n\n" + std::string(25, ' ') + "VARNO version 5.1 \n\n" +
                             "process : WAV = in.wav  -> out.wav\n" + std::string(50, '-') + "\n\n" +
                             "Time #\n" + "Start loading\n" + "Header copied successfully\n" + std::string(60, '*') +
                             "\r1\t*" + "\nFILE 0:33\n" + "\nTIME: #" + FOOTER;
    EXPECT_EQ(mask_clock(result.out), want);
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\nTime [0-9]{10,}\n")));
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\nTIME: 0:[0-9][0-9]\n\nVARNO")));
}

TEST_F(VarnoRun, TooFewArguments) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"in.wav"}, {"in.wav", "out.wav"}}) {
        const auto result = varno(args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "You have given too few arguments\n" + FOOTER);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(file_exists(path("out.wav")));
}

// Every output byte is what the literal oracle computes from the input, across block boundaries, on
// both channels, the last part-block included.
TEST_F(VarnoRun, OutputMatchesOracle) {
    const std::size_t frames_count = 3 * (BLOCK / 4) + 555;
    std::vector<int> left = noise(frames_count, 11, 32767);
    std::vector<int> right = noise(frames_count, 12, 9000);
    left[100] = -32768;
    left[5000] = 32767;
    const std::string data = frames(left, right);
    const std::string header = wav_header(static_cast<std::uint32_t>(data.size()));
    write_file(path("in.wav"), header + data);

    // The limiter's note on standard error gives the oracle's count; the commentary stays as it is.
    for (const std::string gain : {"-1.3", "0.8", "40"}) {
        SCOPED_TRACE(gain);
        const auto result = varno({"in.wav", "out.wav", gain});
        ASSERT_EQ(result.exit_status, 0);
        const std::string out = read_file(path("out.wav"));
        ASSERT_EQ(out.size(), HEADER + data.size());
        EXPECT_EQ(out.substr(0, HEADER), header);
        std::size_t limited = 0;
        testing_support::expect_oracle_output(data, out.substr(HEADER), static_cast<float>(std::stod(gain)), &limited);
        ASSERT_GT(limited, 0u);
        const std::size_t samples = 2 * frames_count;
        char share[32];
        std::snprintf(share, sizeof share, "%.2f%%", 100.0 * static_cast<double>(limited) / static_cast<double>(samples));
        EXPECT_EQ(result.err, "The limiter replaced " + std::to_string(limited) + " of " + std::to_string(samples) +
                                  " samples (" + share + "); the attenuation that avoids it: varno_headroom 'in.wav' " +
                                  gain + "\n");
        EXPECT_EQ(mask_clock(result.out), transcript("in.wav", "out.wav", "***"));
    }
}

// The limiter's note for a sound that hardly clips, and for an input whose name needs quoting and
// escaping; a quiet run at the same gain says nothing.
TEST_F(VarnoRun, LimiterNoteShareAndQuoting) {
    // The taps' coefficients sum to about -3.5, so a steady -1000 adds about +0.09 at gain 0.8: only the
    // one full-scale sample goes beyond it.
    std::vector<int> left(BLOCK / 4, -1000);
    left[7000] = 32767;
    const std::string data = frames(left, std::vector<int>(BLOCK / 4, 0));
    const std::string name = "it's\tloud.wav";
    write_file(path(name), wav_header(static_cast<std::uint32_t>(data.size())) + data);
    const auto result = varno({name, "out.wav", "0.8"});
    ASSERT_EQ(result.exit_status, 0);
    std::size_t limited = 0;
    testing_support::expect_oracle_output(data, read_file(path("out.wav")).substr(HEADER), 0.8f, &limited);
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(result.err,
              "The limiter replaced 1 of 48000 samples (under 0.01%); the attenuation that avoids it: varno_headroom "
              "$'it\\'s\\x09loud.wav' 0.8\n");
    EXPECT_EQ(mask_clock(result.out), transcript("it's\\x09loud.wav", "out.wav", "*"));

    left[7000] = -1000;
    write_file(path("quiet.wav"), wav_header(static_cast<std::uint32_t>(data.size())) + frames(left, left));
    const auto quiet = varno({"quiet.wav", "out.wav", "0.8"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(mask_clock(quiet.out), transcript("quiet.wav", "out.wav", "*"));
}

// Layouts other than the canonical one go through the any-rate channel, 16-bit mono at 44.1 kHz on its
// fast path and 24-bit stereo at 48 kHz on its exact path: the note's count is the literal oracle's over
// every channel of every whole frame, and the output its samples.
TEST_F(VarnoRun, LimiterNoteOnOtherLayouts) {
    struct Case {
        const char* what;
        testing_support::WavFormat format;
        std::size_t frames;
    };
    const Case cases[] = {
        {"16-bit mono 44.1 kHz", {1, 1, 44100, 16}, 70001},
        {"24-bit stereo 48 kHz", {1, 2, 48000, 24}, 40003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned bytes = c.format.bits / 8u;
        const double full = std::ldexp(1.0, c.format.bits - 1);
        const std::size_t samples = c.frames * c.format.channels;
        std::mt19937 rng(21);
        std::uniform_int_distribution<std::int32_t> dist(-static_cast<std::int32_t>(full),
                                                         static_cast<std::int32_t>(full) - 1);
        std::vector<std::int32_t> s(samples);
        for (std::int32_t& v : s) v = dist(rng) / 2;  // half scale: loud enough to clip at gain 0.8, not always
        std::string data;
        for (const std::int32_t v : s) {
            for (unsigned b = 0; b < bytes; ++b) data.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * b)) & 0xFFu));
        }
        const std::string header = wav_header(static_cast<std::uint32_t>(data.size()), "", c.format);
        write_file(path("in.wav"), header + data);
        const auto result = varno({"in.wav", "out.wav", "0.8"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        const std::string out = read_file(path("out.wav"));
        ASSERT_EQ(out.size(), header.size() + data.size());

        // round(d * rate / 44100), halves up, in integers.
        std::array<std::int32_t, varno::TAP_COUNT> delays{};
        for (std::size_t l = 0; l < delays.size(); ++l) {
            delays[l] = static_cast<std::int32_t>(
                (2 * static_cast<std::int64_t>(varno::REFLECTION_DELAYS[l]) * c.format.rate + 44100) / 88200);
        }
        std::size_t limited = 0;
        for (std::size_t channel = 0; channel < c.format.channels; ++channel) {
            std::vector<float> x(c.frames);
            for (std::size_t k = 0; k < c.frames; ++k) {
                x[k] = static_cast<float>(s[k * c.format.channels + channel] / full);
            }
            const std::vector<float> y = oracle::unlimited_signal(x, 0.8f, delays, varno::REFLECTION_COEFFICIENTS);
            for (std::size_t k = 0; k < c.frames; ++k) {
                limited += !(y[k] >= -1.0f && y[k] <= 1.0f);
                double v = std::trunc(static_cast<double>(oracle::limit(y[k], varno::LIMIT_VALUE)) * full);
                if (v == full) v = full - 1;
                const std::size_t at = header.size() + (k * c.format.channels + channel) * bytes;
                std::int32_t got = 0;
                for (unsigned b = 0; b < bytes; ++b) got |= static_cast<std::int32_t>(static_cast<std::uint8_t>(out[at + b])) << (8 * b);
                got = static_cast<std::int32_t>(static_cast<std::uint32_t>(got) << (32 - 8 * bytes)) >> (32 - 8 * bytes);
                ASSERT_EQ(got, static_cast<std::int32_t>(v)) << "channel " << channel << " frame " << k;
            }
        }
        ASSERT_GT(limited, 0u);
        ASSERT_LT(limited, samples);
        char share[32];
        std::snprintf(share, sizeof share, "%.2f%%", 100.0 * static_cast<double>(limited) / static_cast<double>(samples));
        EXPECT_EQ(result.err, "The limiter replaced " + std::to_string(limited) + " of " + std::to_string(samples) +
                                  " samples (" + share + "); the attenuation that avoids it: varno_headroom 'in.wav' 0.8\n");
    }
}

// A gain text not read whole gets one line on standard error with the gain used and why; a text read
// whole gets none. The commentary on standard output is the same either way.
TEST_F(VarnoRun, GainNotReadWholeIsNoted) {
    const std::string data(BLOCK, '\0');  // silence: the limiter never acts, whatever the gain
    write_file(path("in.wav"), wav_header(static_cast<std::uint32_t>(data.size())) + data);
    struct Case {
        std::string gain;
        std::string note;  // "" for none
    };
    const Case cases[] = {
        {"0.8", ""},
        {" +8e-1", ""},
        {"1.5 ", ""},  // trailing white space is read as the end
        {"-0.0", ""},
        {"0,8", "Gain 0 used for \"0,8\": a comma ends the number (the decimal point is '.')"},
        {"80%", "Gain 80 used for \"80%\": the number ends before \"%\""},
        {"", "Gain 0 used for \"\": the text is empty"},
        {"   ", "Gain 0 used for \"   \": the text is empty"},
        {"nan", "Gain 0 used for \"nan\": infinity and NaN are not read, only decimal numbers"},
        {"-Infinity", "Gain 0 used for \"-Infinity\": infinity and NaN are not read, only decimal numbers"},
        {"0x10", "Gain 0 used for \"0x10\": hexadecimal is not read, only decimal numbers"},
        {"10x", "Gain 10 used for \"10x\": the number ends before \"x\""},
        {"loud", "Gain 0 used for \"loud\": it has no number in front"},
        {"2e", "Gain 2 used for \"2e\": the number ends before \"e\""},
        {"0.3\x1b[2J", "Gain 0.3 used for \"0.3\\x1b[2J\": the number ends before \"\\x1b[2J\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        const auto result = varno({"in.wav", "out.wav", c.gain});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, c.note.empty() ? "" : c.note + "\n");
        EXPECT_EQ(mask_clock(result.out), transcript("in.wav", "out.wav", "*"));
    }
}

// The output has the input's size, a mark per whole block; the 44 bytes of a file that is not RIFF go
// out as they came in. A file shorter than a header is refused (see the layout tests).
TEST_F(VarnoRun, FileSizes) {
    struct Case {
        std::size_t input_bytes;
        std::size_t blocks;
    };
    const Case cases[] = {
        {44, 0},
        {45, 0},
        {HEADER + BLOCK - 1, 0},
        {HEADER + BLOCK, 1},
        {HEADER + BLOCK + 1, 1},
        {HEADER + 2 * BLOCK + 4321, 2},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input_bytes);
        std::string input(c.input_bytes, '\0');
        for (char& b : input) b = static_cast<char>(rng());
        write_file(path("in.wav"), input);
        const auto result = varno({"in.wav", "out.wav", "1"});
        EXPECT_EQ(result.exit_status, 0);
        const std::string out = read_file(path("out.wav"));
        ASSERT_EQ(out.size(), input.size());
        EXPECT_EQ(out.substr(0, HEADER), input.substr(0, HEADER));
        const std::string marks(c.blocks, '*');
        EXPECT_NE(result.out.find("Header copied successfully\n" + marks + "\nFILE 0:0"), std::string::npos);
    }
}

// Gain 0, or text with no number in front, gives the input back byte for byte, its last part-block too.
TEST_F(VarnoRun, ZeroGainGivesInputBack) {
    const std::size_t frames_count = 2 * (BLOCK / 4) + 10;
    const std::string data = frames(noise(frames_count, 5, 32767), noise(frames_count, 6, 32767));
    const std::string input = wav_header(static_cast<std::uint32_t>(data.size())) + data;
    write_file(path("in.wav"), input);
    for (const std::string gain : {"0", "-0.0", "loud", "0x10", "inf", "nan"}) {
        SCOPED_TRACE(gain);
        const auto result = varno({"in.wav", "out.wav", gain});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(path("out.wav")), input);
    }
}

// The channels never mix: the right channel's output depends on the right input alone, and a silent
// right channel stays silent whatever the left carries.
TEST_F(VarnoRun, ChannelsAreIndependent) {
    const std::size_t frames_count = BLOCK / 4 * 2;
    const std::vector<int> right = noise(frames_count, 8, 20000);
    write_file(path("a.wav"), wav_header(0) + frames(noise(frames_count, 7, 32767), right));
    write_file(path("b.wav"), wav_header(0) + frames(std::vector<int>(frames_count, 0), right));
    write_file(path("c.wav"), wav_header(0) + frames(noise(frames_count, 9, 32767), std::vector<int>(frames_count, 0)));
    ASSERT_EQ(varno({"a.wav", "a-out.wav", "2"}).exit_status, 0);
    ASSERT_EQ(varno({"b.wav", "b-out.wav", "2"}).exit_status, 0);
    ASSERT_EQ(varno({"c.wav", "c-out.wav", "2"}).exit_status, 0);
    const std::string a = read_file(path("a-out.wav")).substr(HEADER);
    const std::string b = read_file(path("b-out.wav")).substr(HEADER);
    const std::string c = read_file(path("c-out.wav")).substr(HEADER);
    for (std::size_t k = 0; k < frames_count; ++k) {
        ASSERT_EQ(sample_at(a, k, 1), sample_at(b, k, 1)) << k;
        ASSERT_EQ(sample_at(b, k, 0), 0) << k;
        ASSERT_EQ(sample_at(c, k, 1), 0) << k;
    }
}

TEST_F(VarnoRun, ArgumentsAfterTheThirdAreIgnored) {
    const std::string data = frames(noise(BLOCK / 4, 4, 10000), noise(BLOCK / 4, 5, 10000));
    write_file(path("in.wav"), wav_header(static_cast<std::uint32_t>(data.size())) + data);
    const auto plain = varno({"in.wav", "plain.wav", "1.25"});
    const auto extra = varno({"in.wav", "extra.wav", "1.25", "--help", "more.wav"});
    EXPECT_EQ(extra.exit_status, 0);
    EXPECT_EQ(read_file(path("plain.wav")), read_file(path("extra.wav")));
    EXPECT_FALSE(file_exists(path("more.wav")));
    EXPECT_EQ(mask_clock(std::regex_replace(plain.out, std::regex("plain"), "extra")), mask_clock(extra.out));
}

}  // namespace
