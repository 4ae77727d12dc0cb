// The generator's line going away and coming back, on virtual time: the reader marks
// the connection down at once, tries the device again every kReopenPeriodMs, and the
// session comes back by itself.

#include "link_timeline.h"

namespace kestro::test {
namespace {

using Reconnect = LinkTimeline;

TEST_F(Reconnect, UnpluggedTenTimesTheSessionComesBackEachTime) {
    constexpr int kRounds = 10;
    constexpr int kAttemptsPerRound = 3;  // the third reopen finds the device back
    struct Attempt {
        long long atMs;
        int commOk;
    };
    std::mutex mutex;
    std::vector<Attempt> attempts;
    std::vector<int> commOkAtUnplug;
    int unplugs = 0;
    int answeredSinceReopen = 0;  // polls that reached the generator since the line came back

    line.onReopen([&] {
        std::lock_guard<std::mutex> lock(mutex);
        attempts.push_back({clock.nowMs(), link->status().commOk()});
        return attempts.size() % kAttemptsPerRound == 0;
    });
    // The plug is pulled during the third poll that reaches the generator after each
    // return (the second one of the session before the first round).
    script = [&](const std::string& command) -> std::vector<std::string> {
        if (command != "HE?") return standardAnswer(command);
        std::lock_guard<std::mutex> lock(mutex);
        if (++answeredSinceReopen == 3 && unplugs < kRounds) {
            commOkAtUnplug.push_back(link->status().commOk());
            ++unplugs;
            answeredSinceReopen = 0;  // nothing reaches the generator until the reopen
            line.unplug();
            return {};
        }
        return {"HE050"};
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        answeredSinceReopen = 1;
    }
    start();
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return unplugs == kRounds && answeredSinceReopen >= 2;
    })) << "unplugged "
        << unplugs << " times, " << attempts.size() << " reopen attempts, " << frames().size() << " frames";

    ASSERT_EQ(attempts.size(), static_cast<std::size_t>(kRounds * kAttemptsPerRound));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Attempt* a = &attempts[static_cast<std::size_t>(round * kAttemptsPerRound)];
        // Marked down at once, before the first attempt (not after three missed polls);
        // the session was up when the plug was pulled.
        EXPECT_EQ(a[0].commOk, 0);
        EXPECT_EQ(commOkAtUnplug[static_cast<std::size_t>(round)], 1);
        // The attempts are kReopenPeriodMs apart, and nothing more happens in between:
        // while the line is gone the reader waits instead of spinning (a spinning
        // reader would hold virtual time still and the scenario would never end).
        for (int i = 1; i < kAttemptsPerRound; ++i)
            EXPECT_EQ(a[i].atMs - a[i - 1].atMs, CCommProtocol::kReopenPeriodMs) << i;
    }
    EXPECT_EQ(link->reconnections(), static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(traceCount("COM port reopened"), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(traceCount("COM port lost, m_WorkFlags.bCommOk FALSE"), static_cast<std::size_t>(kRounds));
    KestroLinkStatistics stats{};
    ASSERT_EQ(KestroGetLinkStatistics(&stats), 1);
    EXPECT_EQ(stats.reconnections, static_cast<std::uint64_t>(kRounds));
}

}  // namespace
}  // namespace kestro::test
