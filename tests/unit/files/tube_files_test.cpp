// Tube files and the tube backup file: the frames sent for tube 1 and 2, refusals
// before any traffic, demonstration mode, and backup records kept in place.

#include <atomic>
#include <filesystem>
#include <fstream>

#include "link/data_bag_stores.h"
#include "link_fixture.h"

namespace kestro::test {
namespace {

// A tube file whose byte i is (i * 7 + 3) mod 256, cut to `size` bytes.
Bytes tubeFileBytes(std::size_t size = 2048) {
    // Byte i is (i * 7 + 3) mod 256, so byte 0 is 3, byte 1 is 10 and byte 37 is 262 mod 256 = 6;
    // each offset in the file gives a byte a test can recognise, up to the period of 256.
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    return b;
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readBytes(const std::filesystem::path& path) {
    const std::string s = TempHost::readFile(path);
    return Bytes(s.begin(), s.end());
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t count) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The length field 0x0183 is 387: the 0x00 byte, the zero-based tube byte T0 and the table
// selector k, then the 384 table bytes; the tube record header uses 0x01C2 = 450 in the same way
// for 2 + 448 bytes.
Bytes kwFrameHead(int tube, int k) {
    return {0x01, 0x0F, 0x01, 0x83, 0x00, static_cast<std::uint8_t>(tube - 1), static_cast<std::uint8_t>(k)};
}

// Each test gets a full 2048-byte tube file, one a byte short at 2047, and a path that is never
// created.
class TubeFileTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        file = host.dir() / "tube.bin";
        writeBytes(file, tubeFileBytes());
        shortFile = host.dir() / "short.bin";
        writeBytes(shortFile, tubeFileBytes(2047));
        missing = host.dir() / "missing.bin";
    }
    // Answers writes with NAK from the n-th write on (1-based).
    void nakFromWrite(int n) {
        // The counter is reset so that each call counts writes from the next frame sent, not from
        // the ones before it.
        writes = 0;
        generator.setAnswer([this, n](const Bytes& frame) -> Bytes {
            // Only frames longer than 10 bytes are counted as writes; read requests get the
            // standard answer without changing the count.
            if (frame.size() > 10 && ++writes >= n) return {0x15};
            return standardAnswer(frame);
        });
    }
    // `writes` is atomic because the answer lambda shares it with the test body.
    std::filesystem::path file, shortFile, missing;
    std::atomic<int> writes{0};
};

// For each tube, the return value is the tube number, exactly one frame goes out, and packet 1 is
// cleared first so the test can see that the apply marks it read again.
TEST_F(TubeFileTest, TubeRecordGoesOutAfterTheTubeByte) {
    const Bytes content = tubeFileBytes();
    for (int tube : {1, 2}) {
        generator.clearFrames();
        link->status().setPacketRead(1, false);
        EXPECT_EQ(IO_ApplyTubeFile(file.c_str(), tube), tube);
        const auto frames = sentFrames();
        ASSERT_EQ(frames.size(), 1u);
        Bytes expected = {0x01, 0x04, 0x01, 0xC2, 0x00, static_cast<std::uint8_t>(tube - 1)};
        const Bytes record = slice(content, 0, 448);
        expected.insert(expected.end(), record.begin(), record.end());
        EXPECT_EQ(frames[0], expected);
        EXPECT_TRUE(link->status().packetRead(1));  // a later apply of packet 4 may go ahead
    }
}

// Table k comes from file offset 512 + 384k: k = 0 starts at 512 and k = 3 starts at 1664, ending
// at 2048, the full file size.
TEST_F(TubeFileTest, KwLimitTablesForTubeTwoInSelectorOrder) {
    const Bytes content = tubeFileBytes();
    EXPECT_EQ(IO_ApplyTubeFile1(file.c_str(), 2), 1);
    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        Bytes expected = kwFrameHead(2, k);
        const Bytes table = slice(content, 512 + 384 * static_cast<std::size_t>(k), 384);
        expected.insert(expected.end(), table.begin(), table.end());
        EXPECT_EQ(frames[static_cast<std::size_t>(k)], expected);
    }
}

