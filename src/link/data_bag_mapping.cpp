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

}  // namespace

void CCommProtocol::updateDataBagShared(int bag, int direction) { updateDataBagChecked(bag, direction); }

int CCommProtocol::updateDataBagChecked(int bag, int direction) {
    const DataBag* row = protocol::dataBagOfNumber(bag);
    if (!row || (direction != 0 && direction != 1)) return 1;

    std::span<std::uint8_t> p(m_pData->SettingsImage, kSettingsImageSize);
    DataBagStoreAccess store(row->index);
    const std::span<std::uint8_t> f = store.bytes();
    const std::span<const std::uint8_t> rf = f;
    // Auxiliary IO: bag row->bag + g carries group g, whose bytes lie g strides further.
    const std::size_t group = static_cast<std::size_t>(bag - row->bag);
    const std::size_t shift = group * row->groupStride;
    const bool dynamicFilament = gen_CompInfo.bDynamicFilCalib != 0;

    if (direction == 0) {
        switch (row->mapping) {
            case Mapping::Runs:
                for (const Run& r : row->readRuns)
                    if (r.count != 0) copyBytes(p, r.image + shift, rf, r.frame, r.count);
                break;
            case Mapping::ErrorLog: {  // the error-log record, with its reordered tail and errIndex
                std::uint8_t* log = p.data() + row->position;
                std::copy_n(f.data() + 4, 15, log);
                log[15] = f[22];
                log[16] = f[21];
                log[17] = f[20];
                log[18] = static_cast<std::uint8_t>(f[19] + 1);
                log[19] = f[24];
                log[20] = f[25];
                log[21] = f[23];
                log[22] = errIndexFromCode(log[2]);
                if (log[22] == 255 && dynamic_cast<CCtlProtocol*>(this))
                    WriteTraceLine("Invalid m_pData->ErrLog.errCode = ", log[2], "");
                break;
            }
            case Mapping::TubeBlock: {  // the tube block T0..T452 lies at kTubeBlockOffset in its store
                const std::uint8_t* t = f.data() + kTubeBlockOffset;
                if (m_bBackupTube.exchange(0) != 0) {
                    // The backup is taken before the image changes: without it the
                    // read counts as failed and the image keeps its bytes.
                    std::uint8_t record[kTubeRecordLength];
                    std::copy_n(t + 1, kTubeRecordLength, record);
                    if (!BackupTubeData(t[0], record)) return 0;
                }
                std::uint8_t* tube = p.data() + row->position;
                tube[0] = t[0];
                tube[1] = t[4];
                for (std::size_t i = 0; i < std::size(kTubeSettingPairs); ++i) tube[2 + i] = t[kTubeSettingPairs[i]];
                tube[12] = dynamicFilament ? t[421] : t[422];
                tube[13] = dynamicFilament ? t[423] : t[424];
                tube[14] = t[426];
                tube[15] = t[428];
                std::copy_n(t + 432, 5, tube + 16);
                std::copy_n(t + 5, 16, tube + 21);
                tube[37] = t[430];
                tube[38] = t[431];
                for (std::size_t i = 0; i < 8; ++i) tube[39 + i] = t[51 + 2 * i];
                break;
            }
            case Mapping::Version: {  // as many bytes as the reply carries, no more than the packet holds
                const std::size_t length = std::min<std::size_t>(f[3], row->length);
                copyBytes(p, row->position, rf, 4, length);
                // A version marked 31 in its sixth byte has no readable text in bytes 5..14.
                if (p[row->position + 5] == 31) std::fill_n(p.data() + row->position + 5, 10, std::uint8_t{0xFF});
                break;
            }
        }
        return 1;
    }

    switch (row->write) {
        case protocol::Write::None: break;  // read-only
        case protocol::Write::TubeBlock: {  // the tube block; the caller puts the frame header in front of it
            std::uint8_t* t = f.data() + kTubeBlockOffset;
            t[0] = p[row->position];
            if (m_bRestoreTube.exchange(0) != 0) {
                // The backed-up record replaces T0..T447 (one position lower than it
                // was read); a restore that cannot read it changes nothing.
                std::uint8_t record[kTubeRecordLength];
                if (!RestoreTubeData(t[0], record)) return 0;
                std::copy_n(record, kTubeRecordLength, t);
                return 1;
            }
            const std::uint8_t* tube = p.data() + row->position;
            t[4] = tube[1];
            for (std::size_t i = 0; i < 8; ++i) t[51 + 2 * i] = tube[39 + i];
            for (std::size_t i = 0; i < std::size(kTubeSettingPairs); ++i) t[kTubeSettingPairs[i]] = tube[2 + i];
            t[dynamicFilament ? 421 : 422] = tube[12];
            t[dynamicFilament ? 423 : 424] = tube[13];
            t[426] = tube[14];
            t[428] = tube[15];
            std::copy_n(tube + 16, 5, t + 432);
            break;
        }
        default: {
            // The reply's bytes move up behind the command byte where the write keeps them.
            for (std::size_t k = row->shiftLast; k >= 5; --k) f[k] = f[k - 1];
            writeHeader(f, row->index, row->writeLength);
            if (row->clearsF5) f[5] = 0;
            if (row->groups > 1) f[protocol::groupBytePosition(*row)] = static_cast<std::uint8_t>(group);
            for (const Run& r : row->writeRuns)
                if (r.count != 0) copyBytes(f, r.frame, p, r.image + shift, r.count);
            break;
        }
    }
    return 1;
}

}  // namespace kestro
