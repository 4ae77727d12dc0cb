// Reading pcapng captures back into packets and units. See capture_reader.h.

#include "capture/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace kestro::capture {

namespace {

// Block type codes of pcapng. The section header's code reads the same in either byte order, so
// the byte-order magic in its body decides how the rest of the section is read.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
// The byte-order magic as read little-endian. The swapped value means the section was written
// big-endian.
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint32_t kByteOrderMagicSwapped = 0x4D3C2B1A;

// A message from the generator over CAN takes at most this many frames (its first and 60
// further ones, as the CAN link reads it); a unit to it is cut at this many bytes.
constexpr std::uint32_t kMaxMessageFrames = 61;
constexpr std::size_t kMaxOutboundUnit = 4096;

// Formats a block type for the error texts, for example 6 becomes "0x6". 24 bytes hold "0x", up to
// 16 hex digits and the terminator.
std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Little-endian reads from a span. It does no bounds checks of its own, so every caller first
// checks the offset plus the read width against size() or a block's end.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
    // Low byte first: the bytes 0x34 0x12 give 0x1234.
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(b_[at] | (b_[at + 1] << 8)); }
    std::uint32_t u32(std::size_t at) const {
        return static_cast<std::uint32_t>(b_[at]) | (static_cast<std::uint32_t>(b_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b_[at + 2]) << 16) | (static_cast<std::uint32_t>(b_[at + 3]) << 24);
    }
    std::size_t size() const { return b_.size(); }
    std::span<const std::uint8_t> span(std::size_t at, std::size_t n) const { return b_.subspan(at, n); }

private:
    std::span<const std::uint8_t> b_;
};

// One pcapng option: its code and a view of its value without the padding. The view points into
// the file's bytes, so it is valid only while they are.
struct Option {
    std::uint16_t code;
    std::span<const std::uint8_t> value;
};

// The options from `from` to `end`: false when one runs past the end.
bool readOptions(const Bytes& b, std::size_t from, std::size_t end, std::vector<Option>& out) {
    out.clear();
    // Each option has a 4-byte header (a 16-bit code, then a 16-bit length) and then its value,
    // padded to a multiple of 4.
    while (from < end) {
        if (end - from < 4) return false;
        const std::uint16_t code = b.u16(from), length = b.u16(from + 2);
        // The end-of-options code stops the walk and counts as success, even with bytes left
        // before end.
        if (code == 0) return true;  // opt_endofopt
        // Rounds the length up to 4: a length of 5 pads to 8, and 8 stays 8.
        const std::size_t padded = (static_cast<std::size_t>(length) + 3u) & ~std::size_t{3};
        // Written as a subtraction so that the check cannot overflow. end - from >= 4 holds here
        // from the test above.
        if (padded > end - from - 4) return false;
        out.push_back({code, b.span(from + 4, length)});
        from += 4 + padded;
    }
    return true;
}

// Time stamp units of an interface: microseconds = ts * multiply / divide (decimal), or
// ts / 2^shift (binary).
struct Resolution {
    // With no if_tsresol option an interface keeps these defaults: decimal with exponent 6, which
    // is microseconds.
    bool binary = false;
    unsigned exponent = 6;
};

