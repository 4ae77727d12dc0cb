/*
 * Adapts the console object's serial port to the ConsolePort interface by forwarding each call,
 * and adds the two timing helpers the console threads use. Both take their time from the
 * replaceable Clock, so virtual time drives every wait.
 */
#include "console/console_port.h"

#include <chrono>

#include "link/link_thread.h"
#include "transport/serial_port.h"

namespace kestro {

bool SerialConsolePort::isOpen() const { return m_port.IsOpen() != 0; }
int SerialConsolePort::write(const std::uint8_t* data, int count) { return m_port.write(data, count); }
int SerialConsolePort::bytesInQueue() { return m_port.BytesInQueue(); }
int SerialConsolePort::read(std::uint8_t* buffer, int count) { return m_port.read(buffer, count); }
bool SerialConsolePort::waitForInput(int timeoutMs) { return m_port.waitForInput(timeoutMs); }
void SerialConsolePort::cancelWait() { m_port.cancelWait(); }
void SerialConsolePort::purge() {
    m_port.PurgeTx();
    m_port.PurgeRx();
}

// On a link thread the sleep ends early, returning false, when a stop is requested; elsewhere the
// clock sleeps the full time.
bool pauseOn(Clock& clock, int milliseconds) {
    if (LinkThread::current()) return LinkThread::sleepMs(milliseconds);
    clock.sleepMs(milliseconds);
    return true;
}

bool waitConsoleInput(Clock& clock, ConsolePort& port, int milliseconds) {
    // The deadline is fixed once, so each early return shortens the next wait: 250 ms with a
    // return at 90 ms leaves at most 160 ms.
    const auto deadline = clock.now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (port.bytesInQueue() > 0) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
        if (left <= 0) return false;
        if (port.isOpen()) {
            // Returns early on input, a cancel, a closed or vanished port; only input
            // ends the turn early, anything else waits out the rest of it.
            port.waitForInput(static_cast<int>(left));
            if (port.bytesInQueue() > 0) return true;
            if (LinkThread::current() && LinkThread::current()->stopRequested()) return false;
            // This short pause keeps a wait that returns at once, on a cancel or line error, from
            // spinning until the deadline.
            if (clock.now() < deadline && !pauseOn(clock, 10)) return false;
        } else if (!pauseOn(clock, static_cast<int>(left < 20 ? left : 20))) {
            return false;
        }
    }
}

}  // namespace kestro
