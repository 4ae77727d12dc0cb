#pragma once
// The data bags: every fact about a data bag written once, one row per data packet.
//
// A data packet (1..25) is a section of the generator's stored settings, kept in the
// settings image of GeneratorData. On the wire it travels as a data-bag frame:
//
//   F0 0x01 | F1 wire index | F2 F3 length L, high byte first | F4.. data | checksum
//
// A read request carries a command byte (0x01, or the parameter itself) and 0..2
// selector bytes made from the caller's parameter (plus the group byte of Auxiliary
// IO); the reply carries the section's bytes from F4; a write carries the command byte
// 0x00 and the section's bytes from F5, and is answered by ACK or NAK. Inside the
// library each data bag has a number (58..124) that is the command kind of its reply
// flag. Auxiliary IO is five bags (70..74), one per group, sharing one wire index.
//
// From this table come: the request frames and parameter checks of the packet
// operations (data/model_data.cpp), the copies between reply, image and write frame
// (link/data_bag_mapping.cpp), the wire index and the reply flag of a bag
// (link/data_bag_transfer.cpp, the parser), the capacity of each bag's store
// (link/data_bag_stores.cpp), the packets' places in the image (data/generator_data.h)
// and the names the trace lines and the import/export use. The static_asserts at the
// end hold the table's invariants.

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::protocol {

enum Packet : int {
    GeneratorTime = 1,
    ErrorLog = 2,
    Statistics = 3,
    TubeSelect = 4,
    GeneratorLimits = 5,
    AuxiliarySetup = 6,
    AuxiliaryIO = 7,
    AecSetup = 8,
    AecRlf = 9,
    AecDensity = 10,
    FluoSetup = 11,
    AbsCurve = 12,
    AbsKvBreak = 13,
    TubeKwLimit = 14,
    CableTank = 15,
    TubeCalibration = 16,
    Version = 17,
    GeneratorInfo = 18,
    LoadCalibCurve = 19,
    LoadCalibBreak = 20,
    KwMsTable = 21,
    CompatibleInfo = 22,
    AecChannelFilm = 23,
    FunctionConfig = 24,
    DynamicFilament = 25,
};

inline constexpr int kPacketCount = 25;
inline constexpr std::size_t kImageSize = 1684;

// count bytes copied between frame position `frame` and image position `image`.
struct Run {
    std::uint16_t frame = 0;
    std::uint16_t image = 0;
    std::uint16_t count = 0;  // 0: unused
};
using RunList = std::array<Run, 4>;

// How the caller's parameter p becomes the bytes after the request's command byte; an
// apply that patches its selector writes the same bytes from F5 on.
enum class Selector : std::uint8_t {
    None,         // no bytes; p is not used
    CommandByte,  // no bytes: p is the command byte itself
    Fixed01,      // 01, whatever p is
    MinusOne,     // p - 1
    RlfSpeed,     // p for 1 and 2, 4 for 3 and above
    Plain,        // p
    HighLow,      // p div 256, p mod 256
    Div15,        // p div 15, p mod 15
    Div10,        // p div 10, p mod 10
    Mod10Div10,   // p mod 10, p div 10
};

// Accepted parameters: inside either range.
struct Range {
    int low = 1;
    int high = 0;  // empty by default
};
using Ranges = std::array<Range, 2>;
inline constexpr Ranges kAnyParameter = {{{INT_MIN, INT_MAX}, {}}};

// How a reply reaches the image.
enum class Mapping : std::uint8_t {
    Runs,       // the read runs (per group for Auxiliary IO)
    ErrorLog,   // the error-log record, reordered, with its error index
    TubeBlock,  // the reply's data is the tube block; settings picked from fixed places
    Version,    // as many bytes as the reply carries, no more than the packet holds
};

// How the packet is written back.
enum class Write : std::uint8_t {
    None,         // read-only: apply and restore fail
    Frame,        // write frame built on the last reply in the bag's store
    AfterRead,    // the same, on a reply requested just before
    TubeBlock,    // the tube block behind its own header
    ApplyOnly,    // as Frame; the restore fails
    RestoreOnly,  // as Frame; the apply fails
};

// What the apply sets beside the image bytes.
enum class Patch : std::uint8_t {
    None,
    Selector,     // the selector bytes from F5 on
    CommandByte,  // F4 <- p
};

struct DataBag {
    Packet packet;
    int index;             // F1 on the wire
    int bag;               // bag number, the command kind of its reply flag (first of `groups`)
    int groups = 1;        // bags bag .. bag+groups-1, group g in the byte after the selector
    std::size_t position;  // the packet in the settings image
    std::size_t length;
    std::string_view name;       // "Generator Time": export messages and import/export traces
    bool blankAfterName = true;  // the import/export traces follow the name with a blank
    std::string_view modelName;  // "GenTime": the packet operations' trace lines
    int replyLength;             // the longest reply data the library reads
    int writeLength = 0;         // L of the write frame
    int readFlag = -1;           // packet-read slot (status().packetRead): the apply needs a read first
    // Request.
    Selector selector = Selector::None;
    Ranges readParams = kAnyParameter;
    int ackParameter = -1;  // the request with this parameter (>= 0) is answered by ACK
    // Reply to image.
    Mapping mapping = Mapping::Runs;
    RunList readRuns = {};
    std::size_t groupStride = 0;  // image distance between groups
    // Write.
    Write write = Write::None;
    Patch patch = Patch::None;
    Ranges writeParams = kAnyParameter;
    std::size_t shiftLast = 0;  // first F[k] <- F[k-1] for k = shiftLast down to 5
    bool clearsF5 = false;      // F5 <- 0 (the caller's byte)
    RunList writeRuns = {};
};

// clang-format off
inline constexpr std::array<DataBag, kPacketCount> kDataBags = {{
    {.packet = GeneratorTime, .index = 1, .bag = 58, .position = 231, .length = 7,
     .name = "Generator Time", .modelName = "GenTime", .replyLength = 7, .writeLength = 7, .readFlag = 0,
     .readRuns = {{{4, 231, 7}}},
     .write = Write::Frame, .writeRuns = {{{5, 231, 6}}}},
    {.packet = ErrorLog, .index = 2, .bag = 59, .position = 136, .length = 23,
     .name = "Generator Error Log", .modelName = "GenErrLog", .replyLength = 22,
     .selector = Selector::CommandByte, .readParams = {{{0, 3}, {}}}, .ackParameter = 3,
     .mapping = Mapping::ErrorLog},
    {.packet = Statistics, .index = 3, .bag = 60, .position = 112, .length = 24,
     .name = "Generator Statistics", .modelName = "GenStatistics", .replyLength = 24,
     .selector = Selector::CommandByte, .readParams = {{{0, 4}, {}}},
     .readRuns = {{{4, 112, 24}}}},
    {.packet = TubeSelect, .index = 4, .bag = 61, .position = 159, .length = 47,
     .name = "Tube Select", .modelName = "TubeSelect", .replyLength = 453, .writeLength = 0x1C2, .readFlag = 1,
     .selector = Selector::MinusOne, .readParams = {{{1, 2}, {}}},
     .mapping = Mapping::TubeBlock, .write = Write::TubeBlock},
    {.packet = GeneratorLimits, .index = 5, .bag = 62, .position = 0, .length = 4,
     .name = "Generator Limits", .modelName = "GenLimit", .replyLength = 8, .writeLength = 9,
     .readRuns = {{{5, 0, 1}, {7, 1, 1}, {9, 2, 1}, {11, 3, 1}}},
     .write = Write::AfterRead, .shiftLast = 12,
     .writeRuns = {{{6, 0, 1}, {8, 1, 1}, {10, 2, 1}, {12, 3, 1}}}},
    {.packet = AuxiliarySetup, .index = 6, .bag = 63, .position = 206, .length = 25,
     .name = "Auxiliary Setup", .modelName = "AuxiliarySetup", .replyLength = 26, .writeLength = 0x1B,
     .selector = Selector::MinusOne, .readParams = {{{1, 6}, {}}},
     .readRuns = {{{4, 206, 18}, {23, 224, 7}}},
     .write = Write::Frame, .writeParams = {{{1, 6}, {}}},
     .writeRuns = {{{5, 206, 18}, {24, 224, 7}}}},
    {.packet = AuxiliaryIO, .index = 7, .bag = 70, .groups = 5, .position = 356, .length = 30,
     .name = "Auxiliary IO", .modelName = "AuxiliaryIO", .replyLength = 8, .writeLength = 9,
     .selector = Selector::MinusOne, .readParams = {{{1, 6}, {}}},
     .readRuns = {{{6, 356, 6}}}, .groupStride = 6,
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{1, 6}, {}}}, .clearsF5 = true,
     .writeRuns = {{{7, 356, 6}}}},
    {.packet = AecSetup, .index = 8, .bag = 65, .position = 434, .length = 10,
     .name = "AEC Setup", .modelName = "AECSetup", .replyLength = 10, .writeLength = 0x0B, .readFlag = 2,
     .selector = Selector::MinusOne, .readParams = {{{1, 4}, {}}},
     .readRuns = {{{4, 434, 10}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{1, 4}, {}}}, .clearsF5 = true,
     .writeRuns = {{{6, 435, 9}}}},
    {.packet = AecRlf, .index = 9, .bag = 66, .position = 444, .length = 20,
     .name = "AEC RLF", .modelName = "AECRLF", .replyLength = 22, .writeLength = 0x17, .readFlag = 3,
     .selector = Selector::RlfSpeed, .readParams = {{{1, INT_MAX}, {}}},
     .readRuns = {{{5, 444, 20}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{1, INT_MAX}, {}}},
     .writeRuns = {{{6, 444, 20}}}},
    {.packet = AecDensity, .index = 10, .bag = 67, .position = 464, .length = 16,
     .name = "AEC Density", .modelName = "AECDensity", .replyLength = 16, .writeLength = 0x11, .readFlag = 4,
     .selector = Selector::Fixed01,
     .readRuns = {{{4, 464, 16}}},
     .write = Write::Frame, .writeRuns = {{{5, 464, 16}}}},
    {.packet = FluoSetup, .index = 11, .bag = 68, .position = 386, .length = 48,
     .name = "Fluo Setup", .modelName = "FluoSetup", .replyLength = 63, .writeLength = 0x40, .readFlag = 5,
     .readRuns = {{{4, 386, 12}, {20, 402, 11}, {39, 413, 20}, {61, 433, 1}}},
     .write = Write::Frame, .shiftLast = 67,
     .writeRuns = {{{5, 386, 12}, {21, 402, 11}, {40, 413, 20}, {62, 433, 1}}}},
    {.packet = AbsCurve, .index = 13, .bag = 109, .position = 480, .length = 27,
     .name = "ABS Curve or DAP curve", .blankAfterName = false, .modelName = "ABS/DAP Curve",
     .replyLength = 27, .writeLength = 0x1C,
     .selector = Selector::MinusOne, .readParams = {{{1, 256}, {}}},
     .readRuns = {{{4, 480, 27}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{1, 256}, {}}},
     .writeRuns = {{{5, 480, 27}}}},
    {.packet = AbsKvBreak, .index = 14, .bag = 110, .position = 507, .length = 13,
     .name = "ABS KVBreak", .modelName = "ABSKVBreak", .replyLength = 13, .writeLength = 0x0E,
     .readRuns = {{{4, 507, 13}}},
     .write = Write::Frame, .writeRuns = {{{5, 507, 13}}}},
    {.packet = TubeKwLimit, .index = 15, .bag = 112, .position = 520, .length = 386,
     .name = "Tube KW Limit", .modelName = "TubeKWLimit", .replyLength = 386, .writeLength = 0x183,
     .selector = Selector::HighLow, .readParams = {{{0, 3}, {256, 259}}},
     .readRuns = {{{4, 520, 386}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{0, 3}, {256, 259}}},
     .writeRuns = {{{5, 520, 386}}}},
    {.packet = CableTank, .index = 16, .bag = 82, .position = 238, .length = 6,
     .name = "Cable Tank", .modelName = "CableTank", .replyLength = 6, .writeLength = 0x07,
     .readRuns = {{{4, 238, 6}}},
     .write = Write::Frame, .writeRuns = {{{5, 238, 6}}}},
    {.packet = TubeCalibration, .index = 17, .bag = 80, .position = 906, .length = 202,
     .name = "Tube Calibration", .modelName = "TubeCalib", .replyLength = 202, .writeLength = 0xCB,
     .selector = Selector::HighLow, .readParams = {{{0, 15}, {256, 271}}},
     .readRuns = {{{4, 906, 202}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{0, 15}, {256, 271}}},
     .writeRuns = {{{5, 906, 202}}}},
    {.packet = Version, .index = 12, .bag = 69, .position = 1494, .length = 55,
     .name = "Version", .modelName = "Version", .replyLength = 255, .writeLength = 0x06,
     .mapping = Mapping::Version,
     .write = Write::Frame, .writeRuns = {{{5, 1494, 15}}}},
    {.packet = GeneratorInfo, .index = 18, .bag = 117, .position = 244, .length = 70,
     .name = "Generator Information", .modelName = "GenInfor", .replyLength = 70, .writeLength = 0x47,
     .readRuns = {{{4, 244, 70}}},
     .write = Write::Frame, .patch = Patch::CommandByte, .writeParams = {{{0, 0}, {2, 2}}},
     .writeRuns = {{{5, 244, 70}}}},
    {.packet = LoadCalibCurve, .index = 19, .bag = 118, .position = 1549, .length = 40,
     .name = "Load Calibration Curve", .modelName = "LoadCalibCurve", .replyLength = 48, .writeLength = 0x31,
     .readRuns = {{{4, 1549, 20}, {28, 1569, 20}}},
     .write = Write::Frame, .writeRuns = {{{5, 1549, 20}, {29, 1569, 20}}}},
    {.packet = LoadCalibBreak, .index = 20, .bag = 119, .position = 1589, .length = 22,
     .name = "Load Calibration Break", .modelName = "LoadCalibBreak", .replyLength = 24, .writeLength = 0x19,
     .readRuns = {{{4, 1589, 10}, {16, 1599, 12}}},
     .write = Write::Frame, .writeRuns = {{{5, 1589, 10}, {17, 1599, 12}}}},
    {.packet = KwMsTable, .index = 21, .bag = 120, .position = 1609, .length = 73,
     .name = "Generator KW_MS Table", .modelName = "GenKWMSTable", .replyLength = 72, .writeLength = 0x4A,
     .selector = Selector::Plain, .readParams = {{{0, 3}, {}}},
     .readRuns = {{{4, 1610, 72}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{0, 3}, {}}},
     .writeRuns = {{{6, 1610, 72}}}},
    // Selectors whose bytes are worked out from p take only the p whose every byte
    // fits in 0..255 (anything else would go out cut to its low 8 bits).
    {.packet = CompatibleInfo, .index = 22, .bag = 121, .position = 314, .length = 10,
     .name = "Compatible Information", .modelName = "CompInfor", .replyLength = 10, .writeLength = 0x0B,
     .selector = Selector::Div15, .readParams = {{{0, 255 * 15 + 14}, {}}},
     .readRuns = {{{4, 314, 10}}},
     .write = Write::ApplyOnly, .patch = Patch::Selector, .writeParams = {{{0, 255 * 15 + 14}, {}}},
     .writeRuns = {{{5, 314, 10}}}},
    {.packet = AecChannelFilm, .index = 23, .bag = 122, .position = 334, .length = 22,
     .name = "AEC Channel Film", .modelName = "AECChannelFilm", .replyLength = 22, .writeLength = 0x17,
     .selector = Selector::Mod10Div10, .readParams = {{{0, 255 * 10 + 9}, {}}},
     .readRuns = {{{4, 334, 22}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{0, 255 * 10 + 9}, {}}},
     .writeRuns = {{{5, 334, 22}}}},
    {.packet = FunctionConfig, .index = 24, .bag = 123, .position = 324, .length = 10,
     .name = "Function Config", .modelName = "FunctionConfig", .replyLength = 10, .writeLength = 0x0B,
     .selector = Selector::Div15, .readParams = {{{0, 255 * 15 + 14}, {}}},
     .readRuns = {{{4, 324, 10}}},
     .write = Write::Frame, .patch = Patch::Selector, .writeParams = {{{0, 255 * 15 + 14}, {}}},
     .writeRuns = {{{5, 324, 10}}}},
    {.packet = DynamicFilament, .index = 25, .bag = 124, .position = 1108, .length = 386,
     .name = "Dynamic Filament Calibration", .modelName = "DynamicFilCalib", .replyLength = 386,
     .writeLength = 0x183,
     .selector = Selector::Div10, .readParams = {{{0, 255 * 10 + 9}, {}}},
     .readRuns = {{{4, 1108, 386}}},
     .write = Write::RestoreOnly, .patch = Patch::Selector, .writeParams = {{{0, 255 * 10 + 9}, {}}},
     .writeRuns = {{{5, 1108, 386}}}},
}};
// clang-format on

