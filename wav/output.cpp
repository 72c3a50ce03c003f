// Choosing the run's output and opening it, and, once the run has finished, putting the new file in the
// old one's place:
//
//   output new or regular -> unnamed file (O_TMPFILE) in its folder -> ... -> close
//                            -> link it under a temporary name -> rename that onto the output
//   output FIFO, device   -> in place
//
// The unnamed file has no name until the run has finished, so whatever ends the process (SIGKILL, a
// crash, a power cut) leaves nothing in the folder. A file system without O_TMPFILE gets a named
// temporary file (`.varno-` and six characters) instead, which the run's way out and the signal handlers
// remove. The output's folder is opened once by descriptor, and every later step works relative to it,
// so no path length and no renamed folder can change where the new file goes.
//
// The output is compared with the input and with standard output and error by device and inode before
// anything is written, so naming the same file twice, by any path or link, is refused. A replaced file
// passes on its mode, owner and group, ACL and extended attributes to the new one, as `cp -a` would.
#include "wav/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "wav/console.h"
#include "wav/stop.h"

namespace varno {
namespace {

constexpr const char* CANNOT_CREATE = "Cannot create output file";
constexpr const char* CANNOT_REPLACE = "Cannot replace output file";

// The ACL as the kernel stores it: a header and entries of tag, permissions and id.
constexpr const char* ACL_XATTR = "system.posix_acl_access";
constexpr std::size_t ACL_HEADER_BYTES = 4;
constexpr std::size_t ACL_ENTRY_BYTES = 8;
constexpr unsigned ACL_GROUP_OBJ = 0x04;

// Links followed from the output's name before giving up, as the kernel does.
constexpr int MAX_LINKS = 40;

// Standard output and standard error, as bits.
constexpr unsigned ON_STDOUT = 1;
constexpr unsigned ON_STDERR = 2;

// The standard streams that are this file and keep what is written to them: a regular file, a pipe, a
// FIFO or a socket. A character device (a terminal, /dev/null) keeps nothing.
unsigned streams_on(const struct stat& file) {
    unsigned on = 0;
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) == 0 && !S_ISCHR(status.st_mode) && same_file(status, file)) on |= ON_STDOUT;
    if (fstat(STDERR_FILENO, &status) == 0 && !S_ISCHR(status.st_mode) && same_file(status, file)) on |= ON_STDERR;
    return on;
}

// Points a standard stream at /dev/null, so that nothing more reaches the file it was: not what is
// printed from now on, nor what still waits in the stream's buffer.
void silence(int fd) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;  // then the stream stays as it was: nothing better can be done, and the run goes on
    dup2(null, fd);
    close(null);  // the spare descriptor of /dev/null: closing it can lose nothing
}

// Opens a folder by descriptor (O_PATH: for the *at calls only), path taken relative to base. A path
// too long for one call is walked one name at a time, so its length sets no limit. Folder descriptors
// are closed here and below without looking at the result: an O_PATH descriptor holds no data to lose.
int open_folder(int base, const std::string& path) {
    constexpr int FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
    const int fd = openat(base, path.c_str(), FLAGS);
    if (fd >= 0 || errno != ENAMETOOLONG) return fd;
    int current = path.front() == '/' ? open("/", FLAGS) : openat(base, ".", FLAGS);
    std::size_t start = 0;
    while (current >= 0 && start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            const int next = openat(current, path.substr(start, end - start).c_str(), FLAGS);
            const int error = errno;
            close(current);
            current = next;
            errno = error;
        }
        start = end + 1;
    }
    return current;
}

// Splits a path (or a link's text) into its folder and its last name: "a/b" gives "a" and "b", "b"
// gives "." and "b", "/b" gives "/" and "b". A path ending in '/' names its last folder itself (".").
void split_path(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    // Built by append: GCC 12 warns falsely (-Wrestrict) on assigning short literals here.
    folder.clear();
    name.clear();
    if (slash == std::string::npos) {
        folder.push_back('.');
        name.append(path);
    } else {
        folder.append(path, 0, slash == 0 ? 1 : slash);
        name.append(path, slash + 1, std::string::npos);
    }
    if (name.empty()) name.push_back('.');
}

