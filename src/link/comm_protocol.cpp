// Construction, destruction, trace log, notifications and error reporting of the link.

#include "link/comm_protocol.h"

#include "platform/platform.h"

namespace kestro {
namespace {

// The link whose trace hears the settings-file warnings (the last one built).
std::mutex g_settingsTraceLock;
// Only the destructor of this same link clears the pointer, so a newer link keeps the warnings
// when an older one is destroyed.
CCommProtocol* g_settingsTraceOwner = nullptr;

// The lock is held across the write, and the destructor takes the same lock before clearing the
// pointer, so a link cannot be destroyed while its trace is being written.
void traceSettingsWarning(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_settingsTraceLock);
    if (g_settingsTraceOwner) g_settingsTraceOwner->WriteTraceLine(line);
}

}  // namespace

// Only the error-message table is loaded here. The rest needs the concrete class's transport and
// waits for finishConstruction.
CCommProtocol::CCommProtocol() { m_ErrorMessages.load(m_PathConfig.errorMessageFile()); }

// The run flag is set to 1 before any thread can start. The trace file is opened before the
// settings-warning sink is registered, so the first warning already has a trace to go to.
void CCommProtocol::finishConstruction(ByteTransport* transport, std::atomic<int>* runFlag) {
    m_pData = new GeneratorData;
    m_pData->bDemo = 0;
    m_pTransport = transport;
    m_pRunFlag = runFlag;
    runFlag->store(1);
    OpenTraceFile();
    {
        std::lock_guard<std::mutex> lock(g_settingsTraceLock);
        g_settingsTraceOwner = this;
    }
    platform::setProfileWarningSink(&traceSettingsWarning);
}

void CCommProtocol::beginDestruction() {
    // Threads still running use the transport and the generator data: stop them first.
    stopReadThread();
    stopWriteThread();
}

// The concrete destructor has already called beginDestruction, so no thread still uses m_pData
// when it is deleted. The trace is closed last because the summary and closing lines are written
// just before.
CCommProtocol::~CCommProtocol() {
    {
        std::lock_guard<std::mutex> lock(g_settingsTraceLock);
        if (g_settingsTraceOwner == this) g_settingsTraceOwner = nullptr;
    }
    delete m_pData;
    m_pData = nullptr;
    WriteTraceLine(m_Stats.summary(m_Exchange.ledger().lateAnswersAbsorbed(), m_nReconnections.load()));
    WriteTraceLine("Close Tavrino...");
    m_Trace.close();
}

int CCommProtocol::setMsghWnd(HWND hWnd) {
    m_hMsgWnd = hWnd;
    return 1;
}

void CCommProtocol::notifyHost(std::uintptr_t wParam, std::intptr_t lParam) {
    platform::postMessage(m_hMsgWnd.load(), WM_GEN_NOTIFY, wParam, lParam);
}

// genWarningCode is the field sendParameterBlock compares against kTechniqueRefused while it waits
// for confirmation.
void CCommProtocol::PostErrorMessage(bool logEntry, int code) {
    if (logEntry) {
        m_pData->genWarningCode = code;
        notifyHost(KESTRO_GEN_ERROR_LOG, code);
    } else {
        m_pData->genErrorCode = code;
        notifyHost(KESTRO_GEN_ERROR, code);
    }
}

std::string CCommProtocol::errorMessageText(int number) const { return m_ErrorMessages.text(number); }

// ---- Trace log ---------------------------------------------------------------------------

int CCommProtocol::OpenTraceFile() { return m_Trace.open(m_PathConfig, m_FunctionConfig); }

void CCommProtocol::PurgeTraceFiles(const std::string& directory, int keep) { LinkTrace::purge(directory, keep); }

void CCommProtocol::WriteTraceLine(std::string_view text, int number, std::string_view suffix) {
    m_Trace.writeLine(text, number, suffix);
}

void CCommProtocol::WriteTraceLine(std::string_view text) { m_Trace.writeLine(text); }

std::string CCommProtocol::MakeTraceTimeStamp() { return TraceLog::timeStamp(platform::localTimeNow()); }

// ---- Digits -----------------------------------------------------------------------------

unsigned char CCommProtocol::GetByteFromInt(int value, int digit) { return byteFromInt(value, digit); }

// Digit 3 of 4732 is 4732 / 100 = 47, then 47 % 10 = 7, giving '7'. A digit outside 1..5 gives
// '0'.
unsigned char byteFromInt(int value, int digit) {
    static constexpr int kPowers[] = {1, 10, 100, 1000, 10000};
    if (digit < 1 || digit > 5) return '0';
    return static_cast<unsigned char>('0' + (value / kPowers[digit - 1]) % 10);
}

// Bytes "0412" with count 4 give 412. A count of 0 gives 0.
int CCommProtocol::GetValue(const unsigned char* buf, int offset, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (buf[offset + i] - '0');
    return value;
}

}  // namespace kestro
