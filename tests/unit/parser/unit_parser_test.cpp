// The byte-level parser on its own: bytes and times in, events out; no link, no
// transport, no clock. Where each unit ends, the same events however the stream is cut,
// and abandonment by silence on a virtual time.

#include <chrono>
#include <random>
#include <vector>

#include "link/unit_parser.h"
#include "parser_fixture.h"

namespace kestro::test {
namespace {

using K = UnitKind;
using std::chrono::milliseconds;

const Clock::TimePoint t0 = Clock::TimePoint(std::chrono::hours(1));

// An event with the bytes its unit left in the buffer.
struct Seen {
    UnitEvent event;
    Bytes unit;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "kind " << static_cast<int>(s.event.kind) << " type " << int{s.event.type} << " length " << s.event.length
        << " bytes " << testing::PrintToString(s.unit);
}

// Feeds the stream in the given pieces (all at t0) and keeps every event.
std::vector<Seen> run(bool dataBagMode, const Bytes& stream, const std::vector<std::size_t>& cuts) {
    UnitParser parser;
    parser.setDataBagMode(dataBagMode);
    std::vector<Seen> seen;
    std::size_t from = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t to = k < cuts.size() ? cuts[k] : stream.size();
        std::span<const std::uint8_t> piece(stream.data() + from, to - from);
        while (!piece.empty()) {
            const UnitParser::Fed fed = parser.feed(piece, t0);
            EXPECT_GT(fed.used, 0u);
            EXPECT_TRUE(fed.used == piece.size() || fed.unitEnded()) << "stopped inside a unit";
            for (const UnitEvent& e : fed.events) {
                const auto bytes = parser.unitBytes();
                seen.push_back({e, e.endsUnit() ? Bytes(bytes.begin(), bytes.end()) : Bytes{}});
            }
            piece = piece.subspan(fed.used);
        }
        from = to;
    }
    EXPECT_FALSE(parser.inUnit());
    return seen;
}

std::vector<K> kinds(const std::vector<Seen>& seen) {
    std::vector<K> out;
    for (const Seen& s : seen) out.push_back(s.event.kind);
    return out;
}

struct Stream {
    const char* what;
    bool dataBagMode;
    Bytes bytes;
    std::vector<K> expected;
};

std::vector<Stream> streams() {
    Bytes badMessage = message("KV080");
    badMessage.back() ^= 0x01;
    Bytes badReply = reply(6, {1, 2, 3});
    badReply.back() ^= 0x01;
    Bytes overlong(UnitParser::kBufferSize + 20, 'Q');
    overlong.push_back(0x03);
    overlong.push_back(0x00);
    return {
        {"message mode",
         false,
         concat({message("KV080"), Bytes{'x'}, Bytes{'A', '2'}, message("MC00100 FC00200"), badMessage, overlong,
                 message("ST003")}),
         {K::Message, K::Resync, K::Resync, K::Message, K::MessageChecksumError, K::MessageOverlong, K::Message}},
        {"data-bag mode",
         true,
         concat({Bytes{0x06, 0x15, 'E', 0x06, 0x42, 0x15, 0x7F}, reply(5, {0xAA, 0xBB}), message("PR1"),
                 Bytes{0x01, 0x00, 0x01, 0x1D, 0x01, 0x01, 0xFF, 0xFF}, badReply, reply(12, Bytes(255, 0x5A)),
                 reply(26, {}), Bytes{'E', 'E'}}),
         {K::Ack, K::Nak, K::SwallowedE, K::StrayLetter, K::Nak, K::Resync, K::DataBagReply, K::Message, K::Resync,
          K::Resync, K::DataBagRefused, K::DataBagChecksumError, K::DataBagReply, K::DataBagReply, K::SwallowedE}},
    };
}

TEST(UnitParser, TheSameStreamGivesTheSameEventsHoweverItIsCut) {
    for (const Stream& s : streams()) {
        SCOPED_TRACE(s.what);
        const std::vector<Seen> whole = run(s.dataBagMode, s.bytes, {});
        EXPECT_EQ(kinds(whole), s.expected);

        std::vector<std::size_t> everyByte;
        for (std::size_t k = 1; k < s.bytes.size(); ++k) everyByte.push_back(k);
        EXPECT_EQ(run(s.dataBagMode, s.bytes, everyByte), whole);

        std::mt19937 random(7);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> cuts;
            for (std::size_t at = 0;;) {
                at += 1 + random() % 40;
                if (at >= s.bytes.size()) break;
                cuts.push_back(at);
            }
            EXPECT_EQ(run(s.dataBagMode, s.bytes, cuts), whole) << "round " << round;
        }

        UnitParser parser;
        parser.setDataBagMode(s.dataBagMode);
        std::vector<UnitEvent> all = parser.feedAll(s.bytes, t0);
        ASSERT_EQ(all.size(), whole.size());
        for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k], whole[k].event);
    }
}

