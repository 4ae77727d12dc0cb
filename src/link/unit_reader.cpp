// The serial reader: the port's bytes into the link's parser. See unit_reader.h.

#include "link/unit_reader.h"

#include <algorithm>
#include <chrono>

#include "link/comm_protocol.h"
#include "platform/clock.h"

namespace kestro {

bool ByteUnitReader::holdsInput() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heldAt < m_held.size();
}

std::optional<std::uint8_t> ByteUnitReader::takeHeldByte() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_heldAt >= m_held.size()) return std::nullopt;
    const std::uint8_t byte = m_held[m_heldAt++];
    if (m_heldAt == m_held.size()) {
        m_held.clear();
        m_heldAt = 0;
    }
    return byte;
}

bool ByteUnitReader::mayReceive() const {
    const ByteTransport* port = m_link.transport();
    return port && m_link.m_bStopReceive.load() == 0 && m_link.runFlag().load() == 1 && port->isOpen() && !port->lost();
}

bool ByteUnitReader::feedHeld(UnitParser& parser, UnitEvents& events) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_heldAt >= m_held.size()) return false;
    // The mode is taken when the unit's first byte is there: a unit that follows one
    // whose reply ended a data-bag exchange is read in the mode of its own moment.
    if (!parser.inUnit()) parser.setDataBagMode(m_link.exchange().dataBagMode() != 0);
    const std::span<const std::uint8_t> held(m_held.data() + m_heldAt, m_held.size() - m_heldAt);
    const UnitParser::Fed fed = parser.feed(held, m_link.clock().now());
    m_capture.add(m_link, held.first(fed.used), fed.unitEnded());
    m_heldAt += fed.used;
    if (m_heldAt == m_held.size()) {
        m_held.clear();
        m_heldAt = 0;
    }
    events.append(fed.events);
    return fed.unitEnded();
}

UnitEvents ByteUnitReader::readUnit(UnitParser& parser) {
    UnitEvents events;
    for (;;) {
        // Looked at before every feed, held bytes too: a receive stopped on purpose
        // touches nothing more.
        if (!mayReceive()) {
            parser.reset();
            m_capture.end(m_link);
            // Bytes held from a port that has since closed or gone away are as lost as
            // the ones still queued in it: the next unit comes from the port as opened
            // again, not from the tail of the old one.
            if (const ByteTransport* port = m_link.transport(); !port || !port->isOpen() || port->lost()) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_held.clear();
                m_heldAt = 0;
            }
            return events;
        }
        if (feedHeld(parser, events)) return events;

        ByteTransport& port = *m_link.transport();
        if (const int queued = port.bytesInQueue(); queued > 0) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_held.resize(std::min(static_cast<std::size_t>(queued), kReadChunk));
            m_heldAt = 0;
            const int got = port.read(m_held.data(), static_cast<int>(m_held.size()));
            m_held.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (got <= 0) {  // a failing read ends the receive
                parser.reset();
                return events;
            }
            continue;
        }

        // Nothing queued. The first byte of a unit is waited for as long as the link
        // runs; a unit in progress only until its deadline.
        int slice = kWaitSliceMs;
        if (parser.inUnit()) {
            const auto now = m_link.clock().now();
            const UnitEvents expired = parser.expire(now);
            if (!expired.empty()) {
                m_capture.end(m_link);
                events.append(expired);
                return events;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*parser.deadline() - now).count();
            slice = static_cast<int>(std::clamp<long long>(left, 1, kWaitSliceMs));
        }
        port.waitForInput(slice);
    }
}

}  // namespace kestro
