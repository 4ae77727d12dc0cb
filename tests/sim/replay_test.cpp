// The replay's matching of requests against a script, without a line: which recorded
// units a request releases, and which requests count as divergences.

#include <gtest/gtest.h>

#include "kestro_sim/replay.h"

namespace kestro::sim::test {
namespace {

// Uses the replay's own framing, so requests and expected units are the exact bytes the replayer
// compares.
Bytes msg(std::string_view text) { return frameText(text); }

// ST, KV090, HE? (polled twice in the recording), MA?, with the generator's units; ER220
// came by itself after the first HE? answer.
ReplayScript script() {
    // Preamble units go out before the first step's answer; each step pairs a recorded request
    // with the units recorded after it.
    ReplayScript s;
    s.preamble = {msg("ST001")};
    s.steps = {{msg("ST"), {msg("ST002")}},
               {msg("KV090"), {msg("KV090")}},
               {msg("HE?"), {msg("HE000"), msg("ER220")}},
               {msg("HE?"), {msg("HE001")}},
               {msg("MA?"), {msg("MA01000")}}};
    return s;
}

std::vector<Bytes> messages(std::initializer_list<std::string_view> texts) {
    std::vector<Bytes> out;
    for (std::string_view t : texts) out.push_back(msg(t));
    return out;
}

TEST(Replay, RequestsInOrderGetTheirRecordedUnitsAndThePreambleFirst) {
    Replayer r(script());
    // The first request releases the preamble ST001 ahead of its own ST002.
    EXPECT_EQ(r.onRequest(msg("ST")).send, messages({"ST001", "ST002"}));
    EXPECT_EQ(r.onRequest(msg("KV090")).send, messages({"KV090"}));
    EXPECT_EQ(r.onRequest(msg("HE?")).send, messages({"HE000", "ER220"}));
    EXPECT_EQ(r.onRequest(msg("HE?")).send, messages({"HE001"}));
    EXPECT_EQ(r.onRequest(msg("MA?")).send, messages({"MA01000"}));
    EXPECT_TRUE(r.finish().divergences.empty());
    EXPECT_EQ(r.divergences(), 0u);
    EXPECT_EQ(r.requestsAnswered(), 5u);
}

TEST(Replay, PollsMadeFewerOrMoreTimesThanRecordedAreNotDivergences) {
    Replayer r(script());
    r.onRequest(msg("ST"));
    r.onRequest(msg("KV090"));
    // No poll before MA?: both recorded polls are skipped, their units (the error report
    // among them) still sent in the recorded order.
    ReplayAnswer a = r.onRequest(msg("MA?"));
    EXPECT_EQ(a.send, messages({"HE000", "ER220", "HE001", "MA01000"}));
    EXPECT_TRUE(a.divergences.empty());
    // One note per skipped poll: two skipped HE? steps give two notes and no divergence.
    EXPECT_EQ(a.notes.size(), 2u);
    // A poll more than recorded: the direct answer of its last time, not ER220 again.
    a = r.onRequest(msg("HE?"));
    EXPECT_EQ(a.send, messages({"HE001"}));
    EXPECT_TRUE(a.divergences.empty());
    EXPECT_EQ(r.divergences(), 0u);
}

TEST(Replay, DivergencesAreCountedAndTheSessionStaysInStep) {
    struct Case {
        const char* name;
        std::vector<Bytes> requests;
        std::vector<Bytes> lastSent;  // what the last request released
        std::size_t divergences;      // after finish()
        const char* text;             // in the first divergence
    };
    // Each case expects what the last request released, the divergences counted after finish(),
    // and a substring of the first divergence's text.
    const Case cases[] = {
        {"other operand", {msg("ST"), msg("KV095")}, messages({"KV090"}), 2, "KV095 where the capture has KV090"},
        {"not held", {msg("ST"), msg("FLK?")}, {}, 3, "FLK?: a request the capture does not hold"},
        {"skipped once-only request",
         {msg("ST"), msg("HE?")},
         messages({"KV090", "HE000", "ER220"}),
         2,
         "request 2 of the capture (KV090) was not made before HE?"},
        {"session ends early",
         {msg("ST"), msg("KV090"), msg("HE?"), msg("HE?")},
         messages({"HE001"}),
         1,
         "request 5 of the capture (MA?) was not made"},
    };
    // Each case runs on a fresh Replayer. Divergences returned by requests and by finish are
    // gathered in order, and their number must equal divergences().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Replayer r(script());
        std::vector<std::string> said;
        ReplayAnswer a;
        for (const Bytes& request : c.requests) {
            a = r.onRequest(request);
            said.insert(said.end(), a.divergences.begin(), a.divergences.end());
        }
        // a holds only the answer to the last request, since each loop turn overwrites it.
        EXPECT_EQ(a.send, c.lastSent);
        const ReplayAnswer end = r.finish();
        said.insert(said.end(), end.divergences.begin(), end.divergences.end());
        EXPECT_EQ(r.divergences(), c.divergences);
        EXPECT_EQ(said.size(), c.divergences);
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said[0].find(c.text), std::string::npos) << said[0];
    }
}

