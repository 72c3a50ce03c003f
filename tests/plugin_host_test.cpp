// The built plugins in real hosts: sox (LADSPA), ffmpeg (LADSPA and LV2) and lv2apply (LV2) run them on a
// demo clip, and what the hosts write is checked against the program's filter: float output bit for bit,
// sox's 16-bit output within its rounding. lv2_validate must report no error, analyseplugin must list
// both LADSPA plugins, lv2info must show the core's own ports from the Turtle files, and a 48 kHz impulse
// must come back with the reflections at the scaled delays. In the studio hosts, the LV2 plugin runs live
// in jalv on a JACK server, in Ardour and in Audacity (tests/hosts/), its float output again the filter
// bit for bit.
// A test whose host is not installed, or whose plugin this build lacks, reports itself skipped; so do
// all of them in sanitizer builds, whose plugins need the sanitizer runtime the hosts do not load.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/compare.h"
#include "reflection/exact.h"
#include "tests/support/filter_runs.h"
#include "tests/support/float_signals.h"
#include "tests/support/program.h"
#include "reflection/reflection.h"
#include "tests/support/signals.h"
#include "plugins/theatre.h"
#include "tests/support/wav_bytes.h"

namespace {

using testing_support::expect_same_bits;
using testing_support::read_file;
using testing_support::u32_at;

constexpr float GAIN = 0.8f;

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Raw little-endian floats, as ffmpeg writes them with -f f32le.
std::vector<float> read_f32(const std::string& path) {
    const std::string bytes = read_file(path);
    std::vector<float> x(bytes.size() / 4);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::bit_cast<float>(u32_at(bytes, 4 * i));
    return x;
}

std::vector<std::int16_t> read_s16(const std::string& path) {
    const std::string bytes = read_file(path);
    std::vector<std::int16_t> x(bytes.size() / 2);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = testing_support::s16_at(bytes, 2 * i);
    return x;
}

// The float samples of a WAV file's data chunk, wherever the chunk lies (hosts add fact and PEAK chunks).
std::vector<float> read_float_wav(const std::string& path) {
    const std::string bytes = read_file(path);
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32_at(bytes, at + 4) + (u32_at(bytes, at + 4) & 1)) {
        if (bytes.compare(at, 4, "data") == 0) {
            const std::size_t size = std::min<std::size_t>(u32_at(bytes, at + 4), bytes.size() - at - 8);
            std::vector<float> x(size / 4);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::bit_cast<float>(u32_at(bytes, at + 8 + 4 * i));
            return x;
        }
    }
    return {};
}

// A 32-bit float WAV of interleaved frames.
void write_float_wav(const std::string& path, const std::vector<float>& interleaved, std::uint16_t channels,
                     std::uint32_t rate) {
    std::string wav = testing_support::wav_header(static_cast<std::uint32_t>(interleaved.size() * 4), "",
                                                  {3, channels, rate, 32});
    for (const float v : interleaved) wav += testing_support::le32(std::bit_cast<std::uint32_t>(v));
    testing_support::write_file(path, wav);
}

// One channel (0 left, 1 right) of interleaved stereo samples.
std::vector<float> channel_of(const std::vector<float>& interleaved, std::size_t channel) {
    std::vector<float> x(interleaved.size() / 2);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = interleaved[2 * n + channel];
    return x;
}

// Filters each channel of interleaved input as the program's filter does, one line per channel.
std::vector<float> program_filter(const std::vector<float>& interleaved, std::size_t channels, float gain) {
    varno::ChannelDelayLine lines[2];
    for (auto& line : lines) varno::reset_delay_line(line);
    std::vector<float> y(interleaved.size());
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        y[i] = varno::filter_sample(lines[i % channels], interleaved[i], gain);
    }
    return y;
}

class Hosts : public testing_support::ScratchFolder {
  protected:
    void SetUp() override {
#if VARNO_SANITIZED
        GTEST_SKIP() << "sanitizer build: hosts cannot load instrumented plugins";
#endif
        ScratchFolder::SetUp();
        paths_ = std::string("LADSPA_PATH='") + VARNO_LADSPA_DIR + "' LV2_PATH='" + VARNO_LV2_DIR + "' ";
    }