// ---- Looking rows up -----------------------------------------------------------------

// The row of packet number (1..25), or nullptr.
constexpr const DataBag* dataBagOfPacket(int packet) {
    return packet >= 1 && packet <= kPacketCount ? &kDataBags[static_cast<std::size_t>(packet - 1)] : nullptr;
}

// The row of a wire index (1..25), or nullptr.
constexpr const DataBag* dataBagOfIndex(int index) {
    for (const DataBag& row : kDataBags)
        if (row.index == index) return &row;
    return nullptr;
}

// The row that carries bag number `bag` (for Auxiliary IO any of its bags), or nullptr.
constexpr const DataBag* dataBagOfNumber(int bag) {
    for (const DataBag& row : kDataBags)
        if (bag >= row.bag && bag < row.bag + row.groups) return &row;
    return nullptr;
}

// The wire index of a bag number; 0 for a number that carries no data bag.
constexpr int wireIndexOfBag(int bag) {
    // Walked here rather than through the pointer of dataBagOfNumber: GCC's
    // UndefinedBehaviorSanitizer makes a pointer's null test non-constant.
    for (const DataBag& row : kDataBags)
        if (bag >= row.bag && bag < row.bag + row.groups) return row.index;
    return 0;
}

// The reply flag a good reply of wire index `index` raises: its bag number; -1 for a
// index shared by several bags (the bag of the last frame sent decides) and for any
// index without a data bag.
constexpr int replyKindOfIndex(int index) {
    for (const DataBag& row : kDataBags)
        if (row.index == index) return row.groups == 1 ? row.bag : -1;
    return -1;
}

