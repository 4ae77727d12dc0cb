// The capture on the serial link's paths: units read by the serial reader and frames the
// senders write come back from the file one packet each, with their direction and in
// order; a full queue drops records without blocking and counts them; CAN frames are
// written in the SocketCAN layout, or as candump lines in a ".log" capture.

#include <filesystem>
#include <regex>
#include <sstream>

#include "capture/capture.h"
#include "kestro/kestro.h"
#include "parser_fixture.h"
#include "pcapng_reader.h"

namespace kestro::test {
namespace {

// The direction values of the pcapng epb_flags option.
constexpr std::uint32_t kInbound = 1, kOutbound = 2;

// Each test gets its own running capture. TearDown restores the global queue capacity and the
// writer hold, so one test's settings do not carry over to the next.
class Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { prepareHostDirectory(); }
    void SetUp() override {
        path = (std::filesystem::temp_directory_path() /
                ("kestro-capture-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcapng"))
                   .string();
        ASSERT_TRUE(capture::start(path));
    }
    void TearDown() override {
        // Stopped before the file is removed, so the writer has finished with it.
        capture::stop();
        capture::holdWriter(false);
        capture::setQueueCapacity(8192);
        std::filesystem::remove(path);
    }
    std::string path;
    MemoryPair pair;
    TestLink link{&pair.library()};
};

TEST_F(Capture, UnitsAndFramesBecomeOnePacketEachInOrder) {
    // "KV080" with ETX and sum makes 7 bytes.
    ASSERT_EQ(link.SendCommand("KV080", 5, 0), 7);
    // Two messages and the start of a third in one read: one packet per unit, the
    // third's bytes joined with the rest that comes later.
    pair.peer().send(concat({message("KV080"), message("MA200"), Bytes{'M', 'S'}}));
    link.ReceiveAndProcess();
    link.ReceiveAndProcess();
    pair.peer().send(Bytes{'1', '0', '0', 0x03});
    // The checksum arrives in a send of its own, and the unit still comes out whole.
    pair.peer().send(Bytes{sum8(Bytes{'M', 'S', '1', '0', '0', 0x03})});
    link.ReceiveAndProcess();
    // Stopping writes out what is still queued before the file is read.
    capture::stop();

    const PcapFile f = readPcapng(path);
    ASSERT_TRUE(f.sectionHeader);
    ASSERT_TRUE(f.wellFormed);
    ASSERT_EQ(f.interfaces.size(), 1u);
    EXPECT_EQ(f.interfaces[0].linkType, 147);
    // A resolution of 6 means microseconds.
    EXPECT_EQ(f.interfaces[0].tsresol, 6);
    // One packet sent and three received. "MS" is recorded only once its unit is complete.
    ASSERT_EQ(f.packets.size(), 4u);
    EXPECT_EQ(f.packets[0].data, message("KV080"));
    EXPECT_EQ(f.packets[0].flags, kOutbound);
    EXPECT_EQ(f.packets[1].data, message("KV080"));
    EXPECT_EQ(f.packets[2].data, message("MA200"));
    EXPECT_EQ(f.packets[3].data, message("MS100"));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(f.packets[i].flags, kInbound);
    for (const PcapPacket& p : f.packets) EXPECT_EQ(p.interfaceId, 0u);
    // Microseconds since 1970, not decreasing.
    EXPECT_GT(f.packets[0].timeUs, 1'600'000'000'000'000ull);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(f.packets[i].timeUs, f.packets[i - 1].timeUs);
}

TEST_F(Capture, AFullQueueDropsAndCountsWithoutBlocking) {
    // With two places and the writer held, the first two records wait in the queue and the next
    // three are dropped. The sends still succeed: "ST" with ETX and sum is 4 bytes.
    capture::setQueueCapacity(2);
    capture::holdWriter(true);
    for (int k = 0; k < 5; ++k) ASSERT_EQ(link.SendCommand("ST", 2, 0), 4);
    EXPECT_EQ(capture::droppedRecords(), 3u);
    EXPECT_EQ(link.statistics().captureDropped.load(), 3u);
    EXPECT_NE(link.statistics().summary(0, 0).find("capture records dropped 3"), std::string::npos);
    capture::stop();
    const PcapFile f = readPcapng(path);
    ASSERT_TRUE(f.wellFormed);
    // Only the two queued records reach the file.
    EXPECT_EQ(f.packets.size(), 2u);
}

TEST_F(Capture, TheFileIsReadableWhileTheCaptureRuns) {
    // Written within the writer's period, whole blocks only, before any stop.
    ASSERT_EQ(link.SendCommand("KV080", 5, 0), 7);
    PcapFile f;
    // Polls for up to 10 s for the writer's periodic write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        f = readPcapng(path);
        if (!f.packets.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(f.wellFormed);
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].data, message("KV080"));
}

TEST_F(Capture, StoppedCaptureRecordsNothingAndARestartReplacesTheFile) {
    ASSERT_EQ(link.SendCommand("KV080", 5, 0), 7);
    capture::stop();
    ASSERT_EQ(link.SendCommand("KV081", 5, 0), 7);
    // KV081 was sent after the stop, so the file still holds one packet.
    EXPECT_EQ(readPcapng(path).packets.size(), 1u);
    ASSERT_TRUE(capture::start(path));
    ASSERT_EQ(link.SendCommand("KV082", 5, 0), 7);
    capture::stop();
    const PcapFile f = readPcapng(path);
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].data, message("KV082"));
    // Start fails when the directory is missing.
    EXPECT_FALSE(capture::start("/nonexistent-dir/x.pcapng"));
}

