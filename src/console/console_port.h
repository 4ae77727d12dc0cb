#pragma once
// The port of the console link's threads. Their waits are long (3 s start delay, 2 s
// retries, 4 s upload give-up, 2 s start window), so they take every sleep and input
// wait from the console object's Clock, which tests replace with virtual time; and they
// reach the line through a ConsolePort that tests replace with an in-memory peer.

#include "link/byte_transport.h"
#include "platform/clock.h"

namespace kestro {

class CSerialPort;

// What the console link needs from its line: the transport and a purge of both queues.
class ConsolePort : public ByteTransport {
public:
    virtual void purge() = 0;
};

// The serial port of the console object as a ConsolePort.
class SerialConsolePort final : public ConsolePort {
public:
    explicit SerialConsolePort(CSerialPort& port) : m_port(port) {}

    bool isOpen() const override;
    int write(const std::uint8_t* data, int count) override;
    int bytesInQueue() override;
    int read(std::uint8_t* buffer, int count) override;
    bool waitForInput(int timeoutMs) override;
    void cancelWait() override;
    void purge() override;

private:
    CSerialPort& m_port;
};

// Sleeps: on a link thread as LinkThread::sleepMs (false as soon as the thread is asked
// to stop), elsewhere on clock (true).
bool pauseOn(Clock& clock, int milliseconds);
// Waits up to milliseconds on clock for input on port, never less unless input arrives
// or the calling LinkThread is asked to stop. true when input is queued afterwards.
bool waitConsoleInput(Clock& clock, ConsolePort& port, int milliseconds);

}  // namespace kestro