    // Runs a shell command in the scratch folder with the build's plugins on the hosts' search paths.
    void run(const std::string& command) {
        const std::string line = "cd '" + dir + "' && " + paths_ + command + " 2>host.err";
        ASSERT_EQ(std::system(line.c_str()), 0) << command << "\n" << read_file(path("host.err"));
    }

    static void need(const char* tool) {
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    static void need_ladspa() {
        if (!VARNO_HAVE_LADSPA) GTEST_SKIP() << "this build has no LADSPA plugin (ladspa.h was not found)";
    }
    static void need_lv2() {
        if (!VARNO_HAVE_LV2) GTEST_SKIP() << "this build has no LV2 plugin (lv2/core/lv2.h was not found)";
    }

    // The demo clip, 2 seconds of 16-bit stereo, and its samples as the hosts hand them to a plugin.
    std::vector<float> make_demo() {
        run(std::string("'") + VARNO_MAKE_DEMO + "' demo.wav 2");
        const std::string bytes = read_file(path("demo.wav"));
        std::vector<float> x((bytes.size() - 44) / 2);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = signals::pcm(testing_support::s16_at(bytes, 44 + 2 * i));
        return x;
    }

    std::string paths_;
};

// sox hands the plugin s / 32768, converts its float output to 32-bit integers and those to 16 bits,
// each time rounding to nearest and clipping (with -D and no dither). So every 16-bit sample lies within
// half a step, plus the 32-bit rounding, of y * 32768, and at the top of the range is clipped to 32767.
TEST_F(Hosts, SoxSixteenBitOutputIsTheFilterRounded) {
    need("sox");
    need_ladspa();
    const std::vector<float> want = program_filter(make_demo(), 2, GAIN);
    run("sox -D demo.wav -t raw -e signed-integer -b 16 out.raw ladspa varno theatre_stereo 0.8");
    const std::vector<std::int16_t> got = read_s16(path("out.raw"));
    ASSERT_EQ(got.size(), want.size());
    std::size_t far = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const double exact = static_cast<double>(want[i]) * 32768.0;
        const double nearest = std::min(exact, 32767.0);
        if (std::fabs(got[i] - nearest) > 0.5 + 0x1p-16 && ++far <= 5) {
            ADD_FAILURE() << "sample " << i << ": sox wrote " << got[i] << " for " << exact;
        }
    }
    EXPECT_EQ(far, 0u);
}

TEST_F(Hosts, FfmpegLadspaWritesTheFilterFloats) {
    need("ffmpeg");
    need_ladspa();
    const std::vector<float> want = program_filter(make_demo(), 2, GAIN);
    run("ffmpeg -nostdin -v error -i demo.wav -af 'ladspa=f=varno:p=theatre_stereo:c=c0=0.8' -f f32le out.f32");
    expect_same_bits(want, read_f32(path("out.f32")));
}

// The mono plugin on the left channel, which sox extracts unchanged.
TEST_F(Hosts, FfmpegLadspaMonoWritesTheFilterFloats) {
    need("ffmpeg");
    need("sox");
    need_ladspa();
    const std::vector<float> left = channel_of(make_demo(), 0);
    run("sox demo.wav left.wav remix 1");
    run("ffmpeg -nostdin -v error -i left.wav -af 'ladspa=f=varno:p=theatre_mono:c=c0=0.8' -f f32le out.f32");
    expect_same_bits(program_filter(left, 1, GAIN), read_f32(path("out.f32")));
}

// ffmpeg reads ':' in an option value as the start of the next option, so the URI's colons are escaped
// once for the option and once more for the filter graph.
TEST_F(Hosts, FfmpegLv2WritesTheFilterFloats) {
    need("ffmpeg");
    need_lv2();
    const std::vector<float> want = program_filter(make_demo(), 2, GAIN);
    run("ffmpeg -nostdin -v error -i demo.wav -af 'lv2=p=urn\\\\:varno\\\\:theatre-stereo:c=gain=0.8' -f f32le "
        "out.f32");
    expect_same_bits(want, read_f32(path("out.f32")));
}