TEST(UnitParser, WhatEachUnitCarries) {
    const std::vector<Seen> bags = run(true, concat({reply(5, {0xAA, 0xBB}), Bytes{0x01, 0x01, 0x00, 0x08}}), {});
    ASSERT_EQ(bags.size(), 2u);
    EXPECT_EQ(bags[0].event, (UnitEvent{K::DataBagReply, 5, 2}));
    EXPECT_EQ(bags[0].unit, (Bytes{0x01, 0x05, 0x00, 0x02, 0xAA, 0xBB}));
    // Type 1 carries at most 7 data bytes: the header alone is refused.
    EXPECT_EQ(bags[1].event, (UnitEvent{K::DataBagRefused, 1}));
    EXPECT_EQ(bags[1].unit, (Bytes{0x01, 0x01, 0x00, 0x08}));

    Bytes bad = reply(5, {0xAA, 0xBB});
    bad.back() = 0x6E;
    EXPECT_EQ(run(true, bad, {}).at(0).event, (UnitEvent{K::DataBagChecksumError, 5, 2, 0x6D, 0x6E}));

    // A message: its bytes up to the ETX. One met in data-bag mode is the same.
    for (bool dataBagMode : {false, true}) {
        const std::vector<Seen> seen = run(dataBagMode, message("KV080"), {});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].event, (UnitEvent{K::Message, 0, 6}));
        EXPECT_EQ(seen[0].unit, (Bytes{'K', 'V', '0', '8', '0', 0x03}));
    }
    // Message mode knows no acknowledgements.
    EXPECT_EQ(kinds(run(false, Bytes{0x06, 0x15}, {})), (std::vector<K>{K::Resync, K::Resync}));
}

