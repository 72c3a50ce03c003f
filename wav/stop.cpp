// Stopping a run on SIGINT, SIGTERM or SIGHUP: the handler only notes the signal, and the run checks for
// it before every read and write, so it ends by its usual way out, where its files are closed and its
// temporary output removed. The front end then ends the process by the same signal.
//
// A run can wait a long time inside one call: reading a FIFO whose writer is slow, writing a pipe whose
// reader is. The handlers are installed without SA_RESTART, so such a call returns EINTR, and the
// handler also writes a byte to a pipe that every such wait polls beside its file, so a signal that
// lands between the check and the wait still ends the wait at once.
#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace varno {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t caught_signal = 0;
int wake_read_end = -1;
int wake_write_end = -1;

extern "C" void note_stop_signal(int signal) {
    const int saved_errno = errno;
    if (caught_signal == 0) caught_signal = signal;
    if (wake_write_end >= 0) {
        const char byte = 0;
        // A full pipe already holds a wake-up; nothing is lost when this write fails.
        if (write(wake_write_end, &byte, 1) < 0) {
        }
    }
    errno = saved_errno;
}

}  // namespace

void catch_stop_signals() {
    if (wake_read_end < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read_end = ends[0];
            wake_write_end = ends[1];
        }
    }
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : STOP_SIGNALS) sigaddset(&action.sa_mask, signal);
    action.sa_flags = 0;  // no SA_RESTART: a read or write that waits returns EINTR
    for (const int signal : STOP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

int stop_signal() { return caught_signal; }

const char* stop_signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

bool wait_until_ready(int fd, short events) {
    pollfd watched[2] = {{fd, events, 0}, {wake_read_end, POLLIN, 0}};
    for (;;) {
        if (stop_signal() != 0) return false;
        const int ready = poll(watched, 2, -1);
        if (ready > 0 && watched[0].revents != 0) return stop_signal() == 0;
        // A poll that fails for another reason than a signal leaves the read or write to report it.
        if (ready < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

}  // namespace varno
