// The link's trace file.

#include "link/link_trace.h"

#include "platform/platform.h"

namespace kestro {

int LinkTrace::open(CPathConfig& paths, const CFunctionConfig& functions) {
    m_traceSTHE = functions.traceSTHECommandFlag();
    const platform::LocalTime now = platform::localTimeNow();
    // An absent or empty "TracePath" means the host directory itself: glued on without a
    // separator, the file would land beside the host directory, outside it.
    const std::string configured = paths.tracePath();
    const std::string directory = paths.hostDirectory() + (configured.empty() ? std::string("\\") : configured);
    const std::string name = TraceLog::fileNameFor(now);
    m_fileName = platform::nativePath(directory + name);
    purge(directory, functions.totalTrace());
    return m_file.open(m_fileName) ? 1 : 0;
}

void LinkTrace::purge(const std::string& directory, int keep) {
    const std::string today = TraceLog::fileNameFor(platform::localTimeNow());
    TraceLog::purge(directory, keep, std::string_view(today).substr(0, 8));
}

void LinkTrace::closeTestLog() {
    if (m_testLogOpen == 0) return;
    m_file.close();
    m_testLogOpen = 0;
}

}  // namespace kestro
