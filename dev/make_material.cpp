// make_material: writes a synthetic recording of a typical kind, for measuring the headroom the effect
// needs (dev/headroom_table.sh, the README's table, tests/docs/headroom_test.sh).
//
//   make_material master|song|quiet|speech out.wav [seconds]      (default 30 seconds)
//
//   song    a band at 120 bpm (kick, snare, hi-hat, bass, chords, a lead line), peaks at -3 dBFS
//   master  the same band made loud as a modern master is: 12 dB into a look-ahead limiter, then
//           peaks at -0.1 dBFS
//   quiet   an acoustic piece (plucked strings over a soft pad), peaks at -12 dBFS
//   speech  a voice of vowels and fricatives with pauses, the same in both channels, peaks at -1 dBFS
//
// A canonical 44-byte-header WAV, 16-bit stereo at 44100 Hz. Every sample comes from the program and a
// fixed-seed generator of its own, so the same command gives the same file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dev/splitmix.h"

#include "tools/wav_file.h"

namespace {

constexpr double RATE = 44100.0;
constexpr double PI = 3.14159265358979323846;
constexpr double BEAT = 0.5;  // seconds, 120 bpm

struct Stereo {
    std::vector<double> left, right;
};

// Uniform and noise values from splitmix64, whose sequence is fixed by its definition.
struct Random {
    SplitMix64 bits;
    std::uint64_t next() { return bits.next(); }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
    double noise() { return 2.0 * uniform() - 1.0; }                          // [-1, 1)
};

double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Adds a mono sound at time t (seconds) into the mix, panned by constant power (pan -1 left, +1 right).
void add(Stereo& mix, double t, const std::vector<double>& sound, double level, double pan) {
    const auto start = static_cast<std::size_t>(t * RATE);
    const double angle = (pan + 1.0) * PI / 4.0;
    const double l = level * std::cos(angle), r = level * std::sin(angle);
    for (std::size_t i = 0; i < sound.size() && start + i < mix.left.size(); ++i) {
        mix.left[start + i] += l * sound[i];
        mix.right[start + i] += r * sound[i];
    }
}

std::vector<double> kick(Random&) {
    std::vector<double> s(static_cast<std::size_t>(0.35 * RATE));
    double phase = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        phase += 2.0 * PI * (45.0 + 75.0 * std::exp(-t / 0.03)) / RATE;
        s[i] = std::sin(phase) * std::exp(-t / 0.15);
    }
    return s;
}

std::vector<double> snare(Random& random) {
    std::vector<double> s(static_cast<std::size_t>(0.25 * RATE));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        s[i] = 0.7 * random.noise() * std::exp(-t / 0.07) + 0.5 * std::sin(2.0 * PI * 185.0 * t) * std::exp(-t / 0.04);
    }
    return s;
}

std::vector<double> hihat(Random& random) {
    std::vector<double> s(static_cast<std::size_t>(0.06 * RATE));
    double last = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double n = random.noise();
        s[i] = (n - last) * 0.5 * std::exp(-static_cast<double>(i) / RATE / 0.015);  // first difference: bright
        last = n;
    }
    return s;
}

// A tone of decaying harmonics: harmonic k has level 1/k^tilt; decay in seconds; attack 5 ms.
std::vector<double> tone(double hz, double seconds, double decay, double tilt, int harmonics) {
    std::vector<double> level;  // of each harmonic below 18 kHz
    for (int k = 1; k <= harmonics && k * hz < 18000.0; ++k) level.push_back(1.0 / std::pow(k, tilt));
    std::vector<double> s(static_cast<std::size_t>(seconds * RATE));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        const double faster = std::exp(-t * 0.3 / decay);  // harmonic k decays faster by faster^k
        double fall = 1.0, v = 0.0;
        for (std::size_t k = 0; k < level.size(); ++k) {
            fall *= faster;
            v += std::sin(2.0 * PI * static_cast<double>(k + 1) * hz * t) * level[k] * fall;
        }
        s[i] = v * std::exp(-t / decay) * std::min(1.0, t / 0.005);
    }
    return s;
}

