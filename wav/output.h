// The run's output, inside wav/: choosing how it is written, opening it, and putting the finished file in
// its place. A regular output, new or old, is written to a temporary file in its folder that replaces it
// only when the run has finished; a FIFO or a device, and a file whose folder lets no file be made, are
// written in place.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "files.h"

namespace varno {

// The output a run writes, and the names it prints. Declared in this order, the owners remove the
// temporary file and close the output on every way out of the run.
struct OutputFile {
    const char* path = nullptr;  // as given on the command line
    FileDescriptor file;
    bool may_block = false;
    TemporaryFile temporary;  // the new output, until it replaces the old one
    std::string target;       // the file the temporary file replaces: the output, or the file its link names
};

// Standard output is this file, and the file keeps what is written to it: a regular file, a pipe, a
// FIFO or a socket. A character device (a terminal, /dev/null) keeps nothing.
bool is_standard_output(const struct stat& status);

// Chooses how the output is written, and opens it; input_status is the open input's, which the output
// must not be.
Step open_output(OutputFile& output, const struct stat& input_status);

// Closes the output (its close may be the first to report a lost write) and puts a temporary file in the
// output's place, so that only a finished run replaces the output.
Step finish_output(OutputFile& output, std::int64_t block_count);

}  // namespace varno
