// The command-line front end: argument check, one run, and the description footer.
#pragma once

namespace varno {

// Exit statuses of the program.
inline constexpr int EXIT_FINISHED = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_TOO_FEW_ARGUMENTS = 2;

void print_description();

// The whole program: readies the process (closed standard descriptors reopened on /dev/null, SIGPIPE
// and SIGXFSZ ignored, stop signals caught), prints the too-few-arguments message or makes one run, then
// the footer. Returns the exit status; after a stop signal it ends the process by that signal instead.
int run_command_line(int argc, char** argv);

}  // namespace varno
