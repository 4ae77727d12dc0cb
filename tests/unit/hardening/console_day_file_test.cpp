// One day's lines in one file: the console writes its trace lines to the file the
// generator link's trace has open, which changes only when the link opens another one
// (after midnight that is still the file of the day it was opened).

#include <filesystem>

#include "console_fixture.h"
#include "diag/trace_log.h"

namespace kestro::test {
namespace {

TEST_F(ConsoleLink, ConsoleLinesGoToTheFileTheLinkWrites) {
    const auto today = host.dir() / "Trace" / TraceLog::fileNameFor(platform::localTimeNow());
    const auto opened = host.dir() / "Trace" / "20200101.txt";  // the link opened it on another day
    const std::string missing = (host.dir() / "no-such.apr").string();
    {
        TraceLog linkTrace;  // what the generator link keeps
        ASSERT_TRUE(linkTrace.open(opened.string()));
        ASSERT_EQ(console->ConsoleDownLoad(missing.c_str(), 0, 1), 1);
        ASSERT_TRUE(waitServed());
        ASSERT_TRUE(
            waitUntil([&] { return TempHost::readFile(opened).find("cannot open the file") != std::string::npos; },
                      std::chrono::seconds(10)));
        EXPECT_FALSE(std::filesystem::exists(today)) << "one day's lines are split over two files";
    }
    // Without a link the console writes to the day's file itself.
    ASSERT_EQ(console->ConsoleDownLoad(missing.c_str(), 0, 1), 1);
    ASSERT_TRUE(waitServed());
    EXPECT_TRUE(waitUntil([&] { return TempHost::readFile(today).find("cannot open the file") != std::string::npos; },
                          std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kestro::test