TEST_F(Capture, TheExportAndTheEnvironmentStartAndStopIt) {
    capture::stop();
    // Returns 0 on failure and 1 on success. A null path stops the capture.
    EXPECT_EQ(KestroCapture("/nonexistent-dir/x.pcapng"), 0);
    EXPECT_FALSE(capture::active());
    ASSERT_EQ(KestroCapture(path.c_str()), 1);
    ASSERT_EQ(link.SendCommand("KV080", 5, 0), 7);
    EXPECT_EQ(KestroCapture(nullptr), 1);
    EXPECT_FALSE(capture::active());
    EXPECT_EQ(readPcapng(path).packets.size(), 1u);

    ::setenv("KESTRO_CAPTURE", path.c_str(), 1);
    // The variable is read during this call, so unsetting it afterwards leaves the capture
    // running.
    capture::startFromEnvironment();
    ::unsetenv("KESTRO_CAPTURE");
    EXPECT_TRUE(capture::active());
    ASSERT_EQ(link.SendCommand("KV081", 5, 0), 7);
    capture::stop();
    const PcapFile f = readPcapng(path);
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0].data, message("KV081"));
}

TEST_F(Capture, AStopWithoutJoinStillWritesTheLastBatch) {
    ASSERT_EQ(link.SendCommand("KV080", 5, 0), 7);
    capture::stopWithoutJoin();
    EXPECT_FALSE(capture::active());
    // Even without the join, the record sent before the stop reaches the file.
    EXPECT_EQ(readPcapng(path).packets.size(), 1u);
    ASSERT_TRUE(capture::start(path));  // a new writer after the one let go
    ASSERT_EQ(link.SendCommand("KV081", 5, 0), 7);
    capture::stop();
    // The restart replaced the file, so only KV081 is in it.
    EXPECT_EQ(readPcapng(path).packets.size(), 1u);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a candump log with their time stamps checked and taken off.
std::vector<std::string> candumpLines(const std::string& path) {
    // Groups: ten-digit seconds, six-digit microseconds, then the rest of the line.
    static const std::regex stamped(R"(\((\d{10})\.(\d{6})\) (.*))");
    std::vector<std::string> lines;
    std::istringstream text(readText(path));
    for (std::string line; std::getline(text, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, stamped)) {
            ADD_FAILURE() << "not a candump line: " << line;
            continue;
        }
        EXPECT_GT(std::stoull(m[1].str()), 1'600'000'000ull) << line;  // seconds since 1970
        lines.push_back(m[3].str());
    }
    return lines;
}

TEST_F(Capture, ALogFileGetsCandumpLinesOfTheCanFramesOnly) {
    // The ".log" ending chooses candump lines instead of pcapng.
    const std::string log = path + ".log";
    ::setenv("KESTRO_CAN", "socketcand:127.0.0.1:29536:vcan7", 1);
    // The bus name is taken from KESTRO_CAN at start, which is why vcan7 appears in the lines
    // below.
    ASSERT_TRUE(capture::start(log));
    ::unsetenv("KESTRO_CAN");
    const Bytes kv = message("KV080");                                               // 7 bytes: one frame
    // 10 bytes: one frame of 8 (010D0002AABB0010) and one of 2 (2030).
    const Bytes bag = {0x01, 0x0D, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x10, 0x20, 0x30};  // two frames
    capture::canSent(link, 0x550, kv.data(), static_cast<int>(kv.size()));
    capture::canSent(link, 0x550, bag.data(), static_cast<int>(bag.size()));
    const std::uint8_t answer[8] = {'K', 'V', '0', '8', '0', 0x03, kv.back(), 0};
    // Only a count of 1 is recorded. The call with a count of 0 adds no line.
    capture::canReceived(link, 8, answer, 1);
    capture::canReceived(link, 8, answer, 0);  // nothing received
    // Not CAN: left out, with one warning in the link's trace for the whole capture.
    const std::size_t traceBefore = readText(platform::nativePath(link.trace().fileName())).size();
    ASSERT_EQ(link.SendCommand("KV081", 5, 0), 7);
    ASSERT_EQ(link.SendCommand("KV082", 5, 0), 7);
    const std::uint8_t consoleByte = 0x06;
    capture::console(&link, capture::Direction::Inbound, &consoleByte, 1);
    capture::stop();

    char kvHex[32];
    // For KV080 the sum is 75 + 86 + 48 + 56 + 48 + 3 = 316, which is 0x3C, so the line ends in
    // 4B56303830033C.
    std::snprintf(kvHex, sizeof kvHex, "4B5630383003%02X", kv.back());
    EXPECT_EQ(candumpLines(log), (std::vector<std::string>{
                                     std::string("vcan7 550#") + kvHex + " T",
                                     "vcan7 550#010D0002AABB0010 T",
                                     "vcan7 550#2030 T",
                                     std::string("vcan7 008#") + kvHex + "00 R",
                                 }));
    const std::string trace = readText(platform::nativePath(link.trace().fileName())).substr(traceBefore);
    const std::string warning = "the candump log holds CAN frames only";
    ASSERT_NE(trace.find(warning), std::string::npos) << trace;
    // Three records that are not CAN frames still give only one warning.
    EXPECT_EQ(trace.find(warning, trace.find(warning) + 1), std::string::npos) << trace;
    std::filesystem::remove(log);
}

TEST_F(Capture, ACandumpLogNamesTheCanLinksBus) {
    // The upper-case ending also chooses candump.
    const std::string log = path + ".LOG";
    const std::uint8_t data[1] = {0x42};
    const struct {
        const char* can;  // KESTRO_CAN, or null
        const char* name;
    } cases[] = {
        {"socketcan:vcan0", "vcan0"},
        {"socketcand:::1:29536:can1", "can1"},
        {nullptr, "can0"},
        {"socketcan:two words", "can0"},  // would break the line apart
    };
    // Each case restarts the capture on the same path, so the log holds only that case's one line.
    for (const auto& c : cases) {
        if (c.can)
            ::setenv("KESTRO_CAN", c.can, 1);
        else
            ::unsetenv("KESTRO_CAN");
        ASSERT_TRUE(capture::start(log));
        capture::canSent(link, 0x550, data, 1);
        capture::stop();
        EXPECT_EQ(candumpLines(log), std::vector<std::string>{std::string(c.name) + " 550#42 T"}) << c.name;
    }
    ::unsetenv("KESTRO_CAN");
    std::filesystem::remove(log);
}

TEST(CaptureFormat, SocketCanFrameHasABigEndianIdentifierAndPaddedData) {
    std::vector<std::uint8_t> frame;
    capture::pcapng::socketCanFrame(frame, 0x550, std::vector<std::uint8_t>{'K', 'V', '0'});
    // A 4-byte big-endian identifier, the length 3, three zero bytes, then the data padded with
    // zeros to 8. That is 16 bytes in all.
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0, 0, 0x05, 0x50, 3, 0, 0, 0, 'K', 'V', '0', 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestro::test
