// Model data exchange: the request frames of the 25 data packets, the write frames
// built on the bags' stores, and the read-before-write conditions.

#include "data/model_data.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "link/comm_protocol.h"
#include "link/data_bag_stores.h"
#include "link/data_bag_transfer.h"
#include "protocol/data_bags.h"

namespace kestro {
namespace {

using protocol::DataBag;
using protocol::Packet;
using protocol::Write;

enum class Operation { Refresh, Apply, Restore };

bool packetRead(const CCommProtocol& link, const DataBag& row) {
    return row.readFlag >= 0 && link.status().packetRead(static_cast<std::size_t>(row.readFlag));
}

std::uint8_t byte(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

// ---- Refresh ----------------------------------------------------------------------------

struct Request {
    std::vector<std::uint8_t> frame;  // F0..F(3+L); the checksum is added when sending
    int bag;
    bool applyMode = false;  // answered by ACK/NAK instead of a reply; nothing is copied
};

// The request frame of group g of a packet with parameter p: 01, index, length, the
// command byte (01, or p itself), the selector bytes, the group byte.
Request readRequest(const DataBag& row, int p, int group) {
    const int length = protocol::requestLength(row);
    const bool commandIsParameter = row.selector == protocol::Selector::CommandByte;
    Request request{
        {0x01, byte(row.index), byte(length >> 8), byte(length), commandIsParameter ? byte(p) : std::uint8_t{0x01}},
        row.bag + group,
        protocol::answeredByAck(row, p)};
    const auto selector = protocol::selectorBytes(row.selector, p);
    for (int i = 0; i < protocol::selectorLength(row.selector); ++i)
        request.frame.push_back(selector[static_cast<std::size_t>(i)]);
    if (row.groups > 1) request.frame.push_back(byte(group));
    return request;
}

bool sendRequest(CCommProtocol& link, Request& request) {
    return link.ProcessCpuDataBag(request.frame.data(), static_cast<int>(request.frame.size()), request.bag,
                                  request.applyMode ? 1 : 0) != 0;
}

// Auxiliary IO is read group by group; the first group that fails ends the refresh
// (the groups read before it stay copied).
bool refreshPacket(CCommProtocol& link, int packet, int p) {
    const DataBag* row = protocol::dataBagOfPacket(packet);
    if (!row || !protocol::accepts(row->readParams, p)) return false;
    for (int group = 0; group < row->groups; ++group) {
        Request request = readRequest(*row, p, group);
        if (!sendRequest(link, request)) return false;
        if (request.applyMode) return true;  // the error-log clear: nothing to copy
        if (!link.updateDataBagChecked(request.bag, 0)) return false;
    }
    if (row->readFlag >= 0) link.status().setPacketRead(static_cast<std::size_t>(row->readFlag), true);
    if (packet == protocol::AuxiliarySetup) link.AfterSelectReceptor();
    return true;
}

// ---- Apply and restore -----------------------------------------------------------------

// Builds the bag's write frame in its store, sets the caller's bytes (the selector from
// F5 on, or the command byte), and sends the frame (length F2×256 + F3 + 4) in apply
// mode. The frame is copied out of the store first: the reader needs the store while
// the answer is awaited.
bool sendWrite(CCommProtocol& link, const DataBag& row, int bag, int p) {
    if (!link.updateDataBagChecked(bag, 1)) return false;
    std::vector<std::uint8_t> frame;
    {
        DataBagStoreAccess store(row.index);
        const auto bytes = store.bytes();
        if (bytes.size() < 7) return false;
        if (row.patch == protocol::Patch::Selector) {
            const auto selector = protocol::selectorBytes(row.selector, p);
            for (int i = 0; i < protocol::selectorLength(row.selector); ++i)
                bytes[5 + static_cast<std::size_t>(i)] = selector[static_cast<std::size_t>(i)];
        } else if (row.patch == protocol::Patch::CommandByte) {
            bytes[4] = byte(p);
        }
        const std::size_t length = std::size_t{bytes[2]} * 256 + bytes[3] + 4;
        if (length > bytes.size()) return false;
        frame.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return link.ProcessCpuDataBag(frame.data(), static_cast<int>(frame.size()), bag, 1) != 0;
}

// The Tube Select write: its header with the command byte 00, then the tube block from
// T0 (apply) or an explicit tube byte and the restored record from T0 (restore).
bool sendTubeWrite(CCommProtocol& link, const DataBag& row, int p, bool restore) {
    if (!link.updateDataBagChecked(row.bag, 1)) return false;
    std::vector<std::uint8_t> frame = {0x01, byte(row.index), byte(row.writeLength >> 8), byte(row.writeLength), 0x00};
    {
        DataBagStoreAccess store(row.index);
        const std::uint8_t* t = store.bytes().data() + kTubeBlockOffset;
        if (restore) {
            frame.push_back(byte(p - 1));
            frame.insert(frame.end(), t, t + 448);
        } else {
            frame.insert(frame.end(), t, t + 449);
        }
    }
    return link.ProcessCpuDataBag(frame.data(), static_cast<int>(frame.size()), row.bag, 1) != 0;
}

bool applyPacket(CCommProtocol& link, int packet, int p, bool restore) {
    const DataBag* row = protocol::dataBagOfPacket(packet);
    if (!row) return false;
    switch (row->write) {
        case Write::None: return false;  // read-only
        case Write::TubeBlock:
            if (restore) {
                // Only a tube record brought back from the backup file is sent this
                // way (one position lower, after an explicit tube byte); anything else
                // would reach the generator shifted by one byte.
                if (!protocol::accepts(row->readParams, p) || link.tubeBackup().restoreMode() == 0) return false;
                return sendTubeWrite(link, *row, p, true);
            }
            // An armed restore belongs to the restore variant; this write would send
            // the restored record at the wrong positions.
            if (!packetRead(link, *row) || link.tubeBackup().restoreMode() != 0) return false;
            return sendTubeWrite(link, *row, p, false);
        case Write::ApplyOnly:
            if (restore) return false;
            break;
        case Write::RestoreOnly:
            if (!restore) return false;
            break;
        default: break;
    }
    // The apply is built on the bytes of the last reply: it needs one, except in a restore.
    if (!protocol::accepts(row->writeParams, p)) return false;
    if (row->readFlag >= 0 && !restore && !packetRead(link, *row)) return false;
    if (row->write == Write::AfterRead) {
        // The write is built on a fresh reply: the generator's other bytes go back as
        // they are.
        Request request = readRequest(*row, p, 0);
        if (!sendRequest(link, request)) return false;
    }
    for (int group = 0; group < row->groups; ++group)
        if (!sendWrite(link, *row, row->bag + group, p)) return false;
    if (packet == protocol::AuxiliarySetup) link.AfterSelectReceptor();
    return true;
}

int runOperation(CCommProtocol& link, Operation operation, int packet, int p) {
    if (link.m_pData->bDemo) return 1;
    std::lock_guard<std::recursive_mutex> lock(link.packetOperationLock());
    static const char* const kLabels[] = {"Refreshing databag  : ", "Applying Databag : ", "Restoring Databag : "};
    static const char* const kFailures[] = {"Refresh Failed!", "Apply Failed!", "RS Failed!"};
    const auto which = static_cast<std::size_t>(operation);
    link.WriteTraceLine(kLabels[which], -1, modelName(packet));

    const bool ok = operation == Operation::Refresh ? refreshPacket(link, packet, p)
                                                    : applyPacket(link, packet, p, operation == Operation::Restore);
    if (!ok) {
        link.WriteTraceLine(kFailures[which]);
        return 0;
    }
    return 1;
}

}  // namespace

const char* modelName(int packet) {
    const DataBag* row = protocol::dataBagOfPacket(packet);
    return row ? row->modelName.data() : "Unknown";
}

int refreshModelData(CCommProtocol& link, int packet, int param) {
    return runOperation(link, Operation::Refresh, packet, param);
}

int utilityModelData(CCommProtocol& link, int packet, int param) {
    return runOperation(link, Operation::Apply, packet, param);
}

int utilityModelData1(CCommProtocol& link, int packet, int param) {
    return runOperation(link, Operation::Restore, packet, param);
}

}  // namespace kestro
