#pragma once
// The generator's byte stream cut into units, with no I/O and no clock of its own.
//
// Bytes are pushed in with the time they were taken from the transport; what they make
// comes out as events: an ASCII message, a data-bag reply, an ACK or a NAK, "E" with the
// byte it swallows, and the units that were refused, damaged or abandoned. Time is pushed
// in too: a call with a time and no bytes abandons a unit whose next byte has not come
// within the silence limit. The parser changes nothing outside itself; the link applies
// the events (link/message_parser.cpp), and the readers (the serial reader, the CAN frame
// reader) are the only code that waits for bytes.
//
// feed() stops at the end of a unit and says how many bytes it used, as an HTTP parser's
// put() does: the caller decides what happens to the rest (the serial reader keeps it for
// the next unit, the CAN reader drops the rest of the frame) and may switch the mode in
// between. The mode (data-bag or message) is taken when a unit's first byte comes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock.h"

namespace kestro {

enum class UnitKind : std::uint8_t {
    Ack,                   // 0x06 (data-bag mode)
    Nak,                   // 0x15 (data-bag mode)
    SwallowedE,            // "E" and the byte after it (data-bag mode): no effect
    DataBagReply,          // a reply that passed its checks: `type`, payload `length`
    DataBagChecksumError,  // a whole reply with a wrong checksum: `calculated`, `received`
    DataBagRefused,        // a length beyond the longest reply of `type`: the header only
    Message,               // an ASCII message that passed its checksum; `length` bytes up to its ETX
    MessageChecksumError,  // an ASCII message with a wrong checksum
    MessageOverlong,       // an ASCII message whose ETX lies beyond the receive buffer
    Resync,                // bytes that start no unit, or a data-bag type out of range
    StrayLetter,           // (data-bag mode) a letter not followed by a letter; the unit goes on
    Abandoned,             // silence inside a unit: `limit` ms passed without a byte
    FrameBudgetSpent,      // (CAN) a message that took `limit` further frames without ending
};

struct UnitEvent {
    UnitKind kind;
    std::uint8_t type = 0;
    std::size_t length = 0;
    std::uint8_t calculated = 0;
    std::uint8_t received = 0;
    int limit = 0;  // Abandoned: the silence limit (ms); FrameBudgetSpent: the further frames allowed

    // Every kind but a stray letter ends the unit.
    bool endsUnit() const { return kind != UnitKind::StrayLetter; }
    bool operator==(const UnitEvent&) const = default;
};

// The events of one unit: at most a stray letter and the unit's end.
class UnitEvents {
public:
    void push(const UnitEvent& event) {
        if (m_count < m_items.size()) m_items[m_count++] = event;
    }
    void append(const UnitEvents& more) {
        for (const UnitEvent& e : more) push(e);
    }
    const UnitEvent* begin() const { return m_items.data(); }
    const UnitEvent* end() const { return m_items.data() + m_count; }
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    bool endsUnit() const { return m_count > 0 && m_items[m_count - 1].endsUnit(); }

private:
    std::array<UnitEvent, 4> m_items{};
    std::size_t m_count = 0;
};

class UnitParser {
public:
    using TimePoint = Clock::TimePoint;
    // The bytes of one unit that are kept (a message's ETX must lie within them).
    static constexpr std::size_t kBufferSize = 512;
    // Longest silence between two bytes of one unit. A byte takes about 0.5 ms at 19200
    // baud (2 ms at 4800); the rest is slack for a loaded host and for drivers that hand
    // bytes over in bursts.
    static constexpr int kSilenceLimitMs = 100;

    explicit UnitParser(int silenceLimitMs = kSilenceLimitMs) : m_limit(silenceLimitMs) {}

    // Data-bag mode (ACK, NAK, "E", data-bag replies and the generator's own messages) or
    // message mode (ASCII messages only). Taken when the next unit's first byte comes.
    void setDataBagMode(bool on) { m_dataBagMode = on; }
    bool dataBagMode() const { return m_dataBagMode; }
    void setSilenceLimitMs(int ms) { m_limit = ms; }
    int silenceLimitMs() const { return m_limit; }

