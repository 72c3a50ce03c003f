// Choosing the run's output and opening it, and, once the run has finished, putting the new file in the
// old one's place. A regular output is written to a temporary file beside the file it replaces:
//
//   output new or regular -> temporary file in its folder -> ... -> close -> rename onto the output
//   output FIFO, device   -> in place
//
// The output is compared with the input and with standard output by device and inode before anything is
// written, so naming the same file twice, by any path or link, is refused.
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stop.h"

namespace varno {

bool is_standard_output(const struct stat& status) {
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && !S_ISCHR(out.st_mode) && same_file(out, status);
}

namespace {

constexpr const char* CANNOT_CREATE = "Cannot create output file";

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The file a link leads to, by a name the finished output can be renamed onto; empty when no such name
// is certain (a link into /proc to a deleted file), and the file is then written in place.
std::string link_target(const char* name, const struct stat& status) {
    char resolved[PATH_MAX];
    struct stat found {};
    if (realpath(name, resolved) == nullptr || stat(resolved, &found) != 0 || !same_file(found, status)) return "";
    return resolved;
}

// In a sticky folder (such as /tmp) only the file's owner, the folder's owner or root may replace a file.
bool folder_lets_us_replace(const std::string& folder, const struct stat& file) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = geteuid();
    return me == 0 || me == file.st_uid || me == status.st_uid;
}

// The refusals that hold for every output: the input itself, or standard output (the commentary would
// be written into the audio). Null when the file may be written.
const char* refusal(const struct stat& input_status, const struct stat& status) {
    if (same_file(status, input_status)) return "Output file is the input file:";
    if (is_standard_output(status)) return "Output file is standard output:";
    return nullptr;
}

// Opens an output that is written where it is: a FIFO or a device (there is nothing to replace), or a
// regular file whose folder lets us neither create nor replace a file there. A regular file is emptied
// only now, and a run that fails from here on leaves it cut short, as any write in place does.
Step open_in_place(OutputFile& output, const struct stat& input_status) {
    const char* name = output.path;
    const Step opened = open_unless_stopped(output.file, name, O_WRONLY, CANNOT_CREATE);
    if (opened != Step::next) return opened;
    // The checks again, on the file actually opened: the name may have changed hands since.
    struct stat status {};
    if (fstat(output.file.fd, &status) != 0) return fail(0, CANNOT_CREATE, name, errno);
    if (const char* refused = refusal(input_status, status)) return fail(0, refused, name, 0);
    if (S_ISREG(status.st_mode)) {
        if (ftruncate(output.file.fd, 0) != 0) return fail(0, CANNOT_CREATE, name, errno);
    } else if (may_block(status)) {
        // Polled and written without blocking, so that a stop signal is never stuck behind a slow reader.
        output.may_block = true;
        const int flags = fcntl(output.file.fd, F_GETFL);
        if (flags < 0 || fcntl(output.file.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            return fail(0, CANNOT_CREATE, name, errno);
        }
    }
    return Step::next;
}

// Creates the temporary file in the folder of the file it replaces (a rename works only within one file
// system). It gets the permission bits the output will keep: those of the file it replaces (and that
// file's owner and group, where we may give them), or those a new file gets under the umask. Where the
// file system refuses either (vfat has no owners), the run goes on with what it has. Returns 0 or the
// errno of the failed creation.
int create_temporary(OutputFile& output, const struct stat* replaced) {
    std::string path = folder_of(output.target) + "/.varno-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    output.file.fd = fd;
    output.temporary.path = path;
    mode_t mode = 0;
    if (replaced != nullptr) {
        if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
        }
        mode = replaced->st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
    }
    return 0;
}

}  // namespace

// Chooses how the output is written, and opens it. A regular file, new or old, is written to a
// temporary file beside it, which replaces it only when the run has finished. A link is followed: the
// file it leads to is replaced and the link stays. A link that leads nowhere is refused: following it
// would create a file wherever the link points, which in a shared folder another user chose.
Step open_output(OutputFile& output, const struct stat& input_status) {
    const char* name = output.path;
    struct stat status {};
    if (lstat(name, &status) != 0) {
        if (errno != ENOENT) return fail(0, CANNOT_CREATE, name, errno);
        // A new file. An empty name, or one ending in '/', names no file that could be created.
        const std::size_t length = std::strlen(name);
        if (length == 0) return fail(0, CANNOT_CREATE, name, ENOENT);
        if (name[length - 1] == '/') return fail(0, CANNOT_CREATE, name, EISDIR);
        output.target = name;
        const int error = create_temporary(output, nullptr);
        return error == 0 ? Step::next : fail(0, CANNOT_CREATE, name, error);
    }
    const bool is_link = S_ISLNK(status.st_mode);
    if (is_link && stat(name, &status) != 0) {
        if (errno == ENOENT) return fail(0, "Output file is a link to a missing file:", name, 0);
        return fail(0, CANNOT_CREATE, name, errno);
    }
    if (const char* refused = refusal(input_status, status)) return fail(0, refused, name, 0);
    if (S_ISDIR(status.st_mode)) return fail(0, CANNOT_CREATE, name, EISDIR);
    if (!S_ISREG(status.st_mode)) return open_in_place(output, input_status);

    // As when it was written in place, an old output must be writable: a file made read-only is kept.
    if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return fail(0, CANNOT_CREATE, name, errno);
    output.target = is_link ? link_target(name, status) : std::string(name);
    if (output.target.empty() || !folder_lets_us_replace(folder_of(output.target), status)) return open_in_place(output, input_status);
    const int error = create_temporary(output, &status);
    // A folder that lets us write the old file but not create a new one beside it.
    if (error == EACCES || error == EPERM) return open_in_place(output, input_status);
    return error == 0 ? Step::next : fail(0, CANNOT_CREATE, name, error);
}

// There is no fsync before the rename. It would guard the new output against a power cut or a crash of
// the system, not against anything that befalls this program, and on a disk it can cost more than the
// whole run (cp, sox and ffmpeg do not sync either). The rename gives what matters here: the output's
// name holds the old file or the whole new one, never part of a run, whatever becomes of this process.
Step finish_output(OutputFile& output, std::int64_t block_count) {
    if (close(output.file.release()) != 0) {
        return fail(block_count, "Cannot close output file", output.path, errno);
    }
    if (!output.temporary.path.empty()) {
        if (stop_signal() != 0) return Step::stopped;
        if (rename(output.temporary.path.c_str(), output.target.c_str()) != 0) {
            return fail(block_count, "Cannot replace output file", output.path, errno);
        }
        output.temporary.keep();
    }
    return Step::next;
}

}  // namespace varno
