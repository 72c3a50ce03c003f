// Reading a WAV file's layout from its first bytes: what kind of file it is (identify_input), and the
// walk through a RIFF/WAVE, RF64 or BW64 file's chunks to its "fmt " and "data" (ChunkWalker), fed the
// file's bytes in order and never seeking back, so pipes and FIFOs read like files. One table of refusal
// texts says what a file that cannot be read is and what to do with it.
//
//   first 44 bytes --identify_input--> raw reading (not RIFF) | refusal (another format) | RIFF:
//   bytes in order --walk_bytes--> [RIFF/RF64/BW64 WAVE] [ds64] [chunks, pad bytes] [fmt ] [chunks] [data]
//                                                                                     ^ audio_start
//
// Knows no filter and no file descriptor: the run reads the bytes, copies them to its output as they
// pass, and hands them here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "riff/wav_layout.h"

namespace varno {

// The rates the filter takes (its delays are scaled to them): the plugins' range.
inline constexpr std::uint32_t LOWEST_RATE = 1000;
inline constexpr std::uint32_t HIGHEST_RATE = 1536000;

// Why a file cannot be read. Each has one row in the table of refusal texts (chunks.cpp).
enum class Refusal : std::uint8_t {
    none,
    too_short,      // fewer bytes than a canonical header
    mp3_id3,        // other formats, by their first bytes
    mpeg_frames,
    flac,
    ogg,
    aiff,
    iff,
    caf,
    mp4,
    matroska,
    asf,
    wavpack,
    monkeys_audio,
    amr,
    sun_au,
    midi,
    dsd,
    riff_not_wave,  // RIFF, but an AVI, a WebP, ...
    compressed,     // a WAV format tag other than PCM and float: A-law, mu-law, ADPCM, MPEG, ...
    sample_size,    // PCM or float with a depth the conversions do not have
    no_channels,
    rate,           // outside LOWEST_RATE .. HIGHEST_RATE
    frame_size,     // the block alignment disagrees with channels x sample size
    fmt_too_short,
    data_before_fmt,
    no_ds64,        // RF64/BW64 whose first chunk is not ds64
    ends_early,     // the file ends before its audio
};

struct Verdict {
    Refusal refusal;
    std::uint32_t detail;  // the format tag, the bits or the rate the refusal names
};

// The bytes identify_input looks at: a canonical header's length. A file shorter than that is refused.
inline constexpr std::size_t IDENTIFY_BYTES = 44;

enum class InputKind : std::uint8_t { riff, raw, refused };

struct Identification {
    InputKind kind;
    Verdict verdict;  // for refused
};

// What a file is, from its first `size` bytes (all it has when fewer than IDENTIFY_BYTES).
Identification identify_input(const std::uint8_t* first, std::size_t size);

// The WAVE format tag behind a "fmt " chunk's first `size` bytes: WAVE_FORMAT_EXTENSIBLE is unwrapped to
// its sub-format's tag, and one with a sub-format GUID outside the standard family gives 0xFFFE itself.
std::uint16_t wave_format_tag(const std::uint8_t* fmt, std::size_t size);

// The bytes of a "fmt " or "ds64" chunk the walker keeps; the rest of a longer one is passed over.
inline constexpr std::size_t HELD_BYTES = 40;

enum class WalkPhase : std::uint8_t { riff_header, chunk_header, chunk_body, skip, audio, refused };

// A walk in progress. Start one with start_walk, feed it with walk_bytes until its phase is audio
// (layout is then whole) or refused (verdict says why).
struct ChunkWalker {
    WalkPhase phase;
    std::uint8_t held[HELD_BYTES];
    std::size_t held_count;
    std::size_t held_want;   // bytes of the current header or body to hold
    std::uint64_t skip_left; // bytes to pass over: a chunk's unheld rest and its pad byte
    std::uint64_t offset;    // bytes consumed since the start of the file
    std::uint32_t chunk_id;
    std::uint64_t chunk_size;
    bool rf64;
    bool have_ds64;
    bool have_fmt;
    std::uint64_t ds64_data_size;
    WavLayout layout;
    Verdict verdict;
};

void start_walk(ChunkWalker& walker);

// How many bytes the walk needs next, at most `most`: never more than lie before the first sample, so a
// reader that reads exactly this many never reads audio as header. 0 once the walk is over.
std::size_t walk_wants(const ChunkWalker& walker, std::size_t most);

// Consumes bytes of the file in order, up to the first sample or a refusal; returns how many it took.
std::size_t walk_bytes(ChunkWalker& walker, const std::uint8_t* bytes, std::size_t size);

// The file ended: a walk that had not reached the audio is refused.
void walk_ended(ChunkWalker& walker);

// The one line (no newline) that says why the file named `name` (as the console shows it) cannot be
// read, and how to make one that can.
std::string refusal_line(const Verdict& verdict, const std::string& name);

// A description of a layout other than the canonical one, for the console: "24-bit PCM, 6 channels,
// 48000 Hz".
std::string layout_description(const WavLayout& layout);

}  // namespace varno
