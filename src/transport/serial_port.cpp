// CSerialPort: open flag, reader/writer exclusion, time-outs and reports. The device
// itself is handled by the platform's backend (transport/serial_backend.h).

#include "transport/serial_port.h"

#include <chrono>
#include <climits>
#include <cstdio>

#include "platform/platform.h"
#include "transport/serial_backend.h"

namespace kestro {

namespace {

// Bounds how long beginAccess waits for the other side; when it runs out, the read or write
// returns 0 without touching the device.
constexpr auto kAccessWait = std::chrono::milliseconds(1000);
// Write time-out: 50 ms per byte plus 2000 ms for the whole write.
constexpr int kWriteMsPerByte = 50;
// Used in Write. For example, a 16-byte write gets 50 * 16 + 2000 = 2800 ms.
constexpr int kWriteConstantMs = 2000;

// Shown by showAccessErrorOnce when the backend reports the port gone. Nothing in this file resets
// that flag, so each object shows it at most once.
constexpr const char* kComErrorText =
    "COM or USB to COM port Invalid ! Please check the connection and restart software. ";
constexpr const char* kComErrorCaption = "COM Error";

// The format must hold exactly one %d for the code. snprintf truncates anything past 159
// characters and still ends the line with a terminator.
std::string formatCode(const char* format, int code) {
    char line[160];
    std::snprintf(line, sizeof line, format, code);
    return line;
}

// Keeps counts inside the backend's int parameter. For example, 0xFFFFFFFF becomes 2147483647.
// Write then returns 0 for such a count, because the clamped value no longer equals the count it
// was asked for.
int clampCount(UINT count) { return count > static_cast<UINT>(INT_MAX) ? INT_MAX : static_cast<int>(count); }

}  // namespace

CSerialPort::CSerialPort() : m_backend(createSerialBackend()) {}

CSerialPort::~CSerialPort() { Close(); }

void CSerialPort::setTraceSink(TraceSink sink) { m_traceSink = std::move(sink); }

// Returns 1 while already open and keeps the old settings. Returns 0 when the backend fails, and
// m_bOpen then stays 0.
int CSerialPort::Open(UINT port, UINT baud, BYTE parity, BYTE byteSize, UINT stopBits, UINT bufferSize) {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    if (m_bOpen.load()) return 1;
    m_nPort = port;
    m_nBufferSize = bufferSize;
    m_backend->close();  // a handle left from an earlier failure

    SerialLineSettings settings;
    settings.baud = baud;
    settings.parity = parity;
    settings.byteSize = byteSize;
    settings.stopBits = stopBits;
    if (m_backend->open(deviceName(port), settings) != 0) return 0;
    // Remembered so that reopen can repeat this Open after the port is lost.
    m_openSettings = {baud, parity, byteSize, stopBits};
    m_bLost = false;

    {
        // Both sides are marked idle under the access mutex, so the first reader or writer after
        // the open is not held back by a flag left from before.
        std::lock_guard<std::mutex> lock(m_accessMutex);
        m_readIdle = true;
        m_writeIdle = true;
    }
    // Set last, so the IsOpen checks let calls through only after the backend is open and the idle
    // flags are reset.
    m_bOpen = 1;
    return 1;
}

// Clears the lost mark even when already closed. After a deliberate Close, reopen therefore only
// reports the open state and does not open the port again.
int CSerialPort::Close() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    m_bLost = false;
    if (!m_bOpen.load()) return 1;
    m_bOpen = 0;
    m_backend->close();
    return 1;
}

int CSerialPort::IsOpen() const { return m_bOpen.load(); }

// Marks this side busy, then waits up to kAccessWait until the other side is idle or has finished
// at least one access. The counter catches an access that ended and began again before this thread
// woke. If both sides go busy at once, each waits for the other. The one that times out marks
// itself idle, bumps its counter and notifies, which releases the other side.
bool CSerialPort::beginAccess(Side side) {
    std::unique_lock<std::mutex> lock(m_accessMutex);
    const bool reader = side == Side::Reader;
    bool& mine = reader ? m_readIdle : m_writeIdle;
    const bool& other = reader ? m_writeIdle : m_readIdle;
    const std::uint64_t& otherSets = reader ? m_writeIdleSets : m_readIdleSets;
    const std::uint64_t setsBefore = otherSets;
    mine = false;
    if (m_accessChanged.wait_for(lock, kAccessWait, [&] { return other || otherSets != setsBefore; })) return true;
    mine = true;
    (reader ? m_readIdleSets : m_writeIdleSets)++;
    m_accessChanged.notify_all();
    return false;
}

// The counter bump wakes a waiter on the other side even if this side turns busy again before that
// waiter runs.
void CSerialPort::endAccess(Side side) {
    std::lock_guard<std::mutex> lock(m_accessMutex);
    if (side == Side::Reader) {
        m_readIdle = true;
        ++m_readIdleSets;
    } else {
        m_writeIdle = true;
        ++m_writeIdleSets;
    }
    m_accessChanged.notify_all();
}

// Returns 0 for a closed port, for a timed-out access and for an empty queue alike.
int CSerialPort::BytesInQueue() {
    if (!IsOpen()) return 0;
    if (!beginAccess(Side::Reader)) return 0;
    const int queued = m_backend->bytesInQueue();
    endAccess(Side::Reader);
    return queued;
}