// Every call runs in the array initialiser after the trace snapshot and before any check. The
// codes are -2 for a tube out of range, -1 for a file that cannot be used, and 0 from the
// whole-file forms. "missing file, tube 3" gives -1, not -2, so the file is checked before the
// tube.
TEST_F(TubeFileTest, RefusalsSendNothing) {
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    const std::string before = trace();
    const Case cases[] = {
        {"record, tube 3", IO_ApplyTubeFile(file.c_str(), 3), -2},
        {"tables, tube 0", IO_ApplyTubeFile1(file.c_str(), 0), -2},
        {"record, missing file, tube 1", IO_ApplyTubeFile(missing.c_str(), 1), -1},
        {"record, missing file, tube 3", IO_ApplyTubeFile(missing.c_str(), 3), -1},
        {"tables, missing file", IO_ApplyTubeFile1(missing.c_str(), 2), -1},
        {"record, short file", IO_ApplyTubeFile(shortFile.c_str(), 1), -1},
        {"tables, short file", IO_ApplyTubeFile1(shortFile.c_str(), 1), -1},
        {"whole, short file", GSIApplyWholeTubeFile(shortFile.c_str(), 0), 0},
        {"whole, missing file", GSIApplyWholeTubeFile(missing.c_str(), 1), 0},
        {"image, tube 3", IO_ApplyWholeTubeFile(tubeFileBytes().data(), 3), 0},
        {"image, none", IO_ApplyWholeTubeFile(nullptr, 1), 0},
        {"record, no path", IO_ApplyTubeFile(nullptr, 1), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_TRUE(generator.frames().empty());
    // Only the trace text added by these calls is searched, starting at the old length.
    const std::string lines = trace().substr(before.size());
    EXPECT_NE(lines.find("Tube file refused, it holds 2047 of 2048 bytes: " + shortFile.string()), std::string::npos);
    EXPECT_NE(lines.find("Tube file cannot be opened: " + missing.string()), std::string::npos);
}

// The -2 result is returned after the record has already been copied into data bag 4, at offsets
// 5..452, just after T0 at offset 4.
TEST_F(TubeFileTest, TubeThreeStillLoadsTheRecordIntoTheTubeBlock) {
    ASSERT_EQ(IO_ApplyTubeFile(file.c_str(), 3), -2);
    const Bytes content = tubeFileBytes();
    DataBagStoreAccess store(4);
    EXPECT_EQ(Bytes(store.bytes().begin() + 5, store.bytes().begin() + 5 + 448), slice(content, 0, 448));
}

// With NAK from write 2, the first table is accepted, the second is refused, and nothing more is
// sent. With NAK from write 1, the record alone is sent. With NAK from write 3, the whole-image
// form stops after three frames and returns 0 instead of -3.
TEST_F(TubeFileTest, RejectedTablesStopAtOnce) {
    nakFromWrite(2);
    EXPECT_EQ(IO_ApplyTubeFile1(file.c_str(), 1), -3);
    EXPECT_EQ(generator.frames().size(), 2u);
    generator.clearFrames();
    nakFromWrite(1);
    EXPECT_EQ(IO_ApplyTubeFile(file.c_str(), 1), -3);
    EXPECT_EQ(generator.frames().size(), 1u);
    generator.clearFrames();
    nakFromWrite(3);
    EXPECT_EQ(IO_ApplyWholeTubeFile(tubeFileBytes().data(), 1), 0);
    EXPECT_EQ(generator.frames().size(), 3u);  // record and two tables, the first two accepted
}

// The last table must be the final 384 bytes of the image, at 1664 = 512 + 3 * 384.
TEST_F(TubeFileTest, WholeImageSendsRecordThenFourTables) {
    const Bytes whole = tubeFileBytes();
    EXPECT_EQ(IO_ApplyWholeTubeFile(whole.data(), 2), 1);
    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 5u);
    Bytes record = {0x01, 0x04, 0x01, 0xC2, 0x00, 0x01};
    const Bytes r = slice(whole, 0, 448);
    record.insert(record.end(), r.begin(), r.end());
    EXPECT_EQ(frames[0], record);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(slice(frames[static_cast<std::size_t>(k) + 1], 0, 7), kwFrameHead(2, k));
    EXPECT_EQ(slice(frames[4], 7, 384), slice(whole, 1664, 384));
}

// Here the tube argument is zero-based: 1 selects tube 2 (T0 = 1), and 2 means tube 3, which is
// refused with 0 and no traffic.
TEST_F(TubeFileTest, ServiceFormCountsTubesFromZero) {
    EXPECT_EQ(GSIApplyWholeTubeFile(file.c_str(), 1), 1);
    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0][5], 1);  // T0: tube 2
    for (int k = 0; k < 4; ++k) EXPECT_EQ(slice(frames[static_cast<std::size_t>(k) + 1], 0, 7), kwFrameHead(2, k));
    generator.clearFrames();
    EXPECT_EQ(GSIApplyWholeTubeFile(file.c_str(), 2), 0);  // tube 3
    EXPECT_TRUE(generator.frames().empty());
}

