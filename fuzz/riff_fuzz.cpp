// Fuzz target: the format room on arbitrary bytes. identify_input on the first bytes, then the chunk
// walker fed the same bytes whole, in pieces whose sizes come from the input's first byte, and as the run
// reads (exactly what walk_wants asks for). It checks what the run relies on:
//   - the three ways of feeding reach the same phase, layout, refusal and offset;
//   - a walk that reaches the audio took exactly the bytes before the first sample, and its layout is one
//     the conversions have (depth, channels, rate in range, frame size);
//   - walk_wants never asks past the buffer it is given, and never for 0 while the walk goes on;
//   - every refusal has a one-line text naming the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "riff/chunks.h"
#include "riff/samples.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Walked {
    varno::WalkPhase phase;
    varno::Verdict verdict;
    varno::WavLayout layout;
    std::uint64_t offset;
};

bool over(const varno::ChunkWalker& w) {
    return w.phase == varno::WalkPhase::audio || w.phase == varno::WalkPhase::refused;
}

Walked finish(varno::ChunkWalker& w) {
    varno::walk_ended(w);
    check(over(w), "a walk still going after the end of the file");
    return {w.phase, w.verdict, w.layout, w.offset};
}

Walked walk_in_pieces(const std::uint8_t* data, std::size_t size, unsigned piece_seed) {
    varno::ChunkWalker w;
    varno::start_walk(w);
    std::size_t at = 0;
    for (unsigned k = 0; at < size && !over(w); ++k) {
        const std::size_t piece = piece_seed == 0 ? size : 1 + ((piece_seed * (k + 7)) % 61);
        const std::size_t n = piece < size - at ? piece : size - at;
        const std::size_t used = varno::walk_bytes(w, data + at, n);
        check(used <= n, "the walk took more than it was given");
        check(used == n || over(w), "the walk stopped short while it was going on");
        at += used;
    }
    return finish(w);
}

Walked walk_as_wanted(const std::uint8_t* data, std::size_t size, std::size_t buffer) {
    varno::ChunkWalker w;
    varno::start_walk(w);
    std::size_t at = 0;
    while (!over(w)) {
        const std::size_t want = varno::walk_wants(w, buffer);
        check(want > 0 && want <= buffer, "walk_wants out of bounds");
        const std::size_t n = want < size - at ? want : size - at;
        check(varno::walk_bytes(w, data + at, n) == n, "the walk took less than it asked for");
        at += n;
        if (n < want) break;
    }
    check(varno::walk_wants(w, buffer) == 0 || !over(w), "walk_wants after the walk");
    return finish(w);
}

bool same(const Walked& a, const Walked& b) {
    if (a.phase != b.phase || a.offset != b.offset) return false;
    if (a.phase == varno::WalkPhase::refused) {
        return a.verdict.refusal == b.verdict.refusal && a.verdict.detail == b.verdict.detail;
    }
    return std::memcmp(&a.layout, &b.layout, sizeof a.layout) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned piece_seed = data[0];
    const std::uint8_t* file = data + 1;
    const std::size_t file_size = size - 1;

    const varno::Identification identified = varno::identify_input(file, file_size);
    if (identified.kind == varno::InputKind::refused) {
        const std::string line = varno::refusal_line(identified.verdict, "in.wav");
        check(line.rfind("Input file in.wav is ", 0) == 0 && line.find('\n') == std::string::npos, "refusal text");
        return 0;
    }
    if (identified.kind == varno::InputKind::raw) return 0;

    const Walked whole = walk_in_pieces(file, file_size, 0);
    check(same(whole, walk_in_pieces(file, file_size, piece_seed)), "pieces change the walk");
    check(same(whole, walk_as_wanted(file, file_size, 1 + piece_seed * 97u)), "reading as wanted changes the walk");
    if (whole.phase == varno::WalkPhase::refused) {
        const std::string line = varno::refusal_line(whole.verdict, "in.wav");
        check(line.rfind("Input file in.wav is ", 0) == 0 && line.find('\n') == std::string::npos, "refusal text");
        return 0;
    }
    const varno::WavLayout& layout = whole.layout;
    check(layout.audio_start == whole.offset && whole.offset <= file_size, "the audio starts where the walk stopped");
    check(varno::sample_codec(layout).decode != nullptr, "a layout the conversions lack");
    check(layout.channels >= 1, "no channels");
    check(layout.rate >= varno::LOWEST_RATE && layout.rate <= varno::HIGHEST_RATE, "rate out of range");
    check(layout.audio_bytes != 0, "an empty data size not read as to the end");
    return 0;
}