// The store of a wire index holds its longest frame, reply or write, from F0; the
// write frame is built in the same store. 0 for an index without a data bag.
constexpr std::size_t storeSizeOfIndex(int index) {
    for (const DataBag& row : kDataBags)
        if (row.index == index)
            return 4 + static_cast<std::size_t>(row.replyLength > row.writeLength ? row.replyLength : row.writeLength);
    return 0;
}

constexpr bool accepts(const Ranges& ranges, int p) {
    for (const Range& r : ranges)
        if (p >= r.low && p <= r.high) return true;
    return false;
}

// Number of selector bytes after the command byte.
constexpr int selectorLength(Selector s) {
    switch (s) {
        case Selector::None:
        case Selector::CommandByte: return 0;
        case Selector::Fixed01:
        case Selector::MinusOne:
        case Selector::RlfSpeed:
        case Selector::Plain: return 1;
        default: return 2;
    }
}

// The selector bytes for parameter p (selectorLength of them are meaningful).
constexpr std::array<std::uint8_t, 2> selectorBytes(Selector s, int p) {
    auto b = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    switch (s) {
        case Selector::Fixed01: return {0x01, 0};
        case Selector::MinusOne: return {b(p - 1), 0};
        case Selector::RlfSpeed: return {b(p <= 2 ? p : 4), 0};
        case Selector::Plain: return {b(p), 0};
        case Selector::HighLow: return {b(p / 256), b(p % 256)};
        case Selector::Div15: return {b(p / 15), b(p % 15)};
        case Selector::Div10: return {b(p / 10), b(p % 10)};
        case Selector::Mod10Div10: return {b(p % 10), b(p / 10)};
        default: return {0, 0};
    }
}

