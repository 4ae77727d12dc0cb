// Commands, the state gate, packet refreshes and multi-commands over the wire.

#include "session.h"

#include <cstring>

namespace kestro::itest {
namespace {

using Bytes = sim::Bytes;

// Fixture for tests that run on an already started session; it only adds a filter over the
// simulator's log of received units.
class Running : public StartedSession {
protected:
    // Units of one kind received since mark.
    std::vector<sim::WireUnit> unitsSince(std::uint64_t mark, sim::UnitKind kind) const {
        // Entries are kept in the order the simulator logged them. Only those whose sequence
        // number is at or after mark count, so traffic from setup or from earlier steps of the
        // same test is excluded.
        std::vector<sim::WireUnit> units;
        for (const auto& entry : m_sim->received())
            if (entry.seq >= mark && entry.unit.kind == kind) units.push_back(entry.unit);
        return units;
    }
};

TEST_F(Running, SetValueIsFramedSentAndConfirmedByTheGeneratorsAnswer) {
    // The mark is taken before the command, so unitsSince sees only what this command put on the
    // wire.
    const auto mark = m_sim->logMark();
    char cmd[] = "KV080";
    // The length 5 is the text without its terminator. A result of 1 means the generator's answer
    // came back, and both the link's copy and the simulator's value read 80.
    ASSERT_EQ(m_link->GetCpuCommandData(cmd, 5, 0), 1);
    EXPECT_EQ(m_link->m_pData->radKV, 80);
    EXPECT_EQ(m_sim->value("KV"), 80);

    const auto units = unitsSince(mark, sim::UnitKind::Command);
    ASSERT_EQ(units.size(), 1u);
    // Worked: 'K' 75 + 'V' 86 + '0' 48 + '8' 56 + '0' 48 + ETX 3 = 316, and 316 mod 256 = 60 =
    // 0x3C.
    const Bytes expected = {'K', 'V', '0', '8', '0', 0x03, 0x3C};  // checksum: sum of text and ETX
    EXPECT_EQ(units[0].raw, expected);
    EXPECT_EQ(traceCount("UI sent command            :  KV080"), 1u);
    // The sent line is traced exactly once, but the generator's answer may be traced more than
    // once, hence at least one.
    EXPECT_GE(traceCount("Got command from GEN : KV080"), 1u);
}

TEST_F(Running, StateGateKeepsRefusedCommandsOffTheWire) {
    // The simulator moves to state 4. The "ST" query below brings that state into the link's
    // status, so the gate judges against 4.
    m_sim->setState(4);
    char status[] = "ST";
    ASSERT_EQ(m_link->GetCpuCommandData(status, 2, 7), 1);  // status passes the gate in state 4
    ASSERT_EQ(m_link->status().genState(), 4);

    const auto mark = m_sim->logMark();
    char query[] = "MA?";
    // Refused in state 4, the query returns 0 and, as the next line checks, leaves no Command unit
    // after the mark. SendCommand reports the same refusal as -1.
    EXPECT_EQ(m_link->GetCpuCommandData(query, 3, 1), 0);
    EXPECT_TRUE(unitsSince(mark, sim::UnitKind::Command).empty());
    EXPECT_EQ(m_link->SendCommand("MA?", 3, 1), -1);
}

TEST_F(Running, VersionPacketIsCopiedAndItsUnsetMarkerBlanked) {
    // The generator's own record 12 is the template, so the length is kept. The bytes cycle
    // through 'A'..'Z' and so never hold the value 31 that marks an unset field.
    Bytes version = *m_sim->bagRecord(12);
    for (std::size_t i = 0; i < version.size(); ++i) version[i] = static_cast<std::uint8_t>('A' + i % 26);
    ASSERT_TRUE(m_sim->putBagRecord(12, {}, version));
    const auto mark = m_sim->logMark();
    ASSERT_EQ(IO_RefreshModelData(17, 0), 1);

    const auto bags = unitsSince(mark, sim::UnitKind::DataBag);
    ASSERT_EQ(bags.size(), 1u);
    // The last byte is the checksum: 0x01 + 0x0C + 0x00 + 0x01 + 0x01 = 0x0F.
    EXPECT_EQ(bags[0].raw, (Bytes{0x01, 0x0C, 0x00, 0x01, 0x01, 0x0F}));
    // The pointer aims into the link's packet store, so it shows the result of the second refresh
    // below without being fetched again.
    const std::uint8_t* image = m_link->m_pData->packet(17);
    EXPECT_TRUE(std::equal(version.begin(), version.end(), image));

    // Byte 5 holding 31 marks an unset field: ten bytes from there read as 0xFF.
    version[5] = 31;
    ASSERT_TRUE(m_sim->putBagRecord(12, {}, version));
    ASSERT_EQ(IO_RefreshModelData(17, 0), 1);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(image[i], version[i]);
    // Positions 5 through 14 are the ten blanked bytes. Bytes before and after them still equal
    // the record.
    for (std::size_t i = 5; i < 15; ++i) EXPECT_EQ(image[i], 0xFF) << i;
    for (std::size_t i = 15; i < version.size(); ++i) EXPECT_EQ(image[i], version[i]);
}

TEST_F(Running, RefreshRequestFramesCarryTheSelector) {
    struct Case {
        int packet;
        int index;
        Bytes frame;  // without the checksum
    };
    // Each frame is listed without its checksum; the loop below appends the byte sum mod 256. For
    // packet 6: 1 + 6 + 0 + 2 + 1 + 2 = 0x0C.
    const Case cases[] = {
        {6, 3, {0x01, 0x06, 0x00, 0x02, 0x01, 0x02}},
        {8, 4, {0x01, 0x08, 0x00, 0x02, 0x01, 0x03}},
        {12, 2, {0x01, 0x0D, 0x00, 0x02, 0x01, 0x01}},
    };
    for (const Case& c : cases) {
        // Labels any failure with the packet it came from.
        SCOPED_TRACE("packet " + std::to_string(c.packet));
        const auto mark = m_sim->logMark();
        ASSERT_EQ(IO_RefreshModelData(c.packet, c.index), 1);
        const auto bags = unitsSince(mark, sim::UnitKind::DataBag);
        ASSERT_EQ(bags.size(), 1u);
        Bytes expected = c.frame;
        std::uint8_t sum = 0;
        for (auto b : expected) sum = static_cast<std::uint8_t>(sum + b);
        expected.push_back(sum);
        EXPECT_EQ(bags[0].raw, expected);
    }
    // The AEC setup read sets the packet's read flag.
    EXPECT_TRUE(m_link->status().packetRead(2));
}

TEST_F(Running, RefreshFailuresSendNothingAndSaySo) {
    struct Case {
        int packet;
        int index;
        const char* name;
    };
    // Out-of-range selectors and unknown packets (0 and 26) must each return 0, send no DataBag,
    // and trace once that they failed and once which packet they tried.
    const Case cases[] = {
        {6, 0, "AuxiliarySetup"}, {6, 7, "AuxiliarySetup"}, {8, 5, "AECSetup"}, {0, 1, "Unknown"}, {26, 1, "Unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("packet " + std::to_string(c.packet) + " index " + std::to_string(c.index));
        const auto mark = m_sim->logMark();
        // The trace counts grow across cases, so each case compares against counts taken just
        // before it.
        const std::size_t failures = traceCount("Refresh Failed!");
        const std::size_t named = traceCount(std::string("Refreshing databag  :  ") + c.name);
        EXPECT_EQ(IO_RefreshModelData(c.packet, c.index), 0);
        EXPECT_TRUE(unitsSince(mark, sim::UnitKind::DataBag).empty());
        EXPECT_EQ(traceCount("Refresh Failed!"), failures + 1);
        EXPECT_EQ(traceCount(std::string("Refreshing databag  :  ") + c.name), named + 1);
    }
}

TEST_F(Running, UnansweredRefreshIsSentTwiceAndLeavesTheImage) {
    // A 10-byte snapshot of packet 8's image, to prove the failed refresh wrote nothing into it.
    std::uint8_t before[10];
    std::memcpy(before, m_link->m_pData->packet(8), sizeof before);
    m_sim->setFault("silence", true);
    const auto mark = m_sim->logMark();
    EXPECT_EQ(IO_RefreshModelData(8, 2), 0);
    // With the generator silent, the request goes out twice before the refresh gives up.
    // Afterwards the exchange is back out of data-bag mode.
    EXPECT_EQ(unitsSince(mark, sim::UnitKind::DataBag).size(), 2u);
    EXPECT_EQ(std::memcmp(before, m_link->m_pData->packet(8), sizeof before), 0);
    EXPECT_EQ(m_link->exchange().dataBagMode(), 0);
}

TEST_F(Running, MultiCommandsRefreshGroupsOfValues) {
    m_sim->setValue("KV", 93);
    m_sim->setValue("FLK", 71);
    EXPECT_EQ(m_link->GetCpuMultiCommandData(53), 1);
    EXPECT_EQ(m_link->m_pData->radKV, 93);
    EXPECT_EQ(m_link->GetCpuMultiCommandData(54), 1);
    EXPECT_EQ(m_link->GetCpuMultiCommandData(55), 1);
    EXPECT_EQ(m_link->m_pData->fluoKV, 71);
    // Selectors 53 to 55 succeed and 56 returns 0. Each of "RR", "RS" and "RF" is sent exactly
    // once across the successful calls.
    EXPECT_EQ(m_link->GetCpuMultiCommandData(56), 0);
    EXPECT_EQ(m_sim->countCommand("RR"), 1u);
    EXPECT_EQ(m_sim->countCommand("RS"), 1u);
    EXPECT_EQ(m_sim->countCommand("RF"), 1u);

    // Unanswered: both attempts are spent.
    m_sim->setFault("silence", true);
    EXPECT_EQ(m_link->GetCpuMultiCommandData(53), 0);
    // Two more "RR" frames go out, taking the count from 1 to 3.
    EXPECT_EQ(m_sim->countCommand("RR"), 3u);
}

TEST_F(Running, DataBagWriteWaitsForTheGeneratorsVerdict) {
    struct Case {
        const char* fault;  // nullptr: none
        int result;
        std::size_t framesSent;
    };
    const Case cases[] = {
        {nullptr, 1, 1},    // ACK at once
        {"nak", 0, 1},      // refused: no second attempt
        {"silence", 0, 2},  // unanswered: sent twice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "no fault");
        if (c.fault) {
            ASSERT_TRUE(m_sim->setFault(c.fault, true));
        }
        unsigned char frame[] = {0x01, 0x01, 0x00, 0x07, 0x00, 25, 7, 4, 9, 15, 30};
        const auto mark = m_sim->logMark();
        // The frame is 11 bytes: five header bytes and six payload bytes. Whatever the verdict,
        // the exchange must leave data-bag mode.
        EXPECT_EQ(m_link->ProcessCpuDataBag(frame, sizeof frame, 58, 1), c.result);
        EXPECT_EQ(unitsSince(mark, sim::UnitKind::DataBag).size(), c.framesSent);
        EXPECT_EQ(m_link->exchange().dataBagMode(), 0);
        // Faults are cleared so the next case starts on a clean line.
        m_sim->clearFaults();
    }
    // The accepted write reached the generator's store.
    EXPECT_EQ(*m_sim->bagRecord(1), (Bytes{25, 7, 4, 9, 15, 30, 0}));
}

TEST_F(Running, SuspendedReaderLeavesAnswersQueuedUntilResumed) {
    ASSERT_EQ(IO_SuspendWorkThread(), 1);
    ASSERT_TRUE(m_sim->setValue("KV", 77));
    char query[] = "KV?";
    // The generator answers, but with the reader suspended the reply stays queued. The call
    // returns 0 and radKV is not updated.
    EXPECT_EQ(m_link->GetCpuCommandData(query, 3, 0), 0);  // answered, but nobody reads
    EXPECT_NE(m_link->m_pData->radKV, 77);
    ASSERT_EQ(IO_ResumeWorkThread(), 1);
    // Once resumed, the reader drains the queued answer within 2 s and radKV becomes 77 without a
    // new request.
    EXPECT_TRUE(waitUntil([&] { return m_link->m_pData->radKV == 77; }, 2000ms));
    EXPECT_EQ(m_link->GetCpuCommandData(query, 3, 0), 1);
}

}  // namespace
}  // namespace kestro::itest