// Float material of every size (beyond +-1, tiny, subnormal) through a real host: the exact path, bit
// for bit the same as the plain exact filter.
TEST_F(Hosts, FfmpegLv2IsExactOnFloatInput) {
    need("ffmpeg");
    need_lv2();
    const std::vector<float> left = float_signals::any_float(50000, 81);
    const std::vector<float> right = float_signals::tiny(50000, 82);
    std::vector<float> interleaved;
    for (std::size_t n = 0; n < left.size(); ++n) interleaved.insert(interleaved.end(), {left[n], right[n]});
    write_float_wav(path("float.wav"), interleaved, 2, 44100);
    run("ffmpeg -nostdin -v error -i float.wav -af 'lv2=p=urn\\\\:varno\\\\:theatre-stereo:c=gain=0.8' -f f32le "
        "out.f32");
    const std::vector<float> got = read_f32(path("out.f32"));
    ASSERT_EQ(got.size(), interleaved.size());
    expect_same_bits(testing_support::exact_filter(left, varno::REFLECTION_DELAYS, GAIN), channel_of(got, 0), "left");
    expect_same_bits(testing_support::exact_filter(right, varno::REFLECTION_DELAYS, GAIN), channel_of(got, 1),
                     "right");
}

// lv2apply runs one frame per call and, given a float WAV, writes the plugin's floats unchanged.
TEST_F(Hosts, Lv2applyWritesTheFilterFloats) {
    need("lv2apply");
    need_lv2();
    const std::vector<float> demo = make_demo();
    write_float_wav(path("demo-float.wav"), demo, 2, 44100);
    run("lv2apply -i demo-float.wav -o out.wav -c gain 0.8 urn:varno:theatre-stereo");
    expect_same_bits(program_filter(demo, 2, GAIN), read_float_wav(path("out.wav")));
}

// lv2_validate exits 0 whatever it finds, so its report is read instead.
TEST_F(Hosts, Lv2ValidateFindsNoError) {
    need("lv2_validate");
    need_lv2();
    const std::string bundle = VARNO_LV2_DIR + std::string("/varno.lv2");
    run("lv2_validate '" + bundle + "/manifest.ttl' '" + bundle + "/theatre-stereo.ttl' '" + bundle +
        "/theatre-mono.ttl' >validate.txt 2>&1");
    const std::string report = read_file(path("validate.txt"));
    EXPECT_NE(report.find("Found 0 errors"), std::string::npos) << report;
    EXPECT_EQ(report.find("error:"), std::string::npos) << report;
}

