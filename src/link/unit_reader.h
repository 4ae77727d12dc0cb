#pragma once
// The only code that waits for the generator's bytes. A reader takes what the transport
// has, feeds it to the link's UnitParser with the time it took it, and stops at the end
// of one unit; the link then applies the unit's events. The serial reader reads whatever
// is queued in one go and keeps what follows the unit for the next one; the CAN reader
// (link/can_protocol.cpp) feeds whole frames, starts every unit with a fresh frame and
// drops what is left of the last frame when the unit ends.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/capture.h"
#include "link/unit_parser.h"

namespace kestro {

class CCommProtocol;

class UnitReader {
public:
    virtual ~UnitReader() = default;

    // Feeds the parser until one unit ends and returns its events. Empty when nothing
    // came or the receive was given up (abort flag, run flag, transport closed or gone,
    // a failing read); a unit given up half-way is dropped from the parser.
    virtual UnitEvents readUnit(UnitParser& parser) = 0;
    // Input already taken from the transport and not fed yet: the reader thread runs the
    // receive procedure without waiting for the transport.
    virtual bool holdsInput() const { return false; }
    // The first byte held and not fed yet, taken (ReceiveOneByte reads it first).
    virtual std::optional<std::uint8_t> takeHeldByte() { return std::nullopt; }

    // How long a unit may wait for its next byte, and how its abandonment is traced.
    virtual int silenceLimitMs() const { return UnitParser::kSilenceLimitMs; }
    virtual std::string_view abandonedText() const { return "Abandoned unit from GEN, no byte for ms :"; }
    // Whether a data-bag reply with a wrong checksum is also written to the trace.
    virtual bool tracesDataBagChecksum() const { return false; }

    // ---- Reader thread ------------------------------------------------------------------
    // true: the reader thread does not wait for input on the ByteTransport; it calls
    // awaitUnit(), which waits a bounded time, and pauses 1 ms when nothing arrived.
    virtual bool pacesReader() const { return false; }
    // Waits (bounded) for the first frame of the next unit and keeps it for readUnit().
    // true when one is there. The reader thread picks the receive procedure of the
    // library mode only then, as it does after a serial port's wait for input.
    virtual bool awaitUnit() { return true; }
    // Called by startReadThread before the thread is created, and after it was created
    // (or found running).
    virtual void beforeReaderStart() {}
    virtual void afterReaderStart() {}
};

// The serial reader: one read of whatever the port has queued, fed at once; the bytes
// after the unit's end are held for the next unit. A unit in progress waits for its next
// byte until the parser's deadline, then the parser is told the time and abandons it.
class ByteUnitReader final : public UnitReader {
public:
    explicit ByteUnitReader(CCommProtocol& link) : m_link(link) {}

    UnitEvents readUnit(UnitParser& parser) override;
    bool holdsInput() const override;
    std::optional<std::uint8_t> takeHeldByte() override;

private:
    // Most bytes taken from the port in one read.
    static constexpr std::size_t kReadChunk = 4096;
    // Slice of a wait: the abort flag, the run flag and the port are looked at again
    // after each one.
    static constexpr int kWaitSliceMs = 50;

    // false: the receive is given up.
    bool mayReceive() const;
    // Feeds held bytes; true when they ended a unit.
    bool feedHeld(UnitParser& parser, UnitEvents& events);

    CCommProtocol& m_link;
    mutable std::mutex m_lock;  // the held bytes (ReceiveOneByte may take one from another thread)
    std::vector<std::uint8_t> m_held;
    std::size_t m_heldAt = 0;
    capture::UnitBytes m_capture;  // the unit being read, for a running capture (reader thread)
};

}  // namespace kestro
