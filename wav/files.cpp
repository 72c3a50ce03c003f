// Whole-record reads and writes for the run, on plain descriptors. Between system calls they check for
// a stop signal; on a file that may keep them waiting (a FIFO, a pipe, a terminal) they poll first, so
// that a stop signal ends the wait (stop.cpp).
#include "wav/files.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "wav/console.h"
#include "wav/stop.h"

namespace varno {

IoResult read_record(int fd, bool may_block, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (stop_signal() != 0 || (may_block && !wait_until_ready(fd, POLLIN))) return {IoStatus::stopped, done, 0};
        const ssize_t got = read(fd, buffer + done, size - done);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR || (may_block && errno == EAGAIN)) continue;
            return {IoStatus::failed, done, errno};
        }
        done += static_cast<std::size_t>(got);
    }
    return {IoStatus::done, done, 0};
}

IoResult write_record(int fd, bool may_block, const std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (stop_signal() != 0 || (may_block && !wait_until_ready(fd, POLLOUT))) return {IoStatus::stopped, done, 0};
        const ssize_t put = write(fd, buffer + done, size - done);
        if (put < 0) {
            if (errno == EINTR || (may_block && errno == EAGAIN)) continue;
            return {IoStatus::failed, done, errno};
        }
        // A write that takes nothing and reports no error cannot be waited out.
        if (put == 0) return {IoStatus::failed, done, EIO};
        done += static_cast<std::size_t>(put);
    }
    return {IoStatus::done, done, 0};
}

void TemporaryFile::set(int in_folder, const std::string& new_name) {
    folder = in_folder;
    name = new_name;
    remove_on_fault(folder, name.c_str());
}

void TemporaryFile::remove() {
    // Called on the way out of a run that already failed or stopped, whose message is the one to give;
    // a temporary that cannot be removed (its folder gone or made read-only meanwhile) is left as it is.
    if (!name.empty()) unlinkat(folder, name.c_str(), 0);
    keep();
}

void TemporaryFile::keep() {
    if (!name.empty()) remove_on_fault(-1, nullptr);
    name.clear();
}

Step fail(std::int64_t block_count, const char* what, const char* name, int error) {
    print_failure(block_count, what, name, error);
    return Step::failed;
}

Step unfinished(const IoResult& result, std::int64_t block_count, const char* what, const char* name) {
    return result.status == IoStatus::stopped ? Step::stopped : fail(block_count, what, name, result.error);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool may_block(const struct stat& status) { return !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode); }

Step open_unless_stopped(FileDescriptor& file, const char* name, int flags, const char* what) {
    return open_at_unless_stopped(file, AT_FDCWD, name, name, flags, what);
}

Step open_at_unless_stopped(FileDescriptor& file, int folder, const char* name, const char* shown, int flags,
                            const char* what) {
    if (stop_signal() != 0) return Step::stopped;
    do {
        file.fd = openat(folder, name, flags | O_NOCTTY | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR && stop_signal() == 0);
    if (file.fd >= 0) return Step::next;
    const int error = errno;
    return stop_signal() != 0 ? Step::stopped : fail(0, what, shown, error);
}

}  // namespace varno
