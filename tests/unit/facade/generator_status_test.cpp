// The link's status component on its own: what a start-up forgets and keeps, and the
// worker's ready-light countdown step by step.

#include <gtest/gtest.h>

#include "link/generator_status.h"

namespace kestro {
namespace {

TEST(GeneratorStatus, StartForgetsTheLastRunButNotModeConnectionOrReadyLight) {
    GeneratorStatus s;
    s.setGenState(14);
    s.setDllMode(2);
    s.setCommOk(true);
    s.setFluoroExposing(true);
    s.countHeatPoll();
    s.addPostExpPolls(30);
    s.setLastWarningTime(1234);
    s.noteWarningAcknowledged(64, 1235);
    s.noteErrorAcknowledged(105, 1236);
    s.setErrNumberUIReceived(42);
    s.setThermalErrorCount(3);
    s.armReadyLight(100);
    s.setPacketRead(0, true);
    s.setPacketRead(5, true);
    s.compInfo().ABSDoseRate = 1;
    s.compInfo().bFunctionEnable[631] = 1;
    s.requestDDC(77);

    s.resetForStart();

    EXPECT_EQ(s.genState(), 1);
    EXPECT_EQ(s.heatPollCount(), 0);
    EXPECT_EQ(s.postExpPollCount(), 0);
    EXPECT_EQ(s.lastWarningTime(), 0);
    EXPECT_EQ(s.ackWarningCode(), 0);
    EXPECT_EQ(s.ackErrorCode(), 0);
    EXPECT_EQ(s.errNumberUIReceived(), 0);
    EXPECT_EQ(s.readyLightCountdown(), 0);
    for (std::size_t slot = 0; slot < GeneratorStatus::kPacketReadSlots; ++slot) EXPECT_FALSE(s.packetRead(slot));
    EXPECT_EQ(s.compInfo().ABSDoseRate, 0);
    EXPECT_EQ(s.compInfo().bFunctionEnable[631], 0);
    // The start-up sets these itself, at its own steps (mode and connection), or never.
    EXPECT_EQ(s.dllMode(), 2);
    EXPECT_EQ(s.commOk(), 1);
    EXPECT_TRUE(s.fluoroExposing());
    EXPECT_EQ(s.thermalErrorCount(), 3);
    EXPECT_TRUE(s.readyLightPending());
    EXPECT_EQ(s.pendingDDC(), 77);
}

TEST(GeneratorStatus, ReadyLightIsDueOnTheFifthStepAfterError220AndOnlyOnce) {
    GeneratorStatus s;
    // A new link counts from 0: the count goes negative and the light never comes.
    EXPECT_TRUE(s.readyLightPending());
    for (int step = 0; step < 10; ++step) EXPECT_FALSE(s.readyLightDue()) << step;

    s.armReadyLight(100);
    for (int step = 1; step <= 4; ++step) EXPECT_FALSE(s.readyLightDue()) << step;
    EXPECT_EQ(s.readyLightCountdown(), 96);
    EXPECT_TRUE(s.readyLightDue());
    EXPECT_FALSE(s.readyLightPending());
    EXPECT_EQ(s.readyLightCountdown(), 0);
    EXPECT_FALSE(s.readyLightDue());
    EXPECT_EQ(s.readyLightCountdown(), 0);  // nothing pending: no more counting

    s.armReadyLight(100);
    s.dropReadyLight();
    for (int step = 0; step < 10; ++step) EXPECT_FALSE(s.readyLightDue()) << step;
}

}  // namespace
}  // namespace kestro
