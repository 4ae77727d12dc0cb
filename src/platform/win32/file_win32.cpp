// Opening files on Windows: CreateFileA never waits for a pipe's other end, and
// GetFileType tells a disk file from a pipe, a console or a device (COM1, NUL, CON).
// The handle then becomes a C runtime descriptor and, when asked for, a stdio stream.

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

namespace kestro::platform {
namespace {

void setError(FileOpenError* error, bool notRegular, int code) {
    if (!error) return;
    error->notRegular = notRegular;
    error->code = code;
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

}  // namespace

std::string FileOpenError::text() const { return notRegular ? std::string("not a regular file") : errorText(code); }

int openRegularDescriptor(const std::string& path, FileAccess access, FileOpenError* error) {
    DWORD desired = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    int crtFlags = _O_BINARY;
    switch (access) {
        case FileAccess::Read: crtFlags |= _O_RDONLY; break;
        case FileAccess::ReadWrite:
            desired |= GENERIC_WRITE;
            crtFlags |= _O_RDWR;
            break;
        case FileAccess::ReadWriteCreate:
            desired |= GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            crtFlags |= _O_RDWR;
            break;
        case FileAccess::Append:
            desired = GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            crtFlags |= _O_WRONLY | _O_APPEND;
            break;
    }
    HANDLE h = CreateFileA(path.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int code = static_cast<int>(GetLastError());
        const DWORD attributes = GetFileAttributesA(path.c_str());
        setError(error, attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, code);
        return -1;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        setError(error, true, ERROR_INVALID_FUNCTION);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
    if (fd < 0) {
        const int code = static_cast<int>(GetLastError());
        CloseHandle(h);
        setError(error, false, code);
        return -1;
    }
    setError(error, false, 0);
    return fd;
}

std::FILE* openRegularFile(const std::string& path, FileAccess access, FileOpenError* error) {
    const int fd = openRegularDescriptor(path, access, error);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, streamMode(access));
    if (!file) {
        const int code = errno;
        _close(fd);
        setError(error, false, code);
    }
    return file;
}

long long writeDescriptor(int fd, const void* data, std::size_t size) {
    const unsigned int count = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<unsigned int>(size);
    return static_cast<long long>(_write(fd, data, count));
}

void closeDescriptor(int fd) {
    if (fd >= 0) _close(fd);
}

PathKind pathKind(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::Other;
    return PathKind::RegularFile;
}

// Symbolic links are rare on Windows hosts and need privileges to make; a link is
// replaced by the export as it was before.
std::string resolveLinks(const std::string& path) { return path; }

}  // namespace kestro::platform
