// The memory pair closed and opened again, and the count of waits that found nothing:
// the tests that use them would pass for the wrong reason if a reopened pair still held
// the old bytes or if the count moved without a reader running dry.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "memory_pair.h"

namespace kestro::test {
namespace {

TEST(MemoryPair, ClosedEndsRefuseEverythingAndOpenAgainEmpty) {
    MemoryPair pair;
    MemoryPair::End& link = pair.library();
    pair.peer().send(bytesOf("old"));
    const std::uint8_t out[] = {'x'};
    pair.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.write(out, 1), 0);
    EXPECT_EQ(link.bytesInQueue(), 0);
    EXPECT_FALSE(link.waitForInput(-1));  // returns at once, no input

    pair.open();
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(link.bytesInQueue(), 0);  // "old" went with the close
    pair.peer().send(bytesOf("new"));
    ASSERT_TRUE(link.waitForInput(1000));
    std::uint8_t in[16] = {};
    ASSERT_EQ(link.read(in, sizeof in), 3);
    EXPECT_EQ(textOf(Bytes(in, in + 3)), "new");
    EXPECT_EQ(link.write(out, 1), 1);
    EXPECT_EQ(pair.peer().frames().back(), bytesOf("x"));
}

TEST(MemoryPair, OnlyWaitsThatFindNothingQueuedAreCounted) {
    MemoryPair pair;
    MemoryPair::End& link = pair.library();
    pair.peer().send(bytesOf("A"));
    EXPECT_TRUE(link.waitForInput(0));  // input queued: not counted
    EXPECT_FALSE(link.awaitEmptyWaits(1, std::chrono::milliseconds(50)));

    std::uint8_t byte = 0;
    ASSERT_EQ(link.read(&byte, 1), 1);
    auto reader = std::async(std::launch::async, [&] { return link.waitForInput(-1); });
    ASSERT_TRUE(link.awaitEmptyWaits(1, std::chrono::seconds(5)));
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // still blocked
    pair.peer().send(bytesOf("B"));
    EXPECT_TRUE(reader.get());
    EXPECT_FALSE(link.awaitEmptyWaits(2, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace kestro::test
