// Packet apply and restore: write frames built on the last reply, the read-before-write
// conditions, NAK and silence, tube backup and restore requests, and one packet
// operation at a time.

#include <atomic>
#include <filesystem>
#include <thread>

#include "link_fixture.h"

namespace kestro::test {
namespace {

using ApplyTest = LinkTest;

// A read of packet 1 must come first, since its write is built on the last reply. The write
// carries F4 as 0x00 and then image bytes 231..236 (0x30..0x35), so the length field 0x0007 covers
// F4 plus six bytes; image[237], the seventh store byte, is not sent.
TEST_F(ApplyTest, GeneratorTimeWritesSixBytesAfterARead) {
    replies[1] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(IO_RefreshModelData(1, 0), 1);
    for (int i = 0; i < 7; ++i) image[231 + i] = static_cast<std::uint8_t>(0x30 + i);
    // Clearing here leaves only the write's frame, so the read request made above does not count
    // toward the single frame expected.
    generator.clearFrames();
    ASSERT_EQ(IO_UtilityModelData(1, 0), 1);
    const auto raw = generator.frames();
    ASSERT_EQ(raw.size(), 1u);
    // The raw frame is one byte longer than the eleven bytes compared below, which come through
    // sentFrames().
    EXPECT_EQ(raw[0].size(), 12u);
    EXPECT_EQ(sentFrames()[0], (Bytes{0x01, 0x01, 0x00, 0x07, 0x00, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35}));
}

// One call that must be refused: the packet and parameter passed, and whether it goes through the
// restore entry IO_UtilityModelData1 instead of the apply entry IO_UtilityModelData.
struct Refusal {
    int packet;
    int param;
    bool restore;
};

// Every refusal returns 0, writes no frame and still logs both the start line and the failure
// line; the first six cases fail only because no read has happened yet in this fixture.
TEST_F(ApplyTest, RefusalsSendNothing) {
    // Before any read: the packets whose write is built on their last reply.
    for (const Refusal r :
         {Refusal{1, 0, false}, Refusal{4, 1, false}, Refusal{8, 1, false}, Refusal{9, 1, false}, Refusal{10, 0, false},
          Refusal{11, 0, false},
          // read-only, out of range, or not writable this way
          Refusal{2, 0, false}, Refusal{3, 0, false}, Refusal{6, 0, false}, Refusal{6, 7, false}, Refusal{7, 0, false},
          Refusal{9, 0, true}, Refusal{14, 4, false}, Refusal{14, 260, true}, Refusal{16, 16, false},
          Refusal{18, 1, false}, Refusal{21, 9, false}, Refusal{21, -1, true}, Refusal{25, 1, false},
          Refusal{22, 1, true}, Refusal{4, 3, true}, Refusal{0, 1, false}, Refusal{26, 1, true}}) {
        SCOPED_TRACE("packet " + std::to_string(r.packet) + " param " + std::to_string(r.param) +
                     (r.restore ? " restore" : " apply"));
        // Only trace text added after this point is searched, so lines from earlier iterations
        // cannot satisfy the checks.
        const std::string before = trace();
        EXPECT_EQ(r.restore ? IO_UtilityModelData1(r.packet, r.param) : IO_UtilityModelData(r.packet, r.param), 0);
        EXPECT_TRUE(generator.frames().empty());
        const std::string lines = trace().substr(before.size());
        EXPECT_NE(lines.find(r.restore ? "Restoring Databag :  " : "Applying Databag :  "), std::string::npos);
        EXPECT_NE(lines.find(r.restore ? "RS Failed!" : "Apply Failed!"), std::string::npos);
    }
    // After a read of AEC Setup its channel must still be 1..4.
    ASSERT_EQ(IO_RefreshModelData(8, 1), 1);
    generator.clearFrames();
    // Channel 5 lies outside 1..4, so even with a stored reply the apply is refused and nothing is
    // written.
    EXPECT_EQ(IO_UtilityModelData(8, 5), 0);
    EXPECT_TRUE(generator.frames().empty());
    // Channel 2 through GSIApplyDataPacket succeeds on the same stored reply, which shows the
    // refusal above came from the channel check.
    EXPECT_EQ(GSIApplyDataPacket(8, 2), 1);
}

// Packet 5 needs no earlier read: the apply itself sends the read request 01 05 00 01 01 and
// builds the write on that reply. The write keeps reply bytes 0, 2, 4 and 6 and puts image bytes
// 0..3 in between, so F6 is image[0] = 0xB0, sitting between reply[0] = 0xA0 and reply[2] = 0xA2.
TEST_F(ApplyTest, GeneratorLimitsInterleaveImageAndReply) {
    replies[5] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    image[0] = 0xB0;
    image[1] = 0xB1;
    image[2] = 0xB2;
    image[3] = 0xB3;
    ASSERT_EQ(IO_UtilityModelData(5, 0), 1);
    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Bytes{0x01, 0x05, 0x00, 0x01, 0x01}));
    EXPECT_EQ(frames[1], (Bytes{0x01, 0x05, 0x00, 0x09, 0x00, 0xA0, 0xB0, 0xA2, 0xB1, 0xA4, 0xB2, 0xA6, 0xB3}));
    EXPECT_EQ(image[0], 0xB0);  // the read before the write does not touch the image
}

