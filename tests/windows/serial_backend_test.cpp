// The Win32 serial backend under Wine, on COM2, which the test maps to a pseudo-terminal
// whose far end echoes every byte: open, write, input wait and read, the wait's time-out
// without spinning, cancel, close from another thread, purge. Then a port whose far end
// hangs up (COM3).
//
// serial_backend_test.exe   (prints a summary; the exit code is the number of failures)

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "transport/serial_backend.h"

using kestro::CSerialPort;
using kestro::SerialFault;
using kestro::SerialLineSettings;
using kestro::SerialWait;
using Clock = std::chrono::steady_clock;

namespace {

int g_passed = 0;
int g_failed = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    (ok ? g_passed : g_failed)++;
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// CPU time (user + kernel) this process has used, in milliseconds.
long long cpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32 | t.dwLowDateTime) /
                                      10000);
    };
    return ms(kernel) + ms(user);
}

const char* waitName(SerialWait w) {
    switch (w) {
        case SerialWait::Input: return "Input";
        case SerialWait::TimedOut: return "TimedOut";
        case SerialWait::Cancelled: return "Cancelled";
        case SerialWait::Closed: return "Closed";
        case SerialWait::PortGone: return "PortGone";
    }
    return "?";
}

// Reads until want bytes arrived or the deadline passed.
std::string collect(CSerialPort::Backend& port, std::size_t want, int timeoutMs) {
    std::string got;
    const auto start = Clock::now();
    while (got.size() < want && msSince(start) < timeoutMs) {
        if (port.waitForInput(100) != SerialWait::Input) continue;
        unsigned char buffer[64];
        const int queued = port.bytesInQueue();
        const int n = queued > 0 ? static_cast<int>(queued < 64 ? queued : 64) : 0;
        if (n == 0) continue;
        const kestro::SerialIoResult r = port.read(buffer, n, [] {});
        got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(r.count));
    }
    return got;
}

bool writeAll(CSerialPort::Backend& port, const char* text) {
    int started = 0;
    const int count = static_cast<int>(std::strlen(text));
    const kestro::SerialIoResult r =
        port.write(reinterpret_cast<const std::uint8_t*>(text), count, 2000, [&] { ++started; });
    return r.count == count && r.fault == SerialFault::None && started == 1;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    check(CSerialPort::deviceName(9) == "COM9:" && CSerialPort::deviceName(10) == "\\\\.\\COM10",
          "port 9 is \"COM9:\", port 10 is \"\\\\.\\COM10\"");

    auto port = kestro::createSerialBackend();
    SerialLineSettings line;  // 19200 8N1
    check(port->open(CSerialPort::deviceName(200), line) != 0, "a port that does not exist does not open");
    const int opened = port->open(CSerialPort::deviceName(2), line);
    check(opened == 0, "COM2 opens (error " + std::to_string(opened) + ")");
    if (opened != 0) {
        std::printf("%d passed, %d failed\n", g_passed, g_failed);
        return 1;
    }

    check(writeAll(*port, "HELLO"), "write of 5 bytes completes, started reported once");
    const std::string echoed = collect(*port, 5, 3000);
    check(echoed == "HELLO", "the echo arrives through the input wait and reads: \"" + echoed + "\"");

    {
        // Nothing is queued: under Wine the armed WaitCommEvent keeps completing with
        // "operation aborted"; the wait must neither end early nor spin (a spinning wait
        // uses about as much CPU as it lasts; Wine's own work per re-arm stays well
        // below half of that).
        const long long cpuBefore = cpuMs();
        const auto start = Clock::now();
        const SerialWait w = port->waitForInput(1000);
        const long long elapsed = msSince(start);
        const long long cpu = cpuMs() - cpuBefore;
        check(w == SerialWait::TimedOut && elapsed >= 900, std::string("an idle wait of 1000 ms times out: ") +
                                                               waitName(w) + " after " + std::to_string(elapsed) +
                                                               " ms");
        check(cpu < 500, "the idle wait used " + std::to_string(cpu) + " ms of CPU (no spinning)");
    }

    {
        port->cancelWait();
        const auto start = Clock::now();
        const SerialWait w = port->waitForInput(5000);
        check(w == SerialWait::Cancelled && msSince(start) < 500,
              std::string("a cancel before the wait ends the next wait at once: ") + waitName(w));
        const SerialWait after = port->waitForInput(200);
        check(after == SerialWait::TimedOut, std::string("one cancel ends one wait: then ") + waitName(after));
    }

    {
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            port->cancelWait();
        });
        const auto start = Clock::now();
        const SerialWait w = port->waitForInput(-1);
        const long long elapsed = msSince(start);
        canceller.join();
        check(w == SerialWait::Cancelled && elapsed >= 150 && elapsed < 3000,
              std::string("a cancel from another thread ends a wait without limit: ") + waitName(w) + " after " +
                  std::to_string(elapsed) + " ms");
    }

    {
        check(writeAll(*port, "XYZ"), "write of 3 bytes");
        const auto start = Clock::now();
        while (port->bytesInQueue() < 3 && msSince(start) < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int queued = port->bytesInQueue();
        port->purge(false, true);
        check(queued == 3 && port->bytesInQueue() == 0,
              "purging input drops the " + std::to_string(queued) + " queued bytes");
    }

    {
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            port->close();
        });
        const auto start = Clock::now();
        const SerialWait w = port->waitForInput(-1);
        const long long elapsed = msSince(start);
        closer.join();
        check(w == SerialWait::Closed && elapsed < 3000,
              std::string("close from another thread ends a wait without limit: ") + waitName(w) + " after " +
                  std::to_string(elapsed) + " ms");
        check(port->waitForInput(1000) == SerialWait::Closed && port->bytesInQueue() == 0,
              "a closed port: the wait returns Closed at once, nothing queued");
    }

    check(port->open(CSerialPort::deviceName(2), line) == 0 && writeAll(*port, "AGAIN") &&
              collect(*port, 5, 3000) == "AGAIN",
          "COM2 opens again after close and carries data");
    port->close();

    {
        // COM3's far end hangs up after the first byte, as an unplugged adapter would go.
        // The port object reports it once (the "COM Error" box, here a line on standard
        // error that the script counts) and fails from then on.
        CSerialPort com3;
        const unsigned char byte = 'Q';
        check(com3.Open(3, 19200, 0, 8, 1, 512) == 1 && com3.Write(&byte, 1) == 1,
              "COM3 opens and a byte goes to its far end");
        const auto start = Clock::now();
        bool failedWrite = false;
        while (!failedWrite && msSince(start) < 5000) {
            com3.waitForInput(100);
            failedWrite = com3.Write(&byte, 1) == 0;
        }
        check(failedWrite,
              "writes fail once the far end has hung up (after " + std::to_string(msSince(start)) + " ms)");
        const auto waitStart = Clock::now();
        check(!com3.waitForInput(2000) && com3.BytesInQueue() == 0 && com3.Write(&byte, 1) == 0,
              "a hung-up port has no input and takes no output");
        check(msSince(waitStart) < 1500, "the input wait of a hung-up port returns at once");
        com3.Close();
    }

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed > 100 ? 100 : g_failed;
}
