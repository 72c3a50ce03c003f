// Stopping a run on a signal: the handler only notes the signal, and the run checks for it before every
// read and write, so it ends by its usual way out, where its files are closed and its temporary output
// removed. The front end then ends the process by the same signal.
//
// The stop signals are all the catchable signals whose default action ends the process, core-dumping
// ones (SIGQUIT, SIGXCPU) included, and the real-time signals. SIGPIPE and SIGXFSZ are not among them:
// the front end ignores those, so a closed pipe or a size limit is a failed write that the run reports.
// SIGKILL cannot be caught; the output is an unnamed file until the run has finished, so it leaves
// nothing behind either.
//
// A run can wait a long time inside one call: reading a FIFO whose writer is slow, writing a pipe whose
// reader is. The handlers are installed without SA_RESTART, so such a call returns EINTR, and the
// handler also writes a byte to a pipe that every such wait polls beside its file, so a signal that
// lands between the check and the wait still ends the wait at once.
#include "wav/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace varno {
namespace {

struct NamedSignal {
    int signal;
    const char* name;
};

// The stop signals with a fixed number; the real-time signals SIGRTMIN..SIGRTMAX come besides.
constexpr NamedSignal STOP_SIGNALS[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"},     {SIGHUP, "SIGHUP"},     {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},   {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"},     {SIGIO, "SIGIO"},       {SIGPWR, "SIGPWR"},
    {SIGSTKFLT, "SIGSTKFLT"},
};

// The signals of a fault in the program itself: returning from their handler would only repeat the
// fault, so the handler cleans up and lets the signal end the process.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

volatile std::sig_atomic_t caught_signal = 0;
int wake_read_end = -1;
int wake_write_end = -1;

// The named temporary file a fault signal removes. Written only with every signal blocked.
int fault_folder = -1;
char fault_name[64] = "";

extern "C" void note_stop_signal(int signal) {
    const int saved_errno = errno;
    if (caught_signal == 0) caught_signal = signal;
    if (wake_write_end >= 0) {
        const char byte = 0;
        // The result is not needed: the write fails only when the pipe is full (O_NONBLOCK), and a full
        // pipe already holds a wake-up for the waiting loop. A signal handler can report nothing else.
        const ssize_t ignored = write(wake_write_end, &byte, 1);
        static_cast<void>(ignored);
    }
    errno = saved_errno;
}

extern "C" void end_on_fault(int signal) {
    // A failed removal cannot be reported from here (the process is ending on the fault, and only
    // async-signal-safe calls are allowed); the name is the run's own temporary, so at worst it stays.
    if (fault_name[0] != '\0') unlinkat(fault_folder, fault_name, 0);
    // Back to the default: the fault repeats when the handler returns (or the signal is raised again)
    // and ends the process as it would have without this handler.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);  // cannot fail for these signals and a valid action
    raise(signal);
}

void install(int signal, const struct sigaction& action) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    // Setting a handler for a signal whose action could be read cannot fail; were it to, the run would
    // only lose its clean stop on that signal.
    sigaction(signal, &action, nullptr);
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
    sigfillset(&action.sa_mask);  // one handler at a time
    action.sa_flags = 0;          // no SA_RESTART: a read or write that waits returns EINTR
    for (const NamedSignal& s : STOP_SIGNALS) install(s.signal, action);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) install(signal, action);

    struct sigaction fault {};
    fault.sa_handler = end_on_fault;
    sigfillset(&fault.sa_mask);
    fault.sa_flags = 0;  // the handler itself puts the default back
    for (const int signal : FAULT_SIGNALS) {
        // Only where nothing else handles them already (a sanitizer's handler reports the fault).
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            (current.sa_flags & static_cast<int>(SA_SIGINFO)) == 0) {
            sigaction(signal, &fault, nullptr);
        }
    }
}

int stop_signal() { return caught_signal; }

const char* stop_signal_name(int signal) {
    for (const NamedSignal& s : STOP_SIGNALS) {
        if (s.signal == signal) return s.name;
    }
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        static char name[24];
        std::snprintf(name, sizeof name, "SIGRTMIN+%d", signal - SIGRTMIN);
        return name;
    }
    return "a signal";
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

void block_stop_signals(sigset_t& before) {
    sigset_t stops;
    sigfillset(&stops);
    for (const int signal : FAULT_SIGNALS) sigdelset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &before);  // cannot fail: the set and the action are valid
}

void restore_signal_mask(const sigset_t& before) { pthread_sigmask(SIG_SETMASK, &before, nullptr); }

void remove_on_fault(int folder, const char* name) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    fault_folder = folder;
    if (name == nullptr || std::strlen(name) >= sizeof fault_name) {
        fault_name[0] = '\0';
    } else {
        std::strcpy(fault_name, name);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace varno