// The Turtle files describe the ports the core has, in its order: lv2info reads each port's index,
// symbol, name and kind from them as a host would, and the gain's range and default.
TEST_F(Hosts, Lv2infoShowsTheCorePorts) {
    need("lv2info");
    need_lv2();
    const std::pair<const char*, std::size_t> plugins[] = {{"urn:varno:theatre-stereo", 2},
                                                           {"urn:varno:theatre-mono", 1}};
    for (const auto& [uri, channels] : plugins) {
        SCOPED_TRACE(uri);
        run(std::string("lv2info ") + uri + " >info.txt");
        const std::string info = read_file(path("info.txt"));
        // What hosts list: a name that tells the kind, the maintainer (lilv's author).
        const std::string name = std::string("Name:              VARNO theatre reflections, ") +
                                 (channels == 2 ? "stereo" : "mono") + " (LV2)\n";
        for (const std::string& expected : {name, std::string("Author:            VARNO maintainers\n")}) {
            EXPECT_NE(info.find(expected), std::string::npos) << expected << " missing from\n" << info;
        }
        const auto ports = varno::theatre_ports(channels);
        std::size_t at = 0;
        for (std::size_t index = 0; index < ports.size(); ++index) {
            const varno::PortInfo& port = ports[index];
            at = info.find("\tPort " + std::to_string(index) + ":\n", at);
            ASSERT_NE(at, std::string::npos) << "no port " << index << " in\n" << info;
            const std::size_t end = std::min(info.find("\n\n", at), info.size() - 1) + 1;  // its last newline too
            const std::string block = info.substr(at, end - at);
            const char* kind = port.role == varno::PortRole::gain ? "lv2core#ControlPort" : "lv2core#AudioPort";
            const char* direction = port.role == varno::PortRole::audio_out ? "lv2core#OutputPort" : "lv2core#InputPort";
            for (const std::string& expected : {std::string("Symbol:      ") + port.symbol + "\n",
                                                std::string("Name:        ") + port.name + "\n", std::string(kind),
                                                std::string(direction)}) {
                EXPECT_NE(block.find(expected), std::string::npos) << expected << " missing from\n" << block;
            }
            if (port.role == varno::PortRole::gain) {
                char range[120];
                std::snprintf(range, sizeof range, "Minimum:     %f\n\t\tMaximum:     %f\n\t\tDefault:     %f",
                              static_cast<double>(varno::GAIN_MINIMUM), static_cast<double>(varno::GAIN_MAXIMUM),
                              static_cast<double>(varno::GAIN_DEFAULT));
                EXPECT_NE(block.find(range), std::string::npos) << range << " missing from\n" << block;
            }
            ++at;
        }
        EXPECT_EQ(info.find("\tPort " + std::to_string(ports.size()) + ":"), std::string::npos) << info;
    }
}

// Hosts show an LV2 plugin's version as lv2:minorVersion.lv2:microVersion: the program's version, in the
// manifest and in each plugin's file.
TEST_F(Hosts, Lv2VersionIsTheProgramVersion) {
    need_lv2();
    const std::string version = VARNO_VERSION;
    const std::size_t dot = version.find('.');
    ASSERT_NE(dot, std::string::npos) << version;
    const std::string minor = "lv2:minorVersion " + version.substr(0, dot) + " ;";
    const std::string micro = "lv2:microVersion " + version.substr(dot + 1) + " ;";
    for (const char* file : {"manifest.ttl", "theatre-stereo.ttl", "theatre-mono.ttl"}) {
        const std::string turtle = read_file(std::string(VARNO_LV2_DIR) + "/varno.lv2/" + file);
        for (const std::string& expected : {minor, micro}) {
            EXPECT_NE(turtle.find(expected), std::string::npos) << expected << " missing from " << file;
        }
    }
}

TEST_F(Hosts, AnalysepluginListsBothPlugins) {
    need("analyseplugin");
    need_ladspa();
    run("analyseplugin varno >analysis.txt");
    const std::string report = read_file(path("analysis.txt"));
    for (const char* expected :
         {"Plugin Label: \"theatre_stereo\"", "Plugin Unique ID: 4931", "Plugin Label: \"theatre_mono\"",
          "Plugin Unique ID: 4932", "Environment: Normal or Hard Real-Time",
          "\"Gain\" input, control, -1 to 2, default 0.5", "\"Right out\" output, audio",
          "Plugin Name: \"VARNO theatre reflections, stereo (LADSPA)\"",
          "Plugin Name: \"VARNO theatre reflections, mono (LADSPA)\"",
          "Maker: \"VARNO maintainers (version " VARNO_VERSION ")\"", "Copyright: \"ISC\""}) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << " missing from\n" << report;
    }
}

