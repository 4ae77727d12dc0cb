// LinkExchange on its own: a raised reply flag wakes its waiter and is taken once, the
// flags without a wake-up are still seen by waitForCondition, clears touch only the
// named kinds, and the owed answers of the ledger expire on the component's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "link/link_exchange.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

class LinkExchangeTest : public ::testing::Test {
protected:
    LinkTrace trace;
    LinkStatistics stats;
    LinkExchange ex{trace, stats};
};

TEST_F(LinkExchangeTest, RaisedFlagWakesItsWaiterAndIsTakenOnce) {
    auto waiter = std::async(std::launch::async, [&] { return ex.waitReplyFlag(14, 30000); });
    ex.raiseReplyFlag(14);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the waiter was not woken";
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(ex.replyFlag(14), 0) << "the waiter takes the flag";
    EXPECT_FALSE(ex.waitReplyFlag(14, 20));

    // A flag raised before anyone waits is found at once.
    ex.raiseReplyFlag(15);
    EXPECT_EQ(ex.replyFlag(15), 1);
    EXPECT_TRUE(ex.waitReplyFlag(15, 0));

    // Kinds outside the table have no flag: raising them changes nothing, and nobody
    // waits for them.
    ex.raiseReplyFlag(-1);
    ex.raiseReplyFlag(LinkExchange::kReplyFlagCount);
    EXPECT_EQ(ex.replyFlag(LinkExchange::kReplyFlagCount), 0);
    EXPECT_FALSE(ex.takeReplyFlag(-1));
    EXPECT_FALSE(ex.waitReplyFlag(LinkExchange::kReplyFlagCount, 30000));
    for (int k = 0; k < LinkExchange::kReplyFlagCount; ++k) EXPECT_EQ(ex.replyFlag(k), 0) << k;
}

TEST_F(LinkExchangeTest, RaisedFlagIsAnArrivalForTheLedger) {
    ReplyLedger::Exchange exchange(ex.ledger(), 9);
    exchange.sent();
    EXPECT_FALSE(ex.waitArrival(exchange, std::chrono::steady_clock::now() + 20ms));
    ex.raiseReplyFlag(9);
    EXPECT_TRUE(ex.waitArrival(exchange, std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(exchange.takeAnswer());
}

// ACK, NAK and checksum-error bytes set their flags without waking anyone: a condition
// on them is still seen long before the wait's limit.
TEST_F(LinkExchangeTest, ConditionOnAFlagThatWakesNoOneIsSeen) {
    auto waiter = std::async(std::launch::async,
                             [&] { return ex.waitForCondition(30000, [&] { return ex.nakReceived() != 0; }); });
    ex.setNakReceived();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the condition was not looked at again";
    EXPECT_TRUE(waiter.get());

    EXPECT_FALSE(ex.waitForCondition(20, [&] { return ex.ackReceived() != 0; }));
}

TEST_F(LinkExchangeTest, ClearsTouchOnlyTheNamedFlags) {
    for (int kind : {3, 7, 14, 62}) ex.raiseReplyFlag(kind);
    const int named[] = {3, 14, LinkExchange::kReplyFlagCount};
    ex.clearReplyFlags(named);
    EXPECT_EQ(ex.replyFlag(3), 0);
    EXPECT_EQ(ex.replyFlag(14), 0);
    EXPECT_EQ(ex.replyFlag(7), 1);
    ex.clearReplyFlag(62);
    EXPECT_EQ(ex.replyFlag(62), 0);
    EXPECT_EQ(ex.replyFlag(7), 1);

    EXPECT_TRUE(ex.takeReplyFlag(7));
    EXPECT_FALSE(ex.takeReplyFlag(7));

    ex.raiseReplyFlag(0);
    ex.raiseReplyFlag(LinkExchange::kReplyFlagCount - 1);
    ex.clearAllReplyFlags();
    for (int k = 0; k < LinkExchange::kReplyFlagCount; ++k) EXPECT_EQ(ex.replyFlag(k), 0) << k;
}

TEST_F(LinkExchangeTest, OwedAnswersExpireOnTheComponentsClock) {
    VirtualClock clock;
    ex.useClock(clock);
    EXPECT_EQ(&ex.clock(), &clock);
    {
        ReplyLedger::Exchange unanswered(ex.ledger(), 5);
        unanswered.sent();
    }
    ReplyLedger::Exchange next(ex.ledger(), 5);
    ReplyLedger::Clock::time_point until;
    ASSERT_TRUE(next.owing(&until));
    EXPECT_EQ(until, clock.now() + ReplyLedger::kOwedExpiry);
}

}  // namespace
}  // namespace kestro