std::optional<std::uint64_t> toMicroseconds(std::uint64_t ts, const Resolution& r) {
    if (r.binary) {
        // Binary units are 2^-exponent seconds. With exponent 10 and ts 2048 that is 2 s, giving
        // 2,000,000 us.
        const long double us = static_cast<long double>(ts) * 1e6L / static_cast<long double>(1ULL << r.exponent);
        // A coarse unit (2^-n s for a small n) takes a time stamp past what 64 bits of
        // microseconds hold.
        if (!(us < 18446744073709551616.0L)) return std::nullopt;
        return static_cast<std::uint64_t>(us);
    }
    std::uint64_t scale = 1;
    // scale is 10^|exponent - 6|. Exponent 9 (nanoseconds) gives 1000 and divides; exponent 3
    // (milliseconds) gives 1000 and multiplies. Exponents are capped at 19, so scale is at most
    // 10^13.
    for (unsigned i = 0; i < (r.exponent > 6 ? r.exponent - 6 : 6 - r.exponent); ++i) scale *= 10;
    if (r.exponent >= 6) return ts / scale;
    // Refuses a product that would wrap past 64 bits.
    if (ts > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return ts * scale;
}

std::string at(std::size_t offset) { return " at offset " + std::to_string(offset); }

// Reads a file's blocks in order into a Capture; each step returns an error text, empty
// when the block was read.
class CaptureParser {
public:
    // Keeps references to both the bytes and the Capture, so both must outlive the parser.
    CaptureParser(const Bytes& bytes, Capture& capture) : b(bytes), out(capture) {}

    std::string read() {
        // The first block must be a section header, since interfaces and packets count from it. 12
        // bytes is the smallest whole block.
        if (b.size() < 12 || b.u32(0) != kSectionHeader)
            return "not a pcapng file (it does not begin with a section header block)";
        std::size_t offset = 0;
        // block() refuses any length under 12, so offset always moves forward. The loop ends
        // exactly at the file's end or on the first error.
        while (offset < b.size()) {
            std::uint32_t length = 0;
            if (std::string why = block(offset, length); !why.empty()) return why;
            offset += length;
        }
        // Units are joined only after every block has been read. On an error, out keeps the
        // interfaces and packets read so far, but its units stay empty.
        out.units = joinUnits(out.interfaces, out.packets);
        return "";
    }

private:
    // The block at offset: its frame checked, its body read by its type.
    std::string block(std::size_t offset, std::uint32_t& length) {
        // offset < b.size() here, so left is at least 1 and this does not underflow.
        const std::size_t left = b.size() - offset;
        if (left < 12) return "cut short: " + std::to_string(left) + " bytes after the last whole block" + at(offset);
        const std::uint32_t type = b.u32(offset);
        // The magic is checked before the length is read, because a big-endian section's lengths
        // would read as nonsense.
        if (type == kSectionHeader) {
            const std::uint32_t magic = b.u32(offset + 8);
            if (magic == kByteOrderMagicSwapped)
                return "a big-endian pcapng section" + at(offset) + " (only little-endian ones are read)";
            if (magic != kByteOrderMagic)
                return "not a pcapng file (no byte-order magic in the section header" + at(offset) + ")";
        }
        length = b.u32(offset + 4);
        if (length < 12 || length % 4 != 0)
            return "block of type " + hex(type) + at(offset) + " has a bad length " + std::to_string(length);
        if (length > left)
            return "cut short: the block of type " + hex(type) + at(offset) + " needs " + std::to_string(length) +
                   " bytes, " + std::to_string(left) + " are there";
        // pcapng repeats the block length in the block's last 4 bytes. A mismatch means a corrupt
        // or misaligned block.
        if (b.u32(offset + length - 4) != length)
            return "block of type " + hex(type) + at(offset) + ": its two lengths differ";
        // body starts after the type and the length; end stops before the trailing length.
        const std::size_t body = offset + 8, end = offset + length - 4;
        if (type == kSectionHeader) return sectionHeader(offset, body, end);
        if (type == kInterfaceDescription) return interfaceDescription(offset, body, end);
        if (type == kEnhancedPacket) return enhancedPacket(offset, body, end);
        if (type == kSimplePacket || type == kObsoletePacket)
            return "packet block of type " + std::to_string(type) + at(offset) +
                   " is not read (only enhanced packet blocks carry the interface and the direction)";
        return "";  // any other block (statistics, name resolution, custom) is skipped
    }

    std::string sectionHeader(std::size_t offset, std::size_t body, std::size_t end) {
        // The fixed part is the magic (4), the major and minor versions (2 + 2) and the section
        // length (8): 16 bytes.
        if (end - body < 16) return "section header" + at(offset) + " is too short";
        if (b.u16(body + 4) != 1)
            return "pcapng version " + std::to_string(b.u16(body + 4)) + "." + std::to_string(b.u16(body + 6)) +
                   at(offset) + " is not read";
        // Packet blocks number interfaces from 0 within each section. So the index in
        // out.interfaces where this section's interfaces begin is kept, and packets add their id
        // to it.
        sectionBase = out.interfaces.size();
        return "";
    }

    std::string interfaceDescription(std::size_t offset, std::size_t body, std::size_t end) {
        // The fixed part is the link type (2), a reserved field (2) and the snapshot length (4): 8
        // bytes before the options.
        if (end - body < 8) return "interface description" + at(offset) + " is too short";
        CaptureInterface i;
        i.linkType = b.u16(body);
        // The interface's number within its section, used only in messages.
        const std::size_t number = out.interfaces.size() - sectionBase;
        if (i.linkType != kLinkTypeUser0 && i.linkType != kLinkTypeSocketCan)
            return "interface " + std::to_string(number) + at(offset) + " has link type " + std::to_string(i.linkType) +
                   "; only 147 (user 0) and 227 (SocketCAN) are read";
        if (!readOptions(b, body + 8, end, options))
            return "the options of the interface description" + at(offset) + " run past its end";
        Resolution r;
        for (const Option& o : options) {
            // Option 2 is if_name and option 9 is if_tsresol. A later occurrence of either
            // replaces an earlier one.
            if (o.code == 2) i.name.assign(o.value.begin(), o.value.end());
            if (o.code == 9 && o.value.size() == 1) {
                // The top bit chooses binary units and the low 7 bits give the exponent: 0x89 is
                // binary with exponent 9.
                r.binary = (o.value[0] & 0x80) != 0;
                r.exponent = o.value[0] & 0x7Fu;
                // These caps keep 1ULL << exponent and the power of 10 in toMicroseconds within 64
                // bits.
                if ((r.binary && r.exponent > 63) || (!r.binary && r.exponent > 19))
                    return "interface " + std::to_string(number) + at(offset) +
                           " has a time resolution that is not read (if_tsresol " + std::to_string(o.value[0]) + ")";
            }
        }
        // The rfind(..., 0) == 0 test is a prefix match on the name. An interface that is neither
        // SocketCAN nor such a console keeps the GeneratorSerial kind.
        if (i.linkType == kLinkTypeSocketCan)
            i.kind = LinkKind::GeneratorCan;
        else if (i.name.rfind("service console", 0) == 0)
            i.kind = LinkKind::Console;
        out.interfaces.push_back(std::move(i));
        // resolutions is kept parallel to out.interfaces, at the same index, for the time stamps
        // of the packets.
        resolutions.push_back(r);
        return "";
    }

    std::string enhancedPacket(std::size_t offset, std::size_t body, std::size_t end) {
        // The fixed part is the interface id, the time stamp's high and low words, the captured
        // length and the original length: 5 × 4 = 20 bytes.
        if (end - body < 20) return "packet block" + at(offset) + " is too short";
        const std::uint32_t id = b.u32(body);
        // sectionBase never exceeds out.interfaces.size(), so the subtraction cannot underflow. An
        // id of a later interface is refused, as is one from an earlier section.
        if (id >= out.interfaces.size() - sectionBase)
            return "packet" + at(offset) + " names interface " + std::to_string(id) +
                   ", which is not described before it";
        const std::size_t interface = sectionBase + id;
        const std::uint32_t captured = b.u32(body + 12);
        // The packet data is padded to 4 bytes, and the options follow it.
        const std::size_t padded = (static_cast<std::size_t>(captured) + 3u) & ~std::size_t{3};
        if (padded > end - body - 20)
            return "packet" + at(offset) + ": its captured length " + std::to_string(captured) + " runs past the block";
        if (!readOptions(b, body + 20 + padded, end, options))
            return "the options of the packet" + at(offset) + " run past its end";
        std::uint32_t flags = 0;
        for (const Option& o : options)
            if (o.code == 2 && o.value.size() == 4) flags = Bytes(o.value).u32(0);
        if ((flags & 3u) != 1 && (flags & 3u) != 2) return "packet" + at(offset) + " has no direction (epb_flags)";
        // The 64-bit time stamp is stored as two 32-bit words, high word first.
        const std::uint64_t ts = (static_cast<std::uint64_t>(b.u32(body + 4)) << 32) | b.u32(body + 8);
        const std::optional<std::uint64_t> us = toMicroseconds(ts, resolutions[interface]);
        if (!us) return "packet" + at(offset) + " has a time stamp out of range";
        CapturedPacket p;
        p.timeUs = *us;
        p.interfaceId = static_cast<std::uint32_t>(interface);
        p.linkType = out.interfaces[interface].linkType;
        p.direction = static_cast<Direction>(flags & 3u);
        const std::span<const std::uint8_t> data = b.span(body + 20, captured);
        // A SocketCAN packet begins with an 8-byte header whose byte 4 is the data length. With 16
        // bytes captured and a length of 8 the frame passes; with 12 captured and a length of 8 it
        // is refused.
        if (p.linkType == kLinkTypeSocketCan && (captured < 8 || data[4] > 8 || captured < 8u + data[4]))
            return "packet" + at(offset) + " is not a CAN frame of at most 8 data bytes";
        p.bytes.assign(data.begin(), data.end());
        out.packets.push_back(std::move(p));
        return "";
    }

    const Bytes& b;
    Capture& out;
    std::vector<Resolution> resolutions;
    std::vector<Option> options;
    std::size_t sectionBase = 0;
};

}  // namespace

