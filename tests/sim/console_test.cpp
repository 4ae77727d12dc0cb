// kestro-sim's console, played against by hand on its pseudo-terminal: bytes are framed
// and read here with the test's own code.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestro_sim/console_sim.h"

namespace kestro::sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class ConsoleLine : public ::testing::Test {
protected:
    // The block gap of 100 ms is shorter than the 400 ms quiet period of receive, so a short block
    // has always ended before receive returns.
    void SetUp() override {
        ConsoleOptions options;
        options.blockGap = 100ms;
        options.uploadDelay = 10ms;
        sim = std::make_unique<ConsoleSimulator>(options);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        fd = ::open(sim->portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(::tcgetattr(fd, &tio), 0);
        ::cfmakeraw(&tio);
        // Raw mode keeps the terminal layer from translating or swallowing bytes such as 0xFF,
        // 0x03 and 0x0D on their way through the pty.
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        sim->stop();
    }

    void send(const Bytes& bytes) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything that arrives until the line has been quiet for quiet.
    Bytes receive(std::chrono::milliseconds quiet = 400ms) {
        // Returns when poll times out, when poll fails, or on a read error or end of file, so each
        // call costs at least the quiet period.
        Bytes got;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
            std::uint8_t buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return got;
            got.insert(got.end(), buf, buf + n);
        }
    }
    // Appends the low byte of the sum of the data, e.g. 'x'+'y'+'z' = 363 gives 0x6B.
    static Bytes block(const Bytes& data) {
        Bytes b = data;
        unsigned sum = 0;
        for (std::uint8_t x : data) sum += x;
        b.push_back(static_cast<std::uint8_t>(sum));
        return b;
    }

    std::unique_ptr<ConsoleSimulator> sim;
    int fd = -1;
};

TEST_F(ConsoleLine, DownloadIsAnsweredAndRebuilt) {
    // The doubled pair FF nn is a download header; it is answered with a single ACK (0x06).
    send({0xFF, 0x01, 0xFF, 0x01});
    EXPECT_EQ(receive(), (Bytes{0x06}));
    Bytes full(512);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 5);
    send(block(full));
    EXPECT_EQ(receive(), (Bytes{0x06}));
    // Flipping the low bit of the checksum makes the block fail its check, so the console answers
    // NAK (0x15) and keeps nothing from it.
    Bytes bad = block({'A', 'B', 'C', 'D', 0xFF, 0x08, 0xFF, 0x08});
    bad.back() ^= 0x01;
    send(bad);
    EXPECT_EQ(receive(), (Bytes{0x15}));
    send(block({'A', 'B', 'C', 'D', 0xFF, 0x08, 0xFF, 0x08}));
    // A block ending in the FF 08 FF 08 marker is the last one: ACK followed by 0x04.
    EXPECT_EQ(receive(), (Bytes{0x06, 0x04}));

    const auto downloads = sim->downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_TRUE(downloads[0].complete);
    Bytes expected = full;
    // In the rebuilt download the four marker bytes are stored as '*'.
    expected.insert(expected.end(), {'A', 'B', 'C', 'D', '*', '*', '*', '*'});
    EXPECT_EQ(downloads[0].data, expected);
    const auto blocks = sim->blocks();
    // The refused block is still logged, so three blocks are recorded for two accepted ones.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_FALSE(blocks[1].checksumOk);
    EXPECT_FALSE(blocks[1].accepted);
    EXPECT_TRUE(blocks[2].final);
}

