// Data-bag mode units: acknowledgements, replies into the stores, the Version status,
// checksum errors, over-long replies, and units abandoned by silence.

#include <algorithm>
#include <cstring>
#include <chrono>
#include <future>

#include "link/data_bag_stores.h"
#include "parser_fixture.h"

namespace kestro::test {
namespace {

// Copies the whole store of a type into a buffer sized by dataBagStoreSize, so that tests can
// compare a store's full contents before and after a reply.
Bytes storeBytes(int type) {
    Bytes bytes(dataBagStoreSize(type));
    copyDataBagStore(type, bytes.data(), bytes.size());
    return bytes;
}

// Writes the fill value over every byte of the type's store from offset 0. The assertion makes the
// test fail when the write is refused, for example for a type that has no store.
void fillStore(int type, std::uint8_t value) {
    Bytes bytes(dataBagStoreSize(type), value);
    ASSERT_TRUE(writeDataBagStore(type, 0, bytes.data(), bytes.size()));
}

// Drops the last byte of a reply frame, which is its checksum. The stores and the receive buffer
// hold a frame without its checksum.
Bytes withoutChecksum(Bytes frame) {
    frame.pop_back();
    return frame;
}

class DataBagTest : public ParserTest {
protected:
    // The base SetUp creates the link, so data-bag mode can only be switched on after it has run.
    void SetUp() override {
        ParserTest::SetUp();
        link->exchange().setDataBagMode(true);
    }
};

TEST_F(DataBagTest, AcknowledgementsAndTheSwallowingE) {
    process(Bytes{0x06});
    EXPECT_EQ(link->exchange().ackReceived(), 1);
    process(Bytes{0x15});
    EXPECT_EQ(link->exchange().nakReceived(), 1);

    link->exchange().clearAckReceived();
    link->exchange().clearNakReceived();
    // The first 'E' byte swallows the ACK after it, so that ACK is not counted. A stray letter
    // such as 0x42 is a unit of its own, so the NAK after it still counts, as the next assertion
    // shows.
    process(Bytes{'E', 0x06});  // "E" and the ACK after it
    EXPECT_EQ(link->exchange().ackReceived(), 0);
    process(Bytes{0x42, 0x15});  // a stray letter: the NAK after it still counts
    EXPECT_EQ(link->exchange().nakReceived(), 1);
    process(Bytes{0x7F});  // a byte that starts nothing
    EXPECT_EQ(link->exchange().ackReceived(), 0);
    process(Bytes{0x06});
    EXPECT_EQ(link->exchange().ackReceived(), 1);
    EXPECT_TRUE(setFlags().empty());
}

// Each store is prefilled with 0xEE. A reply must overwrite only as many leading bytes as the
// frame has without its checksum. For example, type 1 with a 3-byte payload gives 0x01, 0x01,
// 0x00, 0x03, 0xAA, 0x00, 0x01. Those 7 bytes are stored, and the rest of the store stays 0xEE.
TEST_F(DataBagTest, GoodReplyIsStoredWholeAndRaisesTheFlagOfItsBag) {
    // Type 12 (examined, not stored), 4 (payload only) and 7 (flag by the last bag sent)
    // have their own tests.
    const std::pair<int, int> typeToKind[] = {
        {1, 58},   {2, 59},   {3, 60},   {5, 62},   {6, 63},   {8, 65},   {9, 66},   {10, 67},
        {11, 68},  {13, 109}, {14, 110}, {15, 112}, {16, 82},  {17, 80},  {18, 117}, {19, 118},
        {20, 119}, {21, 120}, {22, 121}, {23, 122}, {24, 123}, {25, 124},
    };
    for (auto [type, kind] : typeToKind) {
        SCOPED_TRACE(type);
        fillStore(type, 0xEE);
        clearFlags();
        // The payload ends with the type number, so every store gets different contents.
        const Bytes frame = reply(static_cast<std::uint8_t>(type), {0xAA, 0x00, static_cast<std::uint8_t>(type)});
        process(frame);
        EXPECT_EQ(setFlags(), std::vector<int>{kind});
        Bytes expected(dataBagStoreSize(type), 0xEE);
        std::copy(frame.begin(), frame.end() - 1, expected.begin());
        EXPECT_EQ(storeBytes(type), expected);
    }
    EXPECT_EQ(link->exchange().dataBagChecksumError(), 0);
}

TEST_F(DataBagTest, WrongChecksumOnlySetsTheChecksumError) {
    const Bytes good = {0x01, 0x05, 0x00, 0x02, 0xAA, 0xBB, 0x6D};
    // The assertion pins the exact bytes that reply() builds, checksum included. The bad frame
    // differs only in its last byte.
    ASSERT_EQ(good, reply(5, {0xAA, 0xBB}));
    Bytes bad = good;
    bad.back() = 0x6E;

    fillStore(5, 0x11);
    process(bad);
    EXPECT_EQ(link->exchange().dataBagChecksumError(), 1);
    EXPECT_TRUE(setFlags().empty());
    // A refused frame leaves the store untouched as well as the flags.
    EXPECT_EQ(storeBytes(5), Bytes(dataBagStoreSize(5), 0x11));

    link->exchange().clearDataBagChecksumError();
    process(good);
    EXPECT_EQ(link->exchange().dataBagChecksumError(), 0);
    EXPECT_EQ(setFlags(), std::vector<int>{62});
    EXPECT_TRUE(std::equal(good.begin(), good.end() - 1, storeBytes(5).begin()));
}

// A type 4 reply carries 453 payload bytes. They land at kTubeBlockOffset, and the test requires
// the 4 bytes before that offset to keep their fill. The frame header is not stored for this type.
TEST_F(DataBagTest, TubeSelectKeepsOnlyItsDataAfterTheFourReservedBytes) {
    fillStore(4, 0xEE);
    Bytes block(453);
    // The pattern k*7, truncated to a byte, differs from byte to byte, so a shifted copy would
    // show.
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<std::uint8_t>(k * 7);
    process(reply(4, block));
    EXPECT_EQ(setFlags(), std::vector<int>{61});
    const Bytes store = storeBytes(4);
    EXPECT_EQ(Bytes(store.begin(), store.begin() + kTubeBlockOffset), Bytes(4, 0xEE));
    EXPECT_EQ(Bytes(store.begin() + kTubeBlockOffset, store.begin() + kTubeBlockOffset + 453), block);
}

// For type 7, the flag raised is the kind recorded by setLastDataBagKind, not a fixed kind per
// type.
TEST_F(DataBagTest, AuxiliaryIoRaisesTheFlagOfTheGroupLastSent) {
    const Bytes frame = reply(7, {0x01, 0x02, 0x03});
    link->exchange().setLastDataBagKind(72);
    process(frame);
    EXPECT_EQ(setFlags(), std::vector<int>{72});

    clearFlags();
    fillStore(7, 0x00);
    link->exchange().setLastDataBagKind(65);  // not an auxiliary group: stored, no flag
    process(frame);
    EXPECT_TRUE(setFlags().empty());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end() - 1, storeBytes(7).begin()));
}