// In demo mode the record file is still read, so a missing file gives -1 and a good file returns
// the tube number without traffic. The table form returns the tube number even for missing or
// short files, which shows those files are not read. The last call loads tube 1, so T0 is 0.
TEST_F(TubeFileTest, DemonstrationModeReadsTheRecordButNotTheTables) {
    link->m_pData->bDemo = 1;
    EXPECT_EQ(IO_ApplyTubeFile(missing.c_str(), 1), -1);
    EXPECT_EQ(IO_ApplyTubeFile(file.c_str(), 2), 2);
    EXPECT_EQ(IO_ApplyTubeFile1(missing.c_str(), 2), 2);
    EXPECT_EQ(IO_ApplyTubeFile1(shortFile.c_str(), 1), 1);
    EXPECT_EQ(GSIApplyWholeTubeFile(file.c_str(), 0), 1);
    EXPECT_TRUE(generator.frames().empty());
    DataBagStoreAccess store(4);
    EXPECT_EQ(store.bytes()[4], 0);  // T0 of the last record read: tube 1
    EXPECT_EQ(Bytes(store.bytes().begin() + 5, store.bytes().begin() + 5 + 448), slice(tubeFileBytes(), 0, 448));
}

// Reply data of Tube Select for a tube: T0 the tube, the rest recognisable per tube.
Bytes tubeReply(int t0) {
    // patternData(4) sets the reply length. Byte 0 is T0 and byte i is (3i + 50 * t0 + 1) mod 256,
    // so byte 1 is 4 for tube 0 and 54 for tube 1.
    Bytes d = patternData(4);
    d[0] = static_cast<std::uint8_t>(t0);
    for (std::size_t i = 1; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>((i * 3 + 50 * t0 + 1) & 0xFF);
    return d;
}

// Bytes 1..448 of the reply are written at offset 448 * T0. T0 = 0 fills 0..447 and T0 = 1 fills
// 448..895, leaving bytes 896..899 at 0xEE. Backup mode drops back to 0 after one refresh, so it
// is set again before the second one.
TEST_F(TubeFileTest, BackupRewritesOneRecordAndKeepsTheOther) {
    const auto backup = host.dir() / "tubes.bak";
    writeBytes(backup, Bytes(900, 0xEE));
    replies[4] = tubeReply(0);
    ASSERT_EQ(IO_SetBackupMode(1, backup.c_str()), 1);
    ASSERT_EQ(IO_RefreshModelData(4, 1), 1);
    EXPECT_EQ(link->tubeBackup().backupMode(), 0);
    Bytes content = readBytes(backup);
    ASSERT_EQ(content.size(), 900u);  // never truncated
    EXPECT_EQ(slice(content, 0, 448), slice(tubeReply(0), 1, 448));
    EXPECT_EQ(slice(content, 448, 452), Bytes(452, 0xEE));

    replies[4] = tubeReply(1);
    ASSERT_EQ(IO_SetBackupMode(1, backup.c_str()), 1);
    ASSERT_EQ(IO_RefreshModelData(4, 2), 1);
    content = readBytes(backup);
    EXPECT_EQ(slice(content, 0, 448), slice(tubeReply(0), 1, 448));
    EXPECT_EQ(slice(content, 448, 448), slice(tubeReply(1), 1, 448));
    EXPECT_EQ(slice(content, 896, 4), Bytes(4, 0xEE));
}

// Writing the record for T0 = 1 into a new file grows it to 896 bytes, and the first record reads
// back as zeros.
TEST_F(TubeFileTest, BackupOfTubeOneIntoANewFileLeavesTheFirstRecordZero) {
    const auto backup = host.dir() / "new.bak";
    replies[4] = tubeReply(1);
    ASSERT_EQ(IO_SetBackupMode(1, backup.c_str()), 1);
    ASSERT_EQ(IO_RefreshModelData(4, 2), 1);
    const Bytes content = readBytes(backup);
    ASSERT_EQ(content.size(), 896u);
    EXPECT_EQ(slice(content, 0, 448), Bytes(448, 0));
    EXPECT_EQ(slice(content, 448, 448), slice(tubeReply(1), 1, 448));
}

// The parent directory does not exist, so the write fails. The refresh returns 0, the settings
// image snapshot stays equal, and the search starts after the trace text that existed before.
TEST_F(TubeFileTest, UnwritableBackupFailsTheRefreshAndKeepsTheImage) {
    const auto backup = host.dir() / "no-such-dir" / "tubes.bak";
    ASSERT_EQ(IO_SetBackupMode(1, backup.c_str()), 1);
    const auto before = snapshot();
    const std::string lines = trace();
    EXPECT_EQ(IO_RefreshModelData(4, 1), 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_NE(trace().find("Tube backup not written: " + backup.string(), lines.size()), std::string::npos);
    EXPECT_EQ(IO_RefreshModelData(4, 1), 1);  // the request was consumed
}

// Record 0 is all 0x11 and record 1 holds i & 0xFF, so the two can be told apart. Tube select 1 in
// the image picks offset 448, and the frame carries T0 = 1.
TEST_F(TubeFileTest, RestoreSendsTheBackedUpRecordOfTheImagesTube) {
    const auto backup = host.dir() / "tubes.bak";
    Bytes content(896);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i < 448 ? 0x11 : i & 0xFF);
    writeBytes(backup, content);
    link->status().setCommOk(true);
    image[image::kTubeSelect] = 1;  // the record of tube 1 (0-based)
    ASSERT_EQ(IO_SetRestoreMode(1, backup.c_str()), 1);
    ASSERT_EQ(IO_UtilityModelData1(4, 2), 1);
    EXPECT_EQ(link->tubeBackup().restoreMode(), 0);
    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 1u);
    Bytes expected = {0x01, 0x04, 0x01, 0xC2, 0x00, 0x01};
    const Bytes record = slice(content, 448, 448);
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(frames[0], expected);
}

