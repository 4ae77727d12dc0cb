// The data-bag table against the generator's documented numbering, packet by packet:
// wire index, bag number, reply flag, place in the image, names, and the write header
// the mapping builds from the table. The expected values are the documented ones,
// written out here, not read from the table.

#include "link_fixture.h"

#include "data/model_data.h"
#include "link/data_bag_stores.h"
#include "link/data_bag_transfer.h"
#include "protocol/data_bags.h"

namespace kestro::test {
namespace {

struct Documented {
    int packet;
    int index;  // F1
    int bag;    // first bag number
    std::size_t position;
    std::size_t length;
    const char* name;
    const char* modelName;
    const char* section;  // import/export trace name
    int writeLength;      // F2 F3 of the write frame; -1 read-only
};

// clang-format off
const Documented kPackets[] = {
    {1, 1, 58, 231, 7, "Generator Time", "GenTime", "Generator Time ", 0x07},
    {2, 2, 59, 136, 23, "Generator Error Log", "GenErrLog", "Generator Error Log ", -1},
    {3, 3, 60, 112, 24, "Generator Statistics", "GenStatistics", "Generator Statistics ", -1},
    {4, 4, 61, 159, 47, "Tube Select", "TubeSelect", "Tube Select ", 0x1C2},
    {5, 5, 62, 0, 4, "Generator Limits", "GenLimit", "Generator Limits ", 0x09},
    {6, 6, 63, 206, 25, "Auxiliary Setup", "AuxiliarySetup", "Auxiliary Setup ", 0x1B},
    {7, 7, 70, 356, 30, "Auxiliary IO", "AuxiliaryIO", "Auxiliary IO ", 0x09},
    {8, 8, 65, 434, 10, "AEC Setup", "AECSetup", "AEC Setup ", 0x0B},
    {9, 9, 66, 444, 20, "AEC RLF", "AECRLF", "AEC RLF ", 0x17},
    {10, 10, 67, 464, 16, "AEC Density", "AECDensity", "AEC Density ", 0x11},
    {11, 11, 68, 386, 48, "Fluo Setup", "FluoSetup", "Fluo Setup ", 0x40},
    {12, 13, 109, 480, 27, "ABS Curve or DAP curve", "ABS/DAP Curve", "ABS Curve or DAP curve", 0x1C},
    {13, 14, 110, 507, 13, "ABS KVBreak", "ABSKVBreak", "ABS KVBreak ", 0x0E},
    {14, 15, 112, 520, 386, "Tube KW Limit", "TubeKWLimit", "Tube KW Limit ", 0x183},
    {15, 16, 82, 238, 6, "Cable Tank", "CableTank", "Cable Tank ", 0x07},
    {16, 17, 80, 906, 202, "Tube Calibration", "TubeCalib", "Tube Calibration ", 0xCB},
    {17, 12, 69, 1494, 55, "Version", "Version", "Version ", 0x06},
    {18, 18, 117, 244, 70, "Generator Information", "GenInfor", "Generator Information ", 0x47},
    {19, 19, 118, 1549, 40, "Load Calibration Curve", "LoadCalibCurve", "Load Calibration Curve ", 0x31},
    {20, 20, 119, 1589, 22, "Load Calibration Break", "LoadCalibBreak", "Load Calibration Break ", 0x19},
    {21, 21, 120, 1609, 73, "Generator KW_MS Table", "GenKWMSTable", "Generator KW_MS Table ", 0x4A},
    {22, 22, 121, 314, 10, "Compatible Information", "CompInfor", "Compatible Information ", 0x0B},
    {23, 23, 122, 334, 22, "AEC Channel Film", "AECChannelFilm", "AEC Channel Film ", 0x17},
    {24, 24, 123, 324, 10, "Function Config", "FunctionConfig", "Function Config ", 0x0B},
    {25, 25, 124, 1108, 386, "Dynamic Filament Calibration", "DynamicFilCalib", "Dynamic Filament Calibration ", 0x183},
};
// clang-format on

// Bag numbers between the first and the last that carry no data bag.
bool documentedGap(int bag) {
    return bag == 64 || (bag >= 75 && bag <= 79) || bag == 81 || (bag >= 83 && bag <= 108) || bag == 111 ||
           (bag >= 113 && bag <= 116);
}

using DataBagTableTest = LinkTest;

TEST_F(DataBagTableTest, EveryPacketAsDocumented) {
    ASSERT_EQ(std::size(kPackets), static_cast<std::size_t>(protocol::kPacketCount));
    for (const Documented& d : kPackets) {
        SCOPED_TRACE("packet " + std::to_string(d.packet));
        const protocol::DataBag* row = protocol::dataBagOfPacket(d.packet);
        ASSERT_NE(row, nullptr);
        const int groups = d.packet == 7 ? 5 : 1;
        for (int g = 0; g < groups; ++g) {
            EXPECT_EQ(dataBagIndex(d.bag + g), d.index);
            EXPECT_EQ(protocol::dataBagOfNumber(d.bag + g), row);
        }
        // A reply of the index raises the bag's flag; Auxiliary IO's five bags share an
        // index, so the bag sent last decides.
        EXPECT_EQ(protocol::replyKindOfIndex(d.index), groups == 1 ? d.bag : -1);

        const DataPacketLayout* layout = dataPacketLayout(d.packet);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->position, d.position);
        EXPECT_EQ(layout->length, d.length);
        EXPECT_EQ(link->m_pData->packet(d.packet), image + d.position);
        EXPECT_STREQ(layout->name, d.name);
        EXPECT_STREQ(modelName(d.packet), d.modelName);
        EXPECT_EQ(protocol::sectionName(*row), d.section);

        // The write frame the mapping builds starts with the documented header.
        if (d.writeLength < 0 || d.packet == 4) continue;  // read-only; the tube block has no header in its store
        for (int g = 0; g < groups; ++g) {
            ASSERT_EQ(link->updateDataBagChecked(d.bag + g, 1), 1);
            Bytes header(4);
            ASSERT_EQ(copyDataBagStore(d.index, header.data(), header.size()), 4u);
            EXPECT_EQ(header,
                      (Bytes{0x01, static_cast<std::uint8_t>(d.index), static_cast<std::uint8_t>(d.writeLength >> 8),
                             static_cast<std::uint8_t>(d.writeLength & 0xFF)}))
                << "bag " << d.bag + g;
            // The store holds the whole write frame.
            EXPECT_GE(dataBagStoreSize(d.index), static_cast<std::size_t>(4 + d.writeLength));
        }
    }
}

// The table's invariants, checked at compile time in most builds, here at run time too
// (the UndefinedBehaviorSanitizer build cannot evaluate them at compile time).
TEST_F(DataBagTableTest, InvariantsHoldAtRunTime) {
    EXPECT_TRUE(protocol::detail::tableHolds());
    EXPECT_TRUE(protocol::detail::packetsApart());
    EXPECT_EQ(protocol::storeSizeOfIndex(4), 4u + 453u);
}

TEST_F(DataBagTableTest, NumbersWithoutADataBag) {
    for (int bag = -1; bag <= 130; ++bag) {
        const bool documented = bag >= 58 && bag <= 124 && !documentedGap(bag);
        EXPECT_EQ(dataBagIndex(bag) != 0, documented) << "bag " << bag;
    }
    for (int index : {0, 26, 27, 28}) EXPECT_EQ(protocol::replyKindOfIndex(index), -1) << index;
    EXPECT_EQ(protocol::dataBagOfPacket(0), nullptr);
    EXPECT_EQ(protocol::dataBagOfPacket(26), nullptr);
    EXPECT_STREQ(modelName(26), "Unknown");
}

// The Tube Select write's header comes from the table too: an apply after a read sends
// 01 04 01 C2 00 and the 449 bytes from T0.
TEST_F(DataBagTableTest, TubeSelectWriteHeader) {
    ASSERT_EQ(IO_RefreshModelData(4, 1), 1);
    generator.clearFrames();
    ASSERT_EQ(IO_UtilityModelData(4, 1), 1);
    const std::vector<Bytes> frames = sentFrames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 5u + 449u);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 5), (Bytes{0x01, 0x04, 0x01, 0xC2, 0x00}));
}

}  // namespace
}  // namespace kestro::test