// The status is changed only by a 3-byte payload of 0x00, 0x99, x. Here x = 0x01 gives 0, x = 0x00
// gives 1, and x = 0x05 gives 2. Every other case leaves the status at 7, including the same bytes
// followed by a fourth byte. Flag 69 is raised in every case.
TEST_F(DataBagTest, VersionReplySetsTheStatusAndIsKeptInItsStore) {
    struct Case {
        Bytes payload;
        int status;  // expected bag99Status, the old value was 7
    };
    const Case cases[] = {
        {{0x00, 0x99, 0x01}, 0}, {{0x00, 0x99, 0x00}, 1}, {{0x00, 0x99, 0x05}, 2},
        {{0x00, 0x98, 0x01}, 7}, {{0x01, 0x99, 0x01}, 7}, {{0x00, 0x99, 0x01, 0x00}, 7},
    };
    fillStore(12, 0x33);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        // The status is reset to 7 before each case, so a case that leaves the status unchanged
        // reads as 7.
        link->m_pData->bag99Status = 7;
        clearFlags();
        const Bytes frame = reply(12, c.payload);
        process(frame);
        EXPECT_EQ(link->m_pData->bag99Status.load(), c.status);
        EXPECT_EQ(setFlags(), std::vector<int>{69});
        EXPECT_EQ(Bytes(link->m_RxBuffer, link->m_RxBuffer + frame.size() - 1), withoutChecksum(frame));
        const Bytes store = storeBytes(12);
        EXPECT_EQ(Bytes(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(frame.size() - 1)),
                  withoutChecksum(frame));
    }
    // The longest reply the length byte allows is kept whole.
    const Bytes longest = reply(12, Bytes(255, 0x5A));
    // The store is compared whole. A 255-byte payload plus the 4 header bytes must therefore fill
    // the type 12 store exactly.
    process(longest);
    EXPECT_EQ(storeBytes(12), withoutChecksum(longest));
}

