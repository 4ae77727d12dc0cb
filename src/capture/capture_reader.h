#pragma once
// Reading a capture back: the pcapng files the capture writer makes (capture.h), as
// packets and as units.
//
// The reader takes the section header, interface description and enhanced packet
// blocks; other block types with well-formed lengths (statistics, name resolution, ...)
// are skipped, as pcapng readers do. It refuses, with a reason that names the block and
// its offset: a file that is not pcapng (or is big-endian), a block cut short or with
// lengths that disagree, a packet block of the older kinds (no interface, no direction),
// an interface of a link type other than 147 (user 0) and 227 (SocketCAN), a packet of an
// interface not described, a packet without its direction, a CAN frame longer than 8.
// A file is untrusted input: every length is checked against what is there before it is
// used, nothing is allocated from a length alone.
//
// Units: on a serial generator link and on the console each packet is one unit. On a
// CAN interface the frames of identifier 0x550 (the library's byte stream to the
// generator) and 8 (the generator's) are joined into the same units as on serial: a
// command, a data-bag frame, ACK or NAK. The library's sends start a fresh frame each
// and end with the unit (a frame shorter than 8 bytes ends one in any case); each of the
// generator's units starts a fresh frame and the rest of the frame that ends it is
// padding. Frames of other identifiers are units of their own (foreign).
//
// Linux only (the tools read captures; the library only writes them).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace kestro::capture {

enum class LinkKind : std::uint8_t { GeneratorSerial, GeneratorCan, Console };

struct CaptureInterface {
    std::uint16_t linkType = kLinkTypeUser0;
    std::string name;
    LinkKind kind = LinkKind::GeneratorSerial;
};

struct CapturedPacket {
    std::uint64_t timeUs = 0;  // microseconds since 1970
    std::uint32_t interfaceId = 0;
    std::uint16_t linkType = kLinkTypeUser0;
    Direction direction = Direction::Outbound;
    std::vector<std::uint8_t> bytes;  // as in the file (a CAN packet: the 16-byte frame)
};

struct CapturedUnit {
    std::uint64_t timeUs = 0;  // of its first packet
    std::uint32_t interfaceId = 0;
    LinkKind kind = LinkKind::GeneratorSerial;
    // Outbound: to the generator (or console); inbound: from it.
    Direction direction = Direction::Outbound;
    std::vector<std::uint8_t> bytes;  // the unit's bytes (for CAN: joined, without padding)
    std::uint32_t frames = 1;         // CAN frames it was joined from (1 on serial)
    bool complete = true;             // false: the file ended (or the frames broke off) inside it
    std::uint32_t canId = 0;          // CAN only
    bool foreign = false;             // a CAN frame of an identifier that carries no unit
};

struct Capture {
    std::vector<CaptureInterface> interfaces;  // of every section, in file order
    std::vector<CapturedPacket> packets;       // interfaceId indexes `interfaces`
    std::vector<CapturedUnit> units;
};

inline constexpr std::uint32_t kCanIdToGenerator = 0x550;
inline constexpr std::uint32_t kCanIdFromGenerator = 8;

// The largest file readCaptureFile takes.
inline constexpr std::size_t kMaxCaptureFileBytes = 256u << 20;

// Reads a whole capture held in memory. false with the reason in error.
bool readCapture(std::span<const std::uint8_t> file, Capture& out, std::string& error);
// Reads the file at path: a regular file of at most kMaxCaptureFileBytes, opened without
// waiting (a FIFO or a device is refused, never read).
bool readCaptureFile(const std::string& path, Capture& out, std::string& error);

// Joins the packets into units (readCapture does it; exposed for tests).
std::vector<CapturedUnit> joinUnits(const std::vector<CaptureInterface>& interfaces,
                                    const std::vector<CapturedPacket>& packets);

}  // namespace kestro::capture
