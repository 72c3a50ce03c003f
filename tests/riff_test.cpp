// The WAV format room on its own: what identify_input calls a file by its first bytes, what the chunk
// walker makes of headers of every kind (fed whole, byte by byte, and as a reader that reads only what
// the walk asks for), the sample conversions at their edges, and the refusal texts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "riff/chunks.h"
#include "riff/samples.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::string_literals;
using testing_support::le32;
using varno::AUDIO_TO_END;
using varno::Refusal;
using varno::SampleEncoding;

// Keeps the first two of the four bytes le32 writes. With le32 writing least significant byte
// first, those two bytes are v's low 16 bits in the same order, so le16(22) gives the bytes 0x16
// 0x00.
std::string le16(unsigned v) { return le32(v).substr(0, 2); }
// Writes the id, a 32-bit size counting only the body, then the body, then one zero pad byte when
// the body is odd. For "abc" the size field says 3, but the chunk takes 8 + 3 + 1 = 12 bytes of
// the file.
std::string chunk(const std::string& id, const std::string& body) {
    return id + le32(static_cast<std::uint32_t>(body.size())) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
// Builds a 16-byte fmt body: tag, channels, rate, byte rate, block align, bits. Passing align lets
// a case state a block align that disagrees with channels and bits, as the frame-size and 12-bit
// refusals do.
std::string fmt_body(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits, unsigned align = 0) {
    // The default align is channels * bits / 8, e.g. 2 * 16 / 8 = 4. That makes the byte rate
    // 44100 * 4 = 176400 for the canonical header.
    if (align == 0) align = channels * bits / 8;
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
// WAVE_FORMAT_EXTENSIBLE around sub-format tag `sub`; a GUID tail other than the standard one when odd.
std::string extensible_body(unsigned sub, unsigned channels, std::uint32_t rate, unsigned bits, bool odd = false) {
    // Both tails are built with an explicit length of 14 because they hold zero bytes, which a
    // plain char-pointer constructor would stop at. The two tails differ only in their last byte.
    const std::string tail = odd ? std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x72", 14)
                                 : std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    // The body comes to 40 bytes. The 16-byte basic fmt is followed by 22 more, 2 for the length
    // field itself and 20 declared. That puts the sub-format tag at offset 24 and the tail at 26
    // to 40.
    return fmt_body(0xFFFE, channels, rate, bits) + le16(22) + le16(bits) + le32(3) + le16(sub) + tail;
}
// The size field counts "WAVE" plus the given chunks and nothing after them. A canonical header is
// therefore 12 + 24 (fmt chunk) + 8 (data header) = 44 bytes. Audio the tests append later lies
// outside this declared size.
std::string riff(const std::string& chunks, const std::string& id = "RIFF") {
    return id + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}
// Only the 8-byte header. The declared size need not match what follows, so cases can state 0, all
// ones, or more than the file holds.
std::string data_header(std::uint32_t size) { return "data" + le32(size); }

// --- identify_input ------------------------------------------------------------------------------------

TEST(IdentifyInput, KnowsFormatsByTheirFirstBytes) {
    struct Case {
        std::string first;
        varno::InputKind kind;
        Refusal refusal;
    };
    using K = varno::InputKind;
    // Prefixes with embedded zero bytes use the s suffix. Without it the literal would end at its
    // first zero, turning "RIFF\0\0\0\0WAVE" into just "RIFF".
    const Case cases[] = {
        {"RIFF\0\0\0\0WAVE"s, K::riff, Refusal::none},
        {"RF64\xFF\xFF\xFF\xFFWAVE", K::riff, Refusal::none},
        {"BW64\xFF\xFF\xFF\xFFWAVE", K::riff, Refusal::none},
        {"RIFF\0\0\0\0AVI "s, K::refused, Refusal::riff_not_wave},
        {"ID3\x04", K::refused, Refusal::mp3_id3},
        {"\xFF\xFB\x90\x64", K::refused, Refusal::mpeg_frames},  // MPEG-1 layer 3, 128 kb/s, 44.1 kHz
        {"\xFF\xF1\x50\x80", K::refused, Refusal::mpeg_frames},  // ADTS AAC
        {"\xFF\xFB\xF0\x64", K::raw, Refusal::none},             // bitrate 15 is no frame: audio bytes
        {"\xFF\xEB\x90\x64", K::raw, Refusal::none},             // version 01 is reserved
        {"fLaC", K::refused, Refusal::flac},
        {"OggS", K::refused, Refusal::ogg},
        {"FORM\0\0\0\0AIFF"s, K::refused, Refusal::aiff},
        {"FORM\0\0\0\0AIFC"s, K::refused, Refusal::aiff},
        {"FORM\0\0\0\08SVX"s, K::refused, Refusal::iff},
        {"caff", K::refused, Refusal::caf},
        {"\0\0\0\x20" "ftypM4A "s, K::refused, Refusal::mp4},
        {"\x1A\x45\xDF\xA3", K::refused, Refusal::matroska},
        {"\x30\x26\xB2\x75", K::refused, Refusal::asf},
        {"wvpk", K::refused, Refusal::wavpack},
        {"MAC ", K::refused, Refusal::monkeys_audio},
        {"#!AMR", K::refused, Refusal::amr},
        {".snd", K::refused, Refusal::sun_au},
        {"MThd", K::refused, Refusal::midi},
        {"FRM8", K::refused, Refusal::dsd},
        {"Raw audio, not RIFF", K::raw, Refusal::none},
        {"", K::raw, Refusal::none},  // 44 zero bytes: silence read raw
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::string bytes = c.first;
        // Every prefix is padded with zeros to IDENTIFY_BYTES, so identify_input always gets a
        // full-length buffer. The empty prefix thus becomes all zeros.
        bytes.resize(varno::IDENTIFY_BYTES, '\0');
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const varno::Identification got = varno::identify_input(first, bytes.size());
        EXPECT_EQ(got.kind, c.kind);
        // The refusal is checked for accepted kinds too: riff and raw must report Refusal::none.
        EXPECT_EQ(got.verdict.refusal, c.refusal);
    }
    // This buffer is passed with its own length of 43 and no padding. It must be refused as too
    // short even though its bytes match no format.
    const std::string short_file(43, 'a');
    EXPECT_EQ(varno::identify_input(reinterpret_cast<const std::uint8_t*>(short_file.data()), 43).verdict.refusal,
              Refusal::too_short);
}

// --- The chunk walker --------------------------------------------------------------------------------------

struct Walked {
    varno::WalkPhase phase;
    varno::Verdict verdict;
    varno::WavLayout layout;
    // In walk this is the walker's own offset; in walk_as_wanted it is the count of bytes actually
    // handed over.
    std::uint64_t offset;
};

// Feeds bytes in pieces of `piece` (0: whole), then says the file ended.
Walked walk(const std::string& file, std::size_t piece) {
    varno::ChunkWalker w;
    varno::start_walk(w);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    std::size_t at = 0;
    // Feeding stops as soon as the walker reaches audio or refuses. walk_bytes returns how many
    // bytes it took, and only that many are skipped, so a walker that stops partway is never
    // offered the same bytes twice.
    while (at < file.size() && w.phase != varno::WalkPhase::audio && w.phase != varno::WalkPhase::refused) {
        // A piece of 0 offers the whole rest in one call. Otherwise a 44-byte header fed in pieces
        // of 5 arrives as eight pieces of 5 and one of 4.
        const std::size_t n = piece == 0 ? file.size() - at : std::min(piece, file.size() - at);
        at += varno::walk_bytes(w, bytes + at, n);
    }
    // Called even after the walker has reached audio. Ending the input is what turns a header that
    // stops early into the ends_early refusal.
    varno::walk_ended(w);
    return {w.phase, w.verdict, w.layout, w.offset};
}

// As the run reads: exactly what the walk wants, so that it never reads a byte of audio as header.
Walked walk_as_wanted(const std::string& file) {
    varno::ChunkWalker w;
    varno::start_walk(w);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    std::size_t at = 0;
    // walk_wants, capped at a 4096-byte buffer, tells how many bytes the walker needs next. Zero
    // means it needs no more, either because it has found the audio or because it has refused.
    for (std::size_t want = varno::walk_wants(w, 4096); want > 0; want = varno::walk_wants(w, 4096)) {
        const std::size_t n = std::min(want, file.size() - at);
        EXPECT_EQ(varno::walk_bytes(w, bytes + at, n), n) << "the walk takes all it asked for";
        at += n;
        // A short read means the file ended. The loop stops and leaves the verdict to walk_ended.
        if (n < want) break;
    }
    varno::walk_ended(w);
    // Returning the count handed over lets HeadersOfEveryKind check that the walker never asked
    // for a byte past the audio start.
    return {w.phase, w.verdict, w.layout, at};
}

TEST(ChunkWalker, HeadersOfEveryKind) {
    // The body is 4 + 4 + 4 + 13 = 25 bytes, padded to 26. With its 8-byte header the chunk is 34
    // bytes, so the audio starts at 44 + 34 = 78.
    const std::string list = chunk("LIST", "INFOISFT\x0e\0\0\0Lavf59.27.100"s);  // 26 bytes, as ffmpeg writes it
    // 12 bytes before fmt. With a 24-byte fmt chunk and an 8-byte data header the audio starts at
    // 12 + 12 + 24 + 8 = 56.
    const std::string odd = chunk("junk", "abc");                                // 3 bytes and a pad byte
    // Seven 32-bit fields, 28 bytes. The data size is split into low 0x2A05F200 = 705032704 and
    // high 1, giving 2^32 + 705032704 = 5000000000. The 36-byte chunk puts the audio at 12 + 36 +
    // 24 + 8 = 80.
    const std::string ds64 = chunk("ds64", le32(0xFFFFFFFFu) + le32(1) + le32(0x2A05F200u) + le32(1) +
                                               le32(0) + le32(0) + le32(0));  // data 5000000000 bytes
    struct Case {
        const char* what;
        std::string file;
        SampleEncoding encoding;
        unsigned bits, channels;
        std::uint32_t rate;
        std::uint64_t start, bytes;
    };
    const auto pcm = SampleEncoding::pcm;
    const auto flt = SampleEncoding::ieee_float;
    // More starts traced: an 18-byte fmt body makes a 26-byte chunk, so 12 + 26 + 8 = 46. The
    // 40-byte extensible body makes a 48-byte chunk, so 68. A data size of 0 or all ones means
    // audio to the end. An RF64 data size other than all ones is used as written, 12.
    const Case cases[] = {
        {"canonical", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + data_header(400)), pcm, 16, 2, 44100, 44, 400},
        {"LIST before data", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + list + data_header(400)), pcm, 16, 2,
         44100, 78, 400},
        {"odd chunk before fmt", riff(odd + chunk("fmt ", fmt_body(1, 1, 8000, 8)) + data_header(7)), pcm, 8, 1, 8000,
         56, 7},
        {"fmt of 18 bytes", riff(chunk("fmt ", fmt_body(3, 2, 48000, 32) + le16(0)) + data_header(8)), flt, 32, 2,
         48000, 46, 8},
        {"extensible 24-bit", riff(chunk("fmt ", extensible_body(1, 2, 48000, 24)) + data_header(6)), pcm, 24, 2,
         48000, 68, 6},
        {"extensible float 64", riff(chunk("fmt ", extensible_body(3, 6, 96000, 64)) + data_header(48)), flt, 64, 6,
         96000, 68, 48},
        {"data size 0", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + data_header(0)), pcm, 16, 2, 44100, 44,
         AUDIO_TO_END},
        {"data size all ones", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + data_header(0xFFFFFFFFu)), pcm, 16, 2,
         44100, 44, AUDIO_TO_END},
        {"RF64 with ds64", riff(ds64 + chunk("fmt ", fmt_body(1, 2, 48000, 24)) + data_header(0xFFFFFFFFu), "RF64"),
         pcm, 24, 2, 48000, 80, 5000000000u},
        {"BW64 with ds64", riff(ds64 + chunk("fmt ", fmt_body(1, 2, 48000, 24)) + data_header(0xFFFFFFFFu), "BW64"),
         pcm, 24, 2, 48000, 80, 5000000000u},
        {"RF64 with a 32-bit data size", riff(ds64 + chunk("fmt ", fmt_body(1, 2, 48000, 24)) + data_header(12), "RF64"),
         pcm, 24, 2, 48000, 80, 12},
        {"lowest rate", riff(chunk("fmt ", fmt_body(1, 1, 1000, 16)) + data_header(2)), pcm, 16, 1, 1000, 44, 2},
        {"highest rate", riff(chunk("fmt ", fmt_body(1, 1, 1536000, 16)) + data_header(2)), pcm, 16, 1, 1536000, 44, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 64 bytes of 0x55 follow the header outside the RIFF size. A walker that read past the
        // header would take some of them, and the offset check would catch that.
        const std::string file = c.file + std::string(64, '\x55');  // audio after the header
        // Whole, byte by byte, in pieces of 5 and as wanted: the result must not depend on how the
        // bytes arrive.
        for (const Walked& got : {walk(file, 0), walk(file, 1), walk(file, 5), walk_as_wanted(file)}) {
            // On failure the refusal is printed as its number, since Refusal has no printer here.
            ASSERT_EQ(got.phase, varno::WalkPhase::audio) << static_cast<int>(got.verdict.refusal);
            EXPECT_EQ(got.layout.encoding, c.encoding);
            EXPECT_EQ(got.layout.bits, c.bits);
            EXPECT_EQ(got.layout.channels, c.channels);
            EXPECT_EQ(got.layout.rate, c.rate);
            EXPECT_EQ(got.layout.audio_start, c.start);
            EXPECT_EQ(got.layout.audio_bytes, c.bytes);
            EXPECT_EQ(got.layout.source, varno::LayoutSource::riff_header);
            EXPECT_EQ(got.offset, c.start) << "nothing past the first sample is taken";
        }
    }
}

