// Stopping a run on a signal: every catchable signal whose default would end the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, ...) is only noted, and the run checks for it
// between its system calls and while it waits on a slow file. The signals of a fault in the program
// itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, ...) cannot wait for a check: they remove a named
// temporary file at once and end the process.
#pragma once

#include <csignal>

namespace varno {

// Catches the stop signals from now on, except those ignored when the program started (nohup, a
// script's background job), which stay ignored. A caught signal only asks the run to stop: it ends at
// its next check, within the block in hand, also when it is waiting on a slow input or output (a FIFO,
// a pipe, a terminal).
void catch_stop_signals();

// The first stop signal caught so far, or 0.
int stop_signal();

// "SIGINT", "SIGQUIT", "SIGRTMIN+3", ...
const char* stop_signal_name(int signal);

// Blocks every signal but the fault signals in the calling thread and keeps its former mask in before.
// A helper thread started while they are blocked inherits that mask, so the stop signals always reach
// the thread that checks for them, and a fault in the helper still removes the temporary file.
void block_stop_signals(sigset_t& before);

// Puts back the mask block_stop_signals kept.
void restore_signal_mask(const sigset_t& before);

// Waits until fd is ready for events (POLLIN, POLLOUT); false when a stop signal came first.
bool wait_until_ready(int fd, short events);

// The named temporary file (name in the folder open as folder) that a fault signal removes before the
// process ends; name null: none. The name is copied.
void remove_on_fault(int folder, const char* name);

}  // namespace varno
