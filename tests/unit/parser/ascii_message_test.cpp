// ASCII messages: framing, checksum, trace, the item vocabulary and its effects.

#include <algorithm>
#include <cstring>
#include <functional>

#include "parser_fixture.h"

namespace kestro::test {
namespace {

using GD = GeneratorData;

// Checks how the parser handles ASCII generator messages. Each test builds framed bytes with
// message(), feeds them through process(), and then inspects the raised flags, the GeneratorData
// fields, the link status, the posted notes, the trace lines and any written bytes. Table-driven
// tests call clearFlags() before each row so that setFlags() reflects only that row's message.
// Data fields are not reset between rows, so later assertions can rely on values left behind by
// earlier messages. The remaining tests cover framing and checksum rejection, resynchronisation,
// trace gating, watchdog and ready-light side effects, receive-buffer bounds, and messages that
// arrive inside a data-bag exchange.
bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// One row per mnemonic: the message carrying it alone, the flag it must set (and no
// other), the field and value it must store, and the notification it must post.
struct VocabularyCase {
    const char* text;
    // The one flag index that setFlags() must report after this message alone; any other flag
    // fails the row.
    int kind;
    LiveInt GD::*field;  // nullptr: no plain field (checked elsewhere)
    // The expected stored value, which is not always the digits in the text: "CA4" stores 1,
    // "FI011" stores 3 and "FS100" stores 4.
    int value;
    // The exact notes the message must post, compared as a whole; an empty list means nothing may
    // be posted.
    std::vector<Note> notes;
};

// "WS6" and "WSA5" both raise flag 9 and store into receptor, but only the WSA form posts a note.
// Of the rows without a field, "FLP1" and "ST002" are checked after the loop, while "RE" and "HMA"
// are checked only through their flag and notes.
const VocabularyCase kVocabularyCases[] = {
    {"FLK081", 32, &GD::fluoKV, 81, {}},
    {"FLM012", 33, &GD::fluoMA, 12, {}},
    {"FLI12345", 34, &GD::fluoIntTimer, 12345, {}},
    {"FLT54321", 35, &GD::fluoAccTimer, 54321, {}},
    {"FLF3", 37, &GD::fluoMode, 3, {}},
    {"FLA2", 40, &GD::fluoABS, 2, {}},
    {"FLS015", 36, &GD::fluoPPS, 15, {}},
    {"FLZ3", 41, &GD::fluoMag, 3, {}},
    {"FLD2", 43, &GD::fluoDose, 2, {}},
    {"FDR1", 207, &GD::fluoDoseRate, 1, {}},
    {"FLP1", 38, nullptr, 0, {}},
    {"FLX1", 39, &GD::fluoExposureState, 1, {}},
    {"FLR2", 42, &GD::fluoTimerResetState, 2, {}},
    {"ST002", 7, nullptr, 0, {}},
    {"RE", 8, nullptr, 0, {}},
    {"WS6", 9, &GD::receptor, 6, {}},
    {"BU1", 10, &GD::buState, 1, {}},
    {"TO1", 11, &GD::bTomo, 1, {}},
    {"FO1", 12, &GD::focus, 1, {}},
    {"PR2", 14, &GD::radPrepState, 2, {}},
    {"XR1", 15, &GD::radExposureState, 1, {}},
    {"HO1", 22, &GD::anodeHeatOver, 1, {}},
    {"CA4", 23, &GD::calibMode, 1, {}},
    {"TB2", 24, &GD::calibTube, 2, {}},
    {"TU1", 44, &GD::currentTube, 1, {}},
    {"KW050", 27, &GD::genKW, 50, {}},
    {"TR1", 28, &GD::trState, 1, {}},
    {"GC123", 29, &GD::genConfig, 123, {}},
    {"HH042", 30, &GD::housingHeat, 42, {}},
    {"GM2", 31, &GD::programMode, 2, {}},
    {"ET3", 13, &GD::radTechnique, 3, {}},
    {"FN-3", 18, &GD::aecDensity, -3, {}},
    {"KV080", 0, &GD::radKV, 80, {}},
    {"FI011", 16, &GD::aecField, 3, {}},
    {"FS100", 17, &GD::aecFilm, 4, {}},
    {"HE077", 21, &GD::anodeHeat, 77, {}},
    {"EL064", 5, &GD::genWarningCode, 64, {{5, 64}}},
    {"ER105", 4, &GD::genErrorCode, 105, {{6, 105}}},
    {"AT01500", 20, &GD::postTime, 1500, {}},
    {"AP00320", 19, &GD::postMAS, 320, {}},
    {"MC00250", 25, &GD::calibMA, 250, {{1, 1}}},
    {"FC03100", 26, &GD::calibFilament, 3100, {}},
    {"MS00100", 2, &GD::radMS, 100, {}},
    {"MX00032", 3, &GD::radMAS, 32, {}},
    {"MA00400", 1, &GD::radMA, 400, {}},
    {"PWP123", 106, &GD::aecPWP, 123, {}},
    {"DDC1234", 107, &GD::aecDDC, 1234, {}},
    {"SPABS077", 108, &GD::absKV, 77, {}},
    {"RPS030", 114, &GD::radPPS, 30, {}},
    {"RPT0456", 115, &GD::radPulseTime, 456, {}},
    {"VE7", 111, &GD::cpuVersion, 7, {}},
    {"FPP015", 203, &GD::fluoFPP, 15, {}},
    {"HMA", 200, nullptr, 0, {{8, 1}}},
    {"AET01234", 204, &GD::aecExposureTime, 1234, {}},
    {"SEC00042", 205, &GD::serialExposureCount, 42, {}},
    {"WSA5", 9, &GD::receptor, 5, {{11, 5}}},
    {"LCC09876", 206, &GD::lccValue, 9876, {}},
};

TEST_F(ParserTest, EveryMnemonicStoresItsFieldAndRaisesOnlyItsFlag) {
    for (const VocabularyCase& c : kVocabularyCases) {
        SCOPED_TRACE(c.text);
        // Flags are cleared per row, but fields and status keep their values, which the checks
        // after the loop depend on.
        clearFlags();
        process(message(c.text));
        // Comparing against a one-element vector proves the message raised its own flag and no
        // other.
        EXPECT_EQ(setFlags(), std::vector<int>{c.kind});
        if (c.field) {
            EXPECT_EQ((link->m_pData->*c.field).load(), c.value);
        }
        EXPECT_EQ(notes(), c.notes);
    }
    // No later row touches fluoPrepState or genState, so these still hold the values from the
    // "FLP1" and "ST002" rows.
    EXPECT_EQ(link->m_pData->fluoPrepState.load(), 1);  // "FLP1"
    EXPECT_EQ(link->status().genState(), 2);            // "ST002"
    // The table holds "CA4" rather than "CA2", so no row should produce any output bytes.
    EXPECT_TRUE(written().empty());                     // only "CA2" is answered
}

// Value rules beyond "store the value": mapped values, values refused, sign handling.
struct ValueCase {
    const char* text;
    // The value the item changes: read, and set before the message.
    struct Target {
        // Reads the value this case changes, through whichever accessor the target uses.
        std::function<int(TestLink&)> get;
        // Seeds the value before the message, so that both a change and a refusal to change can be
        // observed.
        std::function<void(TestLink&, int)> set;
    } target;
    // Value written through set() before processing.
    int before;
    // Value that get() must return after processing.
    int after;
    int flag;  // -1: no flag at all
};

// Wraps a GeneratorData member pointer into a get/set pair; the lambdas capture the pointer by
// value, so the returned Target stays usable after this call returns.
ValueCase::Target dataField(LiveInt GeneratorData::*field) {
    return {[field](TestLink& l) { return (l.m_pData->*field).load(); },
            [field](TestLink& l, int v) { l.m_pData->*field = v; }};
}
// genState lives in the link status rather than in GeneratorData, so it needs its own accessors.
const ValueCase::Target genState{[](TestLink& l) { return l.status().genState(); },
                                 [](TestLink& l, int v) { l.status().setGenState(v); }};
const ValueCase::Target aecField = dataField(&GeneratorData::aecField);
const ValueCase::Target aecFilm = dataField(&GeneratorData::aecFilm);
const ValueCase::Target aecDensity = dataField(&GeneratorData::aecDensity);
const ValueCase::Target fluoMode2Flag = dataField(&GeneratorData::fluoMode2Flag);
const ValueCase::Target radPrepState = dataField(&GeneratorData::radPrepState);
const ValueCase::Target calibMode = dataField(&GeneratorData::calibMode);
const ValueCase::Target fluoMode = dataField(&GeneratorData::fluoMode);

TEST_F(ParserTest, ValueRulesOfTheSpecialItems) {
    // Worked rules: "ST005", "ST006" and "ST007" all map to 14. "FI120" and "FI002" leave 6 in
    // place but still raise flag 16, whereas "FS011" and "FS000" leave 4 and raise nothing. "FN"
    // accepts '-', '+' or a space as the sign. "FLF2" sets fluoMode2Flag, while "FLF1" leaves it
    // set. "FLF9", "PR7" and "CA5" are refused without a flag.
    const ValueCase cases[] = {
        {"ST005", genState, 0, 14, 7},  {"ST006", genState, 0, 14, 7},     {"ST007", genState, 0, 14, 7},
        {"ST003", genState, 0, 3, 7},   {"ST008", genState, 0, 8, 7},      {"FI101", aecField, 0, 5, 16},
        {"FI000", aecField, 6, 0, 16},  {"FI120", aecField, 6, 6, 16},     {"FI002", aecField, 6, 6, 16},
        {"FS010", aecFilm, 0, 2, 17},   {"FS001", aecFilm, 0, 1, 17},      {"FS011", aecFilm, 4, 4, -1},
        {"FS000", aecFilm, 4, 4, -1},   {"FN-2", aecDensity, 0, -2, 18},   {"FN+2", aecDensity, 0, 2, 18},
        {"FN 2", aecDensity, 0, 2, 18}, {"FLF2", fluoMode2Flag, 0, 1, 37}, {"FLF1", fluoMode2Flag, 1, 1, 37},
        {"FLF9", fluoMode, 1, 1, -1},   {"PR7", radPrepState, 1, 1, -1},   {"CA0", calibMode, 1, 0, 23},
        {"CA3", calibMode, 0, 1, 23},   {"CA5", calibMode, 0, 0, -1},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.text);
        clearFlags();
        c.target.set(*link, c.before);
        process(message(c.text));
        EXPECT_EQ(c.target.get(*link), c.after);
        // A negative flag means the case expects an empty flag list, not a flag index.
        EXPECT_EQ(setFlags(), c.flag < 0 ? std::vector<int>{} : std::vector<int>{c.flag});
    }
    // None of these items write a reply or post a note.
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(notes().empty());
}

TEST_F(ParserTest, SeveralItemsInOneMessageAreAllHandled) {
    // The items arrive as MC, FC, KV, MS, yet the flags come back as {0, 2, 25, 26}, so setFlags()
    // lists them in index order. Only MC posts a note.
    process(message("MC00100 FC00200 KV080 MS00100"));
    GeneratorData& d = *link->m_pData;
    EXPECT_EQ(d.calibMA.load(), 100);
    EXPECT_EQ(d.calibFilament.load(), 200);
    EXPECT_EQ(d.radKV.load(), 80);
    EXPECT_EQ(d.radMS.load(), 100);
    EXPECT_EQ(setFlags(), (std::vector<int>{0, 2, 25, 26}));
    EXPECT_EQ(notes(), (std::vector<Note>{{1, 1}}));

    // Items whose value is refused are skipped; the others still count.
    clearFlags();
    // PR7 and FLF9 are refused, but the KV and XR items around them are still stored and flagged.
    process(message("PR7 KV070 FLF9 XR1"));
    EXPECT_EQ(d.radKV.load(), 70);
    EXPECT_EQ(d.radExposureState.load(), 1);
    EXPECT_EQ(setFlags(), (std::vector<int>{0, 15}));
}

TEST_F(ParserTest, ChecksumDecidesWhetherAMessageCounts) {
    Bytes good = message("KV080");
    // Pins the checksum byte, so the corrupted copy is guaranteed to differ from the good one.
    ASSERT_EQ(good.back(), 0x3C);
    Bytes bad = good;
    bad.back() = 0x3D;

    // A bad checksum must leave no trace at all: no stored value, no flag and no trace line.
    process(bad);
    EXPECT_EQ(link->m_pData->radKV.load(), 0);
    EXPECT_TRUE(setFlags().empty());
    EXPECT_TRUE(traceLines().empty());

    process(good);
    EXPECT_EQ(link->m_pData->radKV.load(), 80);
    EXPECT_EQ(setFlags(), std::vector<int>{0});
    EXPECT_EQ(traceLines(), std::vector<std::string>{"Got command from GEN : KV080"});
}

TEST_F(ParserTest, BytesThatCannotStartAMessageAreDroppedOneUnitAtATime) {
    // "x" and "1" are dropped alone, "A" with the "2", then the message counts (where
    // each unit ends is checked byte by byte in unit_parser_test.cpp).
    process(concat({Bytes{'x', '1', 'A', '2'}, message("KV090")}));
    // Zero-initialised, so resyncs reflects only what the snapshot fills in.
    KestroLinkStatistics s{};
    link->statistics().snapshot(s, 0, 0);
    // There are three drops: "x", "1", and "A" together with "2".
    EXPECT_EQ(s.resyncs, 3u);
    EXPECT_EQ(link->m_pData->radKV.load(), 90);
    EXPECT_EQ(setFlags(), std::vector<int>{0});
}

TEST_F(ParserTest, HeatAndStatusMessagesAreTracedOnlyWhenConfigured) {
    link->trace().setTracesStatusAndHeat(false);
    // Raises the heat poll count to 5, so the reset caused by the HE item is visible.
    for (int cycle = 0; cycle < 5; ++cycle) link->status().countHeatPoll();
    process(concat({message("HE050"), message("ST002"), message("KV060")}));
    EXPECT_EQ(link->m_pData->anodeHeat.load(), 50);
    // The HE item still takes effect and resets the poll counter while its tracing is off.
    EXPECT_EQ(link->status().heatPollCount(), 0);
    EXPECT_EQ(link->status().genState(), 2);
    // Of the three messages, only the KV one is traced, because HE and ST are silenced.
    EXPECT_EQ(traceLines(), std::vector<std::string>{"Got command from GEN : KV060"});

    link->trace().setTracesStatusAndHeat(true);
    process(concat({message("HE051"), message("ST003")}));
    const std::vector<std::string> lines = traceLines();
    // hasLine() only checks presence, so the order and any extra lines are not asserted here.
    EXPECT_TRUE(hasLine(lines, "Got command from GEN : HE051"));
    EXPECT_TRUE(hasLine(lines, "Got command from GEN : ST003"));
}

TEST_F(ParserTest, PostTimeRestartsTheExposureWatchdog) {
    // addPostExpPolls returns the new count; starting from zero, it should be exactly 40.
    ASSERT_EQ(link->status().addPostExpPolls(40), 40);
    process(message("AT00120 AP00016"));
    // The AT item resets the post-exposure counter from 40 to 0 and stores its time, and the AP
    // item in the same message is still handled.
    EXPECT_EQ(link->status().postExpPollCount(), 0);
    EXPECT_EQ(link->m_pData->postTime.load(), 120);
    EXPECT_EQ(link->m_pData->postMAS.load(), 16);
}

TEST_F(ParserTest, CalibrationModeTwoIsEchoedAndAnnounced) {
    process(message("CA2"));
    // The reply is the same framed message, byte for byte.
    EXPECT_EQ(written(), message("CA2"));
    EXPECT_EQ(notes(), (std::vector<Note>{{7, 2}}));
    // Mode 2 is stored as 1 and raises the same flag 23 as the other accepted CA values.
    EXPECT_EQ(link->m_pData->calibMode.load(), 1);
    EXPECT_EQ(setFlags(), std::vector<int>{23});
}

TEST_F(ParserTest, ErrorReportArmsTheReadyLightAndTracesTheErrorText) {
    // Zeroes the countdown, so arming it can be seen as a jump to 100.
    link->status().dropReadyLight();
    ASSERT_EQ(link->status().readyLightCountdown(), 0);
    process(message("ER220"));
    EXPECT_EQ(link->m_pData->genErrorCode.load(), 220);
    EXPECT_EQ(notes(), (std::vector<Note>{{6, 220}}));
    EXPECT_TRUE(link->status().readyLightPending());
    EXPECT_EQ(link->status().readyLightCountdown(), 100);
    EXPECT_EQ(setFlags(), std::vector<int>{4});
    EXPECT_EQ(std::string(link->status().lastER().data(), 5), "ER220");
    // The only trace line is the ready-light notice; the ER item itself adds no trace line of its
    // own.
    EXPECT_EQ(traceLines(), std::vector<std::string>{"Got command from GEN : Ready light pending"});

    // Another error does not arm it.
    link->status().dropReadyLight();
    // ER105 updates lastER but leaves the ready light unarmed, unlike ER220.
    process(message("ER105"));
    EXPECT_FALSE(link->status().readyLightPending());
    EXPECT_EQ(std::string(link->status().lastER().data(), 5), "ER105");
}

TEST_F(ParserTest, WarningRecordsItsTimeAndText) {
    // Brackets the processing between two clock readings, since the exact stamp cannot be known in
    // advance.
    const std::int64_t before = platform::currentTimeSeconds();
    process(message("EL064"));
    EXPECT_GE(link->status().lastWarningTime(), before);
    EXPECT_LE(link->status().lastWarningTime(), platform::currentTimeSeconds());
    EXPECT_EQ(link->m_pData->genWarningCode.load(), 64);
    EXPECT_EQ(std::string(link->status().lastEL().data(), 5), "EL064");
    EXPECT_EQ(notes(), (std::vector<Note>{{5, 64}}));
    EXPECT_TRUE(hasLine(traceLines(), "Got command from GEN : Generator warning sixty-four"));
}

TEST_F(ParserTest, ErrorItemsCountOnlyAsTheLastItemOfTheirMessage) {
    // The trailing space makes "ER220" not the last item of its message, so it is skipped like the
    // ones followed by KV.
    process(message("ER220 "));
    process(message("ER221 KV080"));
    process(message("EL064 KV081"));
    EXPECT_EQ(link->m_pData->genErrorCode.load(), 0);
    EXPECT_EQ(link->m_pData->genWarningCode.load(), 0);
    EXPECT_EQ(link->status().readyLightCountdown(), 0);
    EXPECT_EQ(link->m_pData->radKV.load(), 81);  // the items after them still count
    // Flags were not cleared between the three messages, and only the KV items raised one.
    EXPECT_EQ(setFlags(), std::vector<int>{0});
    EXPECT_TRUE(notes().empty());
    // A skipped ER item leaves lastER all zero bytes, not the skipped text.
    EXPECT_EQ(std::string(link->status().lastER().data(), 5), std::string(5, '\0'));
}

TEST_F(ParserTest, AnItemNeverReachesPastItsMessagesEnd) {
    process(message("MS12345"));
    // Cleared after the first message, so any flag seen later must come from "MS12".
    clearFlags();
    // The buffer still holds "45" and the old ETX behind this shorter message.
    process(message("MS12"));
    // "MS12" is refused rather than completed with the stale "45", so the value from the first
    // message stays.
    EXPECT_EQ(link->m_pData->radMS.load(), 12345);
    EXPECT_TRUE(setFlags().empty());
}

TEST_F(ParserTest, OverlongMessageIsDroppedWithoutOverrunAndTheStreamResynchronises) {
    // Fills the transmit buffer with a marker, so that any overrun into it shows up as a changed
    // byte.
    std::ranges::fill(link->exchange().txBuffer(), 0x5A);
    // 512 bytes without an ETX, then a tail that on its own would be a good message.
    Bytes overlong(CCommProtocol::kRxBufferSize, 'Q');
    const Bytes tail = message("KV099");
    overlong.insert(overlong.end(), tail.begin(), tail.end());

    process(concat({overlong, message("KV080")}));
    EXPECT_EQ(link->m_pData->radKV.load(), 80);
    EXPECT_EQ(setFlags(), std::vector<int>{0});
    // KV099 is never traced, so the whole overlong run, its good-looking tail included, was
    // discarded. Parsing then picks up again at the next message.
    EXPECT_EQ(traceLines(), (std::vector<std::string>{"Discarded message from GEN longer than the receive buffer",
                                                      "Got command from GEN : KV080"}));
    EXPECT_TRUE(std::ranges::all_of(link->exchange().txBuffer(), [](unsigned char b) { return b == 0x5A; }));

    // The longest message that fits (its ETX in the buffer's last byte) is still taken.
    Bytes longest(CCommProtocol::kRxBufferSize - 1, ' ');
    std::memcpy(longest.data(), "KV042", 5);
    // Views the byte vector as text, because message() takes a string_view.
    process(message(std::string_view(reinterpret_cast<const char*>(longest.data()), longest.size())));
    EXPECT_EQ(link->m_pData->radKV.load(), 42);
}

// The generator's own messages (here a prepare request and a status) arrive while a
// data-bag exchange runs: they are handled as in message mode, and the reply around
// them is still read.
TEST_F(ParserTest, MessageArrivingDuringADataBagExchangeIsHandled) {
    // Tracing is switched on so that the ST003 status message appears in the trace lines.
    link->exchange().setDataBagMode(true);
    link->trace().setTracesStatusAndHeat(true);
    // The ACK byte and the reply are interleaved with the two messages, and both still count: one
    // ACK is recorded and flag 62 is raised alongside flags 7 and 14.
    process(concat({message("PR1"), Bytes{0x06}, message("ST003"), reply(5, {0xAA, 0xBB})}));
    EXPECT_EQ(link->m_pData->radPrepState.load(), 1);
    EXPECT_EQ(link->exchange().ackReceived(), 1);
    EXPECT_EQ(setFlags(), (std::vector<int>{7, 14, 62}));
    EXPECT_EQ(traceLines(), (std::vector<std::string>{"Got command from GEN : PR1", "Got command from GEN : ST003"}));

    // A damaged one is dropped as it would be outside the exchange.
    clearFlags();
    Bytes damaged = message("PR2");
    // Flipping the low bit of the final byte breaks the checksum of the PR2 message.
    damaged.back() ^= 0x01;
    process(concat({damaged, reply(5, {0xAA, 0xBB})}));
    EXPECT_EQ(link->m_pData->radPrepState.load(), 1);
    // Only flag 62 remains, which shows it comes from the reply, and radPrepState keeps the 1 from
    // PR1.
    EXPECT_EQ(setFlags(), std::vector<int>{62});
}

}  // namespace
}  // namespace kestro::test
