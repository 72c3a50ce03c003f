// process_file: one run from input file to output file.
//
//   input --header--> output (44 bytes, unchanged)
//   input --96000-byte block--> decode --> left/right reflection filters --> encode --> output
//
// Files are plain descriptors read and written in whole records. The input is opened, and its header
// read, before the output is touched, so a mistyped or unreadable input never harms an existing output.
// The output is compared with the input (and with standard output) by device and inode before anything
// is written, so naming the same file twice, by any path or link, is refused. A regular output is
// written to a temporary file beside it that replaces it only once the run has finished:
//
//   open input, read header -> choose the output: new or regular -> temporary file in its folder
//                                                 FIFO, device     -> in place
//   -> copy header -> filter blocks -> close -> rename the temporary file onto the output -> summary
//
// Every failure and every stop signal leaves by one way out, where the descriptors are closed and the
// temporary file is removed, so the previous output (if any) is as it was.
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

constexpr const char* CANNOT_CREATE = "Cannot create output file";

// What a run has open, and the names it prints. Declared in this order, the owners remove the temporary
// file and close the output before they close the input, on every way out of the run.
struct RunFiles {
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    FileDescriptor input;
    struct stat input_status {};
    bool input_may_block = false;
    FileDescriptor output;
    bool output_may_block = false;
    TemporaryFile temporary;  // the new output, until it replaces the old one
    std::string target;       // the file the temporary file replaces: the output, or the file its link names
};

// Where a run stands after one of its steps.
enum class Step { next, failed, stopped };

// Every failure leaves through here: a step ends with `return fail(...)`, which prints the line, and
// the owners in RunFiles close and remove what the run had opened.
Step fail(std::int64_t block_count, const char* what, const char* name, int error) {
    print_failure(block_count, what, name, error);
    return Step::failed;
}

// A read or write that did not complete: a stop signal ended it, or it failed.
Step unfinished(const IoResult& result, std::int64_t block_count, const char* what, const char* name) {
    return result.status == IoStatus::stopped ? Step::stopped : fail(block_count, what, name, result.error);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Standard output is this file, and the file keeps what is written to it: a regular file, a pipe, a
// FIFO or a socket. A character device (a terminal, /dev/null) keeps nothing.
bool is_standard_output(const struct stat& status) {
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && !S_ISCHR(out.st_mode) && same_file(out, status);
}

// Reads and writes of FIFOs, pipes, sockets and terminals can wait without end; those of regular files
// and disks cannot.
bool may_block(const struct stat& status) { return !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode); }

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The file a link leads to, by a name the finished output can be renamed onto; empty when no such name
// is certain (a link into /proc to a deleted file), and the file is then written in place.
std::string link_target(const char* name, const struct stat& status) {
    char resolved[PATH_MAX];
    struct stat found {};
    if (realpath(name, resolved) == nullptr || stat(resolved, &found) != 0 || !same_file(found, status)) return "";
    return resolved;
}

// In a sticky folder (such as /tmp) only the file's owner, the folder's owner or root may replace a file.
bool folder_lets_us_replace(const std::string& folder, const struct stat& file) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = geteuid();
    return me == 0 || me == file.st_uid || me == status.st_uid;
}

// The refusals that hold for every output: the input itself, or standard output (the commentary would
// be written into the audio). Null when the file may be written.
const char* refusal(const RunFiles& files, const struct stat& status) {
    if (same_file(status, files.input_status)) return "Output file is the input file:";
    if (is_standard_output(status)) return "Output file is standard output:";
    return nullptr;
}

