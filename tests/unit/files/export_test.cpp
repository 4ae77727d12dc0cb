// Export: the file layout for a plain and a fully featured generator, the prescribed
// waits on the fake clock, the temporary file that protects an earlier export, and the
// progress figures.

#include <algorithm>
#include <filesystem>

#include "transfer_fixture.h"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

// exportNow requires a successful export and returns the whole written file.
class ExportTest : public TransferTest {
protected:
    fs::path target() const { return host.dir() / "gen.dat"; }
    Bytes exportNow() {
        EXPECT_EQ(IO_ExportGenData(target().c_str()), 1);
        return fileBytes(target());
    }
};

// What the file must hold for the records every generator has.
void expectCommonSections(const Bytes& f) {
    // File bytes 20000..20003 are bytes 1, 3, 5 and 7 of the packet 5 reply.
    const Bytes limits = replyFor(5, {});
    EXPECT_EQ(part(f, 20000, 4), (Bytes{limits[1], limits[3], limits[5], limits[7]}));
    for (int r = 1; r <= 6; ++r) {
        SCOPED_TRACE("receptor " + std::to_string(r));
        const std::uint8_t s = static_cast<std::uint8_t>(r - 1);
        // Each receptor's 25-byte setup record is reply bytes 0..17 followed by bytes 19..25, so
        // reply byte 18 is dropped. Receptor r is asked for with selector r - 1.
        Bytes setup = part(replyFor(6, {s}), 0, 18);
        const Bytes tail = part(replyFor(6, {s}), 19, 7);
        setup.insert(setup.end(), tail.begin(), tail.end());
        EXPECT_EQ(part(f, 40000 + 25 * static_cast<std::size_t>(r - 1), 25), setup);
        // The five group replies give 6 bytes each (reply bytes 2..7), 30 in all. Only the first
        // 29 fit the receptor's record at 60000 + 29 * (r - 1).
        Bytes io;
        for (std::uint8_t g = 0; g < 5; ++g) {
            const Bytes group = part(replyFor(7, {s, g}), 2, 6);
            io.insert(io.end(), group.begin(), group.end());
        }
        io.resize(29);
        EXPECT_EQ(part(f, 60000 + 29 * static_cast<std::size_t>(r - 1), 29), io);
    }
    for (int c = 1; c <= 4; ++c)
        EXPECT_EQ(part(f, 80000 + 10 * static_cast<std::size_t>(c - 1), 10),
                  replyFor(8, {static_cast<std::uint8_t>(c - 1)}));
    EXPECT_EQ(part(f, 120000, 16), replyFor(10, {1}));
    // KW limit records are 386 bytes each, two tubes by four, at 160000 + 386 * (4t + k). Tube
    // calibration below is two tubes by sixteen at 202 bytes each.
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(part(f, 160000 + 386 * static_cast<std::size_t>(4 * t + k), 386),
                      replyFor(15, {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(k)}));
    EXPECT_EQ(part(f, 180000, 6), replyFor(16, {}));
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(part(f, 200000 + 202 * static_cast<std::size_t>(16 * t + k), 202),
                      replyFor(17, {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(k)}));
    EXPECT_EQ(part(f, 260000, 70), replyFor(18, {}));
    EXPECT_EQ(part(f, 280000, 4), (Bytes{0xFF, 0x01, 0xFF, 0x01}));
}

