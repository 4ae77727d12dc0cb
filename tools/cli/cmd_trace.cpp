// trace: the day's trace of a host directory, sent and received lines marked, error
// numbers with their texts; --follow keeps printing what is appended, as tail -f does.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "command.h"
#include "file_check.h"
#include "host_setup.h"
#include "interrupt.h"
#include "trace_decode.h"

namespace kestro::cli {

namespace {

namespace fs = std::filesystem;

std::string dayName(std::time_t when) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char name[32];
    std::snprintf(name, sizeof name, "%4d%02d%02d.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return name;
}

std::string traceDirectory(const std::string& hostDir) {
    const std::string configured = readSetting(hostDir, "PathIniPath", "LocalPath", "TracePath", "");
    return configuredPath(hostDir, configured);
}

// A day's trace file name: eight digits and ".txt".
bool isDayFile(const std::string& name) {
    if (name.size() != 12 || name.compare(8, 4, ".txt") != 0) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The sizes of the day files in the trace directory, by name (so oldest first).
std::map<std::string, std::uintmax_t> dayFiles(const std::string& directory) {
    std::map<std::string, std::uintmax_t> files;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code sizeError;
        if (!isDayFile(name) || !it->is_regular_file(sizeError)) continue;
        const std::uintmax_t size = it->file_size(sizeError);
        files[name] = sizeError ? 0 : size;
    }
    return files;
}

std::string checkTrace(const std::vector<std::string>& args) {
    int files = 0;
    for (const std::string& a : args) {
        if (a == "--follow" || a == "-f") continue;
        if (a.rfind("-", 0) == 0) return "unknown option '" + a + "' (--follow)";
        if (a.empty()) return "FILE is empty";
        if (++files > 1) return "unexpected '" + a + "'";
    }
    return "";
}

// What a read of the followed file gives.
enum class Read { Ok, Missing, NotAFile, Failed };

// Reads what the file holds from offset on, at most limit bytes (a file that changed size
// under the reader is taken as it is now). A FIFO, a device or a directory is never read:
// the open does not wait, and only a regular file is taken.
Read readFrom(const std::string& path, std::uintmax_t& offset, std::size_t limit, std::string& chunk,
              std::string& why) {
    chunk.clear();
    const int fd = openRegularFile(path, &why);
    if (fd < 0) {
        struct stat st {};
        return ::stat(path.c_str(), &st) != 0 ? Read::Missing : Read::NotAFile;
    }
    struct stat st {};
    Read result = Read::Ok;
    if (::fstat(fd, &st) != 0) {
        result = Read::Failed;
    } else {
        const auto size = static_cast<std::uintmax_t>(st.st_size);
        if (size < offset) offset = 0;  // truncated or replaced: from the start
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(size - offset, limit));
        chunk.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, chunk.data() + got, want - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        chunk.resize(got);
        offset += got;
    }
    ::close(fd);
    return result;
}

// The longest line kept waiting for its end; a longer one is printed in pieces.
constexpr std::size_t kLongestLine = 64 * 1024;
// The most read from the file in one turn.
constexpr std::size_t kReadChunk = 1 << 20;

// The trace's lines as they come in pieces: each complete line decoded and printed (and,
// without --follow, collected for --json); a line longer than kLongestLine in pieces.
class TraceLines {
public:
    TraceLines(Output& output, const ErrorTable& table, bool following)
        : out(output), errors(table), follow(following) {}