// At 48 kHz the reflections keep their times: an impulse comes back with a reflection at
// round(d * 48000 / 44100) samples for every tap (halves up) and nowhere else.
TEST_F(Hosts, ImpulseAt48kHzHasTheScaledDelays) {
    need("ffmpeg");
    need_lv2();
    constexpr std::size_t AT = 100;
    constexpr std::size_t FRAMES = 11000;
    std::vector<float> interleaved(2 * FRAMES, 0.0f);
    interleaved[2 * AT] = 0.5f;
    interleaved[2 * AT + 1] = -0.25f;
    write_float_wav(path("impulse.wav"), interleaved, 2, 48000);
    run("ffmpeg -nostdin -v error -i impulse.wav -af 'lv2=p=urn\\\\:varno\\\\:theatre-stereo:c=gain=0.8' -f f32le "
        "out.f32");
    const std::vector<float> got = read_f32(path("out.f32"));
    ASSERT_EQ(got.size(), interleaved.size());
    const varno::TapDelays delays = testing_support::delays_at(48000);
    for (std::size_t c = 0; c < 2; ++c) {
        const float x = interleaved[2 * AT + c];
        std::vector<float> want(FRAMES, 0.0f);
        want[AT] = x;
        for (std::size_t tap = 0; tap < varno::TAP_COUNT; ++tap) {
            // One tap reaches the sample: acc = F(x * c), then F(gain * acc).
            want[AT + static_cast<std::size_t>(delays[tap])] =
                varno::exact_step(0.0f, GAIN, varno::exact_step(0.0f, x, varno::REFLECTION_COEFFICIENTS[tap]));
        }
        expect_same_bits(want, channel_of(got, c), c == 0 ? "left" : "right");
    }
}

// --- The studio hosts ------------------------------------------------------------------------------

// The first frame from which a stereo interleaved signal is not silent; its length when it is silent.
std::size_t first_sound(const std::vector<float>& interleaved) {
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        if (interleaved[i] != 0.0f) return i / 2;
    }
    return interleaved.size() / 2;
}

// Holds a host's interleaved stereo output to want from the first sound on: a live host starts its
// recording at no fixed frame, and silence in gives silence out, so the first sound lines the two up.
// All of want from there on must be in got, or, when at_least is given, at least that many frames (for a
// host that renders a fixed length).
void expect_same_from_first_sound(const std::vector<float>& want, const std::vector<float>& got,
                                  std::size_t at_least = 0) {
    const std::size_t from_want = first_sound(want);
    const std::size_t from_got = first_sound(got);
    ASSERT_LT(from_want, want.size() / 2) << "the reference is silent";
    ASSERT_LT(from_got, got.size() / 2) << "the host wrote silence";
    std::size_t frames = want.size() / 2 - from_want;
    if (at_least != 0) frames = std::min(frames, got.size() / 2 - from_got);
    ASSERT_GE(frames, at_least) << "the host's output ends early";
    ASSERT_GE(got.size() / 2 - from_got, frames) << "the host's output ends early";
    const std::vector<float> tail_want(want.begin() + static_cast<std::ptrdiff_t>(2 * from_want),
                                       want.begin() + static_cast<std::ptrdiff_t>(2 * (from_want + frames)));
    const std::vector<float> tail_got(got.begin() + static_cast<std::ptrdiff_t>(2 * from_got),
                                      got.begin() + static_cast<std::ptrdiff_t>(2 * (from_got + frames)));
    expect_same_bits(tail_want, tail_got, "from the first sound on");
}

// The demo clip between half a second of silence before (the host's start-up) and after it.
std::vector<float> with_half_seconds_of_silence(const std::vector<float>& interleaved) {
    std::vector<float> x(2 * 22050, 0.0f);
    x.insert(x.end(), interleaved.begin(), interleaved.end());
    x.resize(x.size() + 2 * 22050, 0.0f);
    return x;
}

