// UpdateDataBag: the mapping between data-bag frames and the settings image.
//
// Read direction: the last reply of a bag, as the reader left it in the bag's store,
// is copied into the bag's packet. Write direction: the bag's write frame is built in
// the same store, so every frame position the mapping does not set keeps the byte of
// the last reply. Frame positions are F0 (0x01), F1 (index), F2 F3 (length), F4 on
// (data); image positions are P0 on.

#include <algorithm>
#include <cstring>
#include <span>

#include "link/comm_protocol.h"
#include "link/ctl_protocol.h"
#include "link/data_bag_stores.h"
#include "link/data_bag_transfer.h"
#include "protocol/data_bags.h"

namespace kestro {
namespace {

constexpr std::size_t kTubeRecordLength = 448;

// Copies count bytes from `from` to `to`. Both ranges are checked against their
// buffers; a mapping that does not fit copies nothing.
void copyBytes(std::span<std::uint8_t> toBuffer, std::size_t to, std::span<const std::uint8_t> fromBuffer,
               std::size_t from, std::size_t count) {
    if (to > toBuffer.size() || count > toBuffer.size() - to) return;
    if (from > fromBuffer.size() || count > fromBuffer.size() - from) return;
    std::memmove(toBuffer.data() + to, fromBuffer.data() + from, count);
}

// The write header F0..F4: 01, index, length, command byte 00.
void writeHeader(std::span<std::uint8_t> f, int index, int length) {
    f[0] = 0x01;
    f[1] = static_cast<std::uint8_t>(index);
    f[2] = static_cast<std::uint8_t>(length >> 8);
    f[3] = static_cast<std::uint8_t>(length & 0xFF);
    f[4] = 0x00;
}

using protocol::DataBag;
using protocol::Mapping;
using protocol::Run;

// Tube block positions of image bytes P161..P170.
constexpr std::size_t kTubeSettingPairs[] = {123, 124, 197, 198, 271, 272, 345, 346, 419, 420};

// Where one reply or write of a bag goes: the settings image p, the bag's store f, and
// for Auxiliary IO the group (bag row.bag + g carries group g, whose bytes lie g strides
// further).
struct BagView {
    const DataBag& row;
    std::span<std::uint8_t> p;
    std::span<std::uint8_t> f;
    std::size_t group;
    std::size_t shift;
    bool dynamicFilament;
};

// ---- Reply to image -------------------------------------------------------------------

void readRuns(const BagView& v) {
    for (const Run& r : v.row.readRuns)
        if (r.count != 0) copyBytes(v.p, r.image + v.shift, v.f, r.frame, r.count);
}

// The error-log record, with its reordered tail and errIndex.
void readErrorLog(CCommProtocol& link, const BagView& v) {
    const std::span<std::uint8_t> f = v.f;
    std::uint8_t* log = v.p.data() + v.row.position;
    std::copy_n(f.data() + 4, 15, log);
    log[15] = f[22];
    log[16] = f[21];
    log[17] = f[20];
    log[18] = static_cast<std::uint8_t>(f[19] + 1);
    log[19] = f[24];
    log[20] = f[25];
    log[21] = f[23];
    log[22] = errIndexFromCode(log[2]);
    if (log[22] == 255 && dynamic_cast<CCtlProtocol*>(&link))
        link.WriteTraceLine("Invalid m_pData->ErrLog.errCode = ", log[2], "");
}

// The tube block T0..T452 lies at kTubeBlockOffset in its store. false: the backup asked
// for could not be taken.
bool readTubeBlock(CCommProtocol& link, const BagView& v) {
    const std::uint8_t* t = v.f.data() + kTubeBlockOffset;
    if (link.tubeBackup().takeBackup()) {
        // The backup is taken before the image changes: without it the read counts as
        // failed and the image keeps its bytes.
        std::uint8_t record[kTubeRecordLength];
        std::copy_n(t + 1, kTubeRecordLength, record);
        if (!link.BackupTubeData(t[0], record)) return false;
    }
    std::uint8_t* tube = v.p.data() + v.row.position;
    tube[0] = t[0];
    tube[1] = t[4];
    for (std::size_t i = 0; i < std::size(kTubeSettingPairs); ++i) tube[2 + i] = t[kTubeSettingPairs[i]];
    tube[12] = v.dynamicFilament ? t[421] : t[422];
    tube[13] = v.dynamicFilament ? t[423] : t[424];
    tube[14] = t[426];
    tube[15] = t[428];
    std::copy_n(t + 432, 5, tube + 16);
    std::copy_n(t + 5, 16, tube + 21);
    tube[37] = t[430];
    tube[38] = t[431];
    for (std::size_t i = 0; i < 8; ++i) tube[39 + i] = t[51 + 2 * i];
    return true;
}

// As many bytes as the reply carries, no more than the packet holds.
void readVersion(const BagView& v) {
    const std::size_t position = v.row.position;
    const std::size_t length = std::min<std::size_t>(v.f[3], v.row.length);
    copyBytes(v.p, position, v.f, 4, length);
    // A version marked 31 in its sixth byte has no readable text in bytes 5..14.
    if (v.p[position + 5] == 31) std::fill_n(v.p.data() + position + 5, 10, std::uint8_t{0xFF});
}

// ---- Image to write frame -------------------------------------------------------------

// The tube block; the caller puts the frame header in front of it. false: the restore
// asked for could not read the backup.
bool writeTubeBlock(CCommProtocol& link, const BagView& v) {
    std::uint8_t* t = v.f.data() + kTubeBlockOffset;
    t[0] = v.p[v.row.position];
    if (link.tubeBackup().takeRestore()) {
        // The backed-up record replaces T0..T447 (one position lower than it was read);
        // a restore that cannot read it changes nothing.
        std::uint8_t record[kTubeRecordLength];
        if (!link.RestoreTubeData(t[0], record)) return false;
        std::copy_n(record, kTubeRecordLength, t);
        return true;
    }
    const std::uint8_t* tube = v.p.data() + v.row.position;
    t[4] = tube[1];
    for (std::size_t i = 0; i < 8; ++i) t[51 + 2 * i] = tube[39 + i];
    for (std::size_t i = 0; i < std::size(kTubeSettingPairs); ++i) t[kTubeSettingPairs[i]] = tube[2 + i];
    t[v.dynamicFilament ? 421 : 422] = tube[12];
    t[v.dynamicFilament ? 423 : 424] = tube[13];
    t[426] = tube[14];
    t[428] = tube[15];
    std::copy_n(tube + 16, 5, t + 432);
    return true;
}

// The write frame, built on the last reply in the store.
void writeFrame(const BagView& v) {
    const DataBag& row = v.row;
    const std::span<std::uint8_t> f = v.f;
    // The reply's bytes move up behind the command byte where the write keeps them.
    for (std::size_t k = row.shiftLast; k >= 5; --k) f[k] = f[k - 1];
    writeHeader(f, row.index, row.writeLength);
    if (row.clearsF5) f[5] = 0;
    if (row.groups > 1) f[protocol::groupBytePosition(row)] = static_cast<std::uint8_t>(v.group);
    for (const Run& r : row.writeRuns)
        if (r.count != 0) copyBytes(f, r.frame, v.p, r.image + v.shift, r.count);
}

bool readIntoImage(CCommProtocol& link, const BagView& v) {
    switch (v.row.mapping) {
        case Mapping::Runs: readRuns(v); break;
        case Mapping::ErrorLog: readErrorLog(link, v); break;
        case Mapping::TubeBlock: return readTubeBlock(link, v);
        case Mapping::Version: readVersion(v); break;
    }
    return true;
}

bool writeFromImage(CCommProtocol& link, const BagView& v) {
    switch (v.row.write) {
        case protocol::Write::None: return true;  // read-only
        case protocol::Write::TubeBlock: return writeTubeBlock(link, v);
        default: writeFrame(v); return true;
    }
}

}  // namespace

void CCommProtocol::UpdateDataBag(int bag, int direction) { updateDataBagChecked(bag, direction); }

int CCommProtocol::updateDataBagChecked(int bag, int direction) {
    const DataBag* row = protocol::dataBagOfNumber(bag);
    if (!row || (direction != 0 && direction != 1)) return 1;

    DataBagStoreAccess store(row->index);
    const std::size_t group = static_cast<std::size_t>(bag - row->bag);
    const BagView view{*row,
                       std::span<std::uint8_t>(m_pData->SettingsImage, kSettingsImageSize),
                       store.bytes(),
                       group,
                       group * row->groupStride,
                       m_Status.compInfo().bDynamicFilCalib != 0};
    const bool done = direction == 0 ? readIntoImage(*this, view) : writeFromImage(*this, view);
    return done ? 1 : 0;
}

}  // namespace kestro
