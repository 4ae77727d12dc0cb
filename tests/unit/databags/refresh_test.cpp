// Packet refresh: the request frame of every packet and parameter, the refusals that
// send nothing, and the copy of each reply into its packet and nowhere else.

#include "link_fixture.h"

#include "data/model_data.h"

namespace kestro::test {
namespace {

using RefreshTest = LinkTest;

// One row of the request table: the packet and parameter given to IO_RefreshModelData, and the
// frames expected on the wire with their checksums stripped by sentFrames; an empty list means the
// call must return 0 and write nothing.
struct RequestCase {
    int packet;
    int param;
    std::vector<Bytes> frames;  // without checksums; empty: refused without traffic
};

// Each frame reads 01, wire index, big-endian data length, data. Packets 12 to 17 go out under
// other wire indices (12 as 0x0D, 17 as 0x0C). Packets 1, 5 and 11 ignore the parameter. Packet 3
// with a non-zero parameter adds the unanswered 01 03 00 01 00 follow-up. Packet 7 sends one frame
// per group 0..4. Packets 22 and 24 split the parameter as param/15 and param%15 (37 gives 02 07).
// Packets 23 and 25 use param/10 and param%10 (37 gives 3 and 7).
const RequestCase kRequests[] = {
    {1, 99, {{0x01, 0x01, 0x00, 0x01, 0x01}}},
    {2, 0, {{0x01, 0x02, 0x00, 0x01, 0x00}}},
    {2, 2, {{0x01, 0x02, 0x00, 0x01, 0x02}}},
    {2, 3, {{0x01, 0x02, 0x00, 0x01, 0x03}}},  // clears the log, answered by ACK
    {2, 4, {}},
    {2, -1, {}},
    {3, 0, {{0x01, 0x03, 0x00, 0x01, 0x00}}},
    {3, 4, {{0x01, 0x03, 0x00, 0x01, 0x04}, {0x01, 0x03, 0x00, 0x01, 0x00}}},
    {3, 5, {}},
    {4, 1, {{0x01, 0x04, 0x00, 0x02, 0x01, 0x00}}},
    {4, 2, {{0x01, 0x04, 0x00, 0x02, 0x01, 0x01}}},
    {4, 0, {}},
    {4, 3, {}},
    {5, -7, {{0x01, 0x05, 0x00, 0x01, 0x01}}},
    {6, 6, {{0x01, 0x06, 0x00, 0x02, 0x01, 0x05}}},
    {6, 0, {}},
    {6, 7, {}},
    {7,
     3,
     {{0x01, 0x07, 0x00, 0x03, 0x01, 0x02, 0x00},
      {0x01, 0x07, 0x00, 0x03, 0x01, 0x02, 0x01},
      {0x01, 0x07, 0x00, 0x03, 0x01, 0x02, 0x02},
      {0x01, 0x07, 0x00, 0x03, 0x01, 0x02, 0x03},
      {0x01, 0x07, 0x00, 0x03, 0x01, 0x02, 0x04}}},
    {7, 7, {}},
    {8, 4, {{0x01, 0x08, 0x00, 0x02, 0x01, 0x03}}},
    {8, 5, {}},
    {9, 1, {{0x01, 0x09, 0x00, 0x02, 0x01, 0x01}}},
    {9, 2, {{0x01, 0x09, 0x00, 0x02, 0x01, 0x02}}},
    {9, 7, {{0x01, 0x09, 0x00, 0x02, 0x01, 0x04}}},
    {9, 0, {}},
    {10, 5, {{0x01, 0x0A, 0x00, 0x02, 0x01, 0x01}}},
    {11, 5, {{0x01, 0x0B, 0x00, 0x01, 0x01}}},
    {12, 3, {{0x01, 0x0D, 0x00, 0x02, 0x01, 0x02}}},
    {13, 5, {{0x01, 0x0E, 0x00, 0x01, 0x01}}},
    {14, 258, {{0x01, 0x0F, 0x00, 0x03, 0x01, 0x01, 0x02}}},
    {14, 3, {{0x01, 0x0F, 0x00, 0x03, 0x01, 0x00, 0x03}}},
    {14, 4, {}},
    {14, 260, {}},
    {15, 5, {{0x01, 0x10, 0x00, 0x01, 0x01}}},
    {16, 271, {{0x01, 0x11, 0x00, 0x03, 0x01, 0x01, 0x0F}}},
    {16, 16, {}},
    {16, 255, {}},
    {17, 5, {{0x01, 0x0C, 0x00, 0x01, 0x01}}},
    {18, 5, {{0x01, 0x12, 0x00, 0x01, 0x01}}},
    {19, 5, {{0x01, 0x13, 0x00, 0x01, 0x01}}},
    {20, 5, {{0x01, 0x14, 0x00, 0x01, 0x01}}},
    {21, 3, {{0x01, 0x15, 0x00, 0x02, 0x01, 0x03}}},
    {21, 4, {}},
    {22, 37, {{0x01, 0x16, 0x00, 0x03, 0x01, 0x02, 0x07}}},
    {23, 37, {{0x01, 0x17, 0x00, 0x03, 0x01, 0x07, 0x03}}},
    {24, 37, {{0x01, 0x18, 0x00, 0x03, 0x01, 0x02, 0x07}}},
    {25, 37, {{0x01, 0x19, 0x00, 0x03, 0x01, 0x03, 0x07}}},
    {0, 1, {}},
    {26, 1, {}},
};

// For every row the new trace lines must name the packet, even on a refusal, with "Unknown"
// outside 1..25. "Refresh Failed!" must appear exactly when the row expects no frames.
TEST_F(RefreshTest, RequestFramesAndRefusals) {
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE("packet " + std::to_string(c.packet) + " param " + std::to_string(c.param));
        // Frames of the earlier rows would otherwise be counted against this row.
        generator.clearFrames();
        const std::string before = trace();
        const int result = IO_RefreshModelData(c.packet, c.param);
        EXPECT_EQ(result, c.frames.empty() ? 0 : 1);
        EXPECT_EQ(sentFrames(), c.frames);
        // Only the text added by this call is checked, on the basis that the trace file only
        // grows.
        const std::string lines = trace().substr(before.size());
        const std::string name = c.packet >= 1 && c.packet <= 25 ? modelName(c.packet) : "Unknown";
        EXPECT_NE(lines.find("Refreshing databag  :  " + name + "\r\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Refresh Failed!") != std::string::npos, c.frames.empty()) << lines;
    }
}

// Packet 12 goes through the second entry point and must be traced under its display name.
TEST_F(RefreshTest, TraceNamesThePacket) {
    ASSERT_EQ(GSIRefreshDataPacket(12, 1), 1);
    EXPECT_NE(trace().find("Refreshing databag  :  ABS/DAP Curve\r\n"), std::string::npos);
}

// Every packet's reply lands in that packet's bytes (Version: its first 55) and nowhere
// else in the image.
TEST_F(RefreshTest, EachReplyChangesOnlyItsPacket) {
    // Entry 0 is padding so the array can be indexed by packet number. Each value must be a
    // parameter its packet accepts, since the refresh is asserted to succeed.
    const int params[26] = {0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    for (int packet = 1; packet <= 25; ++packet) {
        SCOPED_TRACE("packet " + std::to_string(packet));
        // Filling with 0xEE makes pattern bytes stand out; a reply byte that happens to equal 0xEE
        // just isn't counted as changed.
        std::memset(image, 0xEE, kSettingsImageSize);
        const auto before = snapshot();
        ASSERT_EQ(IO_RefreshModelData(packet, params[packet]), 1);
        const DataPacketLayout* layout = dataPacketLayout(packet);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < kSettingsImageSize; ++i) {
            // Bytes outside the packet's layout range must keep their value. Bytes inside may stay
            // unchanged, since some packets skip gaps or copy only part of the range.
            const bool inside = i >= layout->position && i < layout->position + layout->length;
            if (!inside) {
                EXPECT_EQ(image[i], before[i]) << "position " << i;
            }
            if (image[i] != before[i]) ++changed;
        }
        // One changed byte is enough to show that the reply was copied at all.
        EXPECT_GT(changed, 0u);
    }
}

// Replies that come off the line in pieces, the reader waiting for each next one, fill
// the image exactly as whole replies do.
TEST_F(RefreshTest, RepliesArrivingInPiecesFillTheImageAsWholeOnes) {
    // Same parameters as the test above. Each packet is read once with chunk size 0 as the
    // reference, then again in pieces of 1 and of 7 bytes, and both images must match.
    const int params[26] = {0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
        for (int packet = 1; packet <= 25; ++packet) {
            SCOPED_TRACE("packet " + std::to_string(packet) + ", pieces of " + std::to_string(piece));
            pair.library().setChunkSize(0);
            std::memset(image, 0xEE, kSettingsImageSize);
            ASSERT_EQ(IO_RefreshModelData(packet, params[packet]), 1);
            const auto whole = snapshot();
            pair.library().setChunkSize(piece);
            std::memset(image, 0xEE, kSettingsImageSize);
            ASSERT_EQ(IO_RefreshModelData(packet, params[packet]), 1);
            EXPECT_EQ(snapshot(), whole);
        }
    }
    // Puts back the reference setting so the pair is left as SetUp made it.
    pair.library().setChunkSize(0);
}

// ---- Read mappings, byte by byte -------------------------------------------------------

TEST_F(RefreshTest, GeneratorTimeFillsItsSevenBytes) {
    // Packet 1's reply is 7 bytes long and lands at 231..237; status bit 0 records that packet 1
    // was read.
    replies[1] = {25, 6, 1, 12, 30, 45, 3};
    ASSERT_EQ(IO_RefreshModelData(1, 0), 1);
    EXPECT_EQ(Bytes(image + 231, image + 238), replies[1]);
    EXPECT_TRUE(link->status().packetRead(0));
}

TEST_F(RefreshTest, GeneratorLimitsTakeTheLowBytes) {
    // The eight reply bytes hold four two-byte values. Only the second byte of each (A1, A3, A5,
    // A7) lands in image 0..3.
    replies[5] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    image[4] = 0x77;  // the technique record after the limits is not touched
    ASSERT_EQ(IO_RefreshModelData(5, 0), 1);
    EXPECT_EQ(Bytes(image, image + 5), (Bytes{0xA1, 0xA3, 0xA5, 0xA7, 0x77}));
}

TEST_F(RefreshTest, FluoSetupSkipsItsGaps) {
    // From the 63-byte pattern: d[0..11] go to 386..397, 398..401 stay 0xEE, d[16..26] go to
    // 402..412, d[35..54] go to 413..432 and d[57] goes to 433. The other reply bytes are dropped,
    // and status bit 5 marks packet 11.
    const Bytes d = patternData(11);  // F4..F66
    std::memset(image + 386, 0xEE, 48);
    ASSERT_EQ(IO_RefreshModelData(11, 0), 1);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(image[386 + i], d[static_cast<std::size_t>(i)]) << i;  // F4..F15
    for (int i = 398; i < 402; ++i) EXPECT_EQ(image[i], 0xEE) << i;                               // never transferred
    for (int i = 0; i < 11; ++i) EXPECT_EQ(image[402 + i], d[static_cast<std::size_t>(16 + i)]) << i;  // F20..F30
    for (int i = 0; i < 20; ++i) EXPECT_EQ(image[413 + i], d[static_cast<std::size_t>(35 + i)]) << i;  // F39..F58
    EXPECT_EQ(image[433], d[57]);                                                                      // F61
    EXPECT_TRUE(link->status().packetRead(5));
}

// With parameter 2 the reply's first byte is the selector echo and is skipped, so d[1..20] fill
// 444..463.
TEST_F(RefreshTest, AecRlfStartsAfterTheSelector) {
    const Bytes d = patternData(9);
    ASSERT_EQ(IO_RefreshModelData(9, 2), 1);
    EXPECT_EQ(Bytes(image + 444, image + 464), Bytes(d.begin() + 1, d.begin() + 21));  // F5..F24
}

// Packet 17 is asked on wire index 12, so its reply is stored under 12. A 255-byte reply with 31
// in byte 5 gives d[0..4] at 1494..1498, then 0xFF in 1499..1508, then d[15..54] at 1509..1548.
// Nothing reaches 1549, as the packet ends after 55 bytes.
TEST_F(RefreshTest, VersionWith31IsMaskedAndLongRepliesStopAtThePacket) {
    Bytes d = patternData(12, 255);
    d[5] = 31;
    replies[12] = d;
    std::memset(image + 1494, 0, 56);
    image[1549] = 0x5A;  // first byte after the packet
    ASSERT_EQ(IO_RefreshModelData(17, 0), 1);
    EXPECT_EQ(Bytes(image + 1494, image + 1499), Bytes(d.begin(), d.begin() + 5));
    for (int i = 1499; i < 1509; ++i) EXPECT_EQ(image[i], 0xFF) << i;
    EXPECT_EQ(Bytes(image + 1509, image + 1549), Bytes(d.begin() + 15, d.begin() + 55));
    EXPECT_EQ(image[1549], 0x5A);

    // A short reply fills only as many bytes as it carries.
    replies[12] = {1, 2, 3};
    // The three bytes fill 1494..1496, and 1497 keeps d[3] from the previous refresh.
    ASSERT_EQ(IO_RefreshModelData(17, 0), 1);
    EXPECT_EQ(Bytes(image + 1494, image + 1498), (Bytes{1, 2, 3, d[3]}));
}

// Parameter 2 sends the five group frames with the receptor in byte 5 and the group 0..4 in byte
// 6. The two echoed selector bytes are not copied. Group g's six bytes land at 356 + 6g; for group
// 3 that is 0x31..0x36 at 374..379.
TEST_F(RefreshTest, AuxiliaryIoGroupsLandInTheirSixBytes) {
    std::memset(image + 356, 0, 30);
    generator.setAnswer([](const Bytes& f) {
        // selector bytes (receptor, group), then six bytes naming the group
        const std::uint8_t g = f[6];
        return bagFrame(7, {f[5], g, std::uint8_t(0x10 * g + 1), std::uint8_t(0x10 * g + 2), std::uint8_t(0x10 * g + 3),
                            std::uint8_t(0x10 * g + 4), std::uint8_t(0x10 * g + 5), std::uint8_t(0x10 * g + 6)});
    });
    ASSERT_EQ(IO_RefreshModelData(7, 2), 1);
    for (int g = 0; g < 5; ++g)
        for (int k = 0; k < 6; ++k) EXPECT_EQ(image[356 + 6 * g + k], 0x10 * g + k + 1) << g << "/" << k;
}

// Group 2 is asked twice, as a bad reply is, and then the loop gives up without asking groups 3
// and 4.
TEST_F(RefreshTest, AuxiliaryIoStopsAtTheFirstSilentGroup) {
    // The reply's index (7) is shared by the five groups: it answers the group last sent.
    std::memset(image + 356, 0, 30);
    int groupsAnswered = 0;
    generator.setAnswer([&](const Bytes& f) -> Bytes {
        if (f[6] == 2) return {};  // group 2 stays silent
        ++groupsAnswered;
        return bagFrame(7, {f[5], f[6], 9, 9, 9, 9, 9, 9});
    });
    // One silent group makes the whole refresh return 0 even though two groups were copied.
    EXPECT_EQ(IO_RefreshModelData(7, 1), 0);
    EXPECT_EQ(groupsAnswered, 2);
    EXPECT_EQ(sentFrames().size(), 4u);                           // groups 0, 1, then group 2 twice
    for (int i = 356; i < 368; ++i) EXPECT_EQ(image[i], 9) << i;  // groups 0 and 1 stay copied
    // Bytes 368..385 belong to groups 2 to 4 and must stay 0.
    for (int i = 368; i < 386; ++i) EXPECT_EQ(image[i], 0) << i;
}

// A 22-byte reply is written to the 23-byte log at image 136. Bytes 0..14 are copied as they are,
// and 15..21 are reordered with d[15] incremented. Byte 22 is an index derived from the code in
// d[2]: 5 gives 4, 98 gives 97, 100 gives 73, 105 gives 78, 200 gives 79 and 232 gives 111, while
// 0, 99, 106 and 233 give 255.
TEST_F(RefreshTest, ErrorLogIsReorderedAndIndexed) {
    struct Case {
        std::uint8_t code;
        std::uint8_t index;
    };
    for (const Case c : {Case{5, 4}, Case{98, 97}, Case{99, 255}, Case{100, 73}, Case{105, 78}, Case{106, 255},
                         Case{200, 79}, Case{232, 111}, Case{233, 255}, Case{0, 255}}) {
        Bytes d(22);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x40 + i);
        d[2] = c.code;
        replies[2] = d;
        // Parameter 1 reads the log; parameter 3 would clear it instead.
        ASSERT_EQ(IO_RefreshModelData(2, 1), 1);
        const std::uint8_t* log = image + 136;
        for (int i = 0; i < 15; ++i) EXPECT_EQ(log[i], d[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(log[15], d[18]);
        EXPECT_EQ(log[16], d[17]);
        EXPECT_EQ(log[17], d[16]);
        EXPECT_EQ(log[18], d[15] + 1);
        EXPECT_EQ(log[19], d[20]);
        EXPECT_EQ(log[20], d[21]);
        EXPECT_EQ(log[21], d[19]);
        EXPECT_EQ(log[22], c.index) << int(c.code);
    }
    // Code 233 also writes this trace line; the other 255 cases are not checked for one.
    EXPECT_NE(trace().find("Invalid m_pData->ErrLog.errCode =  233"), std::string::npos);
}

// Tube block of 453 bytes, each byte i*7+3 mod 256, except byte 0 set to 1 and the 16-character
// name at 5..20. The 47 image places 159..205 take the listed block offsets. bDynamicFilCalib
// picks offsets 421/423 or 422/424 for places 171 and 172. Status bit 1 marks packet 4.
TEST_F(RefreshTest, TubeSelectPicksItsPlacesFromTheTubeBlock) {
    Bytes t(453);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 7 + 3);
    t[0] = 1;
    const char name[] = "XR-TUBE 150/30  ";
    std::memcpy(t.data() + 5, name, 16);
    replies[4] = t;
    for (const int dynamic : {0, 1}) {
        link->status().compInfo().bDynamicFilCalib = dynamic;
        ASSERT_EQ(IO_RefreshModelData(4, 2), 1);
        const std::uint8_t* p = image + 159;
        const int expected[47] = {0,
                                  4,
                                  123,
                                  124,
                                  197,
                                  198,
                                  271,
                                  272,
                                  345,
                                  346,
                                  419,
                                  420,
                                  dynamic ? 421 : 422,
                                  dynamic ? 423 : 424,
                                  426,
                                  428,
                                  432,
                                  433,
                                  434,
                                  435,
                                  436,
                                  5,
                                  6,
                                  7,
                                  8,
                                  9,
                                  10,
                                  11,
                                  12,
                                  13,
                                  14,
                                  15,
                                  16,
                                  17,
                                  18,
                                  19,
                                  20,
                                  430,
                                  431,
                                  51,
                                  53,
                                  55,
                                  57,
                                  59,
                                  61,
                                  63,
                                  65};
        for (int i = 0; i < 47; ++i) EXPECT_EQ(p[i], t[static_cast<std::size_t>(expected[i])]) << "P" << 159 + i;
        // The name lands whole at places 180..195, taken from block offsets 5..20.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 21), 16), name);
    }
    EXPECT_TRUE(link->status().packetRead(1));
}

// d[0] is read as the 0-based receptor and d[2] as the tomography switch: 5 sets bTomo to 1 and 0
// clears it. Data goes to d[0..17] at 206..223 and d[19..25] at 224..230, with d[18] dropped.
TEST_F(RefreshTest, AuxiliarySetupSelectsTheReceptor) {
    Bytes d = patternData(6);
    d[0] = 2;  // receptor index (0-based)
    d[2] = 5;  // tomography enabled
    replies[6] = d;
    ASSERT_EQ(IO_RefreshModelData(6, 3), 1);
    EXPECT_EQ(Bytes(image + 206, image + 224), Bytes(d.begin(), d.begin() + 18));
    EXPECT_EQ(Bytes(image + 224, image + 231), Bytes(d.begin() + 19, d.begin() + 26));
    EXPECT_EQ(link->m_pData->receptor, 2);
    EXPECT_EQ(link->m_pData->bTomo, 1);
    d[2] = 0;
    replies[6] = d;
    ASSERT_EQ(IO_RefreshModelData(6, 3), 1);
    EXPECT_EQ(link->m_pData->bTomo, 0);
}

// ---- Replies that must not reach the image -----------------------------------------------

TEST_F(RefreshTest, BadRepliesLeaveTheImageAsItWas) {
    // Each bad reply answers both attempts. Each must leave the image unchanged, return 0 and cost
    // exactly two frames. Only the checksum case sets the data-bag checksum flag, which is cleared
    // first so one case cannot leak into the next.
    struct Case {
        const char* what;
        Bytes reply;
    };
    Bytes badSum = bagFrame(1, {1, 2, 3, 4, 5, 6, 7});
    // XOR with a non-zero value always changes the checksum byte, so it can never verify.
    badSum.back() ^= 0x5A;
    Bytes tooLong = bagFrame(1, Bytes(300, 0x33));
    Bytes wrongIndex = bagFrame(5, Bytes(8, 0x44));
    Bytes indexBeyond = bagFrame(29, Bytes(7, 0x55));
    const Case cases[] = {{"checksum", badSum},
                          {"longer than the buffer", tooLong},
                          {"another bag", wrongIndex},
                          {"index 29", indexBeyond},
                          {"NAK", {0x15}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        generator.clearFrames();
        link->exchange().clearDataBagChecksumError();
        std::memset(image, 0xEE, kSettingsImageSize);
        const auto before = snapshot();
        generator.setAnswer([&](const Bytes&) { return c.reply; });
        EXPECT_EQ(IO_RefreshModelData(1, 0), 0);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(sentFrames().size(), 2u);  // two attempts
        if (std::string(c.what) == "checksum") {
            EXPECT_EQ(link->exchange().dataBagChecksumError(), 1);
        }
    }
    // The link still works afterwards: the next good reply is read.
    generator.setAnswer([](const Bytes&) { return bagFrame(1, {9, 8, 7, 6, 5, 4, 3}); });
    ASSERT_EQ(IO_RefreshModelData(1, 0), 1);
    EXPECT_EQ(Bytes(image + 231, image + 238), (Bytes{9, 8, 7, 6, 5, 4, 3}));
}

// The clear only needs ACK: the image must not change, and NAK makes the call return 0.
TEST_F(RefreshTest, ErrorLogClearWaitsForAck) {
    generator.setAnswer([](const Bytes&) { return Bytes{0x06}; });
    const auto before = snapshot();
    EXPECT_EQ(IO_RefreshModelData(2, 3), 1);
    EXPECT_EQ(snapshot(), before);
    generator.setAnswer([](const Bytes&) { return Bytes{0x15}; });
    EXPECT_EQ(IO_RefreshModelData(2, 3), 0);
}

// In demonstration mode every refresh, apply and restore entry returns 1 for any packet 0..26 and
// any parameter. Nothing is sent, the image stays the same and no databag trace line is written.
TEST_F(RefreshTest, DemonstrationModeSucceedsWithoutTraffic) {
    link->m_pData->bDemo = 1;
    const auto before = snapshot();
    for (int packet = 0; packet <= 26; ++packet) {
        EXPECT_EQ(IO_RefreshModelData(packet, -5), 1);
        EXPECT_EQ(IO_UtilityModelData(packet, -5), 1);
        EXPECT_EQ(IO_UtilityModelData1(packet, -5), 1);
    }
    EXPECT_EQ(IO_RefreshRadData(), 1);
    EXPECT_EQ(IO_RefreshSystemData(), 1);
    EXPECT_EQ(IO_RefreshFluoData(), 1);
    EXPECT_TRUE(generator.frames().empty());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(trace().find("databag"), std::string::npos);
}

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

// Text requests are told apart by their first two bytes, RF and RR, and any other frame gets no
// answer. fluoKV takes 70 from FLK070, and radMS takes 12 from MS00012.
TEST_F(RefreshTest, GroupRefreshesWaitForEveryItem) {
    const std::string fluo = "FLK070 FLM100 FLI00010 FLT00020 FLS075 FLF1 FLA1 FLZ0 FLD0";
    std::string answer = fluo;
    generator.setAnswer([&](const Bytes& f) -> Bytes {
        const std::string cmd(f.begin(), f.begin() + 2);
        if (cmd == "RF") return message(answer);
        if (cmd == "RR") return message("KV081 MA00125 MS00012 MX00020");
        return {};
    });
    EXPECT_EQ(IO_RefreshFluoData(), 1);
    EXPECT_EQ(link->m_pData->fluoKV, 70);
    EXPECT_EQ(IO_RefreshRadData(), 1);
    EXPECT_EQ(link->m_pData->radMS, 12);

    // With the dose-rate feature the answer must also carry FDR.
    link->status().compInfo().ABSDoseRate = 1;
    generator.clearFrames();
    EXPECT_EQ(IO_RefreshFluoData(), 0);
    EXPECT_EQ(generator.frames().size(), 2u);
    answer = fluo + " FDR1";
    EXPECT_EQ(IO_RefreshFluoData(), 1);
    EXPECT_EQ(link->m_pData->fluoDoseRate, 1);
}

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

// Packet 18 (wire index 0x12) is refreshed first so a stored 70-byte reply exists. None of the
// listed bag numbers in either direction, and bag 117 with direction 2, may touch the image. Only
// bag 117 with direction 0 copies that reply into 244..313.
TEST_F(RefreshTest, BagNumbersWithoutADataBagChangeNothing) {
    ASSERT_EQ(IO_RefreshModelData(18, 0), 1);  // a reply sits in a store
    std::memset(image, 0xEE, kSettingsImageSize);
    const auto before = snapshot();
    for (int bag : {0, 57, 64, 75, 79, 81, 83, 100, 108, 111, 113, 116, 125, 300, -1})
        for (int direction : {0, 1}) link->UpdateDataBag(bag, direction);
    link->UpdateDataBag(117, 2);  // neither direction
    EXPECT_EQ(snapshot(), before);
    link->UpdateDataBag(117, 0);
    EXPECT_EQ(Bytes(image + 244, image + 314), patternData(18));
}

}  // namespace
}  // namespace kestro::test
