// The worker thread on virtual time: its period, the poll that keeps watch on the
// connection, the queued AEC DDC value, program mode's status poll, the ready light after
// error 220, and the watchdogs of fluoroscopy and of serial exposures.
//
// Timeline of an undisturbed worker: it waits 5 s after the start, then runs a cycle
// every 500 ms; every second cycle polls the heat 10 ms after the cycle began. The first
// poll goes out at 6010 ms, and one every 1010 ms while the generator answers at once.

#include <map>

#include "link_timeline.h"

namespace kestro::test {
namespace {

using Worker = LinkTimeline;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(Worker, PollsKeepWatchAndSendTheQueuedDDC) {
    // "HE?" frames by number: 1 and 2 answered (with a DDC value queued by the host
    // during each), 3-11 unanswered (three polls of three attempts), then answered
    // again; program mode from frame 14 on.
    std::map<int, int> commOkAt;  // frame number -> bCommOk as the frame went out
    std::atomic<int> statusPolls{0};
    script = [&](const std::string& command) -> std::vector<std::string> {
        if (command == "ST") {
            ++statusPolls;
            return {"ST002"};
        }
        if (command != "HE?") return standardAnswer(command);
        const int n = heatPolls();
        commOkAt[n] = link->status().commOk();
        if (n == 1) {
            EXPECT_EQ(IO_SendAECDDC(42), 1);
        } else if (n == 2) {
            EXPECT_EQ(IO_SendAECDDC(9000), 1);  // out of range
        } else if (n == 14) {
            EXPECT_EQ(IO_SetDllMode(1), 1);
        }
        if (n >= 3 && n <= 11) return {};
        return {"HE050"};
    };
    start();
    ASSERT_TRUE(runUntil([&] { return statusPolls >= 3; }));

    const std::vector<Frame> heat = framesOf("HE?");
    ASSERT_EQ(heat.size(), 14u);
    EXPECT_EQ(heat[0].atMs, 6010);
    EXPECT_EQ(heat[1].atMs - heat[0].atMs, 1010);
    // An unanswered poll: three attempts, 200 ms each.
    EXPECT_EQ(heat[3].atMs - heat[2].atMs, 200);
    EXPECT_EQ(heat[4].atMs - heat[3].atMs, 200);

    // The queued value goes out in the cycle it was queued in; the one out of range is
    // taken off the queue and never sent.
    std::vector<Frame> ddc;
    for (const Frame& f : frames())
        if (startsWith(f.text, "DDC")) ddc.push_back(f);
    ASSERT_EQ(ddc.size(), 1u);
    EXPECT_EQ(ddc[0].text, "DDC0042");
    EXPECT_EQ(ddc[0].atMs, heat[0].atMs);
    EXPECT_FALSE(link->status().pendingDDC().has_value());

    // Three unanswered polls mark the connection lost, once; the next answered poll
    // brings it back.
    EXPECT_EQ(commOkAt[2], 1);
    EXPECT_EQ(commOkAt[11], 1);  // the third unanswered poll has not ended yet
    EXPECT_EQ(commOkAt[12], 0);
    EXPECT_EQ(commOkAt[13], 1);
    EXPECT_EQ(traceCount("Cannot connect!"), 1u);

    // Program mode polls the status instead of the heat, one period later.
    const std::vector<Frame> status = framesOf("ST");
    ASSERT_GE(status.size(), 3u);
    EXPECT_EQ(status[0].atMs - heat[13].atMs, 1010);
}

TEST_F(Worker, ReadyLightFollowsError220FiveCyclesLater) {
    std::map<int, int> pendingAt;  // "HE?" frame number -> ready light still pending
    script = [&](const std::string& command) -> std::vector<std::string> {
        if (command != "HE?") return standardAnswer(command);
        const int n = heatPolls();
        pendingAt[n] = link->status().readyLightPending();
        if (n == 2) return {"HE050", "ER220"};
        return {"HE050"};
    };
    start();
    ASSERT_TRUE(runUntil([&] { return heatPolls() >= 6; }));

    // Reported with poll 2; five 500 ms cycles later the light is lit: still pending at
    // the polls 1 s and 2 s after the report, gone at the one 3 s after.
    EXPECT_EQ(pendingAt[3], 1);
    EXPECT_EQ(pendingAt[4], 1);
    EXPECT_EQ(pendingAt[5], 0);
    const auto all = notices();
    const auto error = std::find(all.begin(), all.end(), std::make_pair(std::uintptr_t{6}, std::intptr_t{220}));
    ASSERT_NE(error, all.end());
    EXPECT_EQ(std::count(error, all.end(), std::make_pair(std::uintptr_t{9}, std::intptr_t{5})), 1);
    EXPECT_EQ(traceCount("Sent ready light lighted message!"), 1u);
    EXPECT_FALSE(link->status().readyLightPending());
    EXPECT_EQ(link->status().thermalErrorCount(), 0);
}

TEST_F(Worker, FluoroscopyWithoutHeatReportsEndsInLostConnection) {
    struct Seen {
        int genState = -1;
        int commOk = -1;
    } atSecondPoll;
    script = [&](const std::string& command) -> std::vector<std::string> {
        if (command != "HE?") return standardAnswer(command);
        const int n = heatPolls();
        if (n == 1) link->status().setGenState(state::Fluoroscopy);  // the generator started fluoroscopy
        if (n == 2) atSecondPoll = {link->status().genState(), link->status().commOk()};
        return {"HE050"};
    };
    start();
    ASSERT_TRUE(runUntil([&] { return heatPolls() >= 2; }));

    // One "RF" refresh per cycle, none answered by a heat report: after the eighth the
    // connection counts as lost and the state falls back to 2; polls start again.
    const std::vector<Frame> heat = framesOf("HE?");
    const std::vector<Frame> refresh = framesOf("RF");
    ASSERT_EQ(refresh.size(), 8u);
    EXPECT_EQ(refresh[0].atMs, heat[0].atMs);
    for (std::size_t i = 1; i < refresh.size(); ++i) EXPECT_EQ(refresh[i].atMs - refresh[i - 1].atMs, 500) << i;
    EXPECT_GT(heat[1].atMs, refresh.back().atMs);
    EXPECT_EQ(atSecondPoll.genState, 2);
    EXPECT_EQ(atSecondPoll.commOk, 0);
}

TEST_F(Worker, SerialExposureWithoutItsEndIsCutOff) {
    struct Seen {
        int genState = -1;
        int commOk = -1;
        int postExposureSum = -1;
    } atSecondPoll;
    script = [&](const std::string& command) -> std::vector<std::string> {
        if (command != "HE?") return standardAnswer(command);
        const int n = heatPolls();
        if (n == 1) {
            // A serial exposure on receptor 5 at 30 pulses per second starts.
            link->m_pData->receptor = 5;
            link->m_pData->radPPS = 30;
            link->status().setGenState(3);
        }
        if (n == 2)
            atSecondPoll = {link->status().genState(), link->status().commOk(), link->status().postExpPollCount()};
        return {"HE050"};
    };
    start();
    ASSERT_TRUE(runUntil([&] { return heatPolls() >= 2; }));

    // No polls while it runs; without the generator's AT message the sum passes 3 x 30
    // on the fourth watchdog step (4 s after the exposure began), and the next cycle
    // but one polls again.
    const std::vector<Frame> heat = framesOf("HE?");
    EXPECT_EQ(heat[1].atMs - heat[0].atMs, 5010);
    EXPECT_EQ(atSecondPoll.genState, 2);
    EXPECT_EQ(atSecondPoll.commOk, 0);
    EXPECT_EQ(atSecondPoll.postExposureSum, 120);
}

}  // namespace
}  // namespace kestro::test