TEST_F(DataBagTest, RepliesWithoutAStoreOrOutsideTheTypeRange) {
    // 26..28 pass their checks and do nothing.
    for (std::uint8_t type : {26, 27, 28}) process(reply(type, {0x01, 0x02}));
    EXPECT_TRUE(setFlags().empty());
    EXPECT_EQ(link->exchange().dataBagChecksumError(), 0);

    // 0 and 29 end the unit after the type byte; what follows is read as new units.
    for (std::uint8_t type : {0, 29}) {
        SCOPED_TRACE(int{type});
        link->exchange().clearAckReceived();
        // After type 0 or 29, the next byte, 0x06, must be counted as an ACK. That proves the unit
        // ended at the type byte.
        process(Bytes{0x01, type, 0x06});
        EXPECT_EQ(link->exchange().ackReceived(), 1);
    }
}

TEST_F(DataBagTest, LengthBeyondTheLongestFrameOfItsTypeIsRefusedAtOnce) {
    // The transmit buffer is filled with a marker here and checked at the end of the test.
    // Handling replies must never write into it.
    std::ranges::fill(link->exchange().txBuffer(), 0x5A);
    struct Case {
        std::uint8_t type;
        std::size_t length;
        bool accepted;
    };
    const Case cases[] = {
        {1, 7, true},    {1, 8, false},   {15, 387, true},  {15, 388, false}, {23, 23, true},   {4, 453, true},
        {4, 454, false}, {12, 255, true}, {12, 256, false}, {26, 508, true},  {26, 509, false}, {5, 0xFFFF, false},
    };
    const Bytes next = reply(5, {0xAA, 0xBB, 0xCC});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.type} << " length " << c.length);
        // Type 5 is not filled because the following reply always rewrites store 5, so a
        // before/after comparison of that store would mean nothing. Types above 25 have no store.
        if (c.type <= 25 && c.type != 5) fillStore(c.type, 0xEE);
        const Bytes before = c.type <= 25 ? storeBytes(c.type) : Bytes{};
        clearFlags();
        Bytes payload(c.length);
        // The first payload byte is 0x30, not 0xEE, so an accepted reply always changes a
        // prefilled store. The EXPECT_NE below relies on this.
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 7 + 0x30);
        Bytes frame = reply(c.type, payload);
        // A refused header is followed at once by the next reply, not by the payload it
        // announced: the next reply must be understood.
        if (!c.accepted) frame.resize(4);
        // The count of trace lines is taken before each case. A refusal must add exactly one line,
        // and an accepted reply none.
        const auto traced = traceLines().size();
        process(concat({frame, next}));
        EXPECT_EQ(link->exchange().dataBagChecksumError(), 0);
        EXPECT_EQ(link->exchange().replyFlag(62), 1) << "the reply after it was lost";
        const std::vector<std::string> lines = traceLines();
        const bool hasStore = c.type <= 25 && c.type != 5;
        if (c.accepted) {
            if (hasStore) {
                EXPECT_NE(storeBytes(c.type), before);
            }
            EXPECT_EQ(lines.size(), traced);
        } else {
            EXPECT_EQ(setFlags(), std::vector<int>{62});
            if (hasStore) {
                EXPECT_EQ(storeBytes(c.type), before);
            }
            ASSERT_EQ(lines.size(), traced + 1);
            EXPECT_EQ(lines.back().rfind("Refused data bag reply longer than its type allows, type =", 0), 0u)
                << lines.back();
        }
    }
    EXPECT_TRUE(std::ranges::all_of(link->exchange().txBuffer(), [](unsigned char b) { return b == 0x5A; }));
}