bool readCapture(std::span<const std::uint8_t> file, Capture& out, std::string& error) {
    // The Capture is reset so nothing from an earlier read stays in it.
    out = Capture{};
    const Bytes b(file);
    error = CaptureParser(b, out).read();
    return error.empty();
}

namespace {

// How many bytes at the start of buf make a whole unit; 0 while it is not complete.
std::size_t unitLength(const std::vector<std::uint8_t>& buf) {
    if (buf.empty()) return 0;
    const std::uint8_t first = buf[0];
    // A lead byte of 0x06 or 0x15 is a unit on its own.
    if (first == 0x06 || first == 0x15) return 1;
    if (first == 0x01) {
        if (buf.size() < 4) return 0;
        // After a 0x01 lead, bytes 2 and 3 hold a big-endian count, and the unit is 5 bytes more
        // than it. With count bytes 0x00 0x0A the unit is 15 bytes.
        const std::size_t total = 5 + (static_cast<std::size_t>(buf[2]) << 8) + buf[3];
        return buf.size() >= total ? total : 0;
    }
    // Any other unit ends one byte past its first 0x03. For example, 'A' 'B' 0x03 x gives 4, and
    // the unit stays incomplete until that byte is there.
    for (std::size_t i = 0; i + 1 < buf.size(); ++i)
        if (buf[i] == 0x03) return i + 2;
    return 0;
}

bool isLetter(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }

// A CAN frame's identifier and data (SocketCAN's 8-byte header before the data).
struct CanFrame {
    std::uint32_t id;
    bool ours;  // a standard identifier of the link's two streams
    std::span<const std::uint8_t> data;
};

// Expects at least the 8-byte header, which add() checks. The identifier word is read big-endian
// from bytes 0 to 3.
CanFrame canFrameOf(const CapturedPacket& packet) {
    const std::uint32_t raw = (static_cast<std::uint32_t>(packet.bytes[0]) << 24) |
                              (static_cast<std::uint32_t>(packet.bytes[1]) << 16) |
                              (static_cast<std::uint32_t>(packet.bytes[2]) << 8) | packet.bytes[3];
    // In SocketCAN's identifier word, bit 31 marks an extended identifier and bits 29 and 30 mark
    // remote and error frames. Only a plain standard frame can be one of the link's streams.
    const bool extended = (raw & 0x80000000u) != 0, special = (raw & 0x60000000u) != 0;
    const std::uint32_t id = extended ? raw & 0x1FFFFFFFu : raw & 0x7FFu;
    // The length byte is capped at the bytes actually there. joinUnits can be given packets that
    // readCapture did not check.
    const std::size_t dlc = std::min<std::size_t>(packet.bytes[4], packet.bytes.size() - 8);
    const bool ours = !extended && !special && (id == kCanIdToGenerator || id == kCanIdFromGenerator);
    return {id, ours, std::span<const std::uint8_t>(packet.bytes.data() + 8, dlc)};
}

// Joins captured packets into units: serial and console packets are units already; the
// CAN streams of the link's two identifiers are cut into units again, per interface.
class UnitJoiner {
public:
    explicit UnitJoiner(const std::vector<CaptureInterface>& interfaces) : m_interfaces(interfaces) {}

