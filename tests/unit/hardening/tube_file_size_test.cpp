// A tube file is exactly 2048 bytes: a longer file (one byte more, a 3 GiB file, a device
// that never ends) is refused before any traffic, with a trace line.

#include <filesystem>
#include <fstream>
#include <string>

#include "deadline.h"
#include "link_fixture.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

class TubeFileSize : public LinkTest {};

TEST_F(TubeFileSize, OnlyAFileOfExactly2048BytesIsApplied) {
    const auto write = [&](const char* name, std::uintmax_t size) {
        const std::filesystem::path path = host.dir() / name;
        std::ofstream(path, std::ios::binary) << std::string(2048, '\x11');
        std::filesystem::resize_file(path, size);  // sparse beyond what was written
        return path.string();
    };
    struct Case {
        std::string path;
        std::string line;
    };
    const std::string oneMore = write("2049.bin", 2049);
    const std::string huge = write("3GiB.bin", std::uintmax_t{3} << 30);
    const Case cases[] = {
        {oneMore, "Tube file refused, it is longer than 2048 bytes: " + oneMore},
        {huge, "Tube file refused, it is longer than 2048 bytes: " + huge},
        {"/dev/zero", "Tube file refused, it is not a regular file: /dev/zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::size_t before = trace().size();
        const auto whole = callWithin<int>(
            5s, [&] { return GSIApplyWholeTubeFile(c.path.c_str(), 0); }, [] {});
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(*whole, 0);
        EXPECT_EQ(IO_ApplyTubeFile(c.path.c_str(), 1), -1);
        EXPECT_EQ(IO_ApplyTubeFile1(c.path.c_str(), 1), -1);
        EXPECT_NE(trace().find(c.line, before), std::string::npos);
    }
    EXPECT_TRUE(generator.frames().empty()) << "nothing goes out for a file that is not a tube file";

    // The same bytes at exactly 2048 are applied.
    const std::string exact = write("2048.bin", 2048);
    EXPECT_EQ(GSIApplyWholeTubeFile(exact.c_str(), 0), 1);
    EXPECT_EQ(generator.frames().size(), 5u);
}

}  // namespace
}  // namespace kestro::test
