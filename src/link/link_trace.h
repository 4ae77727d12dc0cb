#pragma once
// The link's trace: the day's trace file, whether "ST" and "HE" traffic is traced, and
// the test-log flag of IO_OpenTestLog / IO_CloseTestLog. Held by the link (trace());
// the link's own WriteTraceLine and OpenTraceFile go through it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/ini_file.h"
#include "diag/trace_log.h"

namespace kestro {

class LinkTrace {
public:
    // Opens the day's file in the configured trace directory (after purging old files
    // down to the configured count) and reads the "ST"/"HE" trace setting. 1 when the
    // file is open.
    int open(CPathConfig& paths, const CFunctionConfig& functions);
    // Keeps at most `keep` trace files in directory; today's file is never deleted.
    static void purge(const std::string& directory, int keep);
    // Closes the test log opened by the host (nothing when none is open).
    void closeTestLog();

    void writeLine(std::string_view text, int number, std::string_view suffix) {
        m_file.writeLine(text, number, suffix);
    }
    void writeLine(std::string_view text) { m_file.writeLine(text); }
    // For the reader: see TraceLog::postLine and flushPosted.
    void postLine(std::string_view text, int number, std::string_view suffix) { m_file.postLine(text, number, suffix); }
    void flushPosted(std::chrono::microseconds spin = std::chrono::microseconds(0)) { m_file.flushPosted(spin); }
    void close() { m_file.close(); }

    // The current file's path (empty before the first open).
    const std::string& fileName() const { return m_fileName; }
    // Whether status ("ST") and heat ("HE") traffic is traced.
    bool tracesStatusAndHeat() const { return m_traceSTHE.load() != 0; }
    void setTracesStatusAndHeat(bool on) { m_traceSTHE = on ? 1 : 0; }

private:
    TraceLog m_file;
    std::string m_fileName;
    std::atomic<std::int32_t> m_testLogOpen{0};
    std::atomic<std::int32_t> m_traceSTHE{0};
};

}  // namespace kestro
