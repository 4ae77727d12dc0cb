// APR: the 61-character parameter block from each record kind, send and confirm with
// the generator's refusal, the validating facade, reading the technique back, and the
// step-table checks.

#include <cmath>
#include <limits>

#include "data/step_tables.h"
#include "link/parameter_block.h"
#include "link_fixture.h"

namespace kestro::test {
namespace {

// Shows an absent block as "(none)", so a failed encoding reads plainly in the assertion message.
std::string text(const std::optional<ParameterBlock>& block) {
    return block ? std::string(blockText(*block)) : "(none)";
}

// Arguments follow the record's field order: kV, mA, ms, mAs, workstation, focus, technique,
// field, film, density.
APRSourceData source(int kv, float ma, float ms, float mas, int ws, int focus, int tech, int field, int film,
                     int density) {
    return APRSourceData{kv, ma, ms, mas, ws, focus, tech, field, film, density};
}

// ---- Encoding ---------------------------------------------------------------------------

TEST(ParameterBlock, FromPhysicalUnits) {
    // Physical units become tenths truncated toward zero: 12.5 mA gives MA00125, 1.25 ms gives
    // MS00012 and 2.0 mAs gives MX00020; workstation 0 goes out as WS1.
    APRSourceData d = source(70, 12.5f, 1.25f, 2.0f, 0, 1, 0, 2, 1, 0);
    EXPECT_EQ(text(aprBlock(d)), "SA WS1 FO1 ET0 FI010 FS010 FN+0 KV070 MA00125 MS00012 MX00020");
    // The encoder writes the sent value back into the record, so 1.25 ms reads 1.2 afterwards.
    EXPECT_EQ(d.ms, 1.2f);

    // 0.29 mA truncates to MA00002, workstation 5 goes out as WS6, and a two-digit density keeps
    // only its first digit, -10 giving FN-1.
    d = source(125, 0.29f, 6300.0f, 1000.0f, 5, 0, 3, 7, 2, -10);
    EXPECT_EQ(text(aprBlock(d)), "SA WS6 FO0 ET3 FI111 FS100 FN-1 KV125 MA00002 MS63000 MX10000");

    // Values that cannot be written in their fields are not sent at all.
    for (APRSourceData bad : {source(1000, 10, 10, 10, 0, 0, 0, 1, 0, 0), source(70, -1, 10, 10, 0, 0, 0, 1, 0, 0),
                              source(70, 10, 10000.0f, 10, 0, 0, 0, 1, 0, 0),
                              source(70, 10, 10, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 1, 0, 0)})
        EXPECT_FALSE(aprBlock(bad).has_value());
}

TEST(ParameterBlock, FieldFilmAndDensityEncodings) {
    const std::pair<int, const char*> fields[] = {{1, "001"}, {2, "010"}, {3, "011"}, {4, "100"}, {5, "101"},
                                                  {6, "110"}, {7, "111"}, {0, "010"}, {8, "010"}, {-3, "010"}};
    for (const auto& [field, bits] : fields) {
        APRDataInfo info{80, 100, 100, 50, 1, 0, 0, field, 0, 0};
        // Fields 1..7 go out as three binary digits; any other value falls back to 010, the code
        // of field 2. Characters 15..19 of the block hold the FI item.
        EXPECT_EQ(text(aprBlock(info)).substr(15, 5), std::string("FI") + bits) << field;
    }
    const std::pair<int, const char*> films[] = {{0, "001"}, {1, "010"}, {2, "100"}, {3, "010"}, {-1, "010"}};
    for (const auto& [film, bits] : films) {
        APRDataInfo info{80, 100, 100, 50, 1, 0, 0, 1, film, 0};
        // Films 0, 1 and 2 each set one bit (001, 010, 100); any other film falls back to 010.
        EXPECT_EQ(text(aprBlock(info)).substr(21, 5), std::string("FS") + bits) << film;
    }
    const std::pair<int, const char*> densities[] = {{0, "+0"}, {8, "+8"}, {-1, "-1"}, {-8, "-8"}, {23, "+2"}};
    for (const auto& [density, sign] : densities) {
        APRDataInfo info{80, 100, 100, 50, 1, 0, 0, 1, 0, density};
        // Density 23 gives FN+2, again keeping only the first digit.
        EXPECT_EQ(text(aprBlock(info)).substr(27, 4), std::string("FN") + sign) << density;
    }
    // Generator units go out as they are; the workstation digit is not shifted.
    APRDataInfo info{40, 10000, 63000, 5, 3, 1, 2, 4, 2, -4};
    EXPECT_EQ(text(aprBlock(info)), "SA WS3 FO1 ET2 FI100 FS100 FN-4 KV040 MA10000 MS63000 MX00005");
}

// The technique record: bytes 0 ET, 1 WS-1, 5 FO, 6 FI code, 7 FS code, and the
// per-technique kV, mA/ms/mAs indexes and density.
std::array<std::uint8_t, 20> record() {
    std::array<std::uint8_t, 20> r{};
    r[0] = 2;
    r[1] = 0;
    r[5] = 1;
    r[6] = 5;
    r[7] = 2;
    r[19] = 0xF3;
    r[10] = 81;
    r[12] = 0;
    r[14] = 100;
    r[17] = 13;
    return r;
}

TEST(ParameterBlock, FromTheTechniqueRecord) {
    auto r = record();
    // Selector 1 reads kV from byte 10, the mA index from 12, ms from 14, mAs from 17 and density
    // from 19; selector 0 gives the same block.
    EXPECT_EQ(text(techniqueBlock(r.data(), 1)), "SA WS1 FO1 ET2 FI101 FS010 FN-3 KV081 MA00100 MS00016 MX00100");
    EXPECT_EQ(text(techniqueBlock(r.data(), 0)), text(techniqueBlock(r.data(), 1)));

    // Technique 3 and technique 2 (and any other selector) take their own bytes.
    r[9] = 102, r[11] = 20, r[13] = 35, r[16] = 33, r[18] = 0x05;
    // Technique 3 takes kV from byte 9, mA from 11, ms from 13, mAs from 16 and density from 18;
    // the density byte 0x05 gives FN+5.
    EXPECT_EQ(text(techniqueBlock(r.data(), 3)), "SA WS1 FO1 ET2 FI101 FS010 FN+5 KV102 MA10000 MS63000 MX10000");
    r[2] = 66, r[3] = 15, r[4] = 0, r[15] = 0, r[8] = 0x00;
    // Technique 2 takes bytes 2, 3, 4, 15 and 8; a zero density byte gives "FN 0" with a space for
    // the sign, and selector 9 reads the same bytes.
    EXPECT_EQ(text(techniqueBlock(r.data(), 2)), "SA WS1 FO1 ET2 FI101 FS010 FN 0 KV066 MA03200 MS00020 MX00005");
    EXPECT_EQ(text(techniqueBlock(r.data(), 9)), text(techniqueBlock(r.data(), 2)));

    // Field codes above 7 and unknown film codes keep the template's digits.
    r[6] = 8, r[7] = 3, r[4] = 101;
    EXPECT_EQ(text(techniqueBlock(r.data(), 2)).substr(15, 20), "FI000 FS001 FN 0 KV0");
    // The ms byte values 101 and 102 give MS00012 and MS00010.
    EXPECT_EQ(text(techniqueBlock(r.data(), 2)).substr(46, 7), "MS00012");
    r[4] = 102;
    EXPECT_EQ(text(techniqueBlock(r.data(), 2)).substr(46, 7), "MS00010");

    // The active mA text table is used.
    steps::chooseMaTable(1);
    EXPECT_EQ(text(techniqueBlock(r.data(), 2)).substr(38, 7), "MA03000");
    steps::chooseMaTable(0);
}

TEST(ParameterBlock, IndexesOutsideTheirTablesSendNothing) {
    struct Case {
        std::size_t at;
        std::uint8_t value;
    };
    // mA indexes are checked in all three places; ms and mAs only for the chosen technique.
    for (const Case c :
         {Case{3, 21}, Case{11, 21}, Case{12, 255}, Case{14, 36}, Case{14, 99}, Case{14, 103}, Case{17, 34}}) {
        auto r = record();
        r[c.at] = c.value;
        // For technique 1 the ms values 36, 99 and 103 at byte 14 are refused, while the record's
        // own 100 there is accepted.
        EXPECT_FALSE(techniqueBlock(r.data(), 1).has_value()) << c.at << "=" << int(c.value);
    }
    auto r = record();
    r[13] = 50;  // technique 3's ms index, not used for technique 1
    EXPECT_TRUE(techniqueBlock(r.data(), 1).has_value());
}

// ---- Send and confirm over the link --------------------------------------------------------

const std::string kConfirm = "WS1 FO1 ET0 FI010 FS010 FN+0 KV070 MA00125 MS00012 MX00020";

class AprTest : public LinkTest {
protected:
    // Replies only to a 63-byte frame starting with "SA", the 61-character block plus ETX and
    // checksum, with the given text as a generator message; an empty text means silence, and every
    // other frame goes unanswered.
    void answerBlocks(const std::string& reply) {
        generator.setAnswer([reply](const Bytes& f) -> Bytes {
            if (f.size() == 63 && f[0] == 'S' && f[1] == 'A') return reply.empty() ? Bytes{} : message(reply);
            return {};
        });
    }
    static Bytes commandFrame(const std::string& text) { return message(text); }
};

// A full echo of the block's items confirms it: one frame is sent, mA is stored as 125 tenths, and
// the reply flags of all parameter-block items are cleared afterwards. The same technique in
// generator units through IO_ApplyAPRData produces an identical frame.
TEST_F(AprTest, ConfirmedBlockSucceeds) {
    answerBlocks(kConfirm);
    APRSourceData d = source(70, 12.5f, 1.25f, 2.0f, 0, 1, 0, 2, 1, 0);
    EXPECT_EQ(IO_ApplyAPRDirectly(&d), 1);
    const auto frames = generator.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], commandFrame("SA WS1 FO1 ET0 FI010 FS010 FN+0 KV070 MA00125 MS00012 MX00020"));
    EXPECT_EQ(d.ms, 1.2f);
    EXPECT_EQ(link->m_pData->radMA, 125);
    for (int kind : kParameterBlockItems) EXPECT_EQ(link->exchange().replyFlag(kind), 0) << kind;

