// Opening files on POSIX without waiting: O_NONBLOCK for the open (a FIFO without a
// writer or reader, a terminal without carrier), fstat for the file's type, then the
// descriptor goes back to blocking mode for ordinary reads and writes.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/platform.h"

namespace kestro::platform {
namespace {

int openFlags(FileAccess access) {
    switch (access) {
        case FileAccess::Read: return O_RDONLY;
        case FileAccess::ReadWrite: return O_RDWR;
        case FileAccess::ReadWriteCreate: return O_RDWR | O_CREAT;
        case FileAccess::Append: return O_WRONLY | O_APPEND | O_CREAT;
    }
    return O_RDONLY;
}

const char* streamMode(FileAccess access) {
    switch (access) {
        case FileAccess::Read: return "rb";
        case FileAccess::ReadWrite:
        case FileAccess::ReadWriteCreate: return "r+b";
        case FileAccess::Append: return "ab";
    }
    return "rb";
}

void setError(FileOpenError* error, bool notRegular, int code) {
    if (!error) return;
    error->notRegular = notRegular;
    error->code = code;
}

}  // namespace

std::string FileOpenError::text() const { return notRegular ? std::string("not a regular file") : errorText(code); }

int openRegularDescriptor(const std::string& path, FileAccess access, FileOpenError* error) {
    int fd;
    do fd = ::open(path.c_str(), openFlags(access) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A FIFO opened for writing without a reader (ENXIO), a directory opened for
        // writing (EISDIR): the reason that matters is what the path is.
        const int code = errno;
        struct stat st {};
        const bool other = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        setError(error, other, code);
        errno = code;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(error, true, EINVAL);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int code = errno;
        ::close(fd);
        setError(error, false, code);
        errno = code;
        return -1;
    }
    setError(error, false, 0);
    return fd;
}

std::FILE* openRegularFile(const std::string& path, FileAccess access, FileOpenError* error) {
    const int fd = openRegularDescriptor(path, access, error);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, streamMode(access));
    if (!file) {
        const int code = errno;
        ::close(fd);
        setError(error, false, code);
        errno = code;
    }
    return file;
}

long long writeDescriptor(int fd, const void* data, std::size_t size) {
    ssize_t n;
    do n = ::write(fd, data, size);
    while (n < 0 && errno == EINTR);
    return static_cast<long long>(n);
}

void closeDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

PathKind pathKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    if (S_ISREG(st.st_mode)) return PathKind::RegularFile;
    if (S_ISDIR(st.st_mode)) return PathKind::Directory;
    return PathKind::Other;
}

std::string resolveLinks(const std::string& path) {
    std::string current = path;
    // As many hops as the system itself follows before it gives up (ELOOP).
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return current;
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next.front() != '/') {
            const std::size_t slash = current.find_last_of('/');
            if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        }
        current = next;
    }
    return current;
}

}  // namespace kestro::platform