// The backend gets a callback that releases the reader side. The ended flag makes sure endAccess
// runs once, whether the backend calls it, this function calls it afterwards, or both do.
int CSerialPort::Read(unsigned char* buffer, UINT count) {
    if (!IsOpen() || buffer == nullptr) return 0;
    if (!beginAccess(Side::Reader)) return 0;
    bool ended = false;
    auto started = [&] {
        if (!ended) {
            ended = true;
            endAccess(Side::Reader);
        }
    };
    const SerialIoResult result = m_backend->read(buffer, clampCount(count), started);
    // Releases the reader side if the backend never called the callback. A second call does
    // nothing.
    started();
    if (result.fault == SerialFault::None) return result.count;
    reportFault(result, "ReadFile()");
    // When the fault came while completing the read, the bytes already counted are still returned;
    // a fault in the call itself returns 0.
    return result.inCompletion ? result.count : 0;
}

int CSerialPort::Write(const unsigned char* buffer, UINT count) {
    // A null buffer is accepted only for a zero count.
    if (!IsOpen() || (buffer == nullptr && count != 0)) return 0;
    if (!beginAccess(Side::Writer)) return 0;
    bool ended = false;
    auto started = [&] {
        if (!ended) {
            ended = true;
            endAccess(Side::Writer);
        }
    };
    PurgeTx();
    const int wanted = clampCount(count);
    // Computed in long long because INT_MAX bytes times 50 does not fit in an int. The next call
    // clamps the result to INT_MAX.
    const long long timeoutMs = static_cast<long long>(kWriteMsPerByte) * wanted + kWriteConstantMs;
    const SerialIoResult result =
        m_backend->write(buffer, wanted, timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs), started);
    started();
    if (result.fault != SerialFault::None) reportFault(result, "WriteFile()");
    // All or nothing: the byte count is returned only when every byte was written and the count
    // was not clamped. Otherwise the result is 0.
    return result.count == wanted && static_cast<UINT>(wanted) == count ? wanted : 0;
}

int CSerialPort::PurgeTx() {
    m_backend->purge(true, false);
    return 1;
}

int CSerialPort::PurgeRx() {
    m_backend->purge(false, true);
    return 1;
}

// A lost port is marked only while it is still open, so a Close that happened first is not turned
// into a loss. A lost port is reported once through the dialog. Any other fault is traced and
// shown in a message box, worded by whether it came from the call or from its completion.
void CSerialPort::reportFault(const SerialIoResult& result, const char* call) {
    if (result.fault == SerialFault::PortGone) {
        if (IsOpen()) m_bLost = true;
        showAccessErrorOnce();
        return;
    }
    const std::string name(call);
    if (!result.inCompletion) {
        trace(formatCode(("Call " + name + " failed, GetLastError()'s value is %d").c_str(), result.error));
        reportError(call, result.error);
    } else {
        trace(formatCode(("Call GetOverlappedResult() failed when " + name + ", GetLastError()'s value is %d").c_str(),
                         result.error));
        reportError(("GetOverlappedResults() in " + name).c_str(), result.error);
    }
}

void CSerialPort::ReportLastError(const char* what) { reportError(what, platform::lastErrorCode()); }

// Builds one warning that holds the failing call, the platform's text for the code and the port
// number.
void CSerialPort::reportError(const char* what, int code) {
    const std::string reason = platform::errorText(code);
    const std::string whatText = what ? what : "";
    const std::string port = std::to_string(m_nPort.load());
    const std::string text =
        "WARNING:  " + whatText + " Failed with the following error: \n" + reason + "\nPort: " + port + "\n";
    platform::messageBox("Application Error", text, platform::BoxIcon::Error);
}

void CSerialPort::showAccessErrorOnce() {
    // The exchange lets only the first caller, from any thread, show the box.
    if (m_bAccessErrorShown.exchange(1) != 0) return;
    platform::messageBox(kComErrorCaption, kComErrorText, platform::BoxIcon::Information);
}

void CSerialPort::trace(const std::string& line) {
    if (m_traceSink) m_traceSink(line);
}

// ---- ByteTransport --------------------------------------------------------------------

int CSerialPort::write(const std::uint8_t* data, int count) {
    // A negative count returns 0 before it can wrap around in the cast to UINT.
    if (count < 0) return 0;
    return Write(data, static_cast<UINT>(count));
}

int CSerialPort::read(std::uint8_t* buffer, int count) {
    // A zero or negative count returns 0 without calling Read.
    if (count <= 0) return 0;
    return Read(buffer, static_cast<UINT>(count));
}

bool CSerialPort::waitForInput(int timeoutMs) {
    if (!IsOpen()) return false;
    // Only a lost port has side effects here. It is handled the same way as in reportFault. A
    // time-out, a cancel and a closed port all return false.
    switch (m_backend->waitForInput(timeoutMs)) {
        case SerialWait::Input: return true;
        case SerialWait::PortGone:
            if (IsOpen()) m_bLost = true;
            showAccessErrorOnce();
            return false;
        case SerialWait::TimedOut:
        case SerialWait::Cancelled:
        case SerialWait::Closed: break;
    }
    return false;
}

void CSerialPort::cancelWait() { m_backend->cancelWait(); }

// Acts only after a loss. It copies the port and settings under the lifecycle lock and closes the
// port. Open is then called after that lock is released, because Open takes the same non-recursive
// mutex.
bool CSerialPort::reopen() {
    UINT port = 0;
    OpenSettings settings;
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        if (!m_bLost.load()) return m_bOpen.load() != 0;  // closed on purpose, or back already
        port = m_nPort.load();
        settings = m_openSettings;
        // Cleared so that Open does not stop at its already-open check and return 1 without
        // opening.
        m_bOpen = 0;
        m_backend->close();
    }
    // Open clears the lost mark on success; on failure the port stays closed and lost.
    return Open(port, settings.baud, settings.parity, settings.byteSize, settings.stopBits, m_nBufferSize.load()) != 0;
}

}  // namespace kestro
