// The serial reader under ReceiveAndProcess: one read takes what the port has queued,
// each call applies exactly one unit (the rest is held for the next), the mode is taken
// at each unit's start, silence on the real clock abandons a unit, and a receive ends
// when the abort flag or the run flag says so.

#include <chrono>
#include <future>

#include "parser_fixture.h"

namespace kestro::test {
namespace {

class SerialReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { prepareHostDirectory(); }

    MemoryPair pair;
    MemoryPair::End& generator = pair.peer();
    TestLink link{&pair.library()};
};

TEST_F(SerialReader, EachCallAppliesOneUnitAndHoldsTheRest) {
    // Two handshake messages in one read: the second must not be applied before the
    // receive procedure has answered the first.
    generator.send(concat({message("PR1"), message("XR1"), Bytes{'Z'}}));
    link.ReceiveAndProcess();
    EXPECT_EQ(pair.library().bytesInQueue(), 0);  // one read took everything
    EXPECT_EQ(link.exchange().replyFlag(14), 1);
    EXPECT_EQ(link.exchange().replyFlag(15), 0);
    link.ReceiveAndProcess();
    EXPECT_EQ(link.exchange().replyFlag(15), 1);
    EXPECT_EQ(link.m_pData->radExposureState.load(), 1);
    // ReceiveOneByte takes a held byte before the port's.
    generator.send(Bytes{'Y'});
    EXPECT_EQ(link.ReceiveOneByte(), 'Z');
    EXPECT_EQ(link.ReceiveOneByte(), 'Y');
}

TEST_F(SerialReader, HeldBytesAreReadInTheModeOfTheirUnitsStart) {
    generator.send(concat({message("ST003"), Bytes{0x06}}));
    link.ReceiveAndProcess();
    EXPECT_EQ(link.status().genState(), 3);
    // A data-bag exchange starts before the next unit: the held ACK belongs to it.
    link.exchange().setDataBagMode(true);
    link.ReceiveAndProcess();
    EXPECT_EQ(link.exchange().ackReceived(), 1);
}

TEST_F(SerialReader, BytesHeldFromAPortThatClosedAreDropped) {
    generator.send(concat({message("ST003"), Bytes{'K', 'V'}}));
    link.ReceiveAndProcess();  // ST003; "KV" held
    pair.close();
    link.ReceiveAndProcess();  // given up: the port is closed
    pair.open();
    generator.send(message("KV081"));
    link.ReceiveAndProcess();
    EXPECT_EQ(link.m_pData->radKV.load(), 81);
    EXPECT_EQ(link.statistics().checksumErrors.load(), 0u);
}

TEST_F(SerialReader, SilenceOnTheRealClockAbandonsTheUnit) {
    generator.send(Bytes{'K', 'V', '0'});
    const auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { link.ReceiveAndProcess(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the unit waits forever";
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
    EXPECT_EQ(link.statistics().droppedUnits.load(), 1u);

    generator.send(message("KV081"));
    link.ReceiveAndProcess();
    EXPECT_EQ(link.m_pData->radKV.load(), 81);
}

// A receive blocked on an empty port ends when the abort flag or the run flag says so.
TEST(ReceiveGiveUp, AbortAndStopEndAWaitingReceive) {
    prepareHostDirectory();
    for (bool viaAbortFlag : {true, false}) {
        SCOPED_TRACE(viaAbortFlag ? "abort flag" : "run flag");
        MemoryPair pair;
        TestLink link(&pair.library());
        link.exchange().setDataBagMode(true);
        link.exchange().setLastDataBagKind(0);
        pair.peer().send(Bytes{0x01, 0x05, 0x00, 0x02, 0xAA});

        auto done = std::async(std::launch::async, [&] { link.ReceiveAndProcess(); });
        ASSERT_TRUE(pair.library().awaitEmptyWaits(1, std::chrono::seconds(5)));
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        if (viaAbortFlag)
            link.m_bStopReceive = 1;
        else
            link.run = 0;
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);

        for (int k = 0; k < LinkExchange::kReplyFlagCount; ++k) EXPECT_EQ(link.exchange().replyFlag(k), 0) << k;
        EXPECT_EQ(link.exchange().dataBagChecksumError(), 0);

        // A later unit is handled as usual (the abort flag is cleared by each call).
        link.run = 1;
        pair.peer().send(Bytes{0x06});
        link.ReceiveAndProcess();
        EXPECT_EQ(link.exchange().ackReceived(), 1);
    }
}

TEST(ReceiveGiveUp, NoTransportGivesUpAtOnce) {
    prepareHostDirectory();
    TestLink link(nullptr);
    link.m_bStopReceive = 1;
    link.ReceiveAndProcess();
    EXPECT_EQ(link.m_bStopReceive.load(), 0);
    EXPECT_EQ(link.ReceiveOneByte(), 0);
    link.exchange().setDataBagMode(true);
    link.ReceiveAndProcess();
    EXPECT_EQ(link.exchange().ackReceived(), 0);
}

}  // namespace
}  // namespace kestro::test
