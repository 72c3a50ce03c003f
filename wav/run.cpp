// process_file: one run from input file to output file. The output is the input with only its audio
// changed: every byte outside the data chunk's whole frames is copied as it is.
//
//   input --header (walked by riff/chunks.h, up to the first sample)--> output, unchanged
//   input --audio-->  16-bit stereo 44.1 kHz: 96000-byte blocks --> decode --> left/right filters --> encode
//                     any other layout: pieces --> decode --> one any-rate channel per channel --> encode
//                     --> output; a trailing part-frame unchanged
//   input --whatever follows the audio (chunks, pad bytes)--> output, unchanged
//
// Files are plain descriptors read and written in whole records. The input is opened, and its header
// read, before the output is touched, so a mistyped or unreadable input never harms an existing output.
// The output is compared with the input (and with standard output and error) by device and inode before
// anything is written, so naming the same file twice, by any path or link, is refused. A regular output
// is written to an unnamed file in its folder that takes its place only once the run has finished
// (output.cpp):
//
//   check the standard streams -> open input, read its layout
//   -> choose the output: new or regular -> unnamed file in its folder
//                         FIFO, device     -> in place
//   -> copy header -> filter the audio -> copy the rest -> close -> name the new file, rename it onto the
//   output -> summary
//
// A file that is not a WAV the run can read (another format, compressed samples, chunks that lead
// nowhere) is refused with one line on standard error, before the output is touched whenever its header
// fits the run's header buffer (every header but one with megabytes of pictures before the audio).
//
// Every failure and every stop signal leaves by one way out, where the descriptors are closed and the
// new file is discarded, so the previous output (if any) is as it was.
#include "wav/run.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "riff/chunks.h"
#include "wav/console.h"
#include "wav/files.h"
#include "wav/frames.h"
#include "wav/gain_note.h"
#include "wav/layout_filter.h"
#include "wav/output.h"
#include "reflection/reflection.h"
#include "wav/stop.h"
#include "riff/wav_layout.h"