// The text of the link name in folder; false on failure (errno).
bool read_link_at(int folder, const std::string& name, std::string& text) {
    for (std::size_t size = 256;; size *= 2) {
        text.resize(size);
        const ssize_t length = readlinkat(folder, name.c_str(), text.data(), size);
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < size) {
            text.resize(static_cast<std::size_t>(length));
            return true;
        }
    }
}

// Follows the links from name in folder to the file they lead to, and gives that file's own folder
// (opened) and name. False when a link cannot be read or its folder opened.
bool follow_links(int start_folder, const std::string& start_name, FileDescriptor& folder, std::string& name) {
    folder.fd = fcntl(start_folder, F_DUPFD_CLOEXEC, 0);
    name = start_name;
    for (int hop = 0; folder.fd >= 0 && hop <= MAX_LINKS; ++hop) {
        struct stat status {};
        if (fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISLNK(status.st_mode)) return true;
        std::string text;
        std::string text_folder;
        if (!read_link_at(folder.fd, name, text) || text.empty()) return false;
        split_path(text, text_folder, name);
        const int next = open_folder(text.front() == '/' ? AT_FDCWD : folder.fd, text_folder);
        close(folder.fd);
        folder.fd = next;
    }
    return false;
}

// A fresh temporary name: ".varno-" and six characters.
std::string temporary_name() {
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::uint64_t counter = 0;
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^ static_cast<std::uint64_t>(std::time(nullptr));
    }
    bits += ++counter * 0xBF58476D1CE4E5B9u;
    std::string name = ".varno-";
    for (int i = 0; i < 6; ++i) {
        name += LETTERS[bits % (sizeof LETTERS - 1)];
        bits /= sizeof LETTERS - 1;
    }
    return name;
}

// An unnamed file can be given a name by its descriptor when /proc shows it (the usual way), or with
// root's powers (AT_EMPTY_PATH).
bool can_name_unnamed_files() { return access("/proc/self/fd", X_OK) == 0 || geteuid() == 0; }