    void add(const CapturedPacket& packet) {
        // An interfaceId with no described interface is treated as a serial link.
        const LinkKind kind = packet.interfaceId < m_interfaces.size() ? m_interfaces[packet.interfaceId].kind
                                                                       : LinkKind::GeneratorSerial;
        // Non-CAN packets, and CAN packets too short to hold a header, become one unit each with
        // all their bytes.
        if (packet.linkType != kLinkTypeSocketCan || packet.bytes.size() < 8) {
            CapturedUnit u = unitFrom(packet, kind, packet.direction);
            u.bytes = packet.bytes;
            m_units.push_back(std::move(u));
            return;
        }
        const CanFrame frame = canFrameOf(packet);
        // A frame of another identifier, or a remote, error or extended frame, becomes a unit of
        // its own holding just its data bytes.
        if (!frame.ours) {
            CapturedUnit u = unitFrom(packet, kind, packet.direction);
            u.bytes.assign(frame.data.begin(), frame.data.end());
            u.canId = frame.id;
            u.foreign = true;
            m_units.push_back(std::move(u));
            return;
        }
        if (frame.id == kCanIdFromGenerator)
            addGeneratorFrame(packet, kind, frame);
        else
            addLibraryFrame(packet, kind, frame);
    }

    // Units still under way when the packets run out are flushed as incomplete, in the order they
    // were started.
    std::vector<CapturedUnit> finish() {
        while (!m_pending.empty()) finish(&m_pending.front(), false);
        // Moves the units out, so a joiner is not used after finish().
        return std::move(m_units);
    }

private:
    struct Pending {
        std::uint32_t interfaceId;
        std::uint32_t canId;
        CapturedUnit unit;
    };

