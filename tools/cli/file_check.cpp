/*
 * Opens a file only when it is a regular file, names the kind of anything else, and escapes
 * control bytes for printing. openRegularFile is the shared gate. readRegularFile reads a whole
 * file through it under a size limit. notARegularFile reports only a wrong kind and leaves a
 * missing or unreadable file for its caller to report.
 */
#include "file_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::cli {

namespace {

// Gives the article and kind for messages such as "x is a FIFO, not a file".
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

int openRegularFile(const std::string& path, std::string* why) {
    if (path.empty()) {
        if (why) *why = "empty file name";
        return -1;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // The kind is checked on the open descriptor, so it describes the file actually opened even if
    // the path changes meanwhile.
    if (::fstat(fd, &st) != 0) {
        if (why) *why = "cannot read " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = path + " is " + kindOf(st.st_mode) + ", not a file";
        ::close(fd);
        return -1;
    }
    // The caller owns the returned descriptor and must close it.
    return fd;
}

bool readRegularFile(const std::string& path, std::size_t limit, std::string& text, std::string* why) {
    text.clear();
    const int fd = openRegularFile(path, why);
    if (fd < 0) return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (why) *why = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The size is checked after each append, so a file of exactly limit bytes is accepted and
        // one byte more fails.
        if (text.size() > limit) {
            if (why) *why = path + " is larger than " + std::to_string(limit) + " bytes";
            ok = false;
            break;
        }
    }
    ::close(fd);
    // On failure the text is left empty rather than holding part of the file.
    if (!ok) text.clear();
    return ok;
}

std::string notARegularFile(const std::string& path) {
    if (path.empty()) return "empty file name";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Nothing there, or not readable: the library opens it and reports that itself.
        // A directory (which cannot be opened for writing either) is caught here too.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return path + " is " + kindOf(st.st_mode) + ", not a file";
        return "";
    }
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) why = path + " is " + kindOf(st.st_mode) + ", not a file";
    ::close(fd);
    return why;
}

std::string escapeControlBytes(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 and 0x7F become \x and two hex digits, so a tab prints as \x09; bytes
        // from 0x80 up pass unchanged, which keeps UTF-8 intact.
        if (u >= 0x20 && u != 0x7F) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 0x0F]);
        }
    }
    return out;
}

}  // namespace kestro::cli
