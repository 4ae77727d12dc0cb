#include "diag/trace_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kestro {
namespace {

bool isTraceTitle(std::string_view title) {
    return title.size() == 8 && std::all_of(title.begin(), title.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
#if defined(_WIN32)
    std::size_t back = path.find_last_of('\\');
    if (back != std::string::npos && (slash == std::string::npos || back > slash)) slash = back;
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The trace whose file is the day file. A writer through it holds this lock, and a
// trace takes itself out under it before it closes: never the other way round.
std::mutex g_dayFileLock;
TraceLog* g_dayFile = nullptr;

}  // namespace

TraceLog::~TraceLog() { close(); }

void TraceLog::registerDayFile() {
    if (m_sharing != Sharing::DayFile) return;
    std::lock_guard<std::mutex> lock(g_dayFileLock);
    g_dayFile = isOpen() ? this : (g_dayFile == this ? nullptr : g_dayFile);
}

void TraceLog::unregisterDayFile() {
    std::lock_guard<std::mutex> lock(g_dayFileLock);
    if (g_dayFile == this) g_dayFile = nullptr;
}

bool TraceLog::writeToDayFile(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_dayFileLock);
    if (!g_dayFile) return false;
    g_dayFile->writeLine(text);
    return true;
}

std::string TraceLog::timeStamp(const platform::LocalTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d:%03d   ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return buf;
}

std::string TraceLog::fileNameFor(const platform::LocalTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4d%02d%02d.txt", t.year, t.month, t.day);
    return buf;
}

std::string TraceLog::labelledLine(const std::string& stamp, std::string_view text, int number,
                                   std::string_view suffix) {
    std::string line;
    line.reserve(stamp.size() + text.size() + suffix.size() + 16);
    line.append(stamp);
    appendEscaped(line, text);
    line.append(" ");
    if (number >= 0) line.append(std::to_string(number));
    appendEscaped(line, suffix);
    line.append("\r\n");
    return line;
}

void TraceLog::appendEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
            continue;
        }
        out.append("\\x");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
}

std::string TraceLog::purge(const std::string& directory, int keep, std::string_view spare) {
    std::vector<std::string> titles = platform::findFileTitles(platform::nativePath(directory), ".txt");
    titles.erase(std::remove_if(titles.begin(), titles.end(), [](const std::string& t) { return !isTraceTitle(t); }),
                 titles.end());
    if (static_cast<long long>(titles.size()) <= keep) return {};
    const std::string* oldest = nullptr;
    for (const std::string& title : titles) {
        if (title == spare) continue;
        if (!oldest || title < *oldest) oldest = &title;
    }
    if (!oldest) return {};
    std::string victim = *oldest;
    platform::deleteFile(platform::nativePath(directory + victim + ".txt"));  // a failure is ignored
    return victim;
}

bool TraceLog::open(const std::string& path) {
    const bool opened = openFile(path);
    registerDayFile();
    return opened;
}

bool TraceLog::openFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    writePostedLocked();  // lines posted before the switch belong to the file they were posted for
    platform::closeDescriptor(m_fd);
    m_fd = -1;
    std::string native = platform::nativePath(path);
    // A line cut in this very file still needs its end; another file starts clean.
    if (native != m_path) m_lineCut = false;
    m_path = native;
    std::string dir = directoryOf(native);
    if (!dir.empty()) platform::createDirectories(dir);
    // A trace "file" that is a FIFO or a device is refused, never waited for.
    platform::FileOpenError why;
    m_fd = platform::openRegularDescriptor(native, platform::FileAccess::Append, &why);
    if (m_fd < 0 && why.notRegular) {
        std::fprintf(stderr, "[Kestro] Trace file refused, %s: %s\n", why.text().c_str(), native.c_str());
        std::fflush(stderr);
    }
    return m_fd >= 0;
}

void TraceLog::close() {
    unregisterDayFile();
    std::lock_guard<std::mutex> lock(m_mutex);
    writePostedLocked();
    platform::closeDescriptor(m_fd);
    m_fd = -1;
}

bool TraceLog::isOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd >= 0;
}

void TraceLog::writeLocked(std::string_view bytes) {
    if (m_fd < 0 || bytes.empty()) return;
    // After a cut line, the end it lacks goes out first, in the same write.
    std::string joined;
    if (m_lineCut) {
        joined.reserve(bytes.size() + 2);
        joined.append("\r\n").append(bytes);
        bytes = joined;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long long n = platform::writeDescriptor(m_fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;  // the rest is dropped (a full disk); the caller goes on
        done += static_cast<std::size_t>(n);
    }
    if (done == bytes.size())
        m_lineCut = false;
    else if (done > 0)
        // Something went out: unless it ended exactly at a line's end, a line is cut.
        m_lineCut = !(done >= 2 && bytes[done - 2] == '\r' && bytes[done - 1] == '\n');
    // Nothing went out: the file ends as it did before (cut or not).
}

void TraceLog::writeRaw(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    writePostedLocked(line);
}

void TraceLog::writePostedLocked(std::string_view line) {
    if (m_writtenCount.load() == m_postedCount.load()) {
        writeLocked(line);
        return;
    }
    std::string lines;
    std::uint64_t count = 0;
    {
        std::lock_guard<std::mutex> post(m_postMutex);
        lines.swap(m_posted);
        count = m_postedCount.load();
    }
    lines.append(line);  // the posted lines and this one in one write
    writeLocked(lines);
    m_writtenCount.store(count);
}

void TraceLog::postLine(std::string_view text, int number, std::string_view suffix) {
    std::string line = labelledLine(timeStamp(platform::localTimeNow()), text, number, suffix);
    std::lock_guard<std::mutex> post(m_postMutex);
    m_posted.append(line);
    m_postedCount.fetch_add(1);
}

void TraceLog::flushPosted(std::chrono::microseconds spin) {
    const std::uint64_t posted = m_postedCount.load();
    if (m_writtenCount.load() >= posted) return;
    // The poster is usually writing the line this very moment: give it a moment
    // before queueing up behind it.
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until)
        if (m_writtenCount.load() >= posted) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    writePostedLocked();
}

void TraceLog::writeLine(std::string_view text) {
    std::string line = timeStamp(platform::localTimeNow());
    appendEscaped(line, text);
    line.append("\r\n");
    writeRaw(line);
}

void TraceLog::writeLine(std::string_view text, int number, std::string_view suffix) {
    writeRaw(labelledLine(timeStamp(platform::localTimeNow()), text, number, suffix));
}

}  // namespace kestro