    // A unit's header from the packet it starts in.
    static CapturedUnit unitFrom(const CapturedPacket& packet, LinkKind kind, Direction direction) {
        CapturedUnit u;
        u.timeUs = packet.timeUs;
        u.interfaceId = packet.interfaceId;
        u.kind = kind;
        u.direction = direction;
        return u;
    }

    // A linear search. m_pending holds at most one entry per interface and identifier pair.
    Pending* pendingFor(std::uint32_t interface, std::uint32_t id) {
        for (Pending& p : m_pending)
            if (p.interfaceId == interface && p.canId == id) return &p;
        return nullptr;
    }
    // A CAN unit that the following frames of its identifier continue.
    Pending* startPending(const CapturedPacket& packet, LinkKind kind, std::uint32_t id, Direction direction,
                          std::uint32_t frames = 0) {
        // The returned pointer points into m_pending and is valid only until the next push_back or
        // erase on it.
        m_pending.push_back({packet.interfaceId, id, unitFrom(packet, kind, direction)});
        Pending* started = &m_pending.back();
        started->unit.canId = id;
        started->unit.frames = frames;
        return started;
    }
    // Erases by the index worked out from the pointer. This moves later entries and makes any held
    // Pending pointer invalid.
    void finish(Pending* p, bool complete) {
        p->unit.complete = complete;
        m_units.push_back(std::move(p->unit));
        m_pending.erase(m_pending.begin() + (p - m_pending.data()));
    }

