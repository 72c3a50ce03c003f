// The chunk walker, the format sniffer and the refusal texts of chunks.h.
//
// The walker is a small state machine over the file's bytes: it holds a chunk header (8 bytes) or the
// start of a "fmt " or "ds64" body (HELD_BYTES) at a time and passes over everything else by counting, so
// a header of any length (megabytes of cover art in a LIST or id3 chunk) needs no more memory than this.
#include "riff/chunks.h"

#include <cstdio>
#include <cstring>

#include "riff/samples.h"

namespace varno {
namespace {

constexpr std::uint32_t fourcc(const char (&id)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(id[0])} | std::uint32_t{static_cast<std::uint8_t>(id[1])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(id[2])} << 16 | std::uint32_t{static_cast<std::uint8_t>(id[3])} << 24;
}

constexpr std::uint32_t RIFF_ID = fourcc("RIFF");
constexpr std::uint32_t RF64_ID = fourcc("RF64");
constexpr std::uint32_t BW64_ID = fourcc("BW64");
constexpr std::uint32_t WAVE_ID = fourcc("WAVE");
constexpr std::uint32_t FMT_ID = fourcc("fmt ");
constexpr std::uint32_t DATA_ID = fourcc("data");
constexpr std::uint32_t DS64_ID = fourcc("ds64");

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// A 32-bit size field that stands for "unknown, to the end of the file": streamed files write 0 or
// all ones, and RF64 writes all ones and puts the size in ds64.
constexpr std::uint32_t SIZE_UNKNOWN = 0xFFFFFFFFu;

constexpr std::size_t CHUNK_HEADER = 8;
constexpr std::size_t RIFF_HEADER = 12;
constexpr std::size_t FMT_BASIC = 16;
constexpr std::size_t FMT_EXTENSIBLE = 40;
constexpr std::size_t DS64_NEEDED = 24;  // RIFF size, data size, sample count

bool starts_with(const std::uint8_t* bytes, std::size_t size, const char* text, std::size_t at = 0) {
    const std::size_t length = std::strlen(text);
    return size >= at + length && std::memcmp(bytes + at, text, length) == 0;
}

// An MPEG audio frame header: 11 bits of sync, then a version, layer, bitrate and rate that are not the
// reserved values. Random bytes pass this about once in 5000 files; a real MP3 or ADTS AAC always does.
bool mpeg_frame(const std::uint8_t* b, std::size_t size) {
    if (size < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const unsigned version = (b[1] >> 3) & 3u;
    const unsigned layer = (b[1] >> 1) & 3u;
    if (layer == 0) return (b[1] & 0xF6) == 0xF0;  // ADTS (AAC): MPEG-2/4 sync with layer bits 00
    const unsigned bitrate = b[2] >> 4;
    const unsigned rate = (b[2] >> 2) & 3u;
    return version != 1 && bitrate != 15 && rate != 3;
}

struct Signature {
    const char* bytes;
    std::size_t at;
    Refusal refusal;
};

// Other formats, by the bytes at the start of their files.
constexpr Signature SIGNATURES[] = {
    {"ID3", 0, Refusal::mp3_id3},        {"fLaC", 0, Refusal::flac},         {"OggS", 0, Refusal::ogg},
    {"caff", 0, Refusal::caf},           {"ftyp", 4, Refusal::mp4},          {"\x1A\x45\xDF\xA3", 0, Refusal::matroska},
    {"\x30\x26\xB2\x75", 0, Refusal::asf}, {"wvpk", 0, Refusal::wavpack},    {"MAC ", 0, Refusal::monkeys_audio},
    {"#!AMR", 0, Refusal::amr},          {".snd", 0, Refusal::sun_au},       {"MThd", 0, Refusal::midi},
    {"FRM8", 0, Refusal::dsd},           {"DSD ", 0, Refusal::dsd},
};

Verdict refuse(ChunkWalker& walker, Refusal refusal, std::uint32_t detail = 0) {
    walker.phase = WalkPhase::refused;
    walker.verdict = {refusal, detail};
    return walker.verdict;
}

void hold(ChunkWalker& walker, WalkPhase phase, std::size_t want) {
    walker.phase = phase;
    walker.held_count = 0;
    walker.held_want = want;
}

// Passes over what is left of the current chunk after `held` bytes of its body, and its pad byte: chunks
// start on even offsets, and a chunk of odd size is followed by one byte that belongs to no chunk.
void skip_rest_of_chunk(ChunkWalker& walker, std::uint64_t held) {
    walker.skip_left = walker.chunk_size - held + (walker.chunk_size & 1u);
    walker.phase = walker.skip_left > 0 ? WalkPhase::skip : WalkPhase::chunk_header;
    if (walker.phase == WalkPhase::chunk_header) hold(walker, WalkPhase::chunk_header, CHUNK_HEADER);
}

void read_riff_header(ChunkWalker& walker) {
    const std::uint32_t id = load_u32(walker.held);
    if (id != RIFF_ID && id != RF64_ID && id != BW64_ID) {
        refuse(walker, Refusal::riff_not_wave);
        return;
    }
    // The RIFF size is not checked: streamed files leave it 0 or all ones, and others get it wrong; the
    // chunks and the end of the file say where things are.
    if (load_u32(walker.held + 8) != WAVE_ID) {
        refuse(walker, Refusal::riff_not_wave);
        return;
    }
    walker.rf64 = id != RIFF_ID;
    hold(walker, WalkPhase::chunk_header, CHUNK_HEADER);
}

void read_fmt(ChunkWalker& walker) {
    const std::uint8_t* fmt = walker.held;
    const std::uint16_t tag = wave_format_tag(fmt, walker.held_count);
    const auto channels = static_cast<std::uint16_t>(load_u16(fmt + 2));
    const std::uint32_t rate = load_u32(fmt + 4);
    const std::uint32_t block_align = load_u16(fmt + 12);
    const auto bits = static_cast<std::uint16_t>(load_u16(fmt + 14));
    if (tag != FORMAT_PCM && tag != FORMAT_FLOAT) {
        refuse(walker, Refusal::compressed, tag);
        return;
    }
    const bool depth_ok = tag == FORMAT_PCM ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                                            : (bits == 32 || bits == 64);
    if (!depth_ok) {
        refuse(walker, Refusal::sample_size, std::uint32_t{tag} << 16 | bits);
        return;
    }
    if (channels == 0) {
        refuse(walker, Refusal::no_channels);
        return;
    }
    if (rate < LOWEST_RATE || rate > HIGHEST_RATE) {
        refuse(walker, Refusal::rate, rate);
        return;
    }
    walker.layout.encoding = tag == FORMAT_PCM ? SampleEncoding::pcm : SampleEncoding::ieee_float;
    walker.layout.bits = bits;
    walker.layout.channels = channels;
    walker.layout.rate = rate;
    if (block_align != bytes_per_frame(walker.layout)) {
        refuse(walker, Refusal::frame_size, block_align);
        return;
    }
    walker.have_fmt = true;
}

void read_chunk_header(ChunkWalker& walker) {
    walker.chunk_id = load_u32(walker.held);
    const std::uint32_t size = load_u32(walker.held + 4);
    walker.chunk_size = size;
    const bool first = walker.offset == RIFF_HEADER + CHUNK_HEADER;
    if (walker.rf64 && first && walker.chunk_id != DS64_ID) {
        refuse(walker, Refusal::no_ds64);
        return;
    }
    if (walker.chunk_id == DATA_ID) {
        if (!walker.have_fmt) {
            refuse(walker, Refusal::data_before_fmt);
            return;
        }
        std::uint64_t bytes = size;
        if (walker.rf64 && size == SIZE_UNKNOWN) bytes = walker.ds64_data_size;
        // A streamed file could not go back to write its sizes: 0 and all ones mean the audio runs to the
        // end. A size past the end of the file ends at the end too, as the run stops there.
        if (bytes == 0 || bytes == SIZE_UNKNOWN || bytes == ~std::uint64_t{0}) bytes = AUDIO_TO_END;
        walker.layout.audio_start = walker.offset;
        walker.layout.audio_bytes = bytes;
        walker.layout.source = LayoutSource::riff_header;
        walker.phase = WalkPhase::audio;
        return;
    }
    if (walker.chunk_id == FMT_ID) {
        if (size < FMT_BASIC) {
            refuse(walker, Refusal::fmt_too_short, size);
            return;
        }
        hold(walker, WalkPhase::chunk_body, size < HELD_BYTES ? size : HELD_BYTES);
        return;
    }
    if (walker.chunk_id == DS64_ID && first) {
        if (size < DS64_NEEDED) {
            refuse(walker, Refusal::no_ds64);
            return;
        }
        hold(walker, WalkPhase::chunk_body, DS64_NEEDED);
        return;
    }
    skip_rest_of_chunk(walker, 0);
}

void read_chunk_body(ChunkWalker& walker) {
    if (walker.chunk_id == FMT_ID) {
        read_fmt(walker);
    } else {
        walker.ds64_data_size = load_u64(walker.held + 8);
        walker.have_ds64 = true;
    }
    if (walker.phase != WalkPhase::refused) skip_rest_of_chunk(walker, walker.held_count);
}

}  // namespace

Identification identify_input(const std::uint8_t* first, std::size_t size) {
    if (size < IDENTIFY_BYTES) return {InputKind::refused, {Refusal::too_short, 0}};
    if (starts_with(first, size, "RIFF") || starts_with(first, size, "RF64") || starts_with(first, size, "BW64")) {
        if (!starts_with(first, size, "WAVE", 8)) return {InputKind::refused, {Refusal::riff_not_wave, 0}};
        return {InputKind::riff, {Refusal::none, 0}};
    }
    if (starts_with(first, size, "FORM")) {
        const bool aiff = starts_with(first, size, "AIFF", 8) || starts_with(first, size, "AIFC", 8);
        return {InputKind::refused, {aiff ? Refusal::aiff : Refusal::iff, 0}};
    }
    for (const Signature& s : SIGNATURES) {
        if (starts_with(first, size, s.bytes, s.at)) return {InputKind::refused, {s.refusal, 0}};
    }
    if (mpeg_frame(first, size)) return {InputKind::refused, {Refusal::mpeg_frames, 0}};
    return {InputKind::raw, {Refusal::none, 0}};
}

std::uint16_t wave_format_tag(const std::uint8_t* fmt, std::size_t size) {
    const auto tag = static_cast<std::uint16_t>(load_u16(fmt));
    if (tag != FORMAT_EXTENSIBLE) return tag;
    // The sub-format GUID: its first two bytes are a format tag, the rest the fixed KSDATAFORMAT suffix.
    static constexpr std::uint8_t GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (size < FMT_EXTENSIBLE || std::memcmp(fmt + 26, GUID_TAIL, sizeof GUID_TAIL) != 0) return FORMAT_EXTENSIBLE;
    return static_cast<std::uint16_t>(load_u16(fmt + 24));
}

void start_walk(ChunkWalker& walker) {
    walker = ChunkWalker{};
    walker.layout = CANONICAL_LAYOUT;
    hold(walker, WalkPhase::riff_header, RIFF_HEADER);
}

std::size_t walk_wants(const ChunkWalker& walker, std::size_t most) {
    std::uint64_t want = 0;
    switch (walker.phase) {
        case WalkPhase::riff_header:
        case WalkPhase::chunk_header:
        case WalkPhase::chunk_body:
            want = walker.held_want - walker.held_count;
            break;
        case WalkPhase::skip:
            want = walker.skip_left;
            break;
        case WalkPhase::audio:
        case WalkPhase::refused:
            break;
    }
    return want < most ? static_cast<std::size_t>(want) : most;
}

std::size_t walk_bytes(ChunkWalker& walker, const std::uint8_t* bytes, std::size_t size) {
    std::size_t used = 0;
    while (used < size && walker.phase != WalkPhase::audio && walker.phase != WalkPhase::refused) {
        const std::size_t take = walk_wants(walker, size - used);
        if (walker.phase == WalkPhase::skip) {
            walker.skip_left -= take;
            if (walker.skip_left == 0) hold(walker, WalkPhase::chunk_header, CHUNK_HEADER);
        } else {
            std::memcpy(walker.held + walker.held_count, bytes + used, take);
            walker.held_count += take;
        }
        used += take;
        walker.offset += take;
        if (walker.phase == WalkPhase::skip || walker.held_count < walker.held_want) continue;
        switch (walker.phase) {
            case WalkPhase::riff_header:
                read_riff_header(walker);
                break;
            case WalkPhase::chunk_header:
                read_chunk_header(walker);
                break;
            case WalkPhase::chunk_body:
                read_chunk_body(walker);
                break;
            default:
                break;
        }
    }
    return used;
}

void walk_ended(ChunkWalker& walker) {
    if (walker.phase != WalkPhase::audio && walker.phase != WalkPhase::refused) refuse(walker, Refusal::ends_early);
}

// --- The refusal texts ------------------------------------------------------------------------------------

namespace {

enum class WayForward : std::uint8_t { convert, resample, render };

struct RefusalText {
    Refusal refusal;
    const char* what;  // "Input file NAME is <what>"
    WayForward way;
};

constexpr RefusalText REFUSAL_TEXTS[] = {
    {Refusal::too_short, "shorter than a WAV header (44 bytes)", WayForward::convert},
    {Refusal::mp3_id3, "an MP3 file (it starts with an ID3 tag), not a WAV file", WayForward::convert},
    {Refusal::mpeg_frames, "MPEG audio (MP3 or AAC frames), not a WAV file", WayForward::convert},
    {Refusal::flac, "a FLAC file, not a WAV file", WayForward::convert},
    {Refusal::ogg, "an Ogg file (Vorbis, Opus or FLAC inside), not a WAV file", WayForward::convert},
    {Refusal::aiff, "an AIFF file, not a WAV file", WayForward::convert},
    {Refusal::iff, "an IFF file, not a WAV file", WayForward::convert},
    {Refusal::caf, "a Core Audio (CAF) file, not a WAV file", WayForward::convert},
    {Refusal::mp4, "an MP4, M4A or MOV file, not a WAV file", WayForward::convert},
    {Refusal::matroska, "a Matroska or WebM file, not a WAV file", WayForward::convert},
    {Refusal::asf, "a Windows Media (WMA or ASF) file, not a WAV file", WayForward::convert},
    {Refusal::wavpack, "a WavPack file, not a WAV file", WayForward::convert},
    {Refusal::monkeys_audio, "a Monkey's Audio (APE) file, not a WAV file", WayForward::convert},
    {Refusal::amr, "an AMR file, not a WAV file", WayForward::convert},
    {Refusal::sun_au, "a Sun/NeXT audio (.au) file, not a WAV file", WayForward::convert},
    {Refusal::midi, "a MIDI file (notes, not sound), not a WAV file", WayForward::render},
    {Refusal::dsd, "a DSD (DSDIFF or DSF) file, not a WAV file", WayForward::convert},
    {Refusal::riff_not_wave, "a RIFF file with no WAVE audio in it (an AVI or WebP, say)", WayForward::convert},
    {Refusal::compressed, "a WAV file whose samples are compressed", WayForward::convert},
    {Refusal::sample_size, "a WAV file with samples of a size varno does not read", WayForward::convert},
    {Refusal::no_channels, "a WAV file with no channels", WayForward::convert},
    {Refusal::rate, "a WAV file at a sample rate outside 1000 to 1536000 Hz", WayForward::resample},
    {Refusal::frame_size, "a WAV file whose frame size does not match its channels and samples", WayForward::convert},
    {Refusal::fmt_too_short, "a WAV file whose fmt chunk is too short", WayForward::convert},
    {Refusal::data_before_fmt, "a WAV file whose data chunk comes before its fmt chunk", WayForward::convert},
    {Refusal::no_ds64, "an RF64 or BW64 file without a usable ds64 chunk", WayForward::convert},
    {Refusal::ends_early, "a WAV file that ends before its audio starts", WayForward::convert},
};

// The compressed formats a WAV file most often holds, by format tag.
struct CodecName {
    std::uint16_t tag;
    const char* name;
};
constexpr CodecName CODEC_NAMES[] = {
    {0x0002, "Microsoft ADPCM"}, {0x0006, "A-law"},       {0x0007, "mu-law"},     {0x0011, "IMA ADPCM"},
    {0x0031, "GSM 6.10"},        {0x0050, "MPEG"},        {0x0055, "MPEG layer 3"}, {0x00FF, "AAC"},
    {0x0160, "WMA"},             {0x0161, "WMA"},         {0x0162, "WMA Pro"},    {0x2000, "AC-3"},
    {0xF1AC, "FLAC"},            {0xFFFE, "an unknown extensible sub-format"},
};

std::string detail_text(const Verdict& verdict) {
    char text[96];
    switch (verdict.refusal) {
        case Refusal::compressed: {
            const char* name = "an unknown codec";
            for (const CodecName& c : CODEC_NAMES) {
                if (c.tag == verdict.detail) name = c.name;
            }
            std::snprintf(text, sizeof text, " (%s, format tag 0x%04X)", name, static_cast<unsigned>(verdict.detail));
            return text;
        }
        case Refusal::sample_size:
            std::snprintf(text, sizeof text, " (%u-bit %s; PCM may have 8, 16, 24 or 32 bits, float 32 or 64)",
                          static_cast<unsigned>(verdict.detail & 0xFFFFu),
                          (verdict.detail >> 16) == FORMAT_PCM ? "PCM" : "float");
            return text;
        case Refusal::rate:
            std::snprintf(text, sizeof text, " (%u Hz)", static_cast<unsigned>(verdict.detail));
            return text;
        default:
            return "";
    }
}

// The name as a shell word, so that the recipe can be pasted: quoted when it holds anything but letters,
// digits and . _ - + / , :
std::string shell_word(const std::string& name) {
    bool plain = !name.empty();
    for (const char c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("._-+/,:", c) != nullptr;
        plain = plain && safe;
    }
    if (plain) return name;
    std::string quoted = "'";
    for (const char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string refusal_line(const Verdict& verdict, const std::string& name) {
    const RefusalText* row = nullptr;
    for (const RefusalText& r : REFUSAL_TEXTS) {
        if (r.refusal == verdict.refusal) row = &r;
    }
    if (row == nullptr) return "Input file " + name + " cannot be read";
    std::string line = "Input file " + name + " is " + row->what + detail_text(verdict) + "; ";
    const std::string word = shell_word(name);
    switch (row->way) {
        case WayForward::convert:
            line += "convert it to a PCM WAV first: ffmpeg -i " + word + " converted.wav";
            break;
        case WayForward::resample:
            line += "resample it first: ffmpeg -i " + word + " -ar 48000 converted.wav";
            break;
        case WayForward::render:
            line += "render it to a WAV in a synthesiser first";
            break;
    }
    return line;
}

std::string layout_description(const WavLayout& layout) {
    char text[96];
    std::snprintf(text, sizeof text, "%u-bit %s, %u channel%s, %u Hz", static_cast<unsigned>(layout.bits),
                  layout.encoding == SampleEncoding::pcm ? "PCM" : "float", static_cast<unsigned>(layout.channels),
                  layout.channels == 1 ? "" : "s", static_cast<unsigned>(layout.rate));
    return text;
}

}  // namespace varno