// The band: four bars of Am F C G over and over.
Stereo band(double seconds) {
    Stereo mix{std::vector<double>(static_cast<std::size_t>(seconds * RATE)), {}};
    mix.right = mix.left;
    Random random{1};
    const int roots[] = {57, 53, 48, 55};  // A3 F3 C3 G3
    const int pentatonic[] = {69, 72, 74, 76, 79, 81, 84};
    const auto beats = static_cast<int>(seconds / BEAT);
    for (int beat = 0; beat < beats; ++beat) {
        const double t = beat * BEAT;
        const int root = roots[(beat / 4) % 4];
        add(mix, t, kick(random), 0.9, 0.0);
        if (beat % 4 == 3) add(mix, t + BEAT / 2, kick(random), 0.6, 0.0);
        if (beat % 2 == 1) add(mix, t, snare(random), 0.6, 0.1);
        add(mix, t, hihat(random), 0.25, 0.4);
        add(mix, t + BEAT / 2, hihat(random), 0.18, 0.4);
        add(mix, t, tone(midi_hz(root - 24), BEAT, 0.4, 1.0, 12), 0.35, 0.0);
        if (beat % 4 == 0) {
            for (const int step : {0, root == 57 ? 3 : 4, 7}) {
                add(mix, t, tone(midi_hz(root + step), 4 * BEAT, 1.5, 2.0, 6), 0.12, -0.6);
                add(mix, t, tone(midi_hz(root + step) * 1.003, 4 * BEAT, 1.5, 2.0, 6), 0.12, 0.6);
            }
        }
        for (int half = 0; half < 2; ++half) {
            if (random.uniform() < 0.25) continue;
            const int note = pentatonic[random.next() % 7];
            add(mix, t + half * BEAT / 2, tone(midi_hz(note), BEAT / 2, 0.3, 1.5, 5), 0.22, -0.2);
        }
    }
    return mix;
}

// Plucked strings in slow arpeggios over a soft pad.
Stereo acoustic(double seconds) {
    Stereo mix{std::vector<double>(static_cast<std::size_t>(seconds * RATE)), {}};
    mix.right = mix.left;
    Random random{2};
    const int chords[][4] = {{45, 52, 57, 60}, {41, 48, 53, 57}, {48, 55, 60, 64}, {43, 50, 55, 59}};
    const auto beats = static_cast<int>(seconds / (BEAT / 2));
    for (int step = 0; step < beats; ++step) {
        const double t = step * BEAT / 2;
        const int* chord = chords[(step / 16) % 4];
        const int note = chord[step % 4] + ((step / 4) % 2 == 1 ? 12 : 0);
        add(mix, t, tone(midi_hz(note), 2.0, 0.8, 1.2, 10), 0.3 + 0.1 * random.uniform(), -0.5 + random.uniform());
        if (step % 16 == 0) {
            for (int k = 0; k < 4; ++k)
                add(mix, t, tone(midi_hz(chord[k]), 8 * BEAT, 3.0, 2.5, 4), 0.08, k % 2 ? 0.5 : -0.5);
        }
    }
    return mix;
}

// Vowels through three formant resonators fed by a glottal pulse train, fricatives of bright noise, and
// pauses between words and phrases.
Stereo speech(double seconds) {
    std::vector<double> voice(static_cast<std::size_t>(seconds * RATE), 0.0);
    Random random{3};
    const double formants[][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};
    std::size_t at = static_cast<std::size_t>(0.2 * RATE);
    int syllable = 0;
    while (at < voice.size()) {
        // A fricative before some syllables.
        if (random.uniform() < 0.4) {
            const auto length = static_cast<std::size_t>((0.05 + 0.05 * random.uniform()) * RATE);
            double last = 0.0;
            for (std::size_t i = 0; i < length && at < voice.size(); ++i, ++at) {
                const double n = random.noise();
                voice[at] += 0.25 * (n - last) * std::sin(PI * static_cast<double>(i) / static_cast<double>(length));
                last = n;
            }
        }
        const double* f = formants[random.next() % 5];
        const auto length = static_cast<std::size_t>((0.12 + 0.15 * random.uniform()) * RATE);
        const double pitch = 150.0 - 5.0 * (syllable % 8) + 20.0 * random.uniform();
        double phase = 0.0, source = 0.0;
        double y[3][2] = {};
        for (std::size_t i = 0; i < length && at < voice.size(); ++i, ++at) {
            phase += pitch / RATE;
            const double pulse = phase >= 1.0 ? 1.0 : 0.0;
            if (phase >= 1.0) phase -= 1.0;
            source = 0.9 * source + pulse;  // a glottal pulse, rounded by a one-pole low-pass
            double out = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double r = std::exp(-PI * (60.0 + 40.0 * k) / RATE);
                const double v =
                    (1.0 - r) * source + 2.0 * r * std::cos(2.0 * PI * f[k] / RATE) * y[k][0] - r * r * y[k][1];
                y[k][1] = y[k][0];
                y[k][0] = v;
                out += v / (1 << k);
            }
            const double u = static_cast<double>(i) / static_cast<double>(length);
            voice[at] += out * std::min(1.0, u * 8.0) * std::min(1.0, (1.0 - u) * 5.0);
        }
        ++syllable;
        // Gaps: short between syllables, longer between words and phrases.
        const double gap = syllable % 9 == 0 ? 0.6 : syllable % 3 == 0 ? 0.18 : 0.03;
        at += static_cast<std::size_t>(gap * RATE);
    }
    return {voice, voice};
}

