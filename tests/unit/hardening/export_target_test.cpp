// Export targets: a directory (or any file that is not a regular file) is refused before
// any traffic, a symbolic link is followed, and a failed write names the system's reason.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "transfer_fixture.h"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

class ExportTarget : public TransferTest {};

TEST_F(ExportTarget, ADirectoryOrAFifoIsRefusedBeforeAnyTraffic) {
    const fs::path dir = host.dir() / "exports";
    fs::create_directories(dir);
    EXPECT_EQ(IO_ExportGenData(dir.c_str()), 0);
    EXPECT_NE(trace().find("Export target refused, it is a directory: " + dir.string()), std::string::npos);
    // A FIFO of the test's own (never a system device: a regression would replace it).
    const fs::path fifo = host.dir() / "gen.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(GSIExportGeneratorData(fifo.c_str()), 0);
    EXPECT_NE(trace().find("Export target refused, it is not a regular file: " + fifo.string()), std::string::npos);
    EXPECT_TRUE(generator.frames().empty()) << "not even the status query";
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(io->progress().result, 0);
    EXPECT_FALSE(io->progress().running);
}

TEST_F(ExportTarget, ASymbolicLinkIsFollowedAndStaysALink) {
    const fs::path real = host.dir() / "real" / "gen.dat";
    fs::create_directories(real.parent_path());
    writeFileBytes(real, Bytes(100, 0x5A));
    const fs::path linkPath = host.dir() / "gen-link.dat";
    fs::create_symlink(fs::path("real") / "gen.dat", linkPath);  // relative, as links often are
    ASSERT_EQ(IO_ExportGenData(linkPath.c_str()), 1);
    EXPECT_TRUE(fs::is_symlink(linkPath));
    const Bytes f = fileBytes(real);
    ASSERT_EQ(f.size(), 280004u);
    EXPECT_EQ(part(f, 280000, 4), (Bytes{0xFF, 0x01, 0xFF, 0x01}));
    EXPECT_FALSE(fs::exists(real.string() + ".kestro-part"));
    EXPECT_FALSE(fs::exists(linkPath.string() + ".kestro-part"));
}

// RLIMIT_FSIZE stands in for a full disk.
TEST_F(ExportTarget, AFailedWriteNamesTheSystemsReason) {
    std::signal(SIGXFSZ, SIG_IGN);
    const fs::path target = host.dir() / "gen.dat";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 70000;  // the trace stays far below; the export reaches 80000
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int result = IO_ExportGenData(target.c_str());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(result, 0);
    const std::string t = trace();
    EXPECT_NE(t.find("Export file not written, " + std::string(std::strerror(EFBIG)) + ": " + target.string() +
                     ".kestro-part"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Failed to export "), std::string::npos);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".kestro-part"));
}

}  // namespace
}  // namespace kestro::test