// A unit whose bytes stop coming is abandoned after the inter-byte limit; the next
// unit is read normally.
using UnitInProgress = ParserTest;

// All cases run on one link, so the dropped-unit counter accumulates across them. The counter must
// not move at 99 ms and must rise at exactly 100 ms.
TEST_F(UnitInProgress, SilenceInsideAUnitAbandonsItAndTheNextUnitIsRead) {
    struct Case {
        const char* what;
        bool dataBagMode;
        Bytes start;  // the bytes that come before the silence
        Bytes after;  // a complete unit after it
    };
    const Case cases[] = {
        {"data-bag header", true, {0x01, 0x05, 0xFF}, reply(5, {0x11, 0x22})},
        {"data-bag payload", true, {0x01, 0x05, 0x00, 0x02, 0x11}, reply(5, {0x11, 0x22})},
        {"data-bag checksum", true, {0x01, 0x05, 0x00, 0x02, 0x11, 0x22}, reply(5, {0x11, 0x22})},
        {"swallowing E", true, {'E'}, Bytes{0x06}},
        {"second letter", false, {'K'}, message("KV081")},
        {"message body", false, {'K', 'V', '0'}, message("KV081")},
        {"message checksum", false, {'K', 'V', '0', '8', '1', 0x03}, message("KV081")},
    };
    std::uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearFlags();
        link->exchange().clearAckReceived();
        // radKV is cleared so that only the message after the silence can set it to 81.
        link->m_pData->radKV = 0;
        link->exchange().setDataBagMode(c.dataBagMode);
        process(c.start);
        advance(std::chrono::milliseconds(99));
        EXPECT_EQ(link->statistics().droppedUnits.load(), dropped) << "abandoned before the limit";
        advance(std::chrono::milliseconds(1));
        EXPECT_EQ(link->statistics().droppedUnits.load(), ++dropped);
        EXPECT_EQ(traceLines().back(), "Abandoned unit from GEN, no byte for ms : 100");
        EXPECT_TRUE(setFlags().empty());
        EXPECT_EQ(link->exchange().dataBagChecksumError(), 0);

        process(c.after);
        // Only the "swallowing E" case follows up with a single byte, an ACK. The other data-bag
        // cases follow up with a type 5 reply, which raises flag 62.
        if (c.dataBagMode && c.after.size() == 1) {
            EXPECT_EQ(link->exchange().ackReceived(), 1);
        } else if (c.dataBagMode) {
            EXPECT_EQ(link->exchange().replyFlag(62), 1);
        } else {
            EXPECT_EQ(link->m_pData->radKV.load(), 81);
        }
    }
}

TEST_F(DataBagTest, UnfinishedReplyHasNoEffect) {
    fillStore(5, 0x22);
    const Bytes frame = reply(5, {0xAA, 0xBB, 0xCC});
    // Each prefix of the frame is abandoned by the 100 ms of silence that follows it. The next,
    // longer prefix therefore starts a new unit instead of continuing the old one.
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        process(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
        advance(std::chrono::milliseconds(100));  // the rest never comes
        EXPECT_TRUE(setFlags().empty());
        EXPECT_EQ(link->exchange().dataBagChecksumError(), 0);
    }
    EXPECT_EQ(storeBytes(5), Bytes(dataBagStoreSize(5), 0x22));
}