    generator.clearFrames();
    APRDataInfo info{70, 125, 12, 20, 1, 1, 0, 2, 1, 0};
    EXPECT_EQ(IO_ApplyAPRData(&info), 1);
    EXPECT_EQ(generator.frames().at(0), frames[0]);
}

// Warning 64 ends the send at once, within 350 ms and after one frame, leaving reply flag 5 clear.
// Warning 63 with an echo lacking MX does not stop it: the block is sent three times before the
// call fails.
TEST_F(AprTest, Warning64StopsAtOnceOtherWarningsDoNot) {
    answerBlocks("EL064");
    APRSourceData d = source(70, 12.5f, 1.25f, 2.0f, 0, 1, 0, 2, 1, 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(IO_ApplyAPRDirectly(&d), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
    EXPECT_EQ(generator.frames().size(), 1u);
    EXPECT_EQ(link->exchange().replyFlag(5), 0);

    generator.clearFrames();
    answerBlocks("EL063 WS1 FO1 ET0 FI010 FS010 FN+0 KV070 MA00125 MS00012");  // MX never confirmed
    EXPECT_EQ(IO_ApplyAPRDirectly(&d), 0);
    EXPECT_EQ(generator.frames().size(), 3u);
}

// With multiTechnique 1, command 57 sends the block that techniqueBlock builds for selector 1 from
// the record placed at image offset 4.
TEST_F(AprTest, TechniqueRecordBlockThroughTheMultiCommand) {
    const auto r = record();
    std::memcpy(image + 4, r.data(), r.size());
    link->m_pData->multiTechnique = 1;
    answerBlocks("WS1 FO1 ET2 FI101 FS010 FN-3 KV081 MA00100 MS00016 MX00100");
    EXPECT_EQ(link->GetCpuMultiCommandData(57), 1);
    EXPECT_EQ(generator.frames().at(0), commandFrame("SA WS1 FO1 ET2 FI101 FS010 FN-3 KV081 MA00100 MS00016 MX00100"));

    generator.clearFrames();
    // An ms index of 36 at record byte 14 is outside its table, so commands 57 and 56 both fail
    // without sending a frame.
    image[4 + 14] = 36;
    EXPECT_EQ(link->GetCpuMultiCommandData(57), 0);
    EXPECT_EQ(link->GetCpuMultiCommandData(56), 0);
    EXPECT_TRUE(generator.frames().empty());
}

// GIApplyAPRData returns 2 for invalid values and logs one line naming the first failed check,
// tried in the order kV, mA, ms, mAs, density; kV 39 and 151 and densities of 9 and -9 are out of
// range, and 12.6 mA, 1.5 ms and 0.75 mAs are no steps.
TEST_F(AprTest, FacadeRefusesInvalidValuesInWords) {
    struct Case {
        int kv;
        float ma, ms, mas;
        int density;
        const char* line;
    };
    const Case cases[] = {
        {39, 12.5f, 10, 10, 0, "kV(39)is invalid, call GIApplyAPRData() failed"},
        {151, 12.5f, 10, 10, 0, "kV(151)is invalid, call GIApplyAPRData() failed"},
        {80, 12.6f, 10, 10, 0, "mA(12.60)is invalid, call GIApplyAPRData() failed"},
        {80, 12.5f, 1.5f, 10, 0, "ms(1.50)is invalid, call GIApplyAPRData() failed"},
        {80, 12.5f, 10, 0.75f, 0, "mAs(0.75)is invalid, call GIApplyAPRData() failed"},
        {80, 12.5f, 10, 10, 9, "AECDensity(9)is invalid, call GIApplyAPRData() failed"},
        {80, 12.5f, 10, 10, -9, "AECDensity(-9)is invalid, call GIApplyAPRData() failed"},
        {39, 0.1f, 0.1f, 0.1f, 99, "kV(39)is invalid"},  // the first failing check is reported
    };
    for (const Case& c : cases) {
        const std::string before = trace();
        EXPECT_EQ(GIApplyAPRData(c.kv, c.ma, c.ms, c.mas, 0, 0, 0, 1, 0, c.density), 2) << c.line;
        const std::string lines = trace().substr(before.size());
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        // A second "invalid" in the new lines would mean more than one check was reported.
        EXPECT_EQ(lines.find("invalid", lines.find("invalid") + 1), std::string::npos) << lines;
    }
    EXPECT_TRUE(generator.frames().empty());

    answerBlocks(kConfirm);
    // Unlike the IO_ calls, this facade returns 0 for a confirmed block and 1 when the generator
    // answers with warning 64.
    EXPECT_EQ(GIApplyAPRData(70, 12.5f, 1.25f, 2.0f, 0, 1, 0, 2, 1, 0), 0);
    EXPECT_EQ(generator.frames().at(0), commandFrame("SA WS1 FO1 ET0 FI010 FS010 FN+0 KV070 MA00125 MS00012 MX00020"));
    answerBlocks("EL064");
    EXPECT_EQ(GIApplyAPRData(70, 12.5f, 1.25f, 2.0f, 0, 1, 0, 2, 1, 0), 1);
}

// Each check returns the value's index in its step table, or -1 when the value is no step.
TEST_F(AprTest, StepTableChecks) {
    const std::pair<float, int> ma[] = {{10.0f, 0},  {12.5f, 1},   {320.0f, 15},  {1000.0f, 20},
                                        {0.29f, -1}, {300.0f, -1}, {1001.0f, -1}, {-10.0f, -1}};
    steps::chooseMaTable(1);  // the check's table is never switched
    // 300 mA is refused here although table 1 holds a 300 step.
    for (const auto& [v, index] : ma) EXPECT_EQ(GSICheckMAIsValid(v), index) << v;
    steps::chooseMaTable(0);
    EXPECT_EQ(GSICheckMAIsValid(std::numeric_limits<float>::infinity()), -1);
    const std::pair<float, int> ms[] = {
        {1.0f, 0},     {1.2f, 1},  {1.25f, 1}, {1.6f, 2},
        {6300.0f, 38}, {1.5f, -1}, {0.0f, -1}, {1.3f, 1}} /* 1.3f is 12.99.. tenths: truncated to 12 */;
    // 1.25 ms truncates to 12 tenths and finds step 1, the same as 1.2.
    for (const auto& [v, index] : ms) EXPECT_EQ(GSICheckMSIsValid(v), index) << v;
    // 0.7f lies just under 0.7, so it truncates to 6 tenths and finds step 1 like 0.6, while 0.75
    // truncates to 7 tenths, which is no step.
    const std::pair<float, int> mas[] = {{0.5f, 0}, {0.6f, 1}, {6.3f, 11}, {1000.0f, 33}, {0.75f, -1}, {0.7f, 1}};
    for (const auto& [v, index] : mas) EXPECT_EQ(GSICheckMASIsValid(v), index) << v;
}

// In demonstration mode the apply only stores the technique, in generator units, in the link's
// data and sends nothing.
TEST_F(AprTest, DemonstrationApplyStoresTheRecord) {
    link->m_pData->bDemo = 1;
    APRDataInfo info{90, 200, 160, 32, 4, 1, 3, 6, 2, -5};
    EXPECT_EQ(IO_ApplyAPRData(&info), 1);
    const GeneratorData& d = *link->m_pData;
    EXPECT_EQ(d.radKV, 90);
    EXPECT_EQ(d.radMA, 200);
    EXPECT_EQ(d.radMS, 160);
    EXPECT_EQ(d.radMAS, 32);
    EXPECT_EQ(d.receptor, 4);
    EXPECT_EQ(d.focus, 1);
    EXPECT_EQ(d.radTechnique, 3);
    EXPECT_EQ(d.aecField, 6);
    EXPECT_EQ(d.aecFilm, 2);
    EXPECT_EQ(d.aecDensity, -5);
    EXPECT_TRUE(generator.frames().empty());
}

// The technique is read with an RS request and then an RR request, and the replies are turned back
// into physical units: WS3 gives workstation 2, FI101 field 5, FS100 film 2, and MS00012 reads as
// the step 1.25, not 1.2.
TEST_F(AprTest, CurrentTechniqueReadsBackInPhysicalUnits) {
    generator.setAnswer([](const Bytes& f) -> Bytes {
        const std::string cmd(f.begin(), f.begin() + 2);
        if (cmd == "RS") return message("TU0 WS3 FO1 ET2 FI101 FS100 FN-2 HE010");
        if (cmd == "RR") return message("KV081 MA00125 MS00012 MX00020");
        return {};
    });
    APRSourceData d{};
    ASSERT_EQ(GIGetGenCurAPRData(&d), 1);
    EXPECT_EQ(d.kV, 81);
    EXPECT_FLOAT_EQ(d.mA, 12.5f);
    EXPECT_FLOAT_EQ(d.ms, 1.25f);
    EXPECT_FLOAT_EQ(d.mAs, 2.0f);
    EXPECT_EQ(d.workstation, 2);
    EXPECT_EQ(d.focus, 1);
    EXPECT_EQ(d.technique, 2);
    EXPECT_EQ(d.field, 5);
    EXPECT_EQ(d.film, 2);
    EXPECT_EQ(d.density, -2);
    const auto frames = generator.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], commandFrame("RS"));
    EXPECT_EQ(frames[1], commandFrame("RR"));

    // Values outside their ranges leave those fields as they were; film 2 reads as 1.
    generator.setAnswer([](const Bytes& f) -> Bytes {
        const std::string cmd(f.begin(), f.begin() + 2);
        // WS0 and FI000 are the out-of-range values here; MS00630 reads as 63.0 ms.
        if (cmd == "RS") return message("TU0 WS0 FO1 ET2 FI000 FS010 FN 0 HE010");
        if (cmd == "RR") return message("KV070 MA00100 MS00630 MX00250");
        return {};
    });
    ASSERT_EQ(GIGetGenCurAPRData(&d), 1);
    EXPECT_EQ(d.workstation, 2);
    EXPECT_EQ(d.field, 5);
    EXPECT_EQ(d.film, 1);
    EXPECT_FLOAT_EQ(d.ms, 63.0f);

    // A silent generator: failure, and the record keeps what it held.
    generator.setAnswer([](const Bytes&) { return Bytes{}; });
    const APRSourceData before = d;
    EXPECT_EQ(GIGetGenCurAPRData(&d), 0);
    // The whole record is compared byte for byte, so no field may change when the read fails.
    EXPECT_EQ(std::memcmp(&before, &d, sizeof d), 0);
}

}  // namespace
}  // namespace kestro::test
