// process_file: one run from input file to output file.
//
//   input --header--> output (44 bytes, unchanged)
//   input --96000-byte block--> decode --> left/right reflection filters --> encode --> output
//
// Files are plain descriptors read and written in whole records. The input is opened, and its header
// read, before the output is touched, so a mistyped or unreadable input never harms an existing output.
// The output is compared with the input (and with standard output and error) by device and inode before
// anything is written, so naming the same file twice, by any path or link, is refused. A regular output
// is written to an unnamed file in its folder that takes its place only once the run has finished
// (output.cpp):
//
//   check the standard streams -> open input, read header
//   -> choose the output: new or regular -> unnamed file in its folder
//                         FIFO, device     -> in place
//   -> copy header -> filter blocks -> close -> name the new file, rename it onto the output -> summary
//
// Every failure and every stop signal leaves by one way out, where the descriptors are closed and the
// new file is discarded, so the previous output (if any) is as it was.
#include "run.h"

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

#include "console.h"
#include "files.h"
#include "frames.h"
#include "gain.h"
#include "output.h"
#include "reflection.h"
#include "stop.h"

namespace varno {
namespace {

// Everything a run works on: the channels' filter state and the bytes in hand. Large (about 780 KB), so
// it is allocated once per run.
struct RunState {
    ChannelDelayLine delay_lines[2];  // 0 left, 1 right
    std::uint8_t header[HEADER_BYTES];
    std::uint8_t input_block[BLOCK_BYTES];
    std::uint8_t output_block[BLOCK_BYTES];
    BlockFrames frames;  // the channels' filter state from the first block on; delay_lines give its start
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

// Opens the input and reads its header record; an input shorter than the header leaves the rest of the
// record zero. Nothing of the output has been touched yet, so a mistyped or unreadable input never
// harms an existing output.
Step open_input(RunFiles& files, RunState& run) {
    const Step opened = open_unless_stopped(files.input, files.input_path, O_RDONLY, "Cannot open input file");
    if (opened != Step::next) return opened;
    if (fstat(files.input.fd, &files.input_status) != 0) {
        return fail(0, "Cannot read input file", files.input_path, errno);
    }
    files.input_may_block = may_block(files.input_status);
    std::memset(run.header, 0, sizeof run.header);
    const IoResult got = read_record(files.input.fd, files.input_may_block, run.header, HEADER_BYTES);
    return got.status == IoStatus::done ? Step::next : unfinished(got, 0, "Cannot read input file", files.input_path);
}

Step open_files(RunFiles& files, RunState& run) {
    const Step input = open_input(files, run);
    return input == Step::next ? open_output(files.output, files.input_status) : input;
}

Step copy_header(RunFiles& files, const RunState& run) {
    const IoResult put = write_record(files.output.file.fd, files.output.may_block, run.header, HEADER_BYTES);
    if (put.status != IoStatus::done) return unfinished(put, 0, "Cannot write output file", files.output.path);
    print_text("Header copied successfully\n");
    return Step::next;
}

Step filter_blocks(RunFiles& files, RunState& run, float gain, std::int64_t& block_count) {
    for (;;) {
        const IoResult got = read_record(files.input.fd, files.input_may_block, run.input_block, BLOCK_BYTES);
        if (got.status != IoStatus::done) {
            return unfinished(got, block_count, "Cannot read input file", files.input_path);
        }
        if (got.bytes < BLOCK_BYTES) return Step::next;  // a trailing part-block is dropped
        filter_frames(run.delay_lines, run.frames, run.input_block, run.output_block, gain);
        const IoResult put = write_record(files.output.file.fd, files.output.may_block, run.output_block, BLOCK_BYTES);
        if (put.status != IoStatus::done) {
            return unfinished(put, block_count, "Cannot write output file", files.output.path);
        }
        ++block_count;
        print_progress_mark(block_count);
    }
}

// Puts the finished output in its place, then the summary.
Step finish(RunFiles& files, std::int64_t block_count, std::int64_t start_time) {
    const Step step = finish_output(files.output, block_count);
    if (step == Step::next) print_summary(block_count, start_time);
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
    if (step == Step::next) step = filter_blocks(files, run, gain, block_count);
    if (step == Step::next) step = finish(files, block_count, start_time);
    return step;
}

}  // namespace

RunOutcome process_file(const char* input_path, const char* output_path, const char* gain_text) {
    // Any text on a standard output that is the input or the output file would be written into it, so
    // nothing at all is printed there; one line on standard error says why.
    const StreamRefusal streams = refuse_standard_streams(input_path, output_path);
    if (streams.on_standard_output) return RunOutcome::standard_output_refused;

    const GainReading gain = read_gain(gain_text);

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
    if (step == Step::stopped) {
        print_interrupted(block_count, stop_signal_name(stop_signal()));
        return RunOutcome::interrupted;
    }
    return step == Step::next ? RunOutcome::finished : RunOutcome::failed;
}

}  // namespace varno