// The console: a header, two blocks and the answers recorded after each.
ReplayScript consoleScript() {
    ReplayScript s;
    // A four-byte header answered by 0x06, nine 0x11 bytes answered by 0x06, and five 0x22 bytes
    // answered by 0x06 then 0x04.
    s.steps = {{{0xFF, 0x01, 0xFF, 0x01}, {{0x06}}}, {Bytes(9, 0x11), {{0x06}}}, {Bytes(5, 0x22), {{0x06}, {0x04}}}};
    return s;
}

TEST(ConsoleReplay, TheBytesMatchHoweverTheyAreCut) {
    const Bytes stream = [] {
        Bytes b{0xFF, 0x01, 0xFF, 0x01};
        b.insert(b.end(), 9, 0x11);
        b.insert(b.end(), 5, 0x22);
        return b;
    }();
    // The 18-byte stream is cut in different places for each size. Chunks of 7 split it at bytes 7
    // and 14, inside the second and third requests, and each size must yield the same four
    // answers.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        ConsoleReplayer r(consoleScript());
        std::vector<Bytes> sent;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk is clamped to the end of the stream.
            const auto end = stream.begin() + static_cast<long>(std::min(stream.size(), at + chunk));
            const ReplayAnswer a = r.onBytes(Bytes(stream.begin() + static_cast<long>(at), end));
            EXPECT_TRUE(a.divergences.empty());
            sent.insert(sent.end(), a.send.begin(), a.send.end());
        }
        EXPECT_EQ(sent, (std::vector<Bytes>{{0x06}, {0x06}, {0x06}, {0x04}}));
        EXPECT_TRUE(r.finish().divergences.empty());
        EXPECT_EQ(r.summary(), "console replay: 3 of 3 requests, 3 answered as recorded, 0 divergences");
    }
}

TEST(ConsoleReplay, ADifferentByteBytesAfterTheEndAndAnUnfinishedRequestAreDivergences) {
    ConsoleReplayer r(consoleScript());
    r.onBytes({0xFF, 0x01, 0xFF, 0x01});
    Bytes block(9, 0x11);
    block[4] = 0x10;
    // Byte 4 of the second block differs, yet the block still counts as request 2 and gets its
    // recorded 0x06.
    ReplayAnswer a = r.onBytes(block);
    ASSERT_EQ(a.divergences.size(), 1u);
    EXPECT_EQ(a.divergences[0],
              "console: request 2 of the capture (9 bytes) differs at byte 4: 10 where the capture has 11");
    EXPECT_EQ(a.send, (std::vector<Bytes>{{0x06}}));  // still in step
    // Two of the third request's five bytes release nothing, and finish then reports that request
    // unfinished: two divergences in all.
    a = r.onBytes({0x22, 0x22});
    EXPECT_TRUE(a.send.empty());
    a = r.finish();
    ASSERT_EQ(a.divergences.size(), 1u);
    EXPECT_EQ(a.divergences[0],
              "console: 1 of the capture's 3 requests not made, from request 3 (2 of its 5 bytes came)");
    EXPECT_EQ(r.divergences(), 2u);

    ConsoleReplayer after(consoleScript());
    Bytes all{0xFF, 0x01, 0xFF, 0x01};
    all.insert(all.end(), 9, 0x11);
    all.insert(all.end(), 5, 0x22);
    // A single 0x33 after the complete capture is reported as its own divergence.
    all.push_back(0x33);
    a = after.onBytes(all);
    ASSERT_EQ(a.divergences.size(), 1u);
    EXPECT_EQ(a.divergences[0], "console: 1 byte after the capture's last request: 33");
}

}  // namespace
}  // namespace kestro::sim::test