TEST(ChunkWalker, Refusals) {
    struct Case {
        const char* what;
        std::string file;
        Refusal refusal;
        std::uint32_t detail;
    };
    const std::string canonical_fmt = chunk("fmt ", fmt_body(1, 2, 44100, 16));
    // The detail carries the number that caused the refusal. For compressed it is the format tag.
    // For sample_size it is tag << 16 | bits, e.g. 1 << 16 | 12 = 65548. For rate it is the rate,
    // for frame_size the block align, and for fmt_too_short the fmt length, 14.
    const Case cases[] = {
        {"A-law", riff(chunk("fmt ", fmt_body(6, 2, 8000, 8)) + data_header(4)), Refusal::compressed, 6},
        {"mu-law", riff(chunk("fmt ", fmt_body(7, 1, 8000, 8)) + data_header(4)), Refusal::compressed, 7},
        {"IMA ADPCM", riff(chunk("fmt ", fmt_body(0x11, 2, 44100, 4, 2048)) + data_header(4)), Refusal::compressed,
         0x11},
        {"MPEG layer 3", riff(chunk("fmt ", fmt_body(0x55, 2, 44100, 0, 1)) + data_header(4)), Refusal::compressed,
         0x55},
        {"extensible with a foreign GUID", riff(chunk("fmt ", extensible_body(1, 2, 48000, 24, true)) + data_header(4)),
         Refusal::compressed, 0xFFFE},
        {"extensible cut short", riff(chunk("fmt ", fmt_body(0xFFFE, 2, 48000, 24))) + data_header(4),
         Refusal::compressed, 0xFFFE},
        {"12-bit PCM", riff(chunk("fmt ", fmt_body(1, 2, 44100, 12, 4)) + data_header(4)), Refusal::sample_size,
         1u << 16 | 12},
        {"16-bit float", riff(chunk("fmt ", fmt_body(3, 2, 44100, 16)) + data_header(4)), Refusal::sample_size,
         3u << 16 | 16},
        {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 44100, 16)) + data_header(4)), Refusal::no_channels, 0},
        {"999 Hz", riff(chunk("fmt ", fmt_body(1, 2, 999, 16)) + data_header(4)), Refusal::rate, 999},
        {"1536001 Hz", riff(chunk("fmt ", fmt_body(1, 2, 1536001, 16)) + data_header(4)), Refusal::rate, 1536001},
        {"frame size", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16, 6)) + data_header(4)), Refusal::frame_size, 6},
        {"fmt of 14 bytes", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16).substr(0, 14)) + data_header(4)),
         Refusal::fmt_too_short, 14},
        {"data before fmt", riff(data_header(4) + "abcd" + canonical_fmt), Refusal::data_before_fmt, 0},
        {"RF64 without ds64", riff(canonical_fmt + data_header(4), "RF64"), Refusal::no_ds64, 0},
        {"RF64 with a short ds64", riff(chunk("ds64", std::string(16, '\0')) + canonical_fmt, "RF64"),
         Refusal::no_ds64, 0},
        {"not WAVE", "RIFF" + le32(100) + "AVI " + canonical_fmt, Refusal::riff_not_wave, 0},
        {"no data chunk", riff(canonical_fmt + chunk("LIST", "INFO")), Refusal::ends_early, 0},
        {"a chunk past the end", riff(canonical_fmt + "LIST" + le32(1000000) + "INFO"), Refusal::ends_early, 0},
        {"cut in a chunk header", riff(canonical_fmt).substr(0, 40), Refusal::ends_early, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refusals must come out the same whether the file is fed whole, byte by byte or as
        // wanted.
        for (const Walked& got : {walk(c.file, 0), walk(c.file, 1), walk_as_wanted(c.file)}) {
            ASSERT_EQ(got.phase, varno::WalkPhase::refused);
            EXPECT_EQ(got.verdict.refusal, c.refusal);
            EXPECT_EQ(got.verdict.detail, c.detail);
        }
    }
}