TEST(UnitParser, FeedStopsAtTheEndOfEachUnit) {
    struct Case {
        const char* what;
        bool dataBagMode;
        Bytes bytes;
        std::vector<std::size_t> used;  // per feed, until the bytes are used up
    };
    const Case cases[] = {
        // "x" and "1" alone, "A" with the "2", then the message.
        {"stray bytes", false, concat({Bytes{'x', '1', 'A', '2'}, message("KV090")}), {1, 1, 2, 7}},
        // "E" with the ACK after it, a stray letter with the NAK after it, a stray byte, an ACK.
        {"swallowing E", true, Bytes{'E', 0x06, 0x42, 0x15, 0x7F, 0x06}, {2, 2, 1, 1}},
        {"type 0", true, Bytes{0x01, 0x00, 0x06}, {2, 1}},
        {"type 29", true, Bytes{0x01, 29, 0x06}, {2, 1}},
        {"refused length", true, concat({Bytes{0x01, 0x05, 0xFF, 0xFF}, reply(5, {1})}), {4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnitParser parser;
        parser.setDataBagMode(c.dataBagMode);
        std::span<const std::uint8_t> rest(c.bytes);
        std::vector<std::size_t> used;
        while (!rest.empty()) {
            const UnitParser::Fed fed = parser.feed(rest, t0);
            EXPECT_TRUE(fed.unitEnded());
            used.push_back(fed.used);
            rest = rest.subspan(fed.used);
        }
        EXPECT_EQ(used, c.used);
    }
}

TEST(UnitParser, TheModeIsTakenAtAUnitsFirstByte) {
    UnitParser parser;
    const Bytes stream = concat({Bytes{'K', 'V'}, Bytes{'0', '8', '0', 0x03, 0x3C}, Bytes{0x06}});
    parser.feed(std::span(stream).first(2), t0);
    parser.setDataBagMode(true);  // mid-message: the message is read to its end
    UnitParser::Fed fed = parser.feed(std::span(stream).subspan(2), t0);
    EXPECT_EQ(fed.events.begin()->kind, K::Message);
    fed = parser.feed(std::span(stream).subspan(2 + fed.used), t0);
    EXPECT_EQ(fed.events.begin()->kind, K::Ack);
}

TEST(UnitParser, SilenceAbandonsTheUnitInProgressOnly) {
    struct Case {
        const char* what;
        bool dataBagMode;
        Bytes start;
    };
    const Case cases[] = {
        {"data-bag header", true, {0x01, 0x05, 0xFF}},
        {"data-bag payload", true, {0x01, 0x05, 0x00, 0x02, 0x11}},
        {"data-bag checksum", true, {0x01, 0x05, 0x00, 0x02, 0x11, 0x22}},
        {"swallowing E", true, {'E'}},
        {"letter in data-bag mode", true, {'P'}},
        {"second letter", false, {'K'}},
        {"message body", false, {'K', 'V', '0'}},
        {"message checksum", false, {'K', 'V', '0', '8', '1', 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnitParser parser;
        parser.setDataBagMode(c.dataBagMode);
        // Idle: time alone does nothing.
        EXPECT_TRUE(parser.expire(t0 + std::chrono::hours(1)).empty());
        ASSERT_TRUE(parser.feed(c.start, t0).events.empty());
        ASSERT_EQ(parser.deadline(), t0 + milliseconds(100));
        EXPECT_TRUE(parser.expire(t0 + milliseconds(99)).empty());
        // Bytes that come, however late they are handed in, continue the unit: only a
        // call with the time alone says that nothing came.
        const UnitParser::Fed late = parser.feed({}, t0 + milliseconds(100));
        ASSERT_EQ(late.events.size(), 1u);
        EXPECT_EQ(*late.events.begin(), (UnitEvent{K::Abandoned, 0, 0, 0, 0, 100}));
        EXPECT_FALSE(parser.inUnit());
        EXPECT_TRUE(parser.expire(t0 + milliseconds(500)).empty());

        // The next unit is read from its first byte.
        const Bytes next = c.dataBagMode ? reply(5, {0x11, 0x22}) : message("KV081");
        const std::vector<UnitEvent> events = parser.feedAll(next, t0 + milliseconds(600));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, c.dataBagMode ? K::DataBagReply : K::Message);
    }

    // The limit runs from the last byte, not from the unit's start.
    UnitParser parser(250);
    parser.feed(Bytes{'K'}, t0);
    parser.feed(Bytes{'V'}, t0 + milliseconds(200));
    EXPECT_TRUE(parser.expire(t0 + milliseconds(449)).empty());
    EXPECT_EQ(parser.expire(t0 + milliseconds(450)).begin()->limit, 250);
}

TEST(UnitParser, UnfinishedUnitsMakeNoEvent) {
    const Bytes frame = reply(5, {0xAA, 0xBB, 0xCC});
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        UnitParser parser;
        parser.setDataBagMode(true);
        EXPECT_TRUE(parser.feedAll(std::span(frame).first(cut), t0).empty()) << cut;
        EXPECT_TRUE(parser.inUnit());
    }
}

// ---- Units over CAN frames ----------------------------------------------------------

using Frame = std::array<std::uint8_t, 8>;

TEST(FrameUnits, TheRestOfAFrameIsDroppedAndMessagesHaveAFrameBudget) {
    UnitParser parser;
    FrameUnits units(parser, 2);
    // A reply that ends inside its second frame: the ACKs after it are no units.
    const Bytes bag = reply(6, {1, 2, 3, 4, 5});  // 10 bytes
    parser.setDataBagMode(true);
    EXPECT_TRUE(units.feedFrame(Frame{bag[0], bag[1], bag[2], bag[3], bag[4], bag[5], bag[6], bag[7]}, t0).empty());
    const UnitEvents end = units.feedFrame(Frame{bag[8], bag[9], 0x06, 0x06, 0x06, 0x06, 0x06, 0x06}, t0);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end.begin()->kind, K::DataBagReply);
    EXPECT_FALSE(units.inUnit());

    // A message may take two further frames here, and no third.
    parser.setDataBagMode(false);
    const Frame text{'K', 'V', '0', '8', '0', ' ', ' ', ' '};
    const Frame spaces{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_TRUE(units.feedFrame(text, t0).empty());
    EXPECT_TRUE(units.feedFrame(spaces, t0).empty());
    const UnitEvents spent = units.feedFrame(spaces, t0);
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(*spent.begin(), (UnitEvent{K::FrameBudgetSpent, 0, 0, 0, 0, 2}));
    EXPECT_FALSE(units.inUnit());
    // A data-bag reply has no frame budget.
    parser.setDataBagMode(true);
    const Bytes longBag = reply(26, Bytes(30, 0x11));
    std::vector<UnitEvent> events;
    for (std::size_t at = 0; at < longBag.size(); at += 8) {
        Frame f{};
        for (std::size_t k = 0; k < 8 && at + k < longBag.size(); ++k) f[k] = longBag[at + k];
        const UnitEvents e = units.feedFrame(f, t0);
        events.insert(events.end(), e.begin(), e.end());
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, K::DataBagReply);
}

}  // namespace
}  // namespace kestro::test