// The 500-byte file holds record 0 complete but only 52 bytes of record 1. Case (0, 0) is refused
// for lack of communication, and case (1, 1) because the record is incomplete. Both return 0 and
// leave bytes 5..452 of data bag 4 unchanged.
TEST_F(TubeFileTest, RestoreRefusedWithoutCommunicationOrRecord) {
    const auto backup = host.dir() / "half.bak";
    writeBytes(backup, Bytes(500, 0x22));  // tube 0 whole, tube 1 cut short
    Bytes block(457);
    copyDataBagStore(4, block.data(), block.size());
    for (auto [commOk, tube] : {std::pair{0, 0}, std::pair{1, 1}}) {
        SCOPED_TRACE(tube);
        link->status().setCommOk(commOk);
        image[image::kTubeSelect] = static_cast<std::uint8_t>(tube);
        ASSERT_EQ(IO_SetRestoreMode(1, backup.c_str()), 1);
        EXPECT_EQ(IO_UtilityModelData1(4, tube + 1), 0);
        Bytes after(457);
        copyDataBagStore(4, after.data(), after.size());
        EXPECT_EQ(slice(after, 5, 448), slice(block, 5, 448));  // T1.. as before
    }
    EXPECT_TRUE(generator.frames().empty());
    EXPECT_NE(trace().find("Tube restore not read: " + backup.string()), std::string::npos);
}

}  // namespace
}  // namespace kestro::test
