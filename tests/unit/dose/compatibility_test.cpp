// The compatibility query: the request entries of the settings file, what goes on the
// wire for each, the decoding of the answers into the record, its trace lines, and
// every way it fails.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dose/compatibility.h"
#include "link_fixture.h"

namespace kestro::test {
namespace {

// Entry text and the bytes it should parse to, or nullopt where parsing must fail.
struct ParseCase {
    const char* text;
    std::optional<Bytes> bytes;
};

// The cases set the rules. Commas, spaces, CR and LF all separate numbers, and empty fields are
// skipped. Only the first eight numbers are kept, and a leading plus is allowed. Values over 255,
// negatives, overflow, hex, letters or no number at all reject the whole entry.
TEST(CompEntry, Parsing) {
    const ParseCase cases[] = {
        {"3,1,0,0,0,0,0,255", Bytes{3, 1, 0, 0, 0, 0, 0, 255}},
        {" 7 , 8 ", Bytes{7, 8}},
        {"1\r\n2\n3", Bytes{1, 2, 3}},
        {"1,,2,", Bytes{1, 2}},
        {"1,2,3,4,5,6,7,8,9", Bytes{1, 2, 3, 4, 5, 6, 7, 8}},  // the packet holds eight
        {"+5", Bytes{5}},
        {"256", std::nullopt},
        {"1,-1", std::nullopt},
        {"99999999999", std::nullopt},
        {"", std::nullopt},
        {" , ,", std::nullopt},
        {"abc", std::nullopt},
        {"1,x", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<std::vector<std::uint8_t>> parsed = parseCompEntry(c.text);
        EXPECT_EQ(parsed.has_value(), c.bytes.has_value());
        if (parsed && c.bytes) {
            EXPECT_EQ(*parsed, *c.bytes);
        }
    }
}

// For entry 0, byte 2 bits 0..7 set the eight named fields in order. Here 0xA5 sets bits 0, 2, 5
// and 7. Bytes 3..9 give flags 8*(k-3)+b, so byte 9 bit 7 becomes flag 55.
TEST(CompEntry, DecodingOfEntryZeroAndLaterEntries) {
    GenCompInfo info;
    std::uint8_t packet[10] = {0, 0, 0xA5, 0x01, 0, 0, 0, 0, 0, 0x80};
    decodeCompAnswer(info, 0, packet);
    EXPECT_EQ(info.OneMsEnable, 1);
    EXPECT_EQ(info.secondTubeEnable, 0);
    EXPECT_EQ(info.ABSDoseRate, 1);
    EXPECT_EQ(info.FluoRadCurves, 0);
    EXPECT_EQ(info.AECDataChannelRelated, 0);
    EXPECT_EQ(info.DAPCalibrationUpdate, 1);
    EXPECT_EQ(info.bFunctionConfigDetect, 0);
    EXPECT_EQ(info.bDynamicFilCalib, 1);
    EXPECT_EQ(info.bFunctionEnable[0], 1);
    EXPECT_EQ(info.bFunctionEnable[55], 1);

    // For entry e > 0, bytes 2..9 give flags 64e - 8 + 8*(k-2) + b. Entry 1 byte 2 bit 0 gives 56,
    // and entry 9 byte 9 bit 7 gives 631.
    std::uint8_t later[10] = {0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x80};
    decodeCompAnswer(info, 1, later);
    EXPECT_EQ(info.bFunctionEnable[56], 1);   // 64 - 8
    EXPECT_EQ(info.bFunctionEnable[119], 1);  // 64 + 55
    decodeCompAnswer(info, 9, later);
    EXPECT_EQ(info.bFunctionEnable[568], 1);
    EXPECT_EQ(info.bFunctionEnable[631], 1);

    // Exactly flags 0, 55, 56, 119, 568 and 631 are set, so no decode touched anything else.
    int set = 0;
    for (const auto& flag : info.bFunctionEnable) set += flag;
    EXPECT_EQ(set, 6);

    // The record holds the eight named fields first and the flags from index 8 on. The -1 fill
    // exposes any slot left unwritten.
    std::vector<std::int32_t> record(kCompRecordInts, -1);
    copyCompRecord(info, record.data());
    EXPECT_EQ((std::vector<std::int32_t>(record.begin(), record.begin() + 8)),
              (std::vector<std::int32_t>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(record[8 + 0], 1);
    EXPECT_EQ(record[8 + 56], 1);
    EXPECT_EQ(record[8 + 631], 1);
    EXPECT_EQ(record[8 + 1], 0);
}

// The generator keeps what the library writes to packet 22, per entry, and answers a
// read with it (or with a fixed answer a test gives).
class CompatibilityTest : public LinkTest {
protected:
    // A no-op sleep keeps the retries from waiting, and packet 22 traffic goes to answerCompat.
    void SetUp() override {
        LinkTest::SetUp();
        setCompSleepForTesting([](int) {});
        generator.setAnswer([this](const Bytes& frame) { return answerCompat(frame); });
    }
    // Restores the default sleep before the base TearDown shuts the library down.
    void TearDown() override {
        setCompSleepForTesting(nullptr);
        LinkTest::TearDown();
    }

    void configure(const std::string& compInformation) {
        host.write("Gen/INI/Function.ini", "[Function]\r\nDemo Enable=0\r\n[CompInformation]\r\n" + compInformation);
    }

    // A write to packet 22 carries the entry selector (e/15, e%15) and eight request bytes, stored
    // under that selector and acknowledged. A read returns what was stored, or ten zeros. Then
    // fixedAnswers[e] overwrites data bytes from index 2 on.
    Bytes answerCompat(const Bytes& frame) {
        if (frame.size() < 8 || frame[0] != 0x01 || frame[1] != 0x16) return standardAnswer(frame);
        const std::pair<int, int> entry{frame[5], frame[6]};
        if (frame[3] > 3) {  // a write: 01 16 00 0B 00 e/15 e%15 b2..b9
            if (refuseWrites) return {0x15};
            written[entry] = Bytes(frame.begin() + 5, frame.begin() + 15);
            return {0x06};
        }
        if (silentReads) return {};
        Bytes data = written.count(entry) ? written[entry] : Bytes(10, 0);
        if (auto it = fixedAnswers.find(entry.first * 15 + entry.second); it != fixedAnswers.end())
            for (std::size_t k = 0; k < it->second.size(); ++k) data[2 + k] = it->second[k];
        return bagFrame(0x16, data);
    }

    std::vector<Bytes> compatFrames() const {
        std::vector<Bytes> out;
        for (const Bytes& f : sentFrames())
            if (f.size() > 1 && f[1] == 0x16) out.push_back(f);
        return out;
    }
    std::vector<std::int32_t> record() const {
        std::vector<std::int32_t> r(kCompRecordInts, -1);
        IO_GeneratorCompatibility(r.data());
        return r;
    }
    // The search restarts one past each hit, so overlapping matches are counted too.
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::map<std::pair<int, int>, Bytes> written;
    std::map<int, Bytes> fixedAnswers;
    bool refuseWrites = false;
    bool silentReads = false;
};

// The echoed byte 2 = 3 sets OneMsEnable and secondTubeEnable. Byte 3 = 1 sets flag 0, and byte 9
// = 255 sets flags 48..55. With ABSDoseRate clear, fluoDoseRate goes from 2 to 100.
TEST_F(CompatibilityTest, EntryZeroEchoedSetsFieldsFlagsAndFluoDoseRate) {
    configure("total=1\r\n0=3,1,0,0,0,0,0,255\r\n");
    link->m_pData->fluoDoseRate = 2;
    ASSERT_EQ(IO_GetGeneratorCompatibility(), 1);

    const std::vector<Bytes> frames = compatFrames();
    ASSERT_EQ(frames.size(), 2u);
    // The request: the entry selector, then the eight numbers; then the read-back.
    EXPECT_EQ(Bytes(frames[0].begin() + 5, frames[0].end()), (Bytes{0, 0, 3, 1, 0, 0, 0, 0, 0, 255}));
    EXPECT_EQ(frames[1], (Bytes{0x01, 0x16, 0x00, 0x03, 0x01, 0x00, 0x00}));

    const std::vector<std::int32_t> r = record();
    EXPECT_EQ((std::vector<std::int32_t>(r.begin(), r.begin() + 8)),
              (std::vector<std::int32_t>{1, 1, 0, 0, 0, 0, 0, 0}));
    for (int flag = 0; flag < GenCompInfo::kFlagCount; ++flag)
        EXPECT_EQ(r[8 + flag], flag == 0 || (flag >= 48 && flag <= 55) ? 1 : 0) << "flag " << flag;
    EXPECT_EQ(link->m_pData->fluoDoseRate, 100);

    const std::string t = trace();
    EXPECT_NE(t.find("gen_CompInfo.OneMsEnable :  1\r\n"), std::string::npos);
    EXPECT_NE(t.find("gen_CompInfo.secondTubeEnable :  1\r\n"), std::string::npos);
    EXPECT_NE(t.find("gen_CompInfo.bDynamicFilCalib :  0\r\n"), std::string::npos);
    // The eight fields are traced along with flags 0..54 only, so flag 55 is set but never traced.
    EXPECT_EQ(count(t, "gen_CompInfo."), 8u + 55u);
    EXPECT_NE(t.find("gen_CompInfo.bFunctionEnable0:  1\r\n"), std::string::npos);
    EXPECT_NE(t.find("gen_CompInfo.bFunctionEnable48:  1\r\n"), std::string::npos);
    EXPECT_NE(t.find("gen_CompInfo.bFunctionEnable54:  1\r\n"), std::string::npos);
    EXPECT_EQ(t.find("gen_CompInfo.bFunctionEnable55"), std::string::npos);
}

// "0=4" replaces only request byte 2, so bytes 3..9 keep 0x13..0x19. Bit 2 of 4 sets ABSDoseRate,
// and fluoDoseRate becomes 0. Entry 1's fixed answer sets flags 56 and 113.
TEST_F(CompatibilityTest, LaterEntriesAndShortListsAndAbsDoseRate) {
    configure("total=2\r\n0=4\r\n1=1\r\n");
    // A short list leaves the other request bytes of the packet as they were.
    std::uint8_t* packet = link->m_pData->packet(22);
    for (int k = 2; k < 10; ++k) packet[k] = static_cast<std::uint8_t>(0x10 + k);
    fixedAnswers[1] = {0x01, 0, 0, 0, 0, 0, 0, 0x02};
    link->m_pData->fluoDoseRate = 2;
    ASSERT_EQ(IO_GetGeneratorCompatibility(), 1);

    const std::vector<Bytes> frames = compatFrames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Bytes(frames[0].begin() + 5, frames[0].end()),
              (Bytes{0, 0, 4, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}));
    EXPECT_EQ(Bytes(frames[2].begin() + 5, frames[2].begin() + 8), (Bytes{0, 1, 1}));
    EXPECT_EQ(frames[3], (Bytes{0x01, 0x16, 0x00, 0x03, 0x01, 0x00, 0x01}));

    const std::vector<std::int32_t> r = record();
    EXPECT_EQ(r[2], 1);  // ABSDoseRate from entry 0's byte 2 bit 2
    EXPECT_EQ(link->m_pData->fluoDoseRate, 0);
    EXPECT_EQ(r[8 + 56], 1);   // entry 1, byte 2, bit 0
    EXPECT_EQ(r[8 + 113], 1);  // entry 1, byte 9, bit 1
}

// With no total, nothing is sent and the call still succeeds. The 55 flag lines are traced, but no
// field lines.
TEST_F(CompatibilityTest, NoEntries) {
    configure("");
    ASSERT_EQ(IO_GetGeneratorCompatibility(), 1);
    EXPECT_TRUE(compatFrames().empty());
    EXPECT_EQ(count(trace(), "gen_CompInfo.bFunctionEnable"), 55u);
    EXPECT_EQ(count(trace(), "gen_CompInfo.OneMsEnable"), 0u);
}

struct FailureCase {
    const char* name;
    std::string settings;
    bool refuseWrites;
    bool silentReads;
    std::size_t framesSent;
    const char* trace;
};

// Every failure returns -1 and zeroes the record, including the ABSDoseRate and flag 3 set
// beforehand, and traces no field line. Bad settings send nothing, a refused write stops after one
// frame, and silent reads cost the write plus two reads.
TEST_F(CompatibilityTest, FailuresClearTheRecord) {
    const FailureCase cases[] = {
        {"more than ten entries", "total=11\r\n", false, false, 0,
         "GetGeneratorCompatibilityInformation total is more than 10 :  11\r\n"},
        {"a number above 255", "total=2\r\n0=1\r\n1=256\r\n", false, false, 0,
         "GetGeneratorCompatibilityInformation invalid entry :  1\r\n"},
        {"an entry without a number", "total=1\r\n0=\r\n", false, false, 0,
         "GetGeneratorCompatibilityInformation invalid entry :  0\r\n"},
        {"a missing entry", "total=2\r\n0=1\r\n", false, false, 0,
         "GetGeneratorCompatibilityInformation invalid entry :  1\r\n"},
        {"the write refused", "total=1\r\n0=7\r\n", true, false, 1,
         "GetGeneratorCompatibilityInformation apply 22 err.......\r\n"},
        {"no answer to the read-back (asked twice)", "total=1\r\n0=7\r\n", false, true, 3,
         "GetGeneratorCompatibilityInformation requset 22 err.......\r\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.settings);
        refuseWrites = c.refuseWrites;
        silentReads = c.silentReads;
        link->status().compInfo().ABSDoseRate = 1;
        link->status().compInfo().bFunctionEnable[3] = 1;
        generator.clearFrames();
        const std::string before = trace();
        EXPECT_EQ(IO_GetGeneratorCompatibility(), -1);
        EXPECT_EQ(compatFrames().size(), c.framesSent);
        for (std::int32_t v : record()) ASSERT_EQ(v, 0);
        const std::string added = trace().substr(before.size());
        EXPECT_NE(added.find(c.trace), std::string::npos) << added;
        EXPECT_EQ(count(added, "gen_CompInfo."), 0u);
    }
}

// Entry 0 = 255 sets every named field before entry 1's write is refused, yet the record still
// ends all zero.
TEST_F(CompatibilityTest, FailurePartWayClearsWhatEarlierEntriesSet) {
    configure("total=2\r\n0=255\r\n1=1\r\n");
    generator.setAnswer([this](const Bytes& frame) {
        if (frame.size() > 6 && frame[1] == 0x16 && frame[3] > 3 && frame[6] == 1) return Bytes{0x15};
        return answerCompat(frame);
    });
    EXPECT_EQ(IO_GetGeneratorCompatibility(), -1);
    EXPECT_EQ(compatFrames().size(), 3u);  // entry 0 written and read, entry 1 refused
    for (std::int32_t v : record()) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace kestro::test
