// Trace lines cannot be split or forged: control bytes in any text are escaped, and a
// write cut short by a full disk never leaves half a line glued to the next.

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "diag/trace_log.h"
#include "link_fixture.h"

namespace kestro::test {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

bool hasControlByte(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}   )");

class TraceIntegrity : public LinkTest {};

TEST_F(TraceIntegrity, ControlBytesFromHostsAndFileNamesAreEscaped) {
    const std::size_t before = linesOf(trace()).size();
    // A host text that tries to end its line and make up a command line of its own, and a
    // terminal escape in the suffix.
    GSIWriteTrace("note\r\n2026-12-13 10:00:00:000   UI sent command : XR1", 7, "\x1b[2J\x7f\x01");
    // A file name with a line break (the plain form).
    EXPECT_EQ(IO_ApplyTubeFile("/nonexistent/a\rb\nc.bin", 1), -1);
    const std::vector<std::string> lines = linesOf(trace());
    ASSERT_EQ(lines.size(), before + 2) << "one line per event";
    const std::string& hostLine = lines[before];
    const std::string& fileLine = lines[before + 1];
    for (const std::string& line : {hostLine, fileLine}) {
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
        EXPECT_FALSE(hasControlByte(line)) << line;
    }
    EXPECT_NE(hostLine.find("note\\x0D\\x0A2026-12-13 10:00:00:000   UI sent command : XR1 7\\x1B[2J\\x7F\\x01"),
              std::string::npos)
        << hostLine;
    EXPECT_NE(fileLine.find("Tube file cannot be opened: /nonexistent/a\\x0Db\\x0Ac.bin"), std::string::npos)
        << fileLine;
}

// RLIMIT_FSIZE stands in for a full disk: a write crossing the limit is cut short, the
// next fails; once there is room again the cut line gets its end before the next line.
TEST(TraceCutByAFullDisk, TheNextLineStartsOnALineOfItsOwn) {
    std::signal(SIGXFSZ, SIG_IGN);
    TempHost host;
    const std::string path = (host.dir() / "20261213.txt").string();
    TraceLog log;
    ASSERT_TRUE(log.open(path));
    log.writeLine("first line");
    const auto size = std::filesystem::file_size(path);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(size + 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    log.writeLine("Got command from GEN : KV080", -1, "");  // 10 bytes of it fit
    log.writeLine("lost while the disk is full");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    log.writeLine("UI sent command            : ", -1, "XR1");
    log.close();

    const std::vector<std::string> lines = linesOf(TempHost::readFile(path));
    ASSERT_EQ(lines.size(), 3u) << TempHost::readFile(path);
    EXPECT_NE(lines[0].find("first line"), std::string::npos);
    EXPECT_EQ(lines[1].size(), 10u) << "the cut line keeps what was written, and ends";
    EXPECT_TRUE(std::regex_search(lines[2], kStamp)) << lines[2];
    EXPECT_NE(lines[2].find("UI sent command            :  XR1"), std::string::npos);
    EXPECT_EQ(TempHost::readFile(path).substr(TempHost::readFile(path).size() - 2), "\r\n");
}

}  // namespace
}  // namespace kestro::test