// A header of any length passes in pieces no larger than the reader's buffer, without the walk holding it.
TEST(ChunkWalker, LongHeadersStreamThrough) {
    // Far larger than the 4096-byte cap, and odd so a pad byte follows. The walker must skip it
    // across many requests rather than buffer it.
    const std::string picture(3000001, 'p');  // odd: a pad byte follows
    const std::string file =
        riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + chunk("id3 ", picture) + data_header(4)) + "abcd";
    const Walked got = walk_as_wanted(file);
    ASSERT_EQ(got.phase, varno::WalkPhase::audio);
    // The four bytes "abcd" appended after the RIFF are the only audio, so the audio starts four
    // bytes before the end.
    EXPECT_EQ(got.layout.audio_start, file.size() - 4);
    // Layout is canonical here even though its audio start is far from 44.
    EXPECT_TRUE(varno::is_canonical(got.layout));
}

TEST(ChunkWalker, WaveFormatTagUnwrapsExtensible) {
    const std::string pcm = fmt_body(1, 2, 44100, 16);
    const std::string ext = extensible_body(3, 2, 48000, 32);
    const std::string foreign = extensible_body(1, 2, 48000, 32, true);
    auto tag = [](const std::string& f) {
        return varno::wave_format_tag(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
    };
    // Plain tags come back unchanged.
    EXPECT_EQ(tag(pcm), 1);
    // A full extensible body with the standard tail unwraps to its sub-format tag, 3.
    EXPECT_EQ(tag(ext), 3);
    // An unknown tail keeps the wrapper tag 0xFFFE.
    EXPECT_EQ(tag(foreign), 0xFFFE);
    // Cut to 39 bytes, one short of the 40-byte extensible body, no unwrapping happens and 0xFFFE
    // comes back.
    EXPECT_EQ(tag(ext.substr(0, 39)), 0xFFFE);
}

TEST(Layout, OnlySixteenBitStereoAt44100IsCanonical) {
    varno::WavLayout layout = varno::CANONICAL_LAYOUT;
    EXPECT_TRUE(varno::is_canonical(layout));
    // Changing only audio_start and source must not matter.
    layout.audio_start = 78;
    layout.source = varno::LayoutSource::riff_header;
    EXPECT_TRUE(varno::is_canonical(layout)) << "wherever the audio starts";
    // Unary + turns each captureless lambda into a plain function pointer, so the braced list has
    // one element type. Each lambda changes a single field away from the canonical value.
    for (auto change : {+[](varno::WavLayout& l) { l.bits = 24; }, +[](varno::WavLayout& l) { l.channels = 1; },
                        +[](varno::WavLayout& l) { l.rate = 48000; },
                        +[](varno::WavLayout& l) { l.encoding = SampleEncoding::ieee_float; }}) {
        varno::WavLayout other = varno::CANONICAL_LAYOUT;
        change(other);
        EXPECT_FALSE(varno::is_canonical(other));
    }
}

// --- Sample conversions ------------------------------------------------------------------------------------

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(Samples, DecodeAtTheEdges) {
    struct Case {
        SampleEncoding encoding;
        unsigned bits;
        std::string bytes;
        float want;
    };
    const auto pcm = SampleEncoding::pcm;
    const auto flt = SampleEncoding::ieee_float;
    // The expected values show 8-bit samples as unsigned with 0x80 as zero, and wider PCM as
    // signed. A sample is divided by 2^(bits-1), so the most negative code gives -1.0.
    const Case cases[] = {
        {pcm, 8, "\x00", -1.0f},
        {pcm, 8, "\x80", 0.0f},
        {pcm, 8, "\xFF", 127.0f / 128.0f},
        {pcm, 16, std::string("\x00\x80", 2), -1.0f},
        {pcm, 16, std::string("\xFF\x7F", 2), 32767.0f / 32768.0f},
        {pcm, 16, std::string("\x01\x00", 2), 0x1p-15f},
        {pcm, 24, std::string("\x00\x00\x80", 3), -1.0f},
        {pcm, 24, std::string("\xFF\xFF\x7F", 3), 8388607.0f / 8388608.0f},
        {pcm, 24, std::string("\xFF\xFF\xFF", 3), -0x1p-23f},
        {pcm, 32, std::string("\x00\x00\x00\x80", 4), -1.0f},
        {pcm, 32, std::string("\xFF\xFF\xFF\x7F", 4), 1.0f},           // 2^31 - 1 rounds up to 2^31
        {pcm, 32, std::string("\x40\x00\x00\x40", 4), 0.5f},           // 2^30 + 64: a tie, to even
        {pcm, 32, std::string("\xC1\x00\x00\x40", 4), 0x1.000004p-1f},  // 2^30 + 193 rounds to 2^30 + 256
        {pcm, 32, std::string("\x01\x00\x00\x00", 4), 0x1p-31f},
        {flt, 32, std::string("\x00\x00\xC0\x7F", 4), std::bit_cast<float>(0x7FC00000u)},
        {flt, 32, std::string("\x00\x00\x00\x40", 4), 2.0f},
        {flt, 64, std::string("\x00\x00\x00\x10\x00\x00\xF0\x3F", 8), 1.0f},        // 1 + 2^-24: a tie, to even
        {flt, 64, std::string("\x00\x00\x00\x30\x00\x00\xF0\x3F", 8), 0x1.000004p0f},  // 1 + 3 * 2^-24: a tie, to even
        {flt, 64, std::string("\x00\x00\x00\x00\x00\x00\xF0\x7F", 8), std::bit_cast<float>(0x7F800000u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << (c.encoding == pcm ? " pcm " : " float ") << c.want);
        // One channel at 44100 Hz. Only the encoding and bit count vary between cases.
        const varno::WavLayout layout{c.encoding, static_cast<std::uint16_t>(c.bits), 1, 44100, 0, 0,
                                      varno::LayoutSource::riff_header};
        const varno::SampleCodec codec = varno::sample_codec(layout);
        // Each encoding and size listed must have a decoder.
        ASSERT_NE(codec.decode, nullptr);
        // Compared as bit patterns so that NaN cases, which never compare equal as floats, can
        // still match, and so that payload and sign bits count.
        EXPECT_EQ(bits_of(codec.decode(reinterpret_cast<const std::uint8_t*>(c.bytes.data()))), bits_of(c.want));
    }
}

TEST(Samples, EncodeTruncatesAndKeepsFullScale) {
    struct Case {
        SampleEncoding encoding;
        unsigned bits;
        float y;
        std::string want;
    };
    const auto pcm = SampleEncoding::pcm;
    const auto flt = SampleEncoding::ieee_float;
    // The expected bytes show scaling by 2^(bits-1) with truncation toward zero, and +1.0 landing
    // on the largest positive code rather than wrapping. For example, 0.99 at 8 bits gives 126.72,
    // which becomes 126, written as 0xFE.
    const Case cases[] = {
        {pcm, 8, 1.0f, "\xFF"},
        {pcm, 8, -1.0f, std::string("\x00", 1)},
        {pcm, 8, -0.0078f, "\x80"},  // -0.998 of a step truncates to 0
        {pcm, 8, 0.99f, "\xFE"},     // 126.72
        {pcm, 16, 1.0f, std::string("\xFF\x7F", 2)},
        {pcm, 16, -1.0f, std::string("\x00\x80", 2)},
        {pcm, 16, -0.7f / 32768.0f, std::string("\x00\x00", 2)},
        {pcm, 16, 0.99f, std::string("\xB8\x7E", 2)},  // 32440.32 -> 32440
        {pcm, 24, 1.0f, std::string("\xFF\xFF\x7F", 3)},
        {pcm, 24, -1.0f, std::string("\x00\x00\x80", 3)},
        {pcm, 24, -0.99f, std::string("\xAE\x47\x81", 3)},  // -0.99f * 2^23 is -8304722 exactly
        {pcm, 32, 1.0f, std::string("\xFF\xFF\xFF\x7F", 4)},
        {pcm, 32, -1.0f, std::string("\x00\x00\x00\x80", 4)},
        {pcm, 32, 0.99f, std::string("\x00\x52\xB8\x7E", 4)},  // 0.99f * 2^31 is 2126008832 exactly
        {pcm, 24, 0x1.fffffep-1f, std::string("\xFF\xFF\x7F", 3)},  // 8388607.5 truncates to 8388607
        {pcm, 24, -0x1p-24f, std::string("\x00\x00\x00", 3)},       // -0.5 of a step truncates to 0
        {flt, 32, -0.99f, std::string("\xA4\x70\x7D\xBF", 4)},
        {flt, 64, 0.5f, std::string("\x00\x00\x00\x00\x00\x00\xE0\x3F", 8)},
        {flt, 64, 0x1.000002p0f, std::string("\x00\x00\x00\x20\x00\x00\xF0\x3F", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << (c.encoding == pcm ? " pcm " : " float ") << c.y);
        const varno::WavLayout layout{c.encoding, static_cast<std::uint16_t>(c.bits), 1, 44100, 0, 0,
                                      varno::LayoutSource::riff_header};
        // Prefilled with '?' so that an encoder writing fewer than bits / 8 bytes leaves a visible
        // mismatch.
        std::string got(c.bits / 8, '?');
        varno::sample_codec(layout).encode(c.y, reinterpret_cast<std::uint8_t*>(got.data()));
        EXPECT_EQ(got, c.want);
    }
}

// Every 8-, 16- and 24-bit sample comes back as it went in when the filter leaves it (gain 0).
TEST(Samples, PcmRoundTripsExactly) {
    for (const unsigned bits : {8u, 16u, 24u}) {
        const varno::WavLayout layout{SampleEncoding::pcm, static_cast<std::uint16_t>(bits), 1, 44100, 0, 0,
                                      varno::LayoutSource::riff_header};
        const varno::SampleCodec codec = varno::sample_codec(layout);
        const std::uint32_t count = 1u << bits;
        // 24-bit uses every 7th of its 2^24 codes, about 2.4 million, to bound the run. 8 and 16
        // bits cover every code.
        const std::uint32_t step = bits == 24 ? 7 : 1;
        for (std::uint32_t v = 0; v < count; v += step) {
            // v is split into little-endian bytes. Only the first bits / 8 of them are decoded and
            // compared.
            std::uint8_t in[3] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                  static_cast<std::uint8_t>(v >> 16)};
            std::uint8_t out[3] = {0, 0, 0};
            // Decoding and then encoding with nothing in between stands for a gain-0 pass through
            // the filter. The truncating encoder must land back on the same code.
            codec.encode(codec.decode(in), out);
            ASSERT_EQ(std::string(reinterpret_cast<char*>(out), bits / 8), std::string(reinterpret_cast<char*>(in), bits / 8))
                << bits << "-bit " << v;
        }
    }
}

TEST(Samples, FramesDeinterleaveAndInterleave) {
    const varno::WavLayout layout{SampleEncoding::pcm, 24, 3, 48000, 0, 0, varno::LayoutSource::riff_header};
    // Three 24-bit channels make 9-byte frames, and four frames make 36 bytes.
    std::vector<std::uint8_t> bytes(9 * 4);
    // 37 is odd, so i * 37 + 11 is distinct mod 256 for all 36 indices. A channel or frame mix-up
    // cannot go unnoticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::vector<float> channels[3] = {std::vector<float>(4), std::vector<float>(4), std::vector<float>(4)};
    float* runs[3] = {channels[0].data(), channels[1].data(), channels[2].data()};
    varno::decode_frames(layout, bytes.data(), 4, runs);
    for (std::size_t k = 0; k < 4; ++k) {
        // Channel c of frame k starts at byte 9k + 3c. For example, frame 2, channel 1 starts at
        // byte 21.
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(runs[c][k], varno::decode_s24(bytes.data() + 9 * k + 3 * c));
    }
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<float> alone(4);
        // Decoding one channel on its own must match that channel from decoding all of them.
        varno::decode_channel(layout, bytes.data(), 4, c, alone.data());
        EXPECT_EQ(alone, channels[c]) << "channel " << c << " decoded alone";
    }
    std::vector<std::uint8_t> back(bytes.size());
    // Encoding the decoded runs must rebuild every byte. This holds because 24-bit PCM round-trips
    // exactly.
    varno::encode_frames(layout, runs, 4, back.data());
    EXPECT_EQ(back, bytes);
}

// --- Refusal texts -----------------------------------------------------------------------------------------

TEST(RefusalLine, NamesTheFileWhatItIsAndTheWayForward) {
    EXPECT_EQ(varno::refusal_line({Refusal::compressed, 6}, "phone.wav"),
              "Input file phone.wav is a WAV file whose samples are compressed (A-law, format tag 0x0006); convert "
              "it to a PCM WAV first: ffmpeg -i phone.wav converted.wav");
    EXPECT_EQ(varno::refusal_line({Refusal::rate, 2000000}, "x.wav"),
              "Input file x.wav is a WAV file at a sample rate outside 1000 to 1536000 Hz (2000000 Hz); resample it "
              "first: ffmpeg -i x.wav -ar 48000 converted.wav");
    // The single quote in the name is written as '\'' inside a single-quoted word. The suggested
    // command then passes the name to a POSIX shell intact.
    EXPECT_EQ(varno::refusal_line({Refusal::mp3_id3, 0}, "my song's.wav"),
              "Input file my song's.wav is an MP3 file (it starts with an ID3 tag), not a WAV file; convert it to a "
              "PCM WAV first: ffmpeg -i 'my song'\\''s.wav' converted.wav");
    // Every refusal has its own text.
    for (int r = static_cast<int>(Refusal::too_short); r <= static_cast<int>(Refusal::ends_early); ++r) {
        const std::string line = varno::refusal_line({static_cast<Refusal>(r), 0}, "f.wav");
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(line.rfind("Input file f.wav is ", 0), 0u) << r;
        // Each refusal text must fit on one line, with no newline.
        EXPECT_EQ(line.find('\n'), std::string::npos) << r;
    }
}

}  // namespace
