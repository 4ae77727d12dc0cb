/*
 * Loads the whole pcapng file into memory and walks its blocks from the start, reading every field
 * little-endian. Each block's leading and trailing lengths must agree; the first block that breaks
 * this ends the walk with wellFormed false and keeps what was read so far. Blocks of type 1 append
 * a PcapInterface and blocks of type 6 append a PcapPacket, both in file order, while other types
 * are only stepped over.
 */
#pragma once
// Reads a pcapng file back block by block, for the capture tests.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestro::test {

struct PcapInterface {
    std::uint16_t linkType = 0;
    std::string name;
    // Stays -1 unless the interface carries option 9 with a one-byte value.
    int tsresol = -1;
};

struct PcapPacket {
    std::uint32_t interfaceId = 0;
    std::uint64_t timeUs = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> data;
};

struct PcapFile {
    bool sectionHeader = false;  // the file starts with a well-formed section header block
    bool wellFormed = true;      // every block's two lengths agree and the file ends on a block
    std::vector<PcapInterface> interfaces;
    std::vector<PcapPacket> packets;
};

inline PcapFile readPcapng(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes 0x01 0x02 read as 0x0201.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                          (static_cast<std::uint32_t>(b[at + 3]) << 24));
    };
    PcapFile f;
    std::size_t at = 0;
    // Options from `from` up to `end`: code, length, value padded to 4.
    auto options = [&](std::size_t from, std::size_t end, auto&& each) {
        while (from + 4 <= end) {
            const std::uint16_t code = u16(from), length = u16(from + 2);
            if (code == 0) break;
            each(code, from + 4, length);
            // Values are padded to four bytes: a length of 5 advances 4 + 8 = 12 bytes.
            from += 4 + ((length + 3u) & ~3u);
        }
    };
    while (at + 12 <= b.size()) {
        const std::uint32_t type = u32(at), length = u32(at + 4);
        if (length < 12 || length % 4 != 0 || at + length > b.size() || u32(at + length - 4) != length) {
            f.wellFormed = false;
            return f;
        }
        // end stops before the trailing copy of the length, so the option walks never read it as
        // an option.
        const std::size_t end = at + length - 4;
        if (type == 0x0A0D0D0A) {
            // A later section header block sets this back to false, because it is not at offset 0.
            f.sectionHeader = at == 0 && u32(at + 8) == 0x1A2B3C4D;
        } else if (type == 1) {
            PcapInterface i;
            i.linkType = u16(at + 8);
            options(at + 16, end, [&](std::uint16_t code, std::size_t v, std::uint16_t n) {
                if (code == 2) i.name.assign(b.begin() + static_cast<long>(v), b.begin() + static_cast<long>(v + n));
                if (code == 9 && n == 1) i.tsresol = b[v];
            });
            f.interfaces.push_back(i);
        } else if (type == 6) {
            PcapPacket p;
            p.interfaceId = u32(at + 8);
            // The word at offset 12 is the high half and the one at 16 the low half.
            p.timeUs = (static_cast<std::uint64_t>(u32(at + 12)) << 32) | u32(at + 16);
            const std::uint32_t captured = u32(at + 20);
            p.data.assign(b.begin() + static_cast<long>(at + 28), b.begin() + static_cast<long>(at + 28 + captured));
            // Options begin after the data padded to four bytes: 5 captured bytes put them at at +
            // 36.
            options(at + 28 + ((captured + 3u) & ~3u), end, [&](std::uint16_t code, std::size_t v, std::uint16_t n) {
                if (code == 2 && n == 4) p.flags = u32(v);
            });
            f.packets.push_back(p);
        }
        at += length;
    }
    // A tail shorter than 12 bytes leaves the loop unread and is flagged here.
    if (at != b.size()) f.wellFormed = false;
    return f;
}

}  // namespace kestro::test
