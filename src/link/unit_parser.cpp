// The byte-level parser: bytes in, units out. See unit_parser.h.

#include "link/unit_parser.h"

#include <algorithm>

#include "link/data_bag_stores.h"

namespace kestro {
namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kSoh = 0x01;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kLastReplyType = 28;

bool isUpperLetter(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }

// The payload of the longest reply a data-bag reply type can carry: its store's capacity
// (or the receive buffer, for the types without a store) less the header.
std::size_t maxDataBagReplyLength(std::uint8_t type) {
    std::size_t capacity = UnitParser::kBufferSize;
    if (const std::size_t store = dataBagStoreSize(type); store != 0) capacity = std::min(capacity, store);
    return capacity - 4;
}

}  // namespace

UnitParser::Fed UnitParser::feed(std::span<const std::uint8_t> bytes, TimePoint now) {
    Fed fed;
    if (bytes.empty()) {
        fed.events = expire(now);
        return fed;
    }
    m_lastByte = now;
    while (fed.used < bytes.size()) {
        if (step(bytes[fed.used++], fed.events)) break;
    }
    m_taken += fed.used;
    return fed;
}

UnitEvents UnitParser::expire(TimePoint now) {
    UnitEvents events;
    if (inUnit() && now - m_lastByte >= std::chrono::milliseconds(m_limit)) {
        UnitEvent abandoned{UnitKind::Abandoned};
        abandoned.limit = m_limit;
        end(events, abandoned);
    }
    return events;
}

std::vector<UnitEvent> UnitParser::feedAll(std::span<const std::uint8_t> bytes, TimePoint now) {
    std::vector<UnitEvent> all;
    while (!bytes.empty()) {
        const Fed fed = feed(bytes, now);
        all.insert(all.end(), fed.events.begin(), fed.events.end());
        bytes = bytes.subspan(fed.used);
    }
    return all;
}

bool UnitParser::step(std::uint8_t byte, UnitEvents& events) {
    switch (m_state) {
        case State::Idle:
            m_touched = 0;
            if (m_dataBagMode) return bagFirstByte(byte, events);
            put(0, byte);
            if (!isUpperLetter(byte)) return end(events, {UnitKind::Resync});
            m_state = State::MsgSecond;
            return false;
        case State::MsgSecond:
        case State::MsgBody:
        case State::MsgChecksum: return messageByte(byte, events);
        case State::BagSecondLetter: return bagSecondLetter(byte, events);
        default: return bagByte(byte, events);
    }
}

bool UnitParser::messageByte(std::uint8_t byte, UnitEvents& events) {
    switch (m_state) {
        case State::MsgSecond:
            put(1, byte);
            if (!isUpperLetter(byte)) return end(events, {UnitKind::Resync});
            m_count = 2;
            m_sum = m_rx[0] + byte;
            m_overlong = false;
            m_state = State::MsgBody;
            return false;

        case State::MsgBody:
            // A message that does not reach its ETX within the buffer is read on up to its
            // ETX and checksum and then dropped, so that the next unit starts at the next
            // message instead of in the tail of this one.
            if (m_count < kBufferSize) {
                put(m_count++, byte);
                m_sum += byte;
            } else {
                m_overlong = true;
            }
            if (byte == kEtx) m_state = State::MsgChecksum;
            return false;

        case State::MsgChecksum:
            if (m_overlong) return end(events, {UnitKind::MessageOverlong});
            if ((m_sum & 0xFFu) != byte) return end(events, {UnitKind::MessageChecksumError});
            return end(events, {UnitKind::Message, 0, m_count});

        default: return false;
    }
}

bool UnitParser::bagSecondLetter(std::uint8_t byte, UnitEvents& events) {
    // A message the generator sends of its own accord (a prepare or exposure request, a
    // status) can arrive while an exchange runs: two upper-case letters begin it, and it
    // is read as in message mode. A letter followed by anything else was a stray byte;
    // what follows it is the unit's start.
    if (isUpperLetter(byte)) {
        put(0, m_firstLetter);
        put(1, byte);
        m_count = 2;
        m_sum = m_firstLetter + byte;
        m_overlong = false;
        m_state = State::MsgBody;
        return false;
    }
    events.push({UnitKind::StrayLetter});
    return bagFirstByte(byte, events);
}

bool UnitParser::bagByte(std::uint8_t byte, UnitEvents& events) {
    switch (m_state) {
        case State::BagE: put(1, byte); return end(events, {UnitKind::SwallowedE});

        case State::BagType:
            put(1, byte);
            if (byte == 0 || byte > kLastReplyType) return end(events, {UnitKind::Resync});
            m_state = State::BagHigh;
            return false;

        case State::BagHigh:
            put(2, byte);
            m_state = State::BagLow;
            return false;

        case State::BagLow: {
            put(3, byte);
            const std::uint8_t type = m_rx[1];
            // A length beyond the longest reply of the type is no reply of the generator:
            // it is refused at once and the next byte starts a new unit, instead of
            // waiting for up to 65535 bytes that will not come.
            m_length = std::size_t{m_rx[2]} * 256 + byte;
            if (m_length > maxDataBagReplyLength(type)) return end(events, {UnitKind::DataBagRefused, type});
            m_sum = kSoh + type + m_rx[2] + byte;
            m_count = 0;
            m_state = m_length == 0 ? State::BagChecksum : State::BagPayload;
            return false;
        }

        case State::BagPayload:
            m_sum += byte;
            put(4 + m_count++, byte);
            if (m_count == m_length) m_state = State::BagChecksum;
            return false;

        case State::BagChecksum: {
            const auto calculated = static_cast<std::uint8_t>(m_sum & 0xFFu);
            if (calculated != byte)
                return end(events, {UnitKind::DataBagChecksumError, m_rx[1], m_length, calculated, byte});
            return end(events, {UnitKind::DataBagReply, m_rx[1], m_length});
        }

        default: return false;
    }
}

bool UnitParser::bagFirstByte(std::uint8_t byte, UnitEvents& events) {
    // "E" keeps its own meaning: it swallows the byte after it.
    if (isUpperLetter(byte) && byte != 'E') {
        m_firstLetter = byte;
        m_state = State::BagSecondLetter;
        return false;
    }
    put(0, byte);
    switch (byte) {
        case kAck: return end(events, {UnitKind::Ack});
        case kNak: return end(events, {UnitKind::Nak});
        case 'E': m_state = State::BagE; return false;
        case kSoh: m_state = State::BagType; return false;
        default: return end(events, {UnitKind::Resync});
    }
}

UnitEvents FrameUnits::feedFrame(std::span<const std::uint8_t, kFrameSize> frame, UnitParser::TimePoint now) {
    if (m_parser.inUnit())
        ++m_further;
    else
        m_further = 0;
    UnitParser::Fed fed = m_parser.feed(frame, now);
    // The frame is used up and the unit goes on: a message that cannot pass its checksum
    // any more is dropped, and the frames that follow are read as new units.
    if (!fed.unitEnded() && m_parser.readingMessage() && m_further >= m_maxFurther) {
        m_parser.reset();
        UnitEvent spent{UnitKind::FrameBudgetSpent};
        spent.limit = m_maxFurther;
        fed.events.push(spent);
    }
    return fed.events;
}

}  // namespace kestro