// The write is 27 bytes: five header bytes with length 0x17, the selector 3 sent as 0x04 in F5,
// image bytes 444..463 in F6..F25, and in F26 the last of the 23 reply bytes from the read.
TEST_F(ApplyTest, AecRlfKeepsTheCallersSelectorAndTheReplysLastByte) {
    Bytes reply = patternData(9, 23);  // F4..F26
    replies[9] = reply;
    ASSERT_EQ(IO_RefreshModelData(9, 1), 1);
    for (int i = 0; i < 20; ++i) image[444 + i] = static_cast<std::uint8_t>(0xC0 + i);
    generator.clearFrames();
    ASSERT_EQ(IO_UtilityModelData(9, 3), 1);
    const Bytes f = sentFrames().at(0);
    ASSERT_EQ(f.size(), 27u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x01, 0x09, 0x00, 0x17, 0x00, 0x04}));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(f[static_cast<std::size_t>(6 + i)], 0xC0 + i);
    EXPECT_EQ(f[26], reply[22]);
}

// The 63 reply bytes move one place up, reply byte i landing in F(i+5), and image bytes overlay
// four runs: 386..397 in F5..F16, 402..412 in F21..F31, 413..432 in F40..F59 and 433 in F62. Since
// image[i] is i-300, an overlaid byte equals its source index minus 300, so F21 holds 102; image
// 398..401 never appear.
TEST_F(ApplyTest, FluoSetupShiftsTheReplyBehindTheCommandByte) {
    const Bytes d = patternData(11);  // F4..F66
    ASSERT_EQ(IO_RefreshModelData(11, 0), 1);
    for (int i = 386; i < 434; ++i) image[i] = static_cast<std::uint8_t>(i - 300);
    generator.clearFrames();
    ASSERT_EQ(IO_UtilityModelData(11, 0), 1);
    const Bytes f = sentFrames().at(0);
    ASSERT_EQ(f.size(), 68u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0x01, 0x0B, 0x00, 0x40, 0x00}));
    for (std::size_t k = 5; k < 68; ++k) {
        std::uint8_t expected = d[k - 5];  // the reply, one position up
        if (k <= 16)
            expected = static_cast<std::uint8_t>(386 - 300 + (k - 5));
        else if (k >= 21 && k <= 31)
            expected = static_cast<std::uint8_t>(402 - 300 + (k - 21));
        else if (k >= 40 && k <= 59)
            expected = static_cast<std::uint8_t>(413 - 300 + (k - 40));
        else if (k == 62)
            expected = static_cast<std::uint8_t>(433 - 300);
        EXPECT_EQ(f[k], expected) << "F" << k;
    }
}

// Packet 7 needs no read and writes one frame per group: F5 is 0x03, F6 is the group number g, and
// six image bytes follow from 356 + 6g, so group 2 carries image 368..373, values 0x8C..0x91.
TEST_F(ApplyTest, AuxiliaryIoWritesFiveGroups) {
    for (int i = 0; i < 30; ++i) image[356 + i] = static_cast<std::uint8_t>(0x80 + i);
    ASSERT_EQ(IO_UtilityModelData(7, 4), 1);
    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 5u);
    for (std::size_t g = 0; g < 5; ++g) {
        Bytes expected = {0x01, 0x07, 0x00, 0x09, 0x00, 0x03, static_cast<std::uint8_t>(g)};
        for (std::size_t k = 0; k < 6; ++k) expected.push_back(static_cast<std::uint8_t>(0x80 + 6 * g + k));
        EXPECT_EQ(frames[g], expected) << g;
    }
}