// The frame position of the group byte (Auxiliary IO), right after the selector.
constexpr std::size_t groupBytePosition(const DataBag& row) {
    return 5 + static_cast<std::size_t>(selectorLength(row.selector));
}

// L of the read request: the command byte, the selector and the group byte.
constexpr int requestLength(const DataBag& row) { return 1 + selectorLength(row.selector) + (row.groups > 1 ? 1 : 0); }

// Whether the request with parameter p is answered by ACK instead of a reply.
constexpr bool answeredByAck(const DataBag& row, int p) { return row.ackParameter >= 0 && p == row.ackParameter; }

// The import/export traces' name of a packet ("Generator Time ").
inline std::string sectionName(const DataBag& row) {
    std::string name(row.name);
    if (row.blankAfterName) name += ' ';
    return name;
}

// ---- Invariants ----------------------------------------------------------------------

namespace detail {

constexpr bool runsFit(const RunList& runs, std::size_t frameEnd, std::size_t imageBegin, std::size_t imageEnd,
                       std::size_t stride, int groups) {
    for (const Run& r : runs) {
        if (r.count == 0) continue;
        if (r.frame < 4 || r.frame + std::size_t{r.count} > frameEnd) return false;
        const std::size_t last = r.image + stride * static_cast<std::size_t>(groups - 1) + r.count;
        if (r.image < imageBegin || last > imageEnd) return false;
    }
    return true;
}

constexpr bool tableHolds() {
    for (std::size_t i = 0; i < kDataBags.size(); ++i) {
        const DataBag& row = kDataBags[i];
        // Rows in packet order; wire indexes 1..25, each once; names present.
        if (row.packet != static_cast<int>(i) + 1) return false;
        if (row.index < 1 || row.index > kPacketCount) return false;
        if (row.name.empty() || row.modelName.empty()) return false;
        // The packet lies in the image; reads land in it, writes take from it.
        if (row.length == 0 || row.position + row.length > kImageSize) return false;
        const std::size_t end = row.position + row.length;
        const std::size_t store = storeSizeOfIndex(row.index);
        if (!runsFit(row.readRuns, 4 + static_cast<std::size_t>(row.replyLength), row.position, end, row.groupStride,
                     row.groups))
            return false;
        if (!runsFit(row.writeRuns, store, row.position, end, row.groupStride, row.groups)) return false;
        if (row.shiftLast >= store) return false;
        if (row.groups > 1 && (row.groupStride == 0 || row.write == Write::None)) return false;
        // Only rows without runs map by a rule of their own; read-only rows write nothing.
        if ((row.mapping == Mapping::Runs) == (row.readRuns[0].count == 0)) return false;
        if ((row.write == Write::None) != (row.writeLength == 0)) return false;
        // The request fits its store; every bag number is a reply-flag kind of its own.
        if (static_cast<std::size_t>(4 + requestLength(row)) > store) return false;
        if (row.bag < 58 || row.bag + row.groups - 1 > 124) return false;
        for (std::size_t j = 0; j < i; ++j) {
            const DataBag& other = kDataBags[j];
            if (other.index == row.index) return false;
            if (row.bag < other.bag + other.groups && other.bag < row.bag + row.groups) return false;
        }
    }
    return true;
}

// Packets do not overlap in the image, except packets 20 and 21: the KW_MS table's
// packet starts two bytes before the Load Calibration Break ends.
constexpr bool packetsApart() {
    for (const DataBag& a : kDataBags)
        for (const DataBag& b : kDataBags) {
            if (&a == &b) continue;
            const bool overlap = a.position < b.position + b.length && b.position < a.position + a.length;
            const bool shared = (a.packet == LoadCalibBreak && b.packet == KwMsTable) ||
                                (a.packet == KwMsTable && b.packet == LoadCalibBreak);
            if (overlap != shared) return false;
        }
    return true;
}

}  // namespace detail

// Under GCC's UndefinedBehaviorSanitizer the null checks it adds to every pointer use make
// these table walks non-constant; the unit tests check the same functions at run time.
#if !defined(KESTRO_SANITIZE_UNDEFINED)
static_assert(detail::tableHolds(), "the data-bag table breaks one of its invariants");
#endif
static_assert(detail::packetsApart(), "two packets overlap in the settings image");
static_assert(requestLength(*dataBagOfPacket(AuxiliaryIO)) == 3 && groupBytePosition(kDataBags[6]) == 6);
#if !defined(KESTRO_SANITIZE_UNDEFINED)
static_assert(storeSizeOfIndex(4) == 4 + 453, "the tube block lies behind four untouched bytes");
#endif

}  // namespace kestro::protocol
