// The process-wide data-bag stores.

#include "link/data_bag_stores.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "protocol/data_bags.h"

namespace kestro {
namespace {

// Each capacity is the longest frame of the bag, reply or write, whichever is longer
// (the write frame is built in the same store); the data-bag table gives both. Type 4
// holds 4 untouched bytes and the 453-byte tube block; type 12 any Version reply (its
// length byte allows 255 data bytes), which also covers the write frame.
constexpr std::array<std::size_t, kDataBagStoreCount> kStoreSizes = [] {
    std::array<std::size_t, kDataBagStoreCount> sizes{};
    for (int type = 1; type <= kDataBagStoreCount; ++type)
        sizes[static_cast<std::size_t>(type - 1)] = protocol::storeSizeOfIndex(type);
    return sizes;
}();
static_assert(kDataBagStoreCount == protocol::kPacketCount);
static_assert(kStoreSizes[3] == kTubeBlockOffset + 453);

constexpr std::size_t offsetOf(int index) {
    std::size_t offset = 0;
    for (int i = 0; i < index; ++i) offset += kStoreSizes[static_cast<std::size_t>(i)];
    return offset;
}

constexpr std::size_t kTotalSize = offsetOf(kDataBagStoreCount);

struct Stores {
    std::array<std::uint8_t, kTotalSize> bytes{};
    std::array<std::mutex, kDataBagStoreCount> locks;
};

Stores& stores() {
    static Stores s;
    return s;
}

bool valid(int type) { return type >= 1 && type <= kDataBagStoreCount; }

std::uint8_t* storeBytes(int type) {
    static constexpr auto kOffsets = [] {
        std::array<std::size_t, kDataBagStoreCount> offsets{};
        for (int i = 0; i < kDataBagStoreCount; ++i) offsets[static_cast<std::size_t>(i)] = offsetOf(i);
        return offsets;
    }();
    return stores().bytes.data() + kOffsets[static_cast<std::size_t>(type - 1)];
}

std::mutex& storeLock(int type) { return stores().locks[static_cast<std::size_t>(type - 1)]; }

}  // namespace

std::size_t dataBagStoreSize(int type) { return valid(type) ? kStoreSizes[static_cast<std::size_t>(type - 1)] : 0; }

const std::uint8_t* dataBagStore(int type) { return valid(type) ? storeBytes(type) : nullptr; }

std::size_t copyDataBagStore(int type, std::uint8_t* out, std::size_t capacity) {
    if (!valid(type) || !out) return 0;
    const std::size_t count = std::min(capacity, dataBagStoreSize(type));
    std::lock_guard<std::mutex> lock(storeLock(type));
    std::memcpy(out, storeBytes(type), count);
    return count;
}

bool writeDataBagStore(int type, std::size_t offset, const std::uint8_t* bytes, std::size_t count) {
    const std::size_t size = dataBagStoreSize(type);
    if (size == 0 || offset > size || count > size - offset) return false;
    if (count == 0) return true;
    if (!bytes) return false;
    std::lock_guard<std::mutex> lock(storeLock(type));
    std::memcpy(storeBytes(type) + offset, bytes, count);
    return true;
}

DataBagStoreAccess::DataBagStoreAccess(int type) {
    if (!valid(type)) return;
    m_lock = std::unique_lock<std::mutex>(storeLock(type));
    m_bytes = std::span<std::uint8_t>(storeBytes(type), dataBagStoreSize(type));
}

}  // namespace kestro