TEST_F(ConsoleLine, ShortLastBlockEndsAfterTheQuietGapAndHeadersComeAgain) {
    send({0xFF, 0x0D, 0xFF, 0x0D});
    EXPECT_EQ(receive(), (Bytes{0x06}));
    // The same header sent twice opens only one download, though both headers are listed.
    send({0xFF, 0x0D, 0xFF, 0x0D});  // the same header again: still the same download
    EXPECT_EQ(receive(), (Bytes{0x06}));
    send(block({'x', 'y', 'z'}));
    // The three-byte block is shorter than 512 and has no end marker, so it ends only after the
    // quiet gap and is answered with ACK alone.
    EXPECT_EQ(receive(), (Bytes{0x06}));  // no end byte without the marker
    ASSERT_EQ(sim->downloads().size(), 1u);
    EXPECT_EQ(sim->downloads()[0].data, (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(sim->headers(), (std::vector<int>{13, 13}));
}

TEST_F(ConsoleLine, ConsoleThatDoesNotAnswerHeadersAnswersBlocksOnly) {
    std::string reply;
    ASSERT_TRUE(sim->control("header-answer off", &reply)) << reply;
    // With header answers off the header gets no reply, but it still opens a download, which the
    // next block completes.
    send({0xFF, 0x01, 0xFF, 0x01});
    EXPECT_EQ(receive(), Bytes{});
    send(block({'A', 'B', 'C', 'D', 0xFF, 0x08, 0xFF, 0x08}));
    EXPECT_EQ(receive(), (Bytes{0x06, 0x04}));
    ASSERT_EQ(sim->downloads().size(), 1u);
    EXPECT_TRUE(sim->downloads()[0].complete);
    ASSERT_TRUE(sim->control("status", &reply));
    EXPECT_NE(reply.find("header-answer=off"), std::string::npos) << reply;

    ASSERT_TRUE(sim->control("header-answer on", &reply));
    send({0xFF, 0x02, 0xFF, 0x02});
    EXPECT_EQ(receive(), (Bytes{0x06}));
    // The unknown word is refused and leaves header answers on.
    EXPECT_FALSE(sim->control("header-answer maybe", &reply));
    EXPECT_TRUE(sim->answersHeader());
}

TEST_F(ConsoleLine, FaultsOnBlocks) {
    // NakOnce refuses the first good block once; the same block sent again is accepted.
    sim->setFault(ConsoleFault::NakOnce);
    send({0xFF, 0x01, 0xFF, 0x01});
    EXPECT_EQ(receive(), (Bytes{0x06}));
    const Bytes b = block({'a', 'b', 'c', 'd', 0xFF, 0x08, 0xFF, 0x08});
    send(b);
    EXPECT_EQ(receive(), (Bytes{0x15}));  // a good block refused once
    send(b);
    EXPECT_EQ(receive(), (Bytes{0x06, 0x04}));

    sim->setFault(ConsoleFault::DropAck);
    send({0xFF, 0x02, 0xFF, 0x02});
    EXPECT_EQ(receive(), (Bytes{0x06}));
    Bytes full(512, 'q');
    send(block(full));
    // Under DropAck the block is stored but its ACK is not sent.
    EXPECT_EQ(receive(), Bytes{});  // its ACK is lost
    send(block(full));
    EXPECT_EQ(receive(), (Bytes{0x06}));  // taken as the same block again
    // The resent block replaced the one whose ACK was lost instead of being added to it: the
    // download holds 512 bytes, not 1024.
    EXPECT_EQ(sim->downloads().back().data, full);

    sim->setFault(ConsoleFault::Silence);
    send({0xFF, 0x03, 0xFF, 0x03});
    EXPECT_EQ(receive(), Bytes{});
}

TEST_F(ConsoleLine, UploadsAndTheParameterFrame) {
    sim->setUploadFiles({'s', '$', 't'}, {'d', 'a', 't', 'a'});
    send({0xFF, 0x10, 0xFF, 0x10});
    // Headers 0x10 and 0x11 start uploads: a leading byte (0x03 or 0x02), the file set by
    // setUploadFiles, then four '$'.
    EXPECT_EQ(receive(), (Bytes{0x03, 's', '$', 't', '$', '$', '$', '$'}));
    send({0xFF, 0x11, 0xFF, 0x11});
    EXPECT_EQ(receive(), (Bytes{0x02, 'd', 'a', 't', 'a', '$', '$', '$', '$'}));
    sim->setFault(ConsoleFault::UploadStall);
    send({0xFF, 0x11, 0xFF, 0x11});
    // UploadStall stops the upload after two bytes of the file, with no '$' trailer.
    EXPECT_EQ(receive(), (Bytes{0x02, 'd', 'a'}));

    sim->setFault(ConsoleFault::None);
    // Header 0x0B is followed by nine more bytes: the frame is taken whole (13 bytes) and answered
    // with one ACK.
    send({0xFF, 0x0B, 0xFF, 0x0B, 0x03, 0xFF, 0x08, 0xFF, 0x08, 0x11, 0x00, 0x00, 0x00});
    EXPECT_EQ(receive(), (Bytes{0x06}));
    ASSERT_EQ(sim->parameterFrames().size(), 1u);
    EXPECT_EQ(sim->parameterFrames()[0].size(), 13u);
    // No byte of the frame is left over as garbage.
    EXPECT_EQ(sim->garbageBytes(), 0u);
}

}  // namespace
}  // namespace kestro::sim::test
