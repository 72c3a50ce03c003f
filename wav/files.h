// The run's file handling, inside wav/: owners that close a descriptor and remove a temporary file on
// every way out of a run, reads and writes of whole records that a stop signal can cut short, and the
// steps' one way of reporting a failure.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace varno {

// Owns an open descriptor and closes it when it goes out of scope. release() hands the descriptor over
// for a close whose result matters (the output's: a full disk may report itself only there).
struct FileDescriptor {
    int fd = -1;

    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    int release() {
        const int owned = fd;
        fd = -1;
        return owned;
    }
};

// Owns the name of a temporary file in a folder (open as folder, owned elsewhere) and removes the file
// when it goes out of scope, unless keep() was called once it had been renamed onto its final name. A
// fault signal removes it too (stop.h).
struct TemporaryFile {
    int folder = -1;
    std::string name;  // empty: no temporary file

    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { remove(); }
    void set(int in_folder, const std::string& new_name);
    void remove();
    void keep();
};

enum class IoStatus { done, failed, stopped };

struct IoResult {
    IoStatus status;
    std::size_t bytes;  // bytes moved; a read that is done but short met the end of the file
    int error;          // the errno of a failure
};

// Reads until the record is whole or the file ends, going on after short reads (pipes, FIFOs). A file
// that may_block (not a regular file or a disk) is polled before each read, so a stop signal ends the
// wait for data.
IoResult read_record(int fd, bool may_block, std::uint8_t* buffer, std::size_t size);

// Writes the whole record; a write that falls short (a full disk) is a failure. A file that may_block
// must be in non-blocking mode: it is polled before each write, so a stop signal ends the wait for a
// slow reader.
IoResult write_record(int fd, bool may_block, const std::uint8_t* buffer, std::size_t size);

// Where a run stands after one of its steps.
enum class Step { next, failed, stopped };

// Every failure leaves through here: a step ends with `return fail(...)`, which prints the line, and
// the owners close and remove what the run had opened.
Step fail(std::int64_t block_count, const char* what, const char* name, int error);

// A read or write that did not complete: a stop signal ended it, or it failed.
Step unfinished(const IoResult& result, std::int64_t block_count, const char* what, const char* name);

bool same_file(const struct stat& a, const struct stat& b);

// Reads and writes of FIFOs, pipes, sockets and terminals can wait without end; those of regular files
// and disks cannot.
bool may_block(const struct stat& status);

// Opens name with flags for the run. Opening a FIFO waits for the other end, and a stop signal ends the
// wait (one that lands between the check and the open is seen once the other end comes, or at the next
// signal). A failed open is reported as what, with the reason.
Step open_unless_stopped(FileDescriptor& file, const char* name, int flags, const char* what);
// The same for name in a folder open as folder; a failure names the file as shown.
Step open_at_unless_stopped(FileDescriptor& file, int folder, const char* name, const char* shown, int flags,
                            const char* what);

}  // namespace varno