// A look-ahead limiter: the gain at each sample is what keeps the loudest sample within 2 ms either side
// at the ceiling, released over 60 ms.
void limit_loudly(Stereo& mix, double drive_db) {
    const double drive = std::pow(10.0, drive_db / 20.0);
    const std::size_t n = mix.left.size();
    const std::size_t window = static_cast<std::size_t>(0.002 * RATE);
    std::vector<double> peak(n);
    for (std::size_t i = 0; i < n; ++i) peak[i] = drive * std::max(std::fabs(mix.left[i]), std::fabs(mix.right[i]));
    const double release = std::exp(-1.0 / (0.06 * RATE));
    double gain = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        double loudest = 0.0;
        for (std::size_t j = i > window ? i - window : 0; j < std::min(n, i + window + 1); ++j)
            loudest = std::max(loudest, peak[j]);
        const double wanted = loudest > 1.0 ? 1.0 / loudest : 1.0;
        gain = wanted < gain ? wanted : release * gain + (1.0 - release) * wanted;
        mix.left[i] *= drive * gain;
        mix.right[i] *= drive * gain;
    }
}

void normalise(Stereo& mix, double peak_dbfs) {
    double peak = 0.0;
    for (std::size_t i = 0; i < mix.left.size(); ++i)
        peak = std::max({peak, std::fabs(mix.left[i]), std::fabs(mix.right[i])});
    const double scale = peak > 0.0 ? std::pow(10.0, peak_dbfs / 20.0) / peak : 0.0;
    for (std::size_t i = 0; i < mix.left.size(); ++i) {
        mix.left[i] *= scale;
        mix.right[i] *= scale;
    }
}

std::uint16_t to_pcm(double v) {
    const double s = std::round(v * 32768.0);
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(s, -32768.0, 32767.0)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_material master|song|quiet|speech out.wav [seconds]\n");
        return 2;
    }
    const char* kind = argv[1];
    const double seconds = argc > 3 ? std::atof(argv[3]) : 30.0;
    if (!(seconds > 0.0) || seconds > 3600.0) {
        std::fprintf(stderr, "make_material: seconds must be above 0 and at most 3600\n");
        return 2;
    }
    Stereo mix;
    if (std::strcmp(kind, "song") == 0) {
        mix = band(seconds);
        normalise(mix, -3.0);
    } else if (std::strcmp(kind, "master") == 0) {
        mix = band(seconds);
        normalise(mix, 0.0);
        limit_loudly(mix, 12.0);
        normalise(mix, -0.1);
    } else if (std::strcmp(kind, "quiet") == 0) {
        mix = acoustic(seconds);
        normalise(mix, -12.0);
    } else if (std::strcmp(kind, "speech") == 0) {
        mix = speech(seconds);
        normalise(mix, -1.0);
    } else {
        std::fprintf(stderr, "make_material: unknown kind %s (master, song, quiet or speech)\n", kind);
        return 2;
    }

    const auto data_bytes = static_cast<std::uint32_t>(mix.left.size() * 4);
    std::vector<std::uint8_t> wav;
    wav.reserve(44 + data_bytes);
    tools::start_wav(wav, varno::PCM16_STEREO, data_bytes);
    for (std::size_t i = 0; i < mix.left.size(); ++i) {
        tools::put_u16(wav, to_pcm(mix.left[i]));
        tools::put_u16(wav, to_pcm(mix.right[i]));
    }
    return tools::write_wav("make_material", argv[2], wav) ? 0 : 1;
}
