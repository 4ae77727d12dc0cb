// The worker thread against the simulator on the real clock: the ready light after
// error 220. The worker starts polling about 5 s after start-up, so the test waits for it
// once. The worker's other scenarios (the poll keeping watch on the connection, the
// queued AEC DDC value, program mode, the fluoroscopy and serial-exposure watchdogs) run
// on virtual time in tests/unit/timeline.

#include "session.h"

namespace kestro::itest {
namespace {

class Worker : public StartedSession {
protected:
    void SetUp() override {
        StartedSession::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitWorkerRunning()) << "the worker never polled";
    }
};

TEST_F(Worker, ReadyLightFollowsError220FiveCyclesLater) {
    m_sim->reportError(220);
    const int error = waitNotice(6, 220, 2000ms);
    ASSERT_GE(error, 0);
    const int ready = waitNotice(9, 5, 6000ms, static_cast<std::size_t>(error) + 1);
    ASSERT_GE(ready, 0) << "no ready-light notification";
    // Five 500 ms cycles after the report: four whole cycles at least, less the slack of
    // when this thread took the two notifications from the window.
    EXPECT_GE(notices()[ready].time - notices()[error].time, 1800ms);
    // The worker writes its line and clears the thermal count just after the notice.
    EXPECT_TRUE(waitTrace("Sent ready light lighted message!", 1000ms));
    EXPECT_EQ(traceCount("Sent ready light lighted message!"), 1u);
    EXPECT_FALSE(m_link->status().readyLightPending());
    EXPECT_TRUE(waitUntil([&] { return m_link->status().thermalErrorCount() == 0; }, 1000ms));
}

}  // namespace
}  // namespace kestro::itest
