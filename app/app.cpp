// Entry point logic and the front end's own texts: the process's start-up, one run, the footer, the exit
// status, and the end by a stop signal.
#include "app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "wav/console.h"
#include "wav/run.h"
#include "wav/stop.h"

namespace varno {
namespace {

// A standard descriptor (0, 1 or 2) that was closed when the program started would be taken by the
// first file the run opens, and the commentary would then be written into the audio. /dev/null takes
// its place first. False when that cannot be done.
bool open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one, since those below it are open by now.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) return false;
    }
    return true;
}

// Ends the process by the stop signal the run caught, with the signal's default action, so that the
// shell, xargs and scripts see a run that was interrupted rather than one that failed.
void end_by_signal(int signal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void print_description() {
    print_text("\n\nVARNO is a tool influencing the timbre of sound \n");
    print_text("and subjective quality of the musical recording\n");
    print_text("- performing reconstruction of acoustics in the ancient theatre\n");
    print_text("  according to Quendaris' De Architectura\n\n");
}

int run_command_line(int argc, char** argv) {
    if (!open_standard_descriptors()) return EXIT_FAILED;
    // A closed pipe as output, or a file-size limit (ulimit -f), then fails its write with EPIPE or
    // EFBIG, which the run reports, instead of killing the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    catch_stop_signals();

    int status = EXIT_FINISHED;
    RunNotes notes;
    if (argc < 4) {
        print_text("You have given too few arguments\n");
        status = EXIT_TOO_FEW_ARGUMENTS;
    } else {
        const RunOutcome outcome = process_file(argv[1], argv[2], argv[3], &notes);
        // Standard output is the input or the output file: not even the footer may go there.
        if (outcome == RunOutcome::standard_output_refused) return EXIT_FAILED;
        if (outcome != RunOutcome::finished) status = EXIT_FAILED;
    }
    print_description();
    // Commentary that could not be written (stdout on a full disk) is not a clean finish either. The
    // stream drops text whose write failed, so a later flush can succeed; its error flag remembers.
    const bool commentary_lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (commentary_lost && status == EXIT_FINISHED) status = EXIT_FAILED;
    // After the footer, so that on a terminal the note starts a line of its own; only a finished run's
    // output holds what it counts.
    if (status == EXIT_FINISHED && argc >= 4) print_limiter_note(notes.limited, notes.samples, argv[1], notes.gain);
    // A stop signal ends the process by that signal, also one that came too late to stop the run.
    if (const int signal = stop_signal(); signal != 0) end_by_signal(signal);
    return status;
}

}  // namespace varno