// While a DataBagStoreAccess for type 5 exists, processing a type 5 reply blocks. Only after the
// access object is destroyed at the end of the inner scope can the reply be stored and flagged.
TEST_F(DataBagTest, ReplyWaitsWhileAReaderHoldsItsStore) {
    fillStore(5, 0x22);
    const Bytes frame = reply(5, {0xAA, 0xBB});
    std::future<void> parsed;
    {
        DataBagStoreAccess access(5);
        parsed = std::async(std::launch::async, [&] { process(frame); });
        // Processing must still be blocked after 200 ms, with no flag raised. The reader must
        // still see the old contents of the store.
        EXPECT_EQ(parsed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(link->exchange().replyFlag(62), 0);
        EXPECT_EQ(Bytes(access.bytes().begin(), access.bytes().end()), Bytes(dataBagStoreSize(5), 0x22));
    }
    // After the store is released, processing must finish within 5 seconds.
    ASSERT_EQ(parsed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(setFlags(), std::vector<int>{62});
    EXPECT_TRUE(std::equal(frame.begin(), frame.end() - 1, storeBytes(5).begin()));
}

// ---- The store interface ------------------------------------------------------------

TEST(DataBagStores, RefusesWritesOutsideAStore) {
    const std::uint8_t byte = 0x42;
    // Writes are refused for types 0 and 26, and for an offset equal to the store size. A single
    // byte written at the last offset is accepted.
    EXPECT_FALSE(writeDataBagStore(0, 0, &byte, 1));
    EXPECT_FALSE(writeDataBagStore(26, 0, &byte, 1));
    EXPECT_FALSE(writeDataBagStore(1, dataBagStoreSize(1), &byte, 1));
    EXPECT_TRUE(writeDataBagStore(1, dataBagStoreSize(1) - 1, &byte, 1));
    EXPECT_EQ(dataBagStore(1)[dataBagStoreSize(1) - 1], 0x42);
    EXPECT_EQ(dataBagStore(26), nullptr);
    // An access to a type without a store yields an empty view rather than a null pointer.
    EXPECT_TRUE(DataBagStoreAccess(26).bytes().empty());
    EXPECT_EQ(DataBagStoreAccess(23).bytes().size(), dataBagStoreSize(23));
}

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

// The parser's counters follow what it refused, dropped and found damaged.
using LinkCounters = ParserTest;

TEST_F(LinkCounters, ParserCountsNaksChecksumErrorsResyncsAndDroppedUnits) {
    auto run = [&](const Bytes& bytes, bool dataBagMode) {
        link->exchange().setDataBagMode(dataBagMode);
        process(bytes);
    };
    Bytes badSum = message("KV080");
    badSum.back() ^= 0x01;
    // In message mode, this stream produces one checksum error from the corrupted message and
    // resyncs from 'K' followed by a non-letter and from the stray 0x7F. KV081 is then still read.
    run(concat({badSum, Bytes{'K', 0x01}, Bytes{0x7F}, message("KV081")}), false);
    Bytes badBag = reply(5, {1, 2});
    badBag.back() ^= 0x01;
    // In data-bag mode, this stream gives two NAKs, a resync from the stray 0x42, a second
    // checksum error, and a refused 0xFFFF length.
    run(concat({Bytes{0x15, 0x15, 0x42}, badBag, Bytes{0x01, 0x05, 0xFF, 0xFF}}), true);
    // A unit cut short by silence.
    process(Bytes{0x01, 0x05, 0x00});
    // The 100 ms of silence abandons the unfinished header, which gives the single dropped unit.
    advance(std::chrono::milliseconds(100));

    KestroLinkStatistics s{};
    link->statistics().snapshot(s, 0, 0);
    EXPECT_EQ(s.naks, 2u);
    EXPECT_EQ(s.checksumErrors, 2u);
    // 'K' then a non-letter, the stray 0x7F, the stray 0x42 and the 0xFFFF length.
    EXPECT_EQ(s.resyncs, 4u);
    EXPECT_EQ(s.droppedUnits, 1u);
    EXPECT_EQ(link->m_pData->radKV.load(), 81);
}

}  // namespace
}  // namespace kestro::test