namespace varno {
namespace {

// The header bytes a run holds before it writes them out: enough for any header but one with large
// pictures or other metadata before the audio, which then streams through in pieces of this size.
constexpr std::size_t HEADER_BUFFER = 65536;

// Progress marks come one per this many frames, a block of the canonical layout.
constexpr std::int64_t FRAMES_PER_MARK = static_cast<std::int64_t>(FRAMES_PER_BLOCK);

// Everything a run works on: the channels' filter state and the bytes in hand. Large (about 850 KB), so
// it is allocated once per run.
struct RunState {
    ChannelDelayLine delay_lines[2];  // 0 left, 1 right
    std::uint8_t header[HEADER_BUFFER];
    std::size_t header_count = 0;  // header bytes in hand, not yet written
    ChunkWalker walker;
    bool header_walked = false;  // the walk has reached the audio (or the file is read raw)
    WavLayout layout{};
    std::uint8_t input_block[BLOCK_BYTES];
    std::uint8_t output_block[BLOCK_BYTES];
    BlockFrames frames;  // the channels' filter state from the first block on; delay_lines give its start
    LayoutFilter layout_filter;  // set up for a layout other than the canonical one
    std::int64_t frames_written = 0;
    std::int64_t limited = 0;  // samples written (every channel) that the limiter replaced
};

// --- The run's files ----------------------------------------------------------------------------------

// What a run has open. Declared in this order, the owners remove the temporary file and close the output
// before they close the input, on every way out of the run.
struct RunFiles {
    const char* input_path = nullptr;
    FileDescriptor input;
    struct stat input_status {};
    bool input_may_block = false;
    OutputFile output;
};

// Opens the input and reads its first 44 bytes, all of them when it is shorter. Nothing of the output
// has been touched yet, so a mistyped or unreadable input never harms an existing output.
Step open_input(RunFiles& files, RunState& run) {
    const Step opened = open_unless_stopped(files.input, files.input_path, O_RDONLY, "Cannot open input file");
    if (opened != Step::next) return opened;
    if (fstat(files.input.fd, &files.input_status) != 0) {
        return fail(0, "Cannot read input file", files.input_path, errno);
    }
    files.input_may_block = may_block(files.input_status);
    const IoResult got = read_record(files.input.fd, files.input_may_block, run.header, IDENTIFY_BYTES);
    run.header_count = got.bytes;
    return got.status == IoStatus::done ? Step::next : unfinished(got, 0, "Cannot read input file", files.input_path);
}

// --- The input's layout ---------------------------------------------------------------------------------

// A file the run cannot read: one line on standard error says what it is and what to do.
Step refuse_input(const RunFiles& files, const Verdict& verdict) {
    std::fprintf(stderr, "%s\n", refusal_line(verdict, shown_name(files.input_path)).c_str());
    return Step::failed;
}

// Reads header bytes into the header buffer as far as the walk wants them, never past the first sample,
// until the walk is over or the buffer is full.
Step walk_header(RunFiles& files, RunState& run) {
    while (run.walker.phase != WalkPhase::audio && run.walker.phase != WalkPhase::refused) {
        const std::size_t want = walk_wants(run.walker, HEADER_BUFFER - run.header_count);
        if (want == 0) return Step::next;  // the buffer is full: written out before the walk goes on
        std::uint8_t* at = run.header + run.header_count;
        const IoResult got = read_record(files.input.fd, files.input_may_block, at, want);
        if (got.status != IoStatus::done) return unfinished(got, 0, "Cannot read input file", files.input_path);
        walk_bytes(run.walker, at, got.bytes);
        run.header_count += got.bytes;
        if (got.bytes < want) walk_ended(run.walker);
    }
    if (run.walker.phase == WalkPhase::refused) return refuse_input(files, run.walker.verdict);
    run.layout = run.walker.layout;
    run.header_walked = true;
    return Step::next;
}

// What the input is, from its first bytes: a RIFF file's chunks are walked (as far as the header buffer
// goes, before the output is opened); a file that is not RIFF is read the original way, its first 44
// bytes kept as they are and 16-bit stereo at 44.1 kHz after them; another format is refused.
Step read_layout(RunFiles& files, RunState& run) {
    const Identification identified = identify_input(run.header, run.header_count);
    if (identified.kind == InputKind::refused) return refuse_input(files, identified.verdict);
    if (identified.kind == InputKind::raw) {
        run.layout = CANONICAL_LAYOUT;
        run.header_walked = true;
        return Step::next;
    }
    start_walk(run.walker);
    walk_bytes(run.walker, run.header, run.header_count);
    return walk_header(files, run);
}
Step open_files(RunFiles& files, RunState& run) {
    Step step = open_input(files, run);
    if (step == Step::next) step = read_layout(files, run);
    return step == Step::next ? open_output(files.output, files.input_status) : step;
}

Step write_output(RunFiles& files, const std::uint8_t* bytes, std::size_t size, std::int64_t block_count) {
    const IoResult put = write_record(files.output.file.fd, files.output.may_block, bytes, size);
    return put.status == IoStatus::done ? Step::next
                                        : unfinished(put, block_count, "Cannot write output file", files.output.path);
}

// Writes the header bytes in hand, and goes on walking a header longer than the buffer, writing each
// buffer's worth as it passes. Then the line that says the header is copied, and for a layout other
// than the canonical one a line saying what was read.
Step copy_header(RunFiles& files, RunState& run) {
    for (;;) {
        const Step put = write_output(files, run.header, run.header_count, 0);
        if (put != Step::next) return put;
        run.header_count = 0;
        if (run.header_walked) break;
        const Step walked = walk_header(files, run);
        if (walked != Step::next) return walked;
    }
    print_text("Header copied successfully\n");
    if (!is_canonical(run.layout)) print_text("Audio: %s\n", layout_description(run.layout).c_str());
    return Step::next;
}

// The bytes of audio to read next: a record's worth, or what is left of the data chunk.
std::size_t audio_wanted(std::uint64_t left, std::size_t record) {
    return left < record ? static_cast<std::size_t>(left) : record;
}

// The canonical layout: whole 96000-byte blocks through the block path, a progress mark after each; then
// the last part-block's whole frames, and a trailing part-frame as it is.
Step filter_blocks(RunFiles& files, RunState& run, float gain, std::int64_t& block_count) {
    std::uint64_t left = run.layout.audio_bytes;
    for (;;) {
        const std::size_t want = audio_wanted(left, BLOCK_BYTES);
        if (want == 0) return Step::next;
        const IoResult got = read_record(files.input.fd, files.input_may_block, run.input_block, want);
        if (got.status != IoStatus::done) {
            return unfinished(got, block_count, "Cannot read input file", files.input_path);
        }
        left -= got.bytes;
        if (got.bytes < BLOCK_BYTES) {
            const std::size_t count = got.bytes / BYTES_PER_FRAME;
            const std::size_t whole = count * BYTES_PER_FRAME;
            // The part-frame's bytes, kept before filter_last_frames zeroes everything after the last frame.
            std::uint8_t part_frame[BYTES_PER_FRAME];
            std::memcpy(part_frame, run.input_block + whole, got.bytes - whole);
            if (count > 0) {
                run.limited += static_cast<std::int64_t>(
                    filter_last_frames(run.delay_lines, run.frames, run.input_block, count, run.output_block, gain));
            }
            std::memcpy(run.output_block + whole, part_frame, got.bytes - whole);
            run.frames_written += static_cast<std::int64_t>(count);
            return write_output(files, run.output_block, got.bytes, block_count);
        }
        const std::size_t replaced = filter_frames(run.delay_lines, run.frames, run.input_block, run.output_block, gain);
        const Step put = write_output(files, run.output_block, BLOCK_BYTES, block_count);
        if (put != Step::next) return put;
        run.frames_written += static_cast<std::int64_t>(FRAMES_PER_BLOCK);
        run.limited += static_cast<std::int64_t>(replaced);
        ++block_count;
        print_progress_mark(block_count);
    }
}

// Any other layout: pieces of whole frames through one any-rate channel per channel, a progress mark per
// 24000 frames; a trailing part-frame as it is.
Step filter_pieces(RunFiles& files, RunState& run, float gain, std::int64_t& block_count) {
    LayoutFilter& filter = run.layout_filter;
    if (!set_up_layout_filter(filter, run.layout)) {
        print_failure(0, "Cannot set up the run's buffers for", files.input_path, 0);
        return Step::failed;
    }
    const std::size_t frame = filter.piece_bytes / filter.piece_frames;
    std::uint64_t left = run.layout.audio_bytes;
    for (;;) {
        const std::size_t want = audio_wanted(left, filter.piece_bytes);
        if (want == 0) return Step::next;
        const IoResult got = read_record(files.input.fd, files.input_may_block, filter.input.get(), want);
        if (got.status != IoStatus::done) {
            return unfinished(got, block_count, "Cannot read input file", files.input_path);
        }
        left -= got.bytes;
        const std::size_t count = got.bytes / frame;
        const std::size_t whole = count * frame;
        if (count > 0) run.limited += static_cast<std::int64_t>(filter_layout_frames(filter, count, gain));
        std::memcpy(filter.output.get() + whole, filter.input.get() + whole, got.bytes - whole);
        const Step put = write_output(files, filter.output.get(), got.bytes, block_count);
        if (put != Step::next) return put;
        run.frames_written += static_cast<std::int64_t>(count);
        while (run.frames_written >= (block_count + 1) * FRAMES_PER_MARK) {
            ++block_count;
            print_progress_mark(block_count);
        }
        if (got.bytes < want || whole < got.bytes) return Step::next;
    }
}

Step filter_audio(RunFiles& files, RunState& run, float gain, std::int64_t& block_count) {
    if (is_canonical(run.layout)) return filter_blocks(files, run, gain, block_count);
    return filter_pieces(files, run, gain, block_count);
}

// Whatever follows the audio (chunks after the data chunk, its pad byte), copied as it is.
Step copy_rest(RunFiles& files, RunState& run, std::int64_t block_count) {
    for (;;) {
        const IoResult got = read_record(files.input.fd, files.input_may_block, run.input_block, BLOCK_BYTES);
        if (got.status != IoStatus::done) {
            return unfinished(got, block_count, "Cannot read input file", files.input_path);
        }
        const Step put = write_output(files, run.input_block, got.bytes, block_count);
        if (put != Step::next || got.bytes < BLOCK_BYTES) return put;
    }
}

// Puts the finished output in its place, then the summary.
Step finish(RunFiles& files, std::int64_t block_count, std::int64_t start_time, const RunState& run) {
    const Step step = finish_output(files.output, block_count);
    if (step == Step::next) print_summary(run.frames_written, run.layout.rate, start_time);
    return step;
}

// The steps from the input's opening to the summary. The files are closed, and a temporary file left
// over is removed, when this returns.
Step run_steps(const char* input_path, const char* output_path, RunState& run, float gain, std::int64_t start_time,
               std::int64_t& block_count) {
    RunFiles files;
    files.input_path = input_path;
    files.output.path = output_path;
    Step step = open_files(files, run);
    if (step == Step::next) step = copy_header(files, run);
    if (step == Step::next) step = filter_audio(files, run, gain, block_count);
    if (step == Step::next) step = copy_rest(files, run, block_count);
    if (step == Step::next) step = finish(files, block_count, start_time, run);
    return step;
}

}  // namespace

RunOutcome process_file(const char* input_path, const char* output_path, const char* gain_text, RunNotes* notes) {
    // Any text on a standard output that is the input or the output file would be written into it, so
    // nothing at all is printed there; one line on standard error says why.
    const StreamRefusal streams = refuse_standard_streams(input_path, output_path);
    if (streams.on_standard_output) return RunOutcome::standard_output_refused;

    const GainReading gain = read_gain(gain_text);
    if (gain.in_range) {
        const std::string why = gain_not_read_whole(gain_text, gain);
        if (!why.empty()) print_gain_note(gain_text, gain.gain, why);
    }

    // One allocation per run; nothing is allocated per block or per sample.
    std::unique_ptr<RunState> run(new (std::nothrow) RunState);
    if (!run) {
        print_text("Cannot set up the run's buffers\n");
        return RunOutcome::failed;
    }
    reset_delay_line(run->delay_lines[0]);
    reset_delay_line(run->delay_lines[1]);

    print_banner();
    print_text("process : WAV = %s  -> %s\n--------------------------------------------------\n\n",
               shown_name(input_path).c_str(), shown_name(output_path).c_str());
    const std::int64_t start_time = print_start_time();
    print_text("Start loading\n");

    if (streams.what != nullptr) {
        print_failure(0, streams.what, streams.name, 0);
        return RunOutcome::failed;
    }
    if (!gain.in_range) {
        print_failure(0, "Gain beyond the range of a 32-bit float:", gain_text, 0);
        return RunOutcome::failed;
    }
    std::int64_t block_count = 0;
    const Step step = run_steps(input_path, output_path, *run, gain.gain, start_time, block_count);
    if (notes != nullptr) {
        *notes = {gain.gain, run->frames_written * static_cast<std::int64_t>(run->layout.channels), run->limited};
    }
    if (step == Step::stopped) {
        print_interrupted(block_count, stop_signal_name(stop_signal()));
        return RunOutcome::interrupted;
    }
    return step == Step::next ? RunOutcome::finished : RunOutcome::failed;
}

}  // namespace varno