// Opens name with flags for the run. Opening a FIFO waits for the other end, and a stop signal ends the
// wait (one that lands between the check and the open is seen once the other end comes, or at the next
// signal). A failed open is reported as what, with the reason.
Step open_unless_stopped(FileDescriptor& file, const char* name, int flags, const char* what) {
    if (stop_signal() != 0) return Step::stopped;
    do {
        file.fd = open(name, flags | O_NOCTTY | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR && stop_signal() == 0);
    if (file.fd >= 0) return Step::next;
    const int error = errno;
    return stop_signal() != 0 ? Step::stopped : fail(0, what, name, error);
}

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

// Opens an output that is written where it is: a FIFO or a device (there is nothing to replace), or a
// regular file whose folder lets us neither create nor replace a file there. A regular file is emptied
// only now, and a run that fails from here on leaves it cut short, as any write in place does.
Step open_in_place(RunFiles& files) {
    const char* name = files.output_path;
    const Step opened = open_unless_stopped(files.output, name, O_WRONLY, CANNOT_CREATE);
    if (opened != Step::next) return opened;
    // The checks again, on the file actually opened: the name may have changed hands since.
    struct stat status {};
    if (fstat(files.output.fd, &status) != 0) return fail(0, CANNOT_CREATE, name, errno);
    if (const char* refused = refusal(files, status)) return fail(0, refused, name, 0);
    if (S_ISREG(status.st_mode)) {
        if (ftruncate(files.output.fd, 0) != 0) return fail(0, CANNOT_CREATE, name, errno);
    } else if (may_block(status)) {
        // Polled and written without blocking, so that a stop signal is never stuck behind a slow reader.
        files.output_may_block = true;
        const int flags = fcntl(files.output.fd, F_GETFL);
        if (flags < 0 || fcntl(files.output.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            return fail(0, CANNOT_CREATE, name, errno);
        }
    }
    return Step::next;
}

// Creates the temporary file in the folder of the file it replaces (a rename works only within one file
// system). It gets the permission bits the output will keep: those of the file it replaces (and that
// file's owner and group, where we may give them), or those a new file gets under the umask. Where the
// file system refuses either (vfat has no owners), the run goes on with what it has. Returns 0 or the
// errno of the failed creation.
int create_temporary(RunFiles& files, const struct stat* replaced) {
    std::string path = folder_of(files.target) + "/.varno-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    files.output.fd = fd;
    files.temporary.path = path;
    mode_t mode = 0;
    if (replaced != nullptr) {
        if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
        }
        mode = replaced->st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
    }
    return 0;
}

// Chooses how the output is written, and opens it. A regular file, new or old, is written to a
// temporary file beside it, which replaces it only when the run has finished. A link is followed: the
// file it leads to is replaced and the link stays. A link that leads nowhere is refused: following it
// would create a file wherever the link points, which in a shared folder another user chose.
Step open_output(RunFiles& files) {
    const char* name = files.output_path;
    struct stat status {};
    if (lstat(name, &status) != 0) {
        if (errno != ENOENT) return fail(0, CANNOT_CREATE, name, errno);
        // A new file. An empty name, or one ending in '/', names no file that could be created.
        const std::size_t length = std::strlen(name);
        if (length == 0) return fail(0, CANNOT_CREATE, name, ENOENT);
        if (name[length - 1] == '/') return fail(0, CANNOT_CREATE, name, EISDIR);
        files.target = name;
        const int error = create_temporary(files, nullptr);
        return error == 0 ? Step::next : fail(0, CANNOT_CREATE, name, error);
    }
    const bool is_link = S_ISLNK(status.st_mode);
    if (is_link && stat(name, &status) != 0) {
        if (errno == ENOENT) return fail(0, "Output file is a link to a missing file:", name, 0);
        return fail(0, CANNOT_CREATE, name, errno);
    }
    if (const char* refused = refusal(files, status)) return fail(0, refused, name, 0);
    if (S_ISDIR(status.st_mode)) return fail(0, CANNOT_CREATE, name, EISDIR);
    if (!S_ISREG(status.st_mode)) return open_in_place(files);

    // As when it was written in place, an old output must be writable: a file made read-only is kept.
    if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return fail(0, CANNOT_CREATE, name, errno);
    files.target = is_link ? link_target(name, status) : std::string(name);
    if (files.target.empty() || !folder_lets_us_replace(folder_of(files.target), status)) return open_in_place(files);
    const int error = create_temporary(files, &status);
    // A folder that lets us write the old file but not create a new one beside it.
    if (error == EACCES || error == EPERM) return open_in_place(files);
    return error == 0 ? Step::next : fail(0, CANNOT_CREATE, name, error);
}

Step open_files(RunFiles& files, RunState& run) {
    const Step input = open_input(files, run);
    return input == Step::next ? open_output(files) : input;
}

Step copy_header(RunFiles& files, const RunState& run) {
    const IoResult put = write_record(files.output.fd, files.output_may_block, run.header, HEADER_BYTES);
    if (put.status != IoStatus::done) return unfinished(put, 0, "Cannot write output file", files.output_path);
    print_text("Header copied successfully\n");
    return Step::next;
}

Step filter_blocks(RunFiles& files, RunState& run, float gain, std::int64_t& block_count, std::int64_t& limited) {
    for (;;) {
        const IoResult got = read_record(files.input.fd, files.input_may_block, run.input_block, BLOCK_BYTES);
        if (got.status != IoStatus::done) {
            return unfinished(got, block_count, "Cannot read input file", files.input_path);
        }
        if (got.bytes < BLOCK_BYTES) return Step::next;  // a trailing part-block is dropped
        const std::size_t replaced = filter_frames(run.delay_lines, run.frames, run.input_block, run.output_block, gain);
        const IoResult put = write_record(files.output.fd, files.output_may_block, run.output_block, BLOCK_BYTES);
        if (put.status != IoStatus::done) {
            return unfinished(put, block_count, "Cannot write output file", files.output_path);
        }
        ++block_count;
        limited += static_cast<std::int64_t>(replaced);
        print_progress_mark(block_count);
    }
}

// Closes the output (its close may be the first to report a lost write) and puts a temporary file in
// the output's place, so that only a finished run replaces the output; then the summary.
//
// There is no fsync before the rename. It would guard the new output against a power cut or a crash of
// the system, not against anything that befalls this program, and on a disk it can cost more than the
// whole run (cp, sox and ffmpeg do not sync either). The rename gives what matters here: the output's
// name holds the old file or the whole new one, never part of a run, whatever becomes of this process.
Step finish(RunFiles& files, std::int64_t block_count, std::int64_t start_time) {
    if (close(files.output.release()) != 0) {
        return fail(block_count, "Cannot close output file", files.output_path, errno);
    }
    if (!files.temporary.path.empty()) {
        if (stop_signal() != 0) return Step::stopped;
        if (rename(files.temporary.path.c_str(), files.target.c_str()) != 0) {
            return fail(block_count, "Cannot replace output file", files.output_path, errno);
        }
        files.temporary.keep();
    }
    print_summary(block_count, start_time);
    return Step::next;
}

// The steps from the input's opening to the summary. The files are closed, and a temporary file left
// over is removed, when this returns.
Step run_steps(const char* input_path, const char* output_path, RunState& run, float gain, std::int64_t start_time,
               std::int64_t& block_count, std::int64_t& limited) {
    RunFiles files;
    files.input_path = input_path;
    files.output_path = output_path;
    Step step = open_files(files, run);
    if (step == Step::next) step = copy_header(files, run);
    if (step == Step::next) step = filter_blocks(files, run, gain, block_count, limited);
    if (step == Step::next) step = finish(files, block_count, start_time);
    return step;
}

}  // namespace

RunOutcome process_file(const char* input_path, const char* output_path, const char* gain_text, RunNotes* notes) {
    // Any text on a standard output that is the input file would change the input, so nothing at all is
    // printed there; one line on standard error says why.
    struct stat input_status {};
    if (stat(input_path, &input_status) == 0 && is_standard_output(input_status)) {
        std::fprintf(stderr, "Standard output is the input file: %s\n", shown_name(input_path).c_str());
        return RunOutcome::stdout_is_input;
    }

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

    if (!gain.in_range) {
        print_failure(0, "Gain beyond the range of a 32-bit float:", gain_text, 0);
        return RunOutcome::failed;
    }
    std::int64_t block_count = 0;
    std::int64_t limited = 0;
    const Step step = run_steps(input_path, output_path, *run, gain.gain, start_time, block_count, limited);
    if (notes != nullptr) {
        *notes = {gain.gain, block_count * static_cast<std::int64_t>(FRAMES_PER_BLOCK) * 2, limited};
    }
    if (step == Step::stopped) {
        print_interrupted(block_count, stop_signal_name(stop_signal()));
        return RunOutcome::interrupted;
    }
    return step == Step::next ? RunOutcome::finished : RunOutcome::failed;
}

}  // namespace varno