// Packet 17 goes out with index 0x0C, and only the first five of the fifteen seeded bytes (image
// 1494..1498) follow F4.
TEST_F(ApplyTest, VersionSendsTenBytes) {
    for (int i = 0; i < 15; ++i) image[1494 + i] = static_cast<std::uint8_t>(0x61 + i);
    ASSERT_EQ(IO_UtilityModelData(17, 0), 1);
    EXPECT_EQ(sentFrames().at(0), (Bytes{0x01, 0x0C, 0x00, 0x06, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65}));
}

// Selector bytes derived from the parameter open each write's data, through either entry; for
// packets 25 and 22 they take the place of the first two store bytes, and the store continues from
// its third byte.
TEST_F(ApplyTest, SelectorPatches) {
    struct Case {
        int packet, param;
        bool restore;
        Bytes head;  // F0..F6 of the write
        std::size_t size;
    };
    // These are the first two bytes of the packet 25 and packet 22 stores, seeded so that they
    // would show if they leaked into F5 and F6.
    image[1108] = 0xD0;
    image[1109] = 0xD1;
    image[314] = 0xE0;
    image[315] = 0xE1;
    const Case cases[] = {
        {25, 37, true, {0x01, 0x19, 0x01, 0x83, 0x00, 0x03, 0x07}, 391},
        {22, 37, false, {0x01, 0x16, 0x00, 0x0B, 0x00, 0x02, 0x07}, 15},
        {23, 37, false, {0x01, 0x17, 0x00, 0x17, 0x00, 0x07, 0x03}, 27},
        {24, 37, true, {0x01, 0x18, 0x00, 0x0B, 0x00, 0x02, 0x07}, 15},
        {14, 258, false, {0x01, 0x0F, 0x01, 0x83, 0x00, 0x01, 0x02}, 391},
        {16, 15, true, {0x01, 0x11, 0x00, 0xCB, 0x00, 0x00, 0x0F}, 207},
        {12, 3, false, {0x01, 0x0D, 0x00, 0x1C, 0x00, 0x02}, 32},
        {18, 2, false, {0x01, 0x12, 0x00, 0x47, 0x02}, 75},
        {21, 3, true, {0x01, 0x15, 0x00, 0x4A, 0x00, 0x03}, 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("packet " + std::to_string(c.packet));
        generator.clearFrames();
        ASSERT_EQ(c.restore ? IO_UtilityModelData1(c.packet, c.param) : IO_UtilityModelData(c.packet, c.param), 1);
        const Bytes f = sentFrames().at(0);
        EXPECT_EQ(f.size(), c.size);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
        if (c.packet == 25) {
            // From F7 on, packet 25's write is exactly image 1110..1493, 384 bytes, filling the
            // frame to its 391 bytes.
            EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 391), Bytes(image + 1110, image + 1494));
        }
        if (c.packet == 22) {
            EXPECT_EQ(Bytes(f.begin() + 7, f.end()), Bytes(image + 316, image + 324));
        }
    }
}