// jalv on JACK's dummy backend, live: 256-frame periods, the input played in and the output recorded as
// float. A run in which JACK reports an xrun proves nothing either way and is retried; after three such
// runs the test is inconclusive and says so as a skip.
TEST_F(Hosts, JalvOnJackIsTheFilterLive) {
    for (const char* tool : {"jackd", "jalv", "jack-play", "jack-record", "jack_connect", "jack_lsp"}) need(tool);
    need_lv2();
    const std::vector<float> x = with_half_seconds_of_silence(make_demo());
    write_float_wav(path("in.wav"), x, 2, 44100);
    const std::vector<float> want = program_filter(x, 2, GAIN);
    const std::string script = std::string("bash '") + VARNO_HOST_SCRIPTS + "/jalv_jack.sh' '" + VARNO_LV2_DIR +
                               "' in.wav 4 out.wav 0.8";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::string line = "cd '" + dir + "' && " + script + " 2>host.err";
        const int status = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << read_file(path("host.err"));
        if (WEXITSTATUS(status) == 3) {  // an xrun: inconclusive, run again
            std::printf("run %d inconclusive: %s", attempt, read_file(path("host.err")).c_str());
            continue;
        }
        ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(path("host.err"));
        expect_same_from_first_sound(want, read_float_wav(path("out.wav")));
        return;
    }
    GTEST_SKIP() << "inconclusive: JACK reported xruns in 3 runs (" << read_file(path("host.err")) << ")";
}

// Audacity 3.2 under Xvfb through its script pipe, both plugin kinds: the input imported, the stereo
// effect applied and the result exported as float. Scripted effects ignore their parameters in this
// version, so the effect runs at the plugin's default gain; it covers the whole file, with no fade.
TEST_F(Hosts, AudacityEffectIsTheFilter) {
    for (const char* tool : {"audacity", "Xvfb"}) need(tool);
    need_ladspa();
    need_lv2();
    const std::vector<float> x = with_half_seconds_of_silence(make_demo());
    write_float_wav(path("in.wav"), x, 2, 44100);
    const std::vector<float> want = program_filter(x, 2, varno::GAIN_DEFAULT);
    run(std::string("bash '") + VARNO_HOST_SCRIPTS + "/audacity.sh' '" + VARNO_LADSPA_DIR + "' '" + VARNO_LV2_DIR +
        "' in.wav out");
    for (const char* kind : {"lv2", "ladspa"}) {
        SCOPED_TRACE(kind);
        const std::vector<float> got = read_float_wav(path(std::string("out-") + kind + ".wav"));
        ASSERT_EQ(got.size(), want.size());
        expect_same_bits(want, got, kind);
    }
}

// Ardour 7 headless, both plugin kinds, stereo and mono: a session whose stereo track carries the plugin
// (Ardour runs a mono plugin once per channel), the input as its take, exported through the master bus
// as float. The export starts with a short silence and a
// fade-in; both fall within the input's leading half second of silence, and the take's own fades are
// off, so from the first sound on the export is the filter, up to the take's end.
TEST_F(Hosts, ArdourExportIsTheFilter) {
    for (const char* tool : {"ardour7-lua", "ardour7-export"}) need(tool);
    const std::vector<float> x = with_half_seconds_of_silence(make_demo());
    write_float_wav(path("left.wav"), channel_of(x, 0), 1, 44100);
    write_float_wav(path("right.wav"), channel_of(x, 1), 1, 44100);
    const std::vector<float> want = program_filter(x, 2, GAIN);
    struct Kind {
        const char* kind;
        const char* id;
        bool built;
    };
    for (const Kind& k : {Kind{"lv2", "urn:varno:theatre-stereo", VARNO_HAVE_LV2 != 0},
                          Kind{"ladspa", "4931", VARNO_HAVE_LADSPA != 0},
                          Kind{"lv2", "urn:varno:theatre-mono", VARNO_HAVE_LV2 != 0},
                          Kind{"ladspa", "4932", VARNO_HAVE_LADSPA != 0}}) {
        SCOPED_TRACE(std::string(k.kind) + " " + k.id);
        if (!k.built) {
            ADD_FAILURE() << "this build has no " << k.kind << " plugin";
            continue;
        }
        run(std::string("bash '") + VARNO_HOST_SCRIPTS + "/ardour.sh' " + k.kind + " " + k.id +
            " 0.8 left.wav right.wav 3 out.wav");
        // The take is as long as the recording from silence, a little under the 3 seconds asked for.
        expect_same_from_first_sound(want, read_float_wav(path("out.wav")), 2 * 44100 - 22050);
    }
}

}  // namespace