// Gives the unnamed file open as fd the name in folder; 0 or the errno.
int name_unnamed_file(int fd, int folder, const std::string& name) {
    if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Creates the new output in the output's folder: an unnamed file where the file system has them, a
// named temporary file where not. Returns 0 or the errno of the failed creation.
int create_temporary(OutputFile& output, mode_t mode) {
    if (can_name_unnamed_files()) {
        const int fd = openat(output.folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            output.file.fd = fd;
            output.unnamed = true;
            return 0;
        }
        // A file system or kernel without O_TMPFILE; anything else is a real refusal.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name();
        const int fd = openat(output.folder.fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            output.file.fd = fd;
            output.temporary.set(output.folder.fd, name);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

void note_not_kept(OutputFile& output, const char* what, int error) {
    if (output.not_kept.find(what) != std::string::npos) return;
    if (!output.not_kept.empty()) output.not_kept += ", ";
    output.not_kept += what;
    if (output.not_kept_error == 0) output.not_kept_error = error;
}

// The old file's extended attributes, read by descriptor where it may be opened for reading, else by
// its /proc path (a write-only file).
struct OldFile {
    FileDescriptor file;
    std::string proc_path;  // empty: read through file
};

ssize_t list_attributes(const OldFile& old, char* names, std::size_t size) {
    return old.proc_path.empty() ? flistxattr(old.file.fd, names, size) : listxattr(old.proc_path.c_str(), names, size);
}

// The value of one attribute; false when the file has none of that name (or it cannot be read: errno).
bool read_attribute(const OldFile& old, const char* name, std::string& value) {
    for (std::size_t size = 256;; size *= 4) {
        value.resize(size);
        const ssize_t length = old.proc_path.empty() ? fgetxattr(old.file.fd, name, value.data(), size)
                                                     : getxattr(old.proc_path.c_str(), name, value.data(), size);
        if (length >= 0) {
            value.resize(static_cast<std::size_t>(length));
            return true;
        }
        if (errno != ERANGE || size > (1u << 24)) return false;
    }
}

// The permissions the ACL gives the owning group itself (its GROUP_OBJ entry): what the group may do
// when the ACL cannot be kept. The mode's group bits hold the ACL's mask instead, which can be more.
mode_t acl_group_bits(const std::string& acl, mode_t fallback) {
    for (std::size_t at = ACL_HEADER_BYTES; at + ACL_ENTRY_BYTES <= acl.size(); at += ACL_ENTRY_BYTES) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(acl[at + i])); };
        if ((byte(0) | byte(1) << 8) == ACL_GROUP_OBJ) return static_cast<mode_t>((byte(2) | byte(3) << 8) & 07);
    }
    return fallback;
}

bool is_copied_attribute(const char* name) {
    // The ACL is copied on its own; a folder's default ACL means nothing on a file; the SELinux label
    // is the one policy gives a new file here, as with cp -a.
    return std::strcmp(name, ACL_XATTR) != 0 && std::strcmp(name, "system.posix_acl_default") != 0 &&
           std::strcmp(name, "security.selinux") != 0;
}

// Gives the new output what the file it replaces had: owner and group (where we may set them), mode,
// ACL and extended attributes, in that order (a change of owner clears set-id bits and file
// capabilities). What cannot be kept is noted for one line at the end.
void keep_metadata(OutputFile& output, const struct stat& old_status) {
    const int fd = output.file.fd;
    bool owner_kept = true;
    if (fchown(fd, old_status.st_uid, old_status.st_gid) != 0) {
        const int error = errno;
        owner_kept = false;
        struct stat now {};
        fstat(fd, &now);
        if (now.st_uid != old_status.st_uid) note_not_kept(output, "owner", error);
        if (now.st_gid != old_status.st_gid && fchown(fd, static_cast<uid_t>(-1), old_status.st_gid) != 0) {
            note_not_kept(output, "group", errno);
        }
    }

    OldFile old;
    old.file.fd = openat(output.folder.fd, output.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (old.file.fd < 0) {
        old.file.fd = openat(output.folder.fd, output.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        old.proc_path = "/proc/self/fd/" + std::to_string(old.file.fd);
    }

    mode_t mode = old_status.st_mode & (owner_kept ? 07777 : 0777);
    std::string acl;
    const bool has_acl = old.file.fd >= 0 && read_attribute(old, ACL_XATTR, acl);
    if (!has_acl) {
        // A folder's default ACL gave the new file one that the old file did not have.
        fremovexattr(fd, ACL_XATTR);
    }
    if (fchmod(fd, mode) != 0) note_not_kept(output, "mode", errno);
    if (has_acl && fsetxattr(fd, ACL_XATTR, acl.data(), acl.size(), 0) != 0) {
        note_not_kept(output, "ACL", errno);
        mode = static_cast<mode_t>((mode & ~static_cast<mode_t>(070)) | acl_group_bits(acl, (mode >> 3) & 07) << 3);
        if (fchmod(fd, mode) != 0) note_not_kept(output, "mode", errno);
    }

    if (old.file.fd < 0) {
        note_not_kept(output, "extended attributes", errno);
        return;
    }
    std::string names(1024, '\0');
    ssize_t length = 0;
    while ((length = list_attributes(old, names.data(), names.size())) < 0 && errno == ERANGE) {
        names.resize(names.size() * 4);
    }
    if (length < 0) {
        if (errno != ENOTSUP) note_not_kept(output, "extended attributes", errno);
        return;
    }
    std::string value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(length); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (!is_copied_attribute(name)) continue;
        if (!read_attribute(old, name, value) || fsetxattr(fd, name, value.data(), value.size(), 0) != 0) {
            note_not_kept(output, "extended attributes", errno);
        }
    }
}

// The refusals that hold for every output: the input itself, or standard output or error (the
// commentary would be written into the audio). Step::next when the file may be written.
Step refusal(const char* name, const struct stat& input_status, const struct stat& status) {
    if (same_file(status, input_status)) return fail(0, "Output file is the input file:", name, 0);
    const unsigned on = streams_on(status);
    if ((on & ON_STDOUT) != 0) {
        silence(STDOUT_FILENO);
        if ((on & ON_STDERR) != 0) {
            silence(STDERR_FILENO);
        } else {
            std::fprintf(stderr, "Output file is standard output: %s\n", shown_name(name).c_str());
        }
        return Step::failed;
    }
    if ((on & ON_STDERR) != 0) {
        silence(STDERR_FILENO);
        return fail(0, "Output file is standard error:", name, 0);
    }
    return Step::next;
}

// Opens an output that is written where it is: a FIFO or a device (there is nothing to replace), or a
// regular file that cannot be replaced (why: the reason, said on standard error). A regular file is
// emptied only now, and a run that fails from here on leaves it cut short, as any write in place does.
Step open_in_place(OutputFile& output, const struct stat& input_status, const char* why) {
    const char* name = output.path;
    const Step opened =
        open_at_unless_stopped(output.file, output.folder.fd, output.name.c_str(), name, O_WRONLY, CANNOT_CREATE);
    if (opened != Step::next) return opened;
    // The checks again, on the file actually opened: the name may have changed hands since.
    struct stat status {};
    if (fstat(output.file.fd, &status) != 0) return fail(0, CANNOT_CREATE, name, errno);
    if (const Step refused = refusal(name, input_status, status); refused != Step::next) return refused;
    if (S_ISREG(status.st_mode)) {
        if (ftruncate(output.file.fd, 0) != 0) return fail(0, CANNOT_CREATE, name, errno);
        std::fprintf(stderr, "Output file %s is written in place (%s): a run that fails or is stopped leaves it cut short\n",
                     shown_name(name).c_str(), why != nullptr ? why : "it cannot be replaced");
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

// In a sticky folder (such as /tmp) only the file's owner, the folder's owner or root may replace a file.
bool folder_lets_us_replace(int folder, const struct stat& file) {
    struct stat status {};
    if (fstat(folder, &status) != 0 || (status.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = geteuid();
    return me == 0 || me == file.st_uid || me == status.st_uid;
}

}  // namespace

StreamRefusal refuse_standard_streams(const char* input_path, const char* output_path) {
    struct stat status {};
    const unsigned on_input = stat(input_path, &status) == 0 ? streams_on(status) : 0;
    const unsigned on_output = stat(output_path, &status) == 0 ? streams_on(status) : 0;
    const unsigned on = on_input | on_output;
    StreamRefusal refused;
    if ((on & ON_STDOUT) != 0) {
        refused.on_standard_output = true;
        silence(STDOUT_FILENO);
        if ((on & ON_STDERR) != 0) {
            silence(STDERR_FILENO);
        } else if ((on_input & ON_STDOUT) != 0) {
            std::fprintf(stderr, "Standard output is the input file: %s\n", shown_name(input_path).c_str());
        } else {
            std::fprintf(stderr, "Output file is standard output: %s\n", shown_name(output_path).c_str());
        }
    } else if ((on & ON_STDERR) != 0) {
        silence(STDERR_FILENO);
        const bool input = (on_input & ON_STDERR) != 0;
        refused.what = input ? "Standard error is the input file:" : "Output file is standard error:";
        refused.name = input ? input_path : output_path;
    }
    return refused;
}

// A regular file, new or old, is written to a new file in its folder, which takes its place only when
// the run has finished. A link is followed: the file it leads to is replaced and the link stays. A link
// that leads nowhere is refused: following it would create a file wherever the link points, which in a
// shared folder another user chose.
Step open_output(OutputFile& output, const struct stat& input_status) {
    const char* name = output.path;
    const std::size_t length = std::strlen(name);
    if (length == 0) return fail(0, CANNOT_CREATE, name, ENOENT);
    if (name[length - 1] == '/') {
        // A folder's name, or one that names no file that could be created.
        struct stat status {};
        return fail(0, CANNOT_CREATE, name, stat(name, &status) == 0 || errno == ENOENT ? EISDIR : errno);
    }
    std::string folder;
    split_path(name, folder, output.name);
    output.folder.fd = open_folder(AT_FDCWD, folder);
    if (output.folder.fd < 0) return fail(0, CANNOT_CREATE, name, errno);

    struct stat status {};
    if (fstatat(output.folder.fd, output.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(0, CANNOT_CREATE, name, errno);
        output.is_new = true;
        // The mode of any new file: the umask, or the folder's default ACL, applies to it.
        const int error = create_temporary(output, 0666);
        return error == 0 ? Step::next : fail(0, CANNOT_CREATE, name, error);
    }
    const bool is_link = S_ISLNK(status.st_mode);
    if (is_link && fstatat(output.folder.fd, output.name.c_str(), &status, 0) != 0) {
        if (errno == ENOENT) return fail(0, "Output file is a link to a missing file:", name, 0);
        return fail(0, CANNOT_CREATE, name, errno);
    }
    if (const Step refused = refusal(name, input_status, status); refused != Step::next) return refused;
    if (S_ISDIR(status.st_mode)) return fail(0, CANNOT_CREATE, name, EISDIR);
    if (!S_ISREG(status.st_mode)) return open_in_place(output, input_status, nullptr);

    // As when it was written in place, an old output must be writable: a file made read-only is kept.
    if (faccessat(output.folder.fd, output.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return fail(0, CANNOT_CREATE, name, errno);
    }
    if (is_link) {
        // The file the links lead to, in its own folder. A link into /proc to a deleted file leads to
        // no name that a new file could take.
        FileDescriptor target_folder;
        std::string target_name;
        struct stat found {};
        if (!follow_links(output.folder.fd, output.name, target_folder, target_name) ||
            fstatat(target_folder.fd, target_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(found, status)) {
            return open_in_place(output, input_status, "its link leads to no name a new file could take");
        }
        close(output.folder.fd);
        output.folder.fd = target_folder.release();
        output.name = target_name;
    }
    if (!folder_lets_us_replace(output.folder.fd, status)) {
        return open_in_place(output, input_status, "another user's file in a sticky folder");
    }
    const int error = create_temporary(output, 0600);
    // A folder that lets us write the old file but not create a new one beside it.
    if (error == EACCES || error == EPERM) {
        return open_in_place(output, input_status, "its folder lets no new file be made");
    }
    if (error != 0) return fail(0, CANNOT_CREATE, name, error);
    keep_metadata(output, status);
    return Step::next;
}

// There is no fsync before the rename. It would guard the new output against a power cut or a crash of
// the system, not against anything that befalls this program, and on a disk it can cost more than the
// whole run (cp, sox and ffmpeg do not sync either). The rename gives what matters here: the output's
// name holds the old file or the whole new one, never part of a run, whatever becomes of this process.
Step finish_output(OutputFile& output, std::int64_t block_count) {
    // A second descriptor keeps an unnamed file alive through the close, which must come first: a
    // network file system may report a lost write only there.
    FileDescriptor kept;
    if (output.unnamed) {
        kept.fd = fcntl(output.file.fd, F_DUPFD_CLOEXEC, 0);
        if (kept.fd < 0) return fail(block_count, CANNOT_REPLACE, output.path, errno);
    }
    if (close(output.file.release()) != 0) {
        return fail(block_count, "Cannot close output file", output.path, errno);
    }
    if (!output.unnamed && output.temporary.name.empty()) return Step::next;  // written in place
    if (stop_signal() != 0) return Step::stopped;
    if (output.unnamed) {
        // A new output takes its name at once; one made meanwhile by someone else is replaced.
        int error = output.is_new ? name_unnamed_file(kept.fd, output.folder.fd, output.name) : EEXIST;
        if (error == 0) return Step::next;
        for (int attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
            const std::string name = temporary_name();
            error = name_unnamed_file(kept.fd, output.folder.fd, name);
            if (error == 0) output.temporary.set(output.folder.fd, name);
        }
        if (error != 0) return fail(block_count, CANNOT_REPLACE, output.path, error);
    }
    if (renameat(output.folder.fd, output.temporary.name.c_str(), output.folder.fd, output.name.c_str()) != 0) {
        return fail(block_count, CANNOT_REPLACE, output.path, errno);
    }
    output.temporary.keep();
    if (!output.not_kept.empty()) {
        std::fprintf(stderr, "Output file %s replaced without its old %s: %s\n", shown_name(output.path).c_str(),
                     output.not_kept.c_str(), std::strerror(output.not_kept_error));
    }
    return Step::next;
}

}  // namespace varno
