// Bytes from the generator side that start a unit and never finish it must not make
// the link deaf.

#include <future>

#include "session.h"

namespace kestro::itest {
namespace {

class StrayBytes : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        if (HasFatalFailure()) return;
        m_sim->setState(2);
        ASSERT_EQ(initGenerator(), 1);
    }
};

TEST_F(StrayBytes, AStrayDataBagHeaderDuringPacketRefreshesLeavesTheLinkWorking) {
    // The simulator drops its answer to the refresh's first request and, once it has that
    // request, a header announcing 65535 bytes that never come goes out: it lands inside
    // the exchange every time, whatever the machine's speed (nothing is queued ahead of it).
    // The link refuses it, times the attempt out, and its second attempt gets the packet.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        m_sim->setDrop(sim::DropMode::Once);
        const auto mark = m_sim->logMark();
        auto refresh = std::async(std::launch::async, [] { return IO_RefreshModelData(6, 1); });
        ASSERT_TRUE(m_sim->waitForUnit(
            [](const sim::ReceivedUnit& u) { return u.unit.kind == sim::UnitKind::DataBag; }, 2000ms, mark));
        m_sim->sendRaw({0x01, 0x05, 0xFF, 0xFF});
        EXPECT_EQ(refresh.get(), 1) << "round " << round;
    }
    EXPECT_TRUE(waitUntil(
        [&] { return traceCount("Refused data bag reply longer than its type allows") == std::size_t{kRounds}; },
        2000ms));

    ASSERT_TRUE(m_sim->setValue("KV", 90));
    EXPECT_EQ(IO_RadKVValue(0, 90), 90);
    EXPECT_EQ(IO_GetCommState(), 1);
}

}  // namespace
}  // namespace kestro::itest