// In Function.ini, row 0 lists 1, 2, 300 and 65535, and row 2 has an unreadable "x" and then 7.
// The expected rows below are built from those values.
TEST_F(ExportTest, PlainSingleTubeGenerator) {
    host.write("Gen/INI/Function.ini", "[GEN_KW_MS_TABLE]\r\n0=1, 2,300,65535\r\n2=x,7\r\n");
    const fs::path elsewhere = host.dir() / "elsewhere";
    fs::create_directories(elsewhere);
    // The export starts from another working directory. Afterwards the process must be in the home
    // directory.
    fs::current_path(elsewhere);

    const Bytes f = exportNow();
    ASSERT_EQ(f.size(), 280004u);
    // The tube record is bytes 1..448 of the packet 4 reply, with no header byte.
    EXPECT_EQ(part(f, 0, 448), part(replyFor(4, {0}), 1, 448));
    EXPECT_EQ(part(f, 448, 448), Bytes(448, 0));     // no second tube
    EXPECT_EQ(part(f, 20100, 384), Bytes(384, 0));   // no dynamic filament calibration
    EXPECT_EQ(part(f, 60500, 10), Bytes(10, 0));     // no function config
    EXPECT_EQ(part(f, 100060, 180), Bytes(180, 0));  // AEC RLF only, three records
    EXPECT_EQ(part(f, 220108, 27), Bytes(27, 0));    // no DAP curve
    // The three AEC RLF records use selectors 1, 2 and 4, so s = 3 asks for 4.
    for (int s = 1; s <= 3; ++s)
        EXPECT_EQ(part(f, 100000 + 20 * static_cast<std::size_t>(s - 1), 20),
                  part(replyFor(9, {static_cast<std::uint8_t>(s <= 2 ? s : 4)}), 1, 20));
    expectCommonSections(f);

    // Power/time rows: 01, then 36 big-endian values; missing or unreadable ones are 0.
    Bytes row0(73, 0);
    // Each 16-bit value is stored big-endian after the leading 01. 300 is 0x012C at bytes 5..6,
    // and 65535 is FF FF at bytes 7..8.
    row0[0] = 1;
    row0[2] = 1;
    row0[4] = 2;
    row0[5] = 0x01;
    row0[6] = 0x2C;
    row0[7] = 0xFF;
    row0[8] = 0xFF;
    EXPECT_EQ(part(f, 240013, 73), row0);
    // In row 2 the unreadable "x" becomes 0 at bytes 1..2 and 7 follows at bytes 3..4. Row 3,
    // absent from the file, still begins with 01.
    Bytes row2(73, 0);
    row2[0] = 1;
    row2[4] = 7;
    EXPECT_EQ(part(f, 240013 + 146, 73), row2);
    EXPECT_EQ(part(f, 240013 + 219, 1), Bytes{1});
    // "total" absent: the compatibility block carries no flag bytes.
    EXPECT_EQ(part(f, 279000, 8), (Bytes{0xCC, 0x01, 0xBB, 0x01, 0x00, 0x00, 0x00, 0x00}));

    EXPECT_EQ(fs::current_path(), fs::path(io->homeDirectory()));
    // The sleep total below works out as 200 + 21 * 800 + (40 * 1100 + 4 * 100) + 2 * 500 = 200 +
    // 16800 + 44400 + 1000 = 62400 ms.
    EXPECT_FALSE(fs::exists(target().string() + ".kestro-part"));
    // The prescribed waits, all on the replaceable clock: 100 ms per tube record and
    // after the backup, 800 ms per ordinary record, 1000 + 100 ms per Tube KW Limit and
    // Tube Calibration record and 100 ms after each tube, 500 ms for Cable Tank and
    // Generator Information.
    EXPECT_EQ(clock.sleptMs(), 200 + 21 * 800 + (40 * 1100 + 4 * 100) + 2 * 500);

    const std::string t = trace();
    const char* const inOrder[] = {"IO_ExportGenData : enter ",
                                   "Start to transform Tube Select data...",
                                   "Start to transform Generator Limits data...",
                                   "Start to transform Auxiliary Setup data...",
                                   "Start to transform AEC RLF data...",
                                   "Start to transform Tube Calibration data...",
                                   "Start to transform Generator KW_MS Table data...",
                                   "Start to transform Generator Information data...",
                                   "Start to transform Compatible Information data...",
                                   "Successfully export generator data."};
    // Each search starts where the previous line was found, so the lines must appear in this
    // order. The loop stops at the first missing one so it never searches from npos.
    std::size_t at = 0;
    for (const char* line : inOrder) {
        at = t.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) break;
    }
    // A plain generator has no AEC Channel Film section; AEC RLF is written instead.
    EXPECT_EQ(t.find("Start to transform AEC Channel Film"), std::string::npos);
}

