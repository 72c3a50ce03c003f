// A preloaded library for the fault tests: it makes read or close fail on one named file, or rename fail,
// as a failing disk or a network file system would, which no ordinary file can be made to do on demand.
//
//   VARNO_FAIL_READ_PATH=/abs/in.wav VARNO_FAIL_READ_AT=192044   reads reaching that offset fail with EIO
//   VARNO_FAIL_CLOSE_PATH=/abs/out.wav                           closing that file reports EIO
//   VARNO_FAIL_CLOSE_PATH='/abs/.varno-*'                        the same for any file the pattern matches
//   VARNO_FAIL_CLOSE_PATH='/abs/#*'                              an unnamed (O_TMPFILE) file in /abs
//   VARNO_FAIL_RENAME=1                                          every rename and renameat fails with EIO
//   VARNO_NO_TMPFILE=1                                           O_TMPFILE fails with EOPNOTSUPP, as on
//                                                                a file system without unnamed files
//   VARNO_FAIL_METADATA=fchown,fchmod,fsetxattr                  the calls named fail with EPERM, as on
//                                                                vfat or a root-squashed NFS
//   VARNO_FAIL_THREADS=1                                         pthread_create fails with EAGAIN, as
//                                                                for a process at its thread limit
//
// The file is recognised by what its descriptor points at, so every path spelling of it counts. A path
// with a wildcard is matched as it is (fnmatch) against that, so it must be written without links.
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_file(int fd, const char* path) {
    if (path == nullptr) return false;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0) return false;
    target[length] = '\0';
    if (std::strpbrk(path, "*?[") != nullptr) return fnmatch(path, target, FNM_PATHNAME | FNM_PERIOD) == 0;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return false;
    return std::strcmp(target, resolved) == 0;
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The call is among those VARNO_FAIL_METADATA names.
bool metadata_fails(const char* call) {
    const char* calls = std::getenv("VARNO_FAIL_METADATA");
    return calls != nullptr && std::strstr(calls, call) != nullptr;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real_read = next_definition<ssize_t (*)(int, void*, size_t)>("read");
    const char* at_text = std::getenv("VARNO_FAIL_READ_AT");
    if (at_text != nullptr && is_file(fd, std::getenv("VARNO_FAIL_READ_PATH"))) {
        const auto at = static_cast<off_t>(std::strtoll(at_text, nullptr, 10));
        const off_t position = lseek(fd, 0, SEEK_CUR);
        if (position >= at) {
            errno = EIO;
            return -1;
        }
        // Up to the failing offset the file reads as usual; the next read fails.
        if (position + static_cast<off_t>(size) > at) size = static_cast<size_t>(at - position);
    }
    return real_read(fd, buffer, size);
}

extern "C" int close(int fd) {
    static const auto real_close = next_definition<int (*)(int)>("close");
    const bool fail = is_file(fd, std::getenv("VARNO_FAIL_CLOSE_PATH"));
    const int result = real_close(fd);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

extern "C" int rename(const char* from, const char* to) {
    static const auto real_rename = next_definition<int (*)(const char*, const char*)>("rename");
    if (std::getenv("VARNO_FAIL_RENAME") != nullptr) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    static const auto real_renameat = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    if (std::getenv("VARNO_FAIL_RENAME") != nullptr) {
        errno = EIO;
        return -1;
    }
    return real_renameat(from_folder, from, to_folder, to);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
    static const auto real_openat = next_definition<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("VARNO_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_openat(folder, path, flags, mode);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static const auto real_pthread_create =
        next_definition<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    if (std::getenv("VARNO_FAIL_THREADS") != nullptr) return EAGAIN;
    return real_pthread_create(thread, attributes, start, argument);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
    static const auto real_fchown = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
    if (metadata_fails("fchown")) {
        errno = EPERM;
        return -1;
    }
    return real_fchown(fd, owner, group);
}

extern "C" int fchmod(int fd, mode_t mode) {
    static const auto real_fchmod = next_definition<int (*)(int, mode_t)>("fchmod");
    if (metadata_fails("fchmod")) {
        errno = EPERM;
        return -1;
    }
    return real_fchmod(fd, mode);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static const auto real_fsetxattr = next_definition<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    if (metadata_fails("fsetxattr")) {
        errno = EPERM;
        return -1;
    }
    return real_fsetxattr(fd, name, value, size, flags);
}
