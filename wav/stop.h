// Stopping a run on SIGINT, SIGTERM or SIGHUP: the signal is only noted, and the run checks for it
// between its system calls and while it waits on a slow file.
#pragma once

namespace varno {

// Catches SIGINT, SIGTERM and SIGHUP from now on, except those ignored when the program started
// (nohup, a script's background job), which stay ignored. A caught signal only asks the run to stop:
// it ends at its next check, within the block in hand, also when it is waiting on a slow input or
// output (a FIFO, a pipe, a terminal).
void catch_stop_signals();

// The first stop signal caught so far, or 0.
int stop_signal();

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stop_signal_name(int signal);

// Waits until fd is ready for events (POLLIN, POLLOUT); false when a stop signal came first.
bool wait_until_ready(int fd, short events);

}  // namespace varno