// With every feature set, the second tube, dynamic filament calibration, function config, AEC
// channel film and the DAP curve all fill their places.
TEST_F(ExportTest, TwoTubesAndEveryFeature) {
    host.write("Gen/INI/Function.ini", "[CompInformation]\r\ntotal=2\r\n");
    setFeatures(true);
    const Bytes f = exportNow();
    ASSERT_EQ(f.size(), 280004u);
    EXPECT_EQ(part(f, 0, 448), part(replyFor(4, {0}), 1, 448));
    EXPECT_EQ(part(f, 448, 448), part(replyFor(4, {1}), 1, 448));
    // Dynamic filament records are bytes 2..385 of the packet 25 reply, 384 bytes each at 20100 +
    // 384 * (4t + k).
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(part(f, 20100 + 384 * static_cast<std::size_t>(4 * t + k), 384),
                      part(replyFor(25, {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(k)}), 2, 384));
    EXPECT_EQ(part(f, 60500, 10), replyFor(24, {0, 0}));
    std::size_t pos = 100000;
    // Four channels by films 1, 2 and 4 give 12 records of 20 bytes from 100000, in the place the
    // AEC RLF records use on a plain generator.
    for (std::uint8_t ch = 0; ch < 4; ++ch)
        for (std::uint8_t film : {1, 2, 4}) {
            EXPECT_EQ(part(f, pos, 20), part(replyFor(23, {ch, film}), 2, 20)) << int(ch) << "/" << int(film);
            pos += 20;
        }
    EXPECT_EQ(part(f, 220108, 27), replyFor(13, {0}));
    expectCommonSections(f);
    // With total = 2 the block counts 0x0010 = 16 flag bytes. Only the first is set, to 0xFF, and
    // 10 zero bytes follow the block.
    Bytes block = {0xCC, 0x01, 0xBB, 0x01, 0x00, 0x10, 0xFF};
    block.resize(6 + 16, 0);
    EXPECT_EQ(part(f, 279000, 22), block);
    EXPECT_EQ(part(f, 279022, 10), Bytes(10, 0));
}

// With total = 1 the count is 8. The single AEC channel feature sets flag 0x10 and switches the
// AEC records to channel film.
TEST_F(ExportTest, OneFeatureFlagSetsItsOwnBit) {
    host.write("Gen/INI/Function.ini", "[CompInformation]\r\ntotal=1\r\n");
    link->status().compInfo().AECDataChannelRelated = 1;
    const Bytes f = exportNow();
    EXPECT_EQ(part(f, 279000, 7), (Bytes{0xCC, 0x01, 0xBB, 0x01, 0x00, 0x08, 0x10}));
    EXPECT_EQ(part(f, 100000, 20), part(replyFor(23, {0, 1}), 2, 20));
}

// The earlier file is filled with 0x5A so any change to it shows.
TEST_F(ExportTest, FailedExportLeavesTheEarlierFileUntouched) {
    const Bytes earlier(280004, 0x5A);
    writeFileBytes(target(), earlier);
    silent = 17;  // Tube Calibration is never answered
    // Tube Calibration never answers, so the export fails. The earlier file keeps its bytes, no
    // temporary file remains and the tube backup mode is back at 0.
    EXPECT_EQ(IO_ExportGenData(target().c_str()), 0);
    EXPECT_EQ(fileBytes(target()), earlier);
    EXPECT_FALSE(fs::exists(target().string() + ".kestro-part"));
    EXPECT_NE(trace().find("Failed to export Tube Calibration data!"), std::string::npos);
    EXPECT_EQ(link->tubeBackup().backupMode(), 0);

    // A new target is not created by a failed export.
    const fs::path fresh = host.dir() / "fresh.dat";
    // With Generator Limits silent, the service export fails before any file exists at the new
    // path.
    silent = 5;
    EXPECT_EQ(GSIExportGeneratorData(fresh.c_str()), 0);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_NE(trace().find("Failed to export Generator Limits data!"), std::string::npos);
}

