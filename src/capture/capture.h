#pragma once
// Captures of the wire: every unit the links send and receive, written to a pcapng file.
//
// The hooks on the links' paths are one call each and cost one relaxed atomic load when
// no capture runs. When one runs, a hook copies the unit's bytes and a time stamp into a
// record and puts it in a bounded queue; a writer thread turns the records into pcapng
// blocks and writes them. A full queue drops the record (counted in the link's
// statistics) and never blocks the caller. Each batch of blocks goes out in one
// unbuffered write, at least every 200 ms, so a file cut off by a crash ends on a whole
// block (or is missing at most the batch being written).
//
// A path ending in ".log" gets a candump log instead: one text line per CAN frame,
// "(seconds.micros) interface id#data R|T" (R received, T sent), which can-utils and
// python-can read. It holds CAN frames only; the serial link's units and the console's
// bytes are left out, and the first of them per capture writes a warning to the trace.
//
// Interfaces of the pcapng file: one per serial link (link type 147, user 0: the unit's bytes),
// one per CAN link (227, SocketCAN frames: big-endian identifier, length, data) and one
// for the service console's port (147). The direction is in each packet's flags.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestro {

class CCommProtocol;
class LinkStatistics;

namespace capture {

enum class Direction : std::uint8_t { Inbound = 1, Outbound = 2 };  // epb_flags bits 0-1

inline constexpr std::uint16_t kLinkTypeUser0 = 147;
inline constexpr std::uint16_t kLinkTypeSocketCan = 227;

namespace detail {
extern std::atomic<bool> g_active;
}
// A capture runs (the hooks' first check).
inline bool active() { return detail::g_active.load(std::memory_order_relaxed); }

// Starts writing to path (a running capture is stopped first; an existing file is
// replaced): a candump log when it ends in ".log" (any case), else pcapng. false when
// the file cannot be made.
bool start(const std::string& path);
// Starts the capture KESTRO_CAPTURE names, if it names one (at library load).
void startFromEnvironment();
// Stops the capture: every queued record is written and the file is closed.
void stop();
// The same where the writer thread cannot be joined (a DLL's unload under the loader
// lock): its last batch is waited for, then the thread is let go.
void stopWithoutJoin();
// Records dropped because the queue was full, since the last start.
std::uint64_t droppedRecords();
// Records the queue holds at most (tests make it small).
void setQueueCapacity(std::size_t records);
// Holds the writer thread back from taking records (tests fill the queue with it).
void holdWriter(bool hold);

// ---- Hooks -----------------------------------------------------------------------------

// Frames are recorded as they are handed to the transport (before the write, so that
// the answer never comes first in the file); a write that then fails is still in it.

// A frame the generator link writes whole (a serial link; a CAN link's frames are taken
// by canSent below).
void linkSent(CCommProtocol& link, const std::uint8_t* bytes, int count);
// A CAN link's byte stream as sent in frames of identifier id (up to 8 bytes each);
// count is what is handed to the adapter.
void canSent(CCommProtocol& link, std::uint32_t id, const std::uint8_t* bytes, int count);
// A CAN frame received (8 bytes as handed to the link).
void canReceived(CCommProtocol& link, std::uint32_t id, const std::uint8_t* frame, int ok);
// The service console's bytes, either way.
void console(const void* owner, Direction direction, const std::uint8_t* bytes, std::size_t count);

// The bytes of the unit the serial reader is reading: they are collected as the parser
// takes them, and written as one record when the unit ends (or is abandoned).
class UnitBytes {
public:
    // Bytes the parser took; ended: they finished the unit.
    void add(CCommProtocol& link, std::span<const std::uint8_t> bytes, bool ended) {
        if (active() || !m_bytes.empty()) addSlow(link, bytes, ended);
    }
    // The unit in progress ended without a byte (abandoned): what came is one record.
    void end(CCommProtocol& link) {
        if (!m_bytes.empty()) addSlow(link, {}, true);
    }

private:
    void addSlow(CCommProtocol& link, std::span<const std::uint8_t> bytes, bool ended);
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_firstUs = 0;
};

// ---- The file format (also for tests) --------------------------------------------------

// Blocks of a pcapng file, little-endian.
namespace pcapng {
void sectionHeader(std::vector<std::uint8_t>& out);
void interfaceDescription(std::vector<std::uint8_t>& out, std::uint16_t linkType, const std::string& name);
void enhancedPacket(std::vector<std::uint8_t>& out, std::uint32_t interfaceId, std::uint64_t timeUs,
                    Direction direction, std::span<const std::uint8_t> data);
// The 16-byte frame of link type 227.
void socketCanFrame(std::vector<std::uint8_t>& out, std::uint32_t id, std::span<const std::uint8_t> data);
}  // namespace pcapng

// Lines of a candump log.
namespace candump {
// Appends the line of one frame given in the 16-byte layout of socketCanFrame:
// "(0000000012.345678) can0 550#4B56303830033C T\n".
void line(std::vector<std::uint8_t>& out, const std::string& interfaceName, std::uint64_t timeUs, Direction direction,
          std::span<const std::uint8_t> socketCanFrame);
}  // namespace candump

}  // namespace capture
}  // namespace kestro