    struct Fed {
        std::size_t used = 0;  // bytes taken: all of them, or up to the end of a unit
        UnitEvents events;
        bool unitEnded() const { return events.endsUnit(); }
    };
    // Takes bytes until a unit ends (or the bytes are used up). The bytes count as come
    // at `now`, however late the caller hands them over. With no bytes: expire(now).
    Fed feed(std::span<const std::uint8_t> bytes, TimePoint now);
    // Abandons the unit in progress when nothing came for the silence limit before now.
    UnitEvents expire(TimePoint now);
    // Drops the unit in progress without an event (a receive that was given up).
    void reset() { m_state = State::Idle; }

    // Every unit the bytes make, in message or data-bag mode throughout.
    std::vector<UnitEvent> feedAll(std::span<const std::uint8_t> bytes, TimePoint now);

    bool inUnit() const { return m_state != State::Idle; }
    // The unit in progress is an ASCII message (also one met in data-bag mode).
    bool readingMessage() const {
        return m_state == State::MsgSecond || m_state == State::MsgBody || m_state == State::MsgChecksum;
    }
    // When the unit in progress is abandoned if no byte comes.
    std::optional<TimePoint> deadline() const {
        if (!inUnit()) return std::nullopt;
        return m_lastByte + std::chrono::milliseconds(m_limit);
    }
    // The bytes the last (or current) unit put in the buffer, from its start: a message
    // up to its ETX, a reply's header and payload. The link keeps them as its receive
    // buffer.
    std::span<const std::uint8_t> unitBytes() const { return {m_rx.data(), m_touched}; }
    // Bytes taken since the parser was made.
    std::uint64_t bytesTaken() const { return m_taken; }

private:
    enum class State : std::uint8_t {
        Idle,
        MsgSecond,
        MsgBody,
        MsgChecksum,
        BagSecondLetter,
        BagE,
        BagType,
        BagHigh,
        BagLow,
        BagPayload,
        BagChecksum,
    };

    // One byte; true when it ended the unit.
    bool step(std::uint8_t byte, UnitEvents& events);
    bool messageByte(std::uint8_t byte, UnitEvents& events);
    bool bagSecondLetter(std::uint8_t byte, UnitEvents& events);
    bool bagByte(std::uint8_t byte, UnitEvents& events);
    bool bagFirstByte(std::uint8_t byte, UnitEvents& events);
    bool end(UnitEvents& events, UnitEvent event) {
        events.push(event);
        m_state = State::Idle;
        return true;
    }
    void put(std::size_t at, std::uint8_t byte) {
        m_rx[at] = byte;
        if (at + 1 > m_touched) m_touched = at + 1;
    }

    State m_state = State::Idle;
    bool m_dataBagMode = false;
    int m_limit;
    TimePoint m_lastByte{};
    std::array<std::uint8_t, kBufferSize> m_rx{};
    std::size_t m_touched = 0;
    std::uint64_t m_taken = 0;
    // The unit in progress.
    std::uint8_t m_firstLetter = 0;
    std::size_t m_count = 0;  // message bytes kept, or payload bytes read
    std::size_t m_length = 0;
    unsigned m_sum = 0;
    bool m_overlong = false;
};

// Units over fixed 8-byte frames (the CAN link): every unit starts with a fresh frame,
// what is left of a frame when its unit ends is dropped, and an ASCII message may take
// only so many further frames.
class FrameUnits {
public:
    static constexpr std::size_t kFrameSize = 8;

    FrameUnits(UnitParser& parser, int maxFurtherFrames) : m_parser(parser), m_maxFurther(maxFurtherFrames) {}

    // A frame; starts a unit when none is in progress. The events up to the unit's end
    // (a message over its frame budget ends with FrameBudgetSpent).
    UnitEvents feedFrame(std::span<const std::uint8_t, kFrameSize> frame, UnitParser::TimePoint now);
    bool inUnit() const { return m_parser.inUnit(); }
    UnitParser& parser() { return m_parser; }

private:
    UnitParser& m_parser;
    int m_maxFurther;
    int m_further = 0;
};

}  // namespace kestro
