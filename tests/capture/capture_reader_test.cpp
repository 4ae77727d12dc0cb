// The capture reader: files the writer's blocks make are read back as packets and units
// (CAN frames joined as the links frame them); damaged and foreign files are refused with
// a reason, never read past their end.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "capture/capture.h"
#include "capture/capture_reader.h"

namespace kestro::test {
namespace {

using capture::Direction;
using Bytes = std::vector<std::uint8_t>;

// Only the characters, with no terminator.
Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

// Adds ETX (0x03) and then an 8-bit sum over the text and ETX. For "KV090": 75 + 86 + 48 + 57 + 48
// + 3 = 317, which gives 0x3D, for 7 bytes in all.
Bytes message(const std::string& t) {
    Bytes b = text(t);
    b.push_back(0x03);
    std::uint8_t sum = 0;
    for (std::uint8_t c : b) sum = static_cast<std::uint8_t>(sum + c);
    b.push_back(sum);
    return b;
}

// Builds 0x01, the index, a 16-bit big-endian length, the data and an 8-bit sum over all of them.
// The result is 5 bytes longer than the data.
Bytes dataBag(std::uint8_t index, const Bytes& data) {
    Bytes b{0x01, index, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t c : b) sum = static_cast<std::uint8_t>(sum + c);
    b.push_back(sum);
    return b;
}

// A capture assembled from the writer's own blocks.
struct File {
    Bytes bytes;
    // Every file starts with the writer's section header, so interface and packet blocks can be
    // added right after it.
    File() { capture::pcapng::sectionHeader(bytes); }
    File& interface(std::uint16_t linkType, const std::string& name) {
        capture::pcapng::interfaceDescription(bytes, linkType, name);
        return *this;
    }
    // Returns the file so calls can be chained. Packets get 1000 microseconds unless a time is
    // given.
    File& packet(std::uint32_t interface, Direction d, const Bytes& data, std::uint64_t us = 1000) {
        capture::pcapng::enhancedPacket(bytes, interface, us, d, data);
        return *this;
    }
    // The frames of a byte stream as the CAN link hands them out (8 bytes each, the last
    // shorter), or as the generator sends them (each padded to 8).
    File& can(std::uint32_t interface, std::uint32_t id, const Bytes& stream, bool padded) {
        // For example, a 7-byte message becomes one 7-byte frame. With padding it becomes one
        // 8-byte frame that ends in a zero.
        for (std::size_t at = 0; at < stream.size(); at += 8) {
            Bytes chunk(stream.begin() + static_cast<long>(at),
                        stream.begin() + static_cast<long>(std::min(stream.size(), at + 8)));
            if (padded) chunk.resize(8, 0);
            Bytes frame;
            capture::pcapng::socketCanFrame(frame, id, chunk);
            // Identifier 8 is recorded as inbound and every other identifier as outbound, which is
            // what the expectations below rely on.
            packet(interface, id == 8 ? Direction::Inbound : Direction::Outbound, frame);
        }
        return *this;
    }
};

// Without an error pointer, a refused file fails the test. With one, the reason is stored there,
// or an empty string on success, and refusal is left for the caller to check.
capture::Capture read(const Bytes& bytes, std::string* error = nullptr) {
    capture::Capture c;
    std::string why;
    const bool ok = capture::readCapture(bytes, c, why);
    if (error) *error = ok ? "" : why;
    EXPECT_TRUE(ok || error) << why;
    return c;
}

TEST(CaptureReader, ReadsTheWritersSerialAndConsoleBlocks) {
    File f;
    f.interface(147, "generator serial link").interface(147, "service console");
    f.packet(0, Direction::Outbound, message("KV090"), 1'700'000'000'123'456ULL);
    f.packet(0, Direction::Inbound, message("KV090"));
    f.packet(1, Direction::Outbound, Bytes{0xFF, 0x01, 0xFF, 0x01});
    f.packet(1, Direction::Inbound, Bytes{0x06});
    // A block of a type the reader does not know (an interface statistics block) is skipped.
    const Bytes statistics{5, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
    // The block's own length, 16, appears at its start and again at its end. This lets the reader
    // step over a block type it does not know.
    f.bytes.insert(f.bytes.end(), statistics.begin(), statistics.end());
    // Is still read after the unknown block, which is why five packets are expected.
    f.packet(0, Direction::Inbound, Bytes{0x15});

    const capture::Capture c = read(f.bytes);
    ASSERT_EQ(c.interfaces.size(), 2u);
    EXPECT_EQ(c.interfaces[0].kind, capture::LinkKind::GeneratorSerial);
    EXPECT_EQ(c.interfaces[1].kind, capture::LinkKind::Console);
    EXPECT_EQ(c.interfaces[1].name, "service console");
    ASSERT_EQ(c.packets.size(), 5u);
    EXPECT_EQ(c.packets[0].timeUs, 1'700'000'000'123'456ULL);
    // Serial and console packets each become exactly one unit.
    ASSERT_EQ(c.units.size(), 5u);
    EXPECT_EQ(c.units[0].bytes, message("KV090"));
    EXPECT_EQ(c.units[0].direction, Direction::Outbound);
    EXPECT_EQ(c.units[1].direction, Direction::Inbound);
    EXPECT_EQ(c.units[2].kind, capture::LinkKind::Console);
    EXPECT_EQ(c.units[4].bytes, Bytes{0x15});
}

TEST(CaptureReader, JoinsCanFramesIntoTheUnitsOfTheSerialLink) {
    // 1 + 1 + 2 header bytes, 11 data bytes and 1 sum byte make 16.
    const Bytes write = dataBag(16, Bytes{0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // 16 bytes: two full frames
    File f;
    f.interface(227, "generator CAN bus");
    // "KV090" as a message is 7 bytes: one short frame, sent unpadded.
    f.can(0, 0x550, message("KV090"), false);
    f.can(0, 8, message("KV090"), true);  // the frame's eighth byte is padding
    f.can(0, 0x550, write, false);
    f.can(0, 8, Bytes{0x06}, true);
    // The bag is 9 bytes, so the second frame holds the sum and 7 bytes of padding. The unit below
    // keeps only 9 bytes, so padding past the bag's length is dropped.
    f.can(0, 8, dataBag(13, Bytes{1, 2, 3, 4}), true);  // L = 4: the checksum alone in the second frame
    f.can(0, 0x100, Bytes{1, 2}, false);                // another identifier: kept as it is
    f.can(0, 0x550, text("MA?"), false);                // broken off: no ETX before the short frame
    // Since the unit never completes, its padding is kept, giving the 8 bytes expected below.
    f.can(0, 8, text("HE0"), true);                     // the file ends inside it

    const capture::Capture c = read(f.bytes);
    // The ten frames join into eight units.
    ASSERT_EQ(c.units.size(), 8u);
    struct Expected {
        Bytes bytes;
        Direction direction;
        std::uint32_t frames;
        bool complete, foreign;
    };
    const Expected expected[] = {
        {message("KV090"), Direction::Outbound, 1, true, false},
        {message("KV090"), Direction::Inbound, 1, true, false},
        {write, Direction::Outbound, 2, true, false},
        {Bytes{0x06}, Direction::Inbound, 1, true, false},
        {dataBag(13, Bytes{1, 2, 3, 4}), Direction::Inbound, 2, true, false},
        {Bytes{1, 2}, Direction::Outbound, 1, true, true},
        {text("MA?"), Direction::Outbound, 1, false, false},
        {Bytes{'H', 'E', '0', 0, 0, 0, 0, 0}, Direction::Inbound, 1, false, false},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.units[i].bytes, expected[i].bytes);
        EXPECT_EQ(c.units[i].direction, expected[i].direction);
        EXPECT_EQ(c.units[i].frames, expected[i].frames);
        EXPECT_EQ(c.units[i].complete, expected[i].complete);
        EXPECT_EQ(c.units[i].foreign, expected[i].foreign);
        EXPECT_EQ(c.units[i].kind, capture::LinkKind::GeneratorCan);
    }
    // A unit with a foreign identifier keeps that identifier.
    EXPECT_EQ(c.units[5].canId, 0x100u);
}

TEST(CaptureReader, RefusesDamagedAndForeignFilesWithTheReason) {
    File good;
    good.interface(147, "generator serial link").packet(0, Direction::Outbound, message("KV090"));
    // Stores a value little-endian, the byte order the writer uses.
    auto u32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // Where the blocks of the good file start: the section header, the interface, the packet.
    Bytes shb;
    capture::pcapng::sectionHeader(shb);
    Bytes idb;
    capture::pcapng::interfaceDescription(idb, 147, "generator serial link");
    // The good file starts with the same two blocks, so these sizes give the offsets of its
    // interface block and its packet block.
    const std::size_t idbAt = shb.size(), epbAt = shb.size() + idb.size();

    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty", [] { return Bytes{}; }, "not a pcapng file"},
        {"text", [] { return text("KV090 is not a capture at all"); }, "not a pcapng file"},
        {"classic pcap", [] { return Bytes{0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
         "not a pcapng file"},
        {"big-endian",
         [&] {
             Bytes b = good.bytes;
             // Offset 8 of the section header is the pcapng byte-order magic. Storing this value
             // little-endian gives the magic in big-endian order.
             u32(b, 8, 0x4D3C2B1A);
             return b;
         },
         "big-endian"},
        {"cut inside the packet", [&] { return Bytes(good.bytes.begin(), good.bytes.end() - 7); }, "cut short"},
        {"trailing bytes",
         [&] {
             Bytes b = good.bytes;
             // Five bytes are too few for another block header.
             b.insert(b.end(), {1, 2, 3, 4, 5});
             return b;
         },
         "cut short"},
        {"length not a multiple of 4",
         [&] {
             Bytes b = good.bytes;
             // Offset 4 of a block is its total length. 30 is not a multiple of 4.
             u32(b, idbAt + 4, 30);
             return b;
         },
         "bad length 30"},
        {"huge length",
         [&] {
             Bytes b = good.bytes;
             // A length near 2^32 must be refused as running past the file and must not wrap
             // around.
             u32(b, epbAt + 4, 0xFFFFFFFC);
             return b;
         },
         "cut short"},
        {"lengths differ",
         [&] {
             Bytes b = good.bytes;
             // The copy of the length at the end of the last block, changed so it no longer
             // matches the copy at its start.
             u32(b, b.size() - 4, 12);
             return b;
         },
         "two lengths differ"},
        {"ethernet interface",
         [&] {
             Bytes b = good.bytes;
             // The link type is the 16-bit field at offset 8 of the interface block. Here it
             // becomes 1.
             b[idbAt + 8] = 1;
             b[idbAt + 9] = 0;
             return b;
         },
         "link type 1; only 147"},
        {"undescribed interface",
         [&] {
             Bytes b = good.bytes;
             // The packet's interface number, set to 3 when only interface 0 is described.
             u32(b, epbAt + 8, 3);
             return b;
         },
         "names interface 3"},
        {"captured length past the block",
         [&] {
             Bytes b = good.bytes;
             // The captured length, at offset 20 of the enhanced packet block, made far larger
             // than the block.
             u32(b, epbAt + 20, 0x7FFFFFF0);
             return b;
         },
         "runs past the block"},
        {"no direction",
         [&] {
             File f;
             f.interface(147, "generator serial link");
             f.packet(0, Direction::Outbound, message("KV090"));
             f.bytes[f.bytes.size() - 12] = 0;  // epb_flags (before the end of options and the length)
             return f.bytes;
         },
         "no direction"},
        {"time stamp past 64 bits of microseconds",
         [&] {
             Bytes b = good.bytes;
             b[idbAt + 48] = 0x80;  // if_tsresol (after if_name): seconds, 2^-0
             // The high word of the time stamp. Counted in whole seconds, it cannot fit in 64 bits
             // of microseconds.
             u32(b, epbAt + 12, 0xFFFFFFFF);
             return b;
         },
         "time stamp out of range"},
        {"option past the end",
         [&] {
             Bytes b = good.bytes;
             // A length of 240 runs past the end of the interface block.
             b[idbAt + 16 + 2] = 0xF0;  // if_name's length
             return b;
         },
         "run past its end"},
        {"CAN frame longer than 8",
         [] {
             File f;
             f.interface(227, "generator CAN bus");
             Bytes frame;
             capture::pcapng::socketCanFrame(frame, 8, Bytes{1, 2, 3});
             // Byte 4 of the SocketCAN layout is the data length. 9 is more than a classic CAN
             // frame holds.
             frame[4] = 9;
             f.packet(0, Direction::Inbound, frame);
             return f.bytes;
         },
         "not a CAN frame"},
        {"simple packet block",
         [&] {
             Bytes b = shb;
             b.insert(b.end(), idb.begin(), idb.end());
             // A simple packet block (type 3, length 20, one byte 0x06 padded to 4), which the
             // reader refuses by its type.
             b.insert(b.end(), {3, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0x06, 0, 0, 0, 20, 0, 0, 0});
             return b;
         },
         "packet block of type 3"},
    };
    {
        std::string why;
        // The unchanged file must give no reason, so each refusal below comes from its one edit
        // alone.
        read(good.bytes, &why);
        ASSERT_EQ(why, "");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const capture::Capture got = read(c.make(), &why);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // A refused file yields no units.
        EXPECT_TRUE(got.units.empty());
    }
}

// Opening a FIFO for reading blocks until a writer appears, so the file type has to be checked
// before any read.
TEST(CaptureReader, AFileThatIsNotARegularFileIsRefusedWithoutWaiting) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kestro-capture-reader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    capture::Capture c;
    std::string why;
    EXPECT_FALSE(capture::readCaptureFile(fifo, c, why));
    EXPECT_NE(why.find("is a FIFO"), std::string::npos) << why;
    EXPECT_FALSE(capture::readCaptureFile(dir.string(), c, why));
    EXPECT_NE(why.find("is a directory"), std::string::npos) << why;
    EXPECT_FALSE(capture::readCaptureFile((dir / "missing").string(), c, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::test