    void take(const std::string& bytes) {
        partial += bytes;
        std::size_t at;
        while ((at = partial.find('\n')) != std::string::npos || partial.size() >= kLongestLine) {
            const std::size_t end = at == std::string::npos ? kLongestLine : at;
            printTraceLine(out, decodeTraceLine(partial.substr(0, end), errors), follow ? nullptr : &collected);
            partial.erase(0, at == std::string::npos ? end : end + 1);
        }
        std::fflush(stdout);
    }
    // A file that ends without a newline: its last line ends here.
    void endLine() {
        if (!partial.empty()) take("\n");
    }
    // The end of a one-time read: the unfinished last line, and the document for --json.
    void finish(const std::string& path) {
        if (follow) return;
        if (!partial.empty()) printTraceLine(out, decodeTraceLine(partial, errors), &collected);
        if (out.json()) {
            out.doc().set("file", Json::string(path));
            out.doc().set("lines", std::move(collected));
        }
    }

private:
    Output& out;
    const ErrorTable& errors;
    const bool follow;
    std::string partial;
    Json collected = Json::array();
};

// Which file: the one named; without a name today's file, and with --follow the file the
// library is writing. The library changes its file only when the link is opened again, so
// after midnight it goes on writing the file of the day it opened: --follow starts with
// the newest day file there is and moves to a newer one only once that one grows (see
// README.md). seen gets the day files and their sizes when following.
std::string firstTracePath(const std::string& file, bool follow, const std::string& directory,
                           std::map<std::string, std::uintmax_t>& seen) {
    if (!file.empty()) return file;
    if (!follow) return (fs::path(directory) / dayName(std::time(nullptr))).string();
    seen = dayFiles(directory);
    return (fs::path(directory) / (seen.empty() ? dayName(std::time(nullptr)) : seen.rbegin()->first)).string();
}

// A day file newer than current that has grown since the last look (the one being written
// now), or an empty name; seen becomes the sizes of now.
std::string grownNewerDayFile(const std::string& directory, const std::string& current,
                              std::map<std::string, std::uintmax_t>& seen) {
    std::map<std::string, std::uintmax_t> now = dayFiles(directory);
    std::string newer;
    for (auto it = now.upper_bound(current); it != now.end(); ++it) {
        auto before = seen.find(it->first);
        if (it->second > (before == seen.end() ? 0 : before->second)) {
            newer = it->first;
            break;
        }
    }
    seen = std::move(now);
    return newer;
}

// The words of the command: --follow and the file (made absolute); kExitDone or the failure.
int traceArguments(Context& c, bool& follow, std::string& file) {
    for (const std::string& a : c.args) {
        if (a == "--follow" || a == "-f") {
            follow = true;
        } else {
            std::error_code ec;
            const fs::path absolute = fs::absolute(a, ec);
            if (ec) return c.out.fail(kExitUsage, "trace: " + a + ": " + ec.message());
            file = absolute.string();
        }
    }
    return kExitDone;
}

int runTrace(Context& c) {
    bool follow = false;
    std::string file;
    if (const int r = traceArguments(c, follow, file); r != kExitDone) return r;
    const std::string hostDir = traceHostDir(c.options);
    const bool fixedFile = !file.empty();
    const std::string directory = traceDirectory(hostDir);
    std::map<std::string, std::uintmax_t> seen;
    std::string path = firstTracePath(file, follow, directory, seen);
    const ErrorTable errors(hostDir);

    std::uintmax_t offset = 0;
    std::string chunk, why;
    Read first = readFrom(path, offset, kReadChunk, chunk, why);
    if (first == Read::NotAFile || first == Read::Failed) return c.out.fail(kExitRefused, "trace: " + why);
    if (first == Read::Missing && !follow) return c.out.fail(kExitRefused, "no trace file " + path);
    if (!c.out.json()) std::printf("trace %s\n", escapeControlBytes(path).c_str());
    std::fflush(stdout);

    TraceLines lines(c.out, errors, follow);
    lines.take(chunk);
    if (follow) installInterruptHandler();
    for (;;) {
        if (follow && interrupted()) break;
        if (chunk.empty()) {  // all read: wait for more (a full chunk means more may be there)
            if (!follow) break;
            ::poll(nullptr, 0, 200);
            if (interrupted()) break;
            const std::string newer =
                fixedFile ? std::string() : grownNewerDayFile(directory, fs::path(path).filename().string(), seen);
            if (!newer.empty()) {
                lines.endLine();
                path = (fs::path(directory) / newer).string();
                offset = 0;
                if (!c.out.json()) std::printf("trace %s\n", escapeControlBytes(path).c_str());
            }
        }
        const Read r = readFrom(path, offset, kReadChunk, chunk, why);
        if (r == Read::NotAFile || r == Read::Failed) return c.out.fail(kExitRefused, "trace: " + why);
        lines.take(chunk);
    }
    lines.finish(path);
    return kExitDone;
}

}  // namespace

KESTRO_CLI_COMMAND(trace) = {"trace",
                             "the day's trace of the host directory (> sent, < received, errors with texts)",
                             "[FILE] [--follow]",
                             "  Without FILE: today's file in the trace directory of --host-dir DIR, else of the\n"
                             "  tool's own directory for the mode (simulator, --demo, --device). --follow keeps\n"
                             "  printing lines as they are appended, as tail -f does, until Ctrl-C.\n",
                             Needs::Nothing,
                             checkTrace,
                             runTrace};

}  // namespace kestro::cli
