// Files that are not regular files (FIFOs, devices) wherever the library opens a file:
// each entry point refuses them at once with its failure value and a trace line, and a
// library whose settings, error texts or trace file is a FIFO still loads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "deadline.h"
#include "diag/trace_log.h"
#include "transfer_fixture.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// A stuck open of the FIFO (either side) is freed by an open of both sides.
void releaseFifo(const std::filesystem::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}

void makeFifo(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

class SpecialFiles : public TransferTest {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // only a regression would write into a FIFO
        TransferTest::SetUp();
        fifo = host.dir() / "data.fifo";
        makeFifo(fifo);
    }
    std::filesystem::path fifo;
};

TEST_F(SpecialFiles, EveryFileEntryPointRefusesAFifoAtOnce) {
    const std::string path = fifo.string();
    struct Entry {
        const char* name;
        std::function<int()> call;
        int failure;
        std::string line;  // the trace line that names the refusal
    };
    const std::string importLine = "Import file refused, it is not a regular file: " + path;
    const std::string tubeLine = "Tube file refused, it is not a regular file: " + path;
    const Entry entries[] = {
        {"GSIImportGeneratorData", [&] { return GSIImportGeneratorData(path.c_str()); }, 0, importLine},
        {"IO_ImportTubeCalibData", [&] { return IO_ImportTubeCalibData(path.c_str()); }, 0, importLine},
        {"IO_ImportGenOtherData", [&] { return IO_ImportGenOtherData(path.c_str()); }, 0, importLine},
        {"GSIApplyWholeTubeFile", [&] { return GSIApplyWholeTubeFile(path.c_str(), 0); }, 0, tubeLine},
        {"IO_ApplyTubeFile", [&] { return IO_ApplyTubeFile(path.c_str(), 1); }, -1, tubeLine},
        {"IO_ApplyTubeFile1", [&] { return IO_ApplyTubeFile1(path.c_str(), 2); }, -1, tubeLine},
        {"GSIGetFileVersion", [&] { return static_cast<int>(std::string(GSIGetFileVersion(path.c_str())).size()); }, 0,
         ""},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        const std::size_t before = trace().size();
        const std::optional<int> got = callWithin<int>(3s, e.call, [&] { releaseFifo(fifo); });
        ASSERT_TRUE(got.has_value()) << e.name << " blocked on a FIFO";
        EXPECT_EQ(*got, e.failure);
        if (!e.line.empty()) {
            EXPECT_NE(trace().find(e.line, before), std::string::npos);
        }
    }
    EXPECT_TRUE(generator.frames().empty()) << "nothing goes out for a refused file";
}

// The library loads (and builds its link) within a bound when one of the files it reads
// at load is a FIFO; the file counts as absent, with a line on standard error.
TEST(SpecialFilesAtLoad, SettingsErrorTextsAndTraceFileMayBeFifos) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string day = TraceLog::fileNameFor(platform::localTimeNow());
    struct Case {
        const char* relative;
        const char* stderrLine;
    };
    const Case cases[] = {
        {"Gen/INI/Path.ini", "Settings file is not a regular file, taken as absent: "},
        {"Gen/INI/Function.ini", "Settings file is not a regular file, taken as absent: "},
        {"Gen/INI/Errors.ini", "Settings file is not a regular file, taken as absent: "},
        {"Trace/", "Trace file refused, not a regular file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        TempHost host;
        host.standardLayout("[Function]\r\nTotal Trace=5\r\n", "[Communication]\r\nCommunication Type=1\r\n",
                            "[Error Messages]\r\n0=1\r\n1=1:text\r\n");
        std::string relative = c.relative;
        if (relative.back() == '/') {
            std::filesystem::create_directories(host.dir() / relative);
            relative += day;
        }
        const std::filesystem::path fifo = host.dir() / relative;
        makeFifo(fifo);
        testing::internal::CaptureStderr();
        const std::optional<int> loaded = callWithin<int>(
            3s, [] { return theApp().InitInstance(); }, [&] { releaseFifo(fifo); });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded.has_value()) << "loading blocked on " << relative;
        EXPECT_EQ(*loaded, 1);
        EXPECT_NE(g_pCommProtocol.load(), nullptr);
        // The path as the library built it (the host directory and the configured path).
        const std::size_t at = err.find(c.stderrLine);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_NE(err.find(fifo.filename().string(), at), std::string::npos) << err;
        theApp().ExitInstance();
    }
}

}  // namespace
}  // namespace kestro::test
