// Each fault seen from the library's end of the line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sim_fixture.h"

namespace kestro::sim::test {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the plain fixture: each test sets a fault through the API and watches its effect from the
// library side.
class SimFaults : public SimFixture {};

TEST_F(SimFaults, SilenceAnswersNothingUntilSwitchedOff) {
    // Under silence, commands and bags still reach the simulator and are recorded, but both
    // replies are counted as dropped frames. Once silence is off, replies resume.
    ASSERT_TRUE(sim->setFault("silence", true));
    lib->sendCommand("KV?");
    lib->sendBag(6, {0x01, 0x00});
    EXPECT_TRUE(lib->staysQuiet());
    EXPECT_TRUE(sim->waitForCommand("KV?", kArrival));  // heard, just not answered
    EXPECT_EQ(sim->counters().framesDropped, 2u);

    ASSERT_TRUE(sim->setFault("silence", false));
    EXPECT_EQ(ask("KV?"), "KV075");
}

TEST_F(SimFaults, BadChecksumCorruptsOnlyTheChecksumByte) {
    // Only the checksum byte changes. KV075 framed correctly ends 03 40, and the fault sends 41
    // instead; data-bag replies are corrupted the same way.
    ASSERT_TRUE(sim->setFault("bad-checksum", true));
    lib->sendCommand("KV?");
    auto u = lib->nextReal();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, "KV075");
    EXPECT_FALSE(u->checksumOk);
    EXPECT_EQ(hex(u->raw), "4B 56 30 37 35 03 41");  // the right sum is 0x40

    lib->sendBag(6, {0x01, 0x00});
    u = lib->nextReal();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, GenUnit::Kind::Bag);
    EXPECT_EQ(u->data.size(), 26u);
    EXPECT_FALSE(u->checksumOk);
}

TEST_F(SimFaults, GarbageComesBeforeTheReplyAndCannotStartAUnit) {
    // Over 5 rounds, each reply comes after 1 to 4 junk bytes. None of them is an uppercase letter
    // or ETX (0x03), so none can be read as the start or end of a text unit.
    ASSERT_TRUE(sim->setFault("garbage", true));
    for (int round = 0; round < 5; ++round) {
        lib->sendCommand("KV?");
        int junk = 0;
        std::optional<GenUnit> u;
        while ((u = lib->next()) && u->kind == GenUnit::Kind::Junk) {
            ++junk;
            const std::uint8_t b = u->raw[0];
            EXPECT_FALSE(b >= 'A' && b <= 'Z') << int(b);
            EXPECT_NE(b, 0x03);
        }
        ASSERT_TRUE(u);
        EXPECT_GE(junk, 1);
        EXPECT_LE(junk, 4);
        EXPECT_EQ(u->text, "KV075");
        EXPECT_TRUE(u->checksumOk);
    }
}

TEST_F(SimFaults, SlowDelaysEveryReply) {
    // The reply time, measured from just before the send, must be at least the 150 ms delay;
    // setFault("slow", false) returns it to 0.
    sim->setSlow(milliseconds(150));
    const Clock::time_point sentAt = Clock::now();
    lib->sendCommand("KV?");
    auto u = lib->nextReal();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, "KV075");
    EXPECT_GE(u->time - sentAt, milliseconds(150));
    ASSERT_TRUE(sim->setFault("slow", false));
    EXPECT_EQ(sim->faults().slow, milliseconds(0));
}

TEST_F(SimFaults, SplitWritesAReplyInPiecesWithGaps) {
    sim->setSplit(true, milliseconds(15));
    const std::uint64_t chunksBefore = sim->counters().chunksWritten;
    const std::size_t readsBefore = lib->readSizes().size();
    lib->sendCommand("MC? FC? KV? MS?");
    EXPECT_EQ(lib->nextMessage(), "MC00000 FC00000 KV075 MS01000");
    // 32 bytes in pieces of at most 3: at least 11 writes, and the test read more than once.
    EXPECT_GE(sim->counters().chunksWritten - chunksBefore, 11u);
    // The library side must have needed more than one read, which shows the pieces arrived apart.
    EXPECT_GT(lib->readSizes().size() - readsBefore, 1u);
}

TEST_F(SimFaults, DropOnceLosesOneReplyDropAllLosesEvery) {
    // Drop once loses only the next reply and then resets itself to Off. Drop all loses every
    // reply, so framesDropped reaches 1 + 2 = 3.
    sim->setDrop(DropMode::Once);
    lib->sendCommand("KV?");
    EXPECT_EQ(ask("MA?"), "MA01000");  // the KV answer was the one dropped
    EXPECT_EQ(sim->faults().drop, DropMode::Off);

    ASSERT_TRUE(sim->setFault("drop", true));
    lib->sendCommand("KV?");
    lib->sendCommand("MA?");
    EXPECT_TRUE(lib->staysQuiet());
    EXPECT_EQ(sim->counters().framesDropped, 3u);
    sim->clearFaults();
    EXPECT_EQ(ask("KV?"), "KV075");
}

TEST_F(SimFaults, DisconnectHangsUpAndReconnectServesANewLine) {
    // While disconnected, a reported error has no line to go to and is counted as dropped.
    // reconnect opens a new line at portPath, which a fresh library side then uses.
    ASSERT_TRUE(sim->disconnect());
    EXPECT_TRUE(sim->faults().disconnected);
    EXPECT_TRUE(lib->waitHangUp());
    sim->reportError(220);  // nowhere to go
    EXPECT_GE(sim->counters().framesDropped, 1u);

    std::string error;
    ASSERT_TRUE(sim->reconnect(&error)) << error;
    EXPECT_FALSE(sim->faults().disconnected);
    lib = std::make_unique<LibrarySide>(sim->portPath());
    ASSERT_TRUE(lib->isOpen());
    EXPECT_EQ(ask("KV?"), "KV075");
}

// Sets linkPath to a name in the test temp dir that includes the process id, so parallel runs do
// not share it; portPath then returns that name.
class SimFaultsWithLink : public SimFixture {
protected:
    SimulatorOptions simOptions() override {
        SimulatorOptions o;
        o.linkPath = ::testing::TempDir() + "kestro-sim-link-" + std::to_string(::getpid());
        return o;
    }
};

TEST_F(SimFaultsWithLink, LinkFollowsTheLineAcrossAReconnect) {
    const std::string link = sim->portPath();
    EXPECT_EQ(ask("KV?"), "KV075");
    ASSERT_TRUE(sim->setFault("disconnect", true));
    EXPECT_TRUE(lib->waitHangUp());
    // Unplugged, the name leads nowhere: the terminal number it named may already belong
    // to another process's line.
    struct stat st {};
    // While the line is down the link name is gone, so lstat fails with ENOENT. Reconnecting
    // recreates it under the same name.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(sim->setFault("disconnect", false));
    EXPECT_EQ(sim->portPath(), link);
    lib = std::make_unique<LibrarySide>(link);
    ASSERT_TRUE(lib->isOpen());
    EXPECT_EQ(ask("MA?"), "MA01000");
}

TEST_F(SimFaults, UnknownFaultNameIsRefused) {
    // setFault only switches faults by name. "slow" is refused because it needs a delay value.
    EXPECT_FALSE(sim->setFault("gremlins", true));
    EXPECT_FALSE(sim->setFault("slow", true));  // needs a delay: setSlow
}

}  // namespace
}  // namespace kestro::sim::test