// A NAK (0x15) ends the apply after a single frame; silence makes the link send the frame once
// more and give up only after at least 900 ms, two frames in all.
TEST_F(ApplyTest, NakFailsAtOnceAndSilenceAfterTwoAttempts) {
    generator.setAnswer([](const Bytes&) { return Bytes{0x15}; });
    EXPECT_EQ(IO_UtilityModelData(15, 0), 0);
    EXPECT_EQ(generator.frames().size(), 1u);
    generator.clearFrames();
    generator.setAnswer([](const Bytes&) { return Bytes{}; });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(IO_UtilityModelData(15, 0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(generator.frames().size(), 2u);
    EXPECT_NE(trace().find("Apply Failed!"), std::string::npos);
}

// The read fails on the NAK; the write after it, with normal answers back, must not take that
// earlier NAK as its own reply.
TEST_F(ApplyTest, ANakLeftFromAReadDoesNotFailTheNextWrite) {
    generator.setAnswer([](const Bytes&) { return Bytes{0x15}; });
    EXPECT_EQ(IO_RefreshModelData(15, 0), 0);  // a read is not answered by NAK
    generator.setAnswer([this](const Bytes& f) { return standardAnswer(f); });
    EXPECT_EQ(IO_UtilityModelData(15, 0), 1);
}

// After the read, the write is 454 bytes: 01 04 01 C2 and F4 0x00, then the first 449 of the 453
// reply bytes with store bytes patched in, store byte 0 into T0, 1 into T4, 12 into T422 and 39
// into T51.
TEST_F(ApplyTest, TubeSelectWritesTheBlockBehindItsHeader) {
    Bytes t(453);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 3 + 1);
    // The pattern would give t[0] = 1, the same as p[0], so zeroing it makes the patch of T0
    // visible.
    t[0] = 0;
    replies[4] = t;
    ASSERT_EQ(IO_RefreshModelData(4, 1), 1);
    std::uint8_t* p = image + 159;
    p[0] = 1;
    p[1] = 0xF1;
    p[12] = 0xF2;  // T422 without dynamic filament calibration
    p[21] = 'Z';   // the name is not written back
    p[39] = 0xF3;  // T51
    generator.clearFrames();
    ASSERT_EQ(IO_UtilityModelData(4, 1), 1);
    const Bytes f = sentFrames().at(0);
    ASSERT_EQ(f.size(), 454u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0x01, 0x04, 0x01, 0xC2, 0x00}));
    Bytes expected(t.begin(), t.begin() + 449);
    expected[0] = 1;
    expected[4] = 0xF1;
    expected[422] = 0xF2;
    expected[51] = 0xF3;
    EXPECT_EQ(Bytes(f.begin() + 5, f.end()), expected);
}

// Besides the frame, the apply leaves receptor and bTomo in the link's data at 4 and 0, the values
// put at image[206] and image[208], and sends 4 in F5.
TEST_F(ApplyTest, AuxiliarySetupApplySelectsTheReceptor) {
    image[206] = 4;
    image[208] = 0;
    ASSERT_EQ(IO_UtilityModelData(6, 5), 1);
    EXPECT_EQ(link->m_pData->receptor, 4);
    EXPECT_EQ(link->m_pData->bTomo, 0);
    const Bytes f = sentFrames().at(0);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x01, 0x06, 0x00, 0x1B, 0x00, 0x04}));
}

// Replies arrive 20 ms later from separate threads, so each request stays outstanding for a while;
// if the link let the three callers' packet operations overlap, outstanding would reach 2 and most
// would record it.
TEST_F(ApplyTest, OnePacketOperationAtATime) {
    std::atomic<int> outstanding{0};
    std::atomic<int> most{0};
    std::vector<std::thread> answers;
    std::mutex answersLock;
    generator.setAnswer([&](const Bytes& f) -> Bytes {
        const int now = ++outstanding;
        most = std::max(most.load(), now);
        // Frames longer than six bytes with a length byte above 3 are treated as writes and
        // acknowledged with 0x06; the rest get a data-bag frame of the requested index.
        Bytes reply = f.size() > 6 && f[3] > 3 ? Bytes{0x06} : bagFrame(f[1], patternData(f[1]));
        std::lock_guard<std::mutex> lock(answersLock);
        // reply is captured by value because the thread runs after this lambda has returned.
        answers.emplace_back([&, reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The count drops before the reply is sent, so a request that the reply lets through
            // is not counted as overlapping this one.
            --outstanding;
            generator.send(reply);
        });
        // Nothing is answered from write itself; the reply comes only from the delayed thread.
        return {};
    });
    std::atomic<int> failures{0};
    auto worker = [&](int packet) {
        for (int i = 0; i < 5; ++i)
            if (IO_RefreshModelData(packet, 0) != 1) ++failures;
    };
    std::thread a(worker, 13), b(worker, 15), c([&] {
        for (int i = 0; i < 5; ++i)
            if (IO_UtilityModelData(19, 0) != 1) ++failures;
    });
    a.join();
    b.join();
    c.join();
    {
        // Joining the reply threads last keeps generator alive until every delayed send has
        // finished.
        std::lock_guard<std::mutex> lock(answersLock);
        for (auto& t : answers) t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(most, 1);
    // Fifteen operations in all, five per thread, and fifteen frames written.
    EXPECT_EQ(generator.frames().size(), 15u);
}

}  // namespace
}  // namespace kestro::test