    // Each of the generator's units starts a fresh frame; what follows its end in the
    // frame that ends it is padding.
    void addGeneratorFrame(const CapturedPacket& packet, LinkKind kind, const CanFrame& frame) {
        Pending* p = pendingFor(packet.interfaceId, frame.id);
        if (!p) p = startPending(packet, kind, frame.id, Direction::Inbound);
        CapturedUnit& u = p->unit;
        ++u.frames;
        const auto data = frame.data;
        // A frame that starts a unit but leads with none of the unit openings, and not with two
        // capital letters, is kept whole as one complete unit.
        if (u.bytes.empty() && !(data.size() >= 1 && (data[0] == 0x06 || data[0] == 0x15 || data[0] == 0x01)) &&
            !(data.size() >= 2 && isLetter(data[0]) && isLetter(data[1]))) {
            u.bytes.assign(data.begin(), data.end());  // the link drops such a frame
            finish(p, true);
            return;
        }
        u.bytes.insert(u.bytes.end(), data.begin(), data.end());
        // Cuts the padding that follows the unit's end in its last frame. A frame with 0x06 and 7
        // padding bytes gives a 1-byte unit.
        if (const std::size_t n = unitLength(u.bytes)) {
            u.bytes.resize(n);
            finish(p, true);
        } else if (u.bytes[0] != 0x01 && u.frames >= kMaxMessageFrames) {
            finish(p, false);
        }
    }

    // To the generator: the library's byte stream, a unit per send; a frame shorter than
    // 8 bytes ends the send.
    void addLibraryFrame(const CapturedPacket& packet, LinkKind kind, const CanFrame& frame) {
        Pending* p = pendingFor(packet.interfaceId, frame.id);
        if (!p) p = startPending(packet, kind, frame.id, Direction::Outbound);
        // The frame is counted on the unit under way when it arrives. A unit started part way
        // through the frame below starts its count at 1.
        ++p->unit.frames;
        for (const std::uint8_t byte : frame.data) {
            // After a unit ends inside a frame, the next byte of that frame starts a new unit.
            if (!p) p = startPending(packet, kind, frame.id, Direction::Outbound, 1);
            p->unit.bytes.push_back(byte);
            const bool whole = unitLength(p->unit.bytes) != 0;
            // A unit that never ends is cut at kMaxOutboundUnit bytes and marked incomplete.
            if (whole || p->unit.bytes.size() >= kMaxOutboundUnit) {
                finish(p, whole);
                p = nullptr;
            }
        }
        // A frame of fewer than 8 data bytes ends the send, so a unit still open is closed as
        // incomplete.
        if (p && frame.data.size() < 8) finish(p, false);
    }

    // A reference, so the interfaces must outlive the joiner.
    const std::vector<CaptureInterface>& m_interfaces;
    std::vector<CapturedUnit> m_units;
    std::vector<Pending> m_pending;  // one per interface and identifier with a unit under way
};

}  // namespace

std::vector<CapturedUnit> joinUnits(const std::vector<CaptureInterface>& interfaces,
                                    const std::vector<CapturedPacket>& packets) {
    UnitJoiner joiner(interfaces);
    for (const CapturedPacket& packet : packets) joiner.add(packet);
    return joiner.finish();
}

bool readCaptureFile(const std::string& path, Capture& out, std::string& error) {
    // O_NONBLOCK keeps open() from waiting for a writer on a FIFO. The file type is then checked
    // with fstat before any read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return error = path + ": " + std::strerror(errno), false;
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "is a directory";
    else if (S_ISFIFO(st.st_mode))
        why = "is a FIFO";
    else if (S_ISCHR(st.st_mode))
        why = "is a character device";
    else if (!S_ISREG(st.st_mode))
        why = "is not a regular file";
    else if (static_cast<std::uint64_t>(st.st_size) > kMaxCaptureFileBytes)
        why = "is larger than " + std::to_string(kMaxCaptureFileBytes >> 20) + " MiB";
    std::vector<std::uint8_t> bytes;
    if (why.empty()) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            // pread from an explicit offset. An interrupted call is retried; 0 means the file got
            // shorter than fstat said.
            const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // If the file shrank while being read, only the bytes read are parsed, and the parser
        // reports the cut.
        bytes.resize(got);
    }
    ::close(fd);
    if (!why.empty()) return error = path + " " + why, false;
    // Prefixes the path to the parser's reason.
    if (!readCapture(bytes, out, error)) return error = path + ": " + error, false;
    return true;
}

}  // namespace kestro::capture
