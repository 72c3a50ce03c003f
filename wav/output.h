// The run's output, inside wav/: choosing how it is written, opening it, and putting the finished file in
// its place. A regular output, new or old, is written to an unnamed file in its folder that takes the
// output's name only when the run has finished; a FIFO or a device, and a file whose folder lets no file
// be made, are written in place. Also the check, before anything is printed, that neither standard
// output nor standard error is the input or the output file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "wav/files.h"

namespace varno {

// The output a run writes. Declared in this order, the owners remove a named temporary file, close the
// output and then its folder on every way out of the run.
struct OutputFile {
    const char* path = nullptr;  // as given on the command line, for the lines that name it
    FileDescriptor folder;       // the folder of the file written or replaced, opened by descriptor
    std::string name;            // that file's name in the folder
    FileDescriptor file;
    bool may_block = false;
    bool is_new = false;     // no file of that name when the run began
    bool unnamed = false;    // an O_TMPFILE file, named only when the run has finished
    TemporaryFile temporary;  // a named temporary file, while it has a name
    std::string not_kept;     // what of the old file the new one could not keep ("group, ACL")
    int not_kept_error = 0;   // the first reason
};

// What the check of the standard streams found. When standard output is the input or the output file,
// nothing at all may be written on it: it now leads to /dev/null, and one line on standard error said
// why (unless standard error is one of the two as well). When only standard error is, it leads to
// /dev/null, and the run is refused with the line what, name, on standard output.
struct StreamRefusal {
    bool on_standard_output = false;
    const char* what = nullptr;  // null: the run may go on
    const char* name = nullptr;
};

// Compares standard output and standard error with the files the paths name now (by device and inode,
// whatever the redirection: >, >>, 1<>, 2>>); a terminal or /dev/null keeps nothing and is never
// refused. Called before the run prints anything.
StreamRefusal refuse_standard_streams(const char* input_path, const char* output_path);

// Chooses how the output is written, and opens it; input_status is the open input's, which the output
// must not be.
Step open_output(OutputFile& output, const struct stat& input_status);

// Closes the output (its close may be the first to report a lost write) and puts the new file in the
// output's place, so that only a finished run replaces the output.
Step finish_output(OutputFile& output, std::int64_t block_count);

}  // namespace varno