// The older file is 300000 bytes of 0x77. The new file must be cut to 280004 bytes, and the gap
// after the two tube records, bytes 896..19999, must be zero.
TEST_F(ExportTest, GapsAreZeroEvenOverAnOlderFile) {
    writeFileBytes(target(), Bytes(300000, 0x77));
    const Bytes f = exportNow();
    ASSERT_EQ(f.size(), 280004u);
    EXPECT_EQ(part(f, 896, 19104), Bytes(19104, 0));
}

// When the status query gets no answer, no packet 4 read is sent, no file is created, and the
// working directory is still home afterwards.
TEST_F(ExportTest, SilentGeneratorWritesNothing) {
    stSilent = true;
    EXPECT_EQ(IO_ExportGenData(target().c_str()), 0);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(framesOf(4, false).empty());
    EXPECT_EQ(fs::current_path(), fs::path(io->homeDirectory()));
}

// A target in a missing directory fails at the first section, and no Generator Limits read
// follows.
TEST_F(ExportTest, UnwritableTargetFailsAtTheTubeRecords) {
    const fs::path bad = host.dir() / "missing-dir" / "gen.dat";
    EXPECT_EQ(IO_ExportGenData(bad.c_str()), 0);
    EXPECT_NE(trace().find("Failed to export Tube Select data!"), std::string::npos);
    EXPECT_TRUE(framesOf(5, false).empty());  // nothing after the failed section
}

// Progress is sampled from the frame callback while the export runs. The lock guards the sample
// list because the callback writes it while this thread reads it afterwards.
TEST_F(ExportTest, ProgressRisesToTheKnownTotal) {
    struct Seen {
        int done, total;
        std::string section;
        std::int64_t elapsed;
        int running;
    };
    std::vector<Seen> seen;
    std::mutex seenLock;
    onFrame = [&](const Bytes&) {
        KestroTransferProgress p{};
        const int r = KestroGetTransferProgress(&p);
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back({p.recordsDone, p.recordsTotal, p.section, p.elapsedMs, r});
    };
    ASSERT_EQ(IO_ExportGenData(target().c_str()), 1);
    onFrame = nullptr;
    KestroTransferProgress last{};
    // Once the export is over the query returns 0, while during the export it returned 1. The last
    // result is kept.
    EXPECT_EQ(KestroGetTransferProgress(&last), 0);
    EXPECT_EQ(last.operation, KESTRO_TRANSFER_EXPORT);
    EXPECT_EQ(last.result, 1);
    // 1 tube record, 63 packet records, 4 power/time rows, the compatibility block and
    // the end mark.
    EXPECT_EQ(last.recordsTotal, 70);
    EXPECT_EQ(last.recordsDone, last.recordsTotal);
    EXPECT_EQ(last.elapsedMs, clock.sleptMs());
    EXPECT_EQ(last.sectionCount, 13);  // tube records .. compatibility block
    EXPECT_EQ(last.sectionNumber, 13);

    std::lock_guard<std::mutex> lock(seenLock);
    // Every bag frame after ST was sent while the export ran, with the total known.
    std::vector<Seen> during(seen.begin() + 1, seen.end());
    ASSERT_GT(during.size(), 60u);
    for (std::size_t i = 0; i < during.size(); ++i) {
        EXPECT_EQ(during[i].running, 1);
        EXPECT_EQ(during[i].total, 70);
        if (i > 0) {
            // Within the export, records done and elapsed time never fall between samples.
            EXPECT_GE(during[i].done, during[i - 1].done);
            EXPECT_GE(during[i].elapsed, during[i - 1].elapsed);
        }
    }
    EXPECT_EQ(during.front().done, 0);
    EXPECT_EQ(during.front().section, "Tube Select ");
    EXPECT_TRUE(
        std::any_of(during.begin(), during.end(), [](const Seen& s) { return s.section == "Tube Calibration "; }));
    // A null output pointer returns -1.
    EXPECT_EQ(KestroGetTransferProgress(nullptr), -1);
}

}  // namespace
}  // namespace kestro::test
