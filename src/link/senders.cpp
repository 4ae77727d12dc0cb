// Command transmission: frames, the generator-state gate, the send lock and the
// acknowledged senders that wait for the reply flag of their command kind.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "capture/capture.h"
#include "link/comm_protocol.h"

namespace kestro {
namespace {

bool contains(std::initializer_list<int> kinds, int kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::uint8_t checksum(const unsigned char* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum & 0xFF);
}

}  // namespace

// While the generator prepares or exposes only the kinds of the exposure handshake, its
// reports and the status pass; the calibration read-backs pass only in the unrestricted
// state. SendCommand_B, which the parser's answers use, also lets HMA through.
bool CCommProtocol::kindAllowed(int genState, int kind, bool variantB) {
    using namespace kestro::kind;
    if (variantB && kind == Hma &&
        (genState == state::Preparing || genState == state::Exposing || genState == state::ReadyToExpose))
        return true;
    switch (genState) {
        case state::Preparing:
            return contains({Error, ErrorLog, Status, RadPrepare, RadExposure, PostMAS, PostTime, TrState, GenConfig,
                             FluoPrepare, FluoExposure},
                            kind);
        case state::Exposing:
            return contains(
                {Status, RadPrepare, RadExposure, PostMAS, PostTime, TrState, GenConfig, FluoPrepare, FluoExposure},
                kind);
        case state::Unrestricted: return true;
        case state::ReadyToExpose:
            return contains({Error, ErrorLog, Status, RadPrepare, RadExposure, PostMAS, AnodeHeat, TrState, GenConfig,
                             ProgramMode, FluoPrepare, FluoExposure},
                            kind);
        default: return kind != CalibMA && kind != CalibFilament;
    }
}

namespace {

// The polled status and heat are traced only when the settings ask for it.
bool tracedCommand(int commandKind, int traceStatus) {
    return (commandKind != kind::AnodeHeat && commandKind != kind::Status) || traceStatus != 0;
}

// One frame under the send lock: the command bytes, ETX and the checksum.
int writeCommandFrame(CCommProtocol& link, ByteTransport* port, const char* cmd, int len) {
    if (len < 0 || static_cast<std::size_t>(len) + 2 > LinkExchange::kTxBufferSize) return 0;
    if (len > 0 && !cmd) return 0;
    LinkExchange& exchange = link.exchange();
    std::lock_guard<std::mutex> busy(exchange.sendLock());
    unsigned char* const tx = exchange.txBuffer().data();
    if (len > 0) std::memcpy(tx, cmd, static_cast<std::size_t>(len));
    tx[len] = 0x03;
    tx[len + 1] = checksum(tx, static_cast<std::size_t>(len) + 1);
    if (!port) return 0;
    capture::linkSent(link, tx, len + 2);
    const int written = port->write(tx, len + 2);
    if (written == len + 2) LinkStatistics::add(link.statistics().framesSent);
    return written;
}

}  // namespace

int CCommProtocol::SendCommand(const char* cmd, int len, int kind) {
    if (!kindAllowed(m_Status.genState(), kind, false)) return -1;
    if (writeCommandFrame(*this, transport(), cmd, len) < len + 2) return 0;
    if (tracedCommand(kind, m_Trace.tracesStatusAndHeat()))
        WriteTraceLine("UI sent command            : ", -1, std::string_view(cmd, static_cast<std::size_t>(len)));
    m_Exchange.setLastCommandKind(kind);
    return len + 2;
}

int CCommProtocol::SendCommand_B(const char* cmd, int len, int kind) {
    if (!kindAllowed(m_Status.genState(), kind, true)) return -1;
    if (writeCommandFrame(*this, transport(), cmd, len) < len + 2) return 0;
    if (tracedCommand(kind, m_Trace.tracesStatusAndHeat()))
        WriteTraceLine("UI sent command            : ", -1, std::string_view(cmd, static_cast<std::size_t>(len)));
    return len + 2;
}

int CCommProtocol::SendData(const unsigned char* data, int len, int kind) {
    if (len < 0 || static_cast<std::size_t>(len) + 1 > LinkExchange::kTxBufferSize || (len > 0 && !data)) return 0;
    std::lock_guard<std::mutex> busy(m_Exchange.sendLock());
    unsigned char* const tx = m_Exchange.txBuffer().data();
    if (len > 0) std::memcpy(tx, data, static_cast<std::size_t>(len));
    tx[len] = checksum(tx, static_cast<std::size_t>(len));
    // The kind is in place before the frame goes out: the reply (which names its bag
    // only by the index it shares with the other Auxiliary IO groups) can be parsed
    // before the write returns. A write that fails puts the previous kind back.
    const int previous = m_Exchange.swapLastDataBagKind(kind);
    capture::linkSent(*this, tx, len + 1);
    const int written = transport() ? transport()->write(tx, len + 1) : 0;
    if (written < len + 1) {
        m_Exchange.setLastDataBagKind(previous);
        return 0;
    }
    LinkStatistics::add(m_Stats.framesSent);
    return len + 1;
}

namespace {

// Sends up to `attempts` times and waits pollsPerAttempt ms after each for the answer
// of the kind. Answers still owed to earlier attempts that gave up are waited for
// (absorbed) before the first frame goes out, at most until they expire: a late answer
// is never taken for a newer command.
template <typename Sender>
int acknowledged(CCommProtocol& link, int kind, int attempts, int pollsPerAttempt, Sender send) {
    if (kind < 0 || kind >= LinkExchange::kReplyFlagCount) return 0;
    LinkExchange& ex = link.exchange();
    ReplyLedger::Exchange exchange(ex.ledger(), kind);
    for (ReplyLedger::Clock::time_point until; exchange.owing(&until);) ex.waitArrival(exchange, until);
    std::lock_guard<ExchangeLock> turn(ex.exchangeLock());
    ex.clearReplyFlag(kind);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A refused command puts nothing on the wire and is owed nothing.
        const auto sentAt = link.clock().now();
        if (send() > 0) {
            exchange.sent();
            if (attempt > 0) LinkStatistics::add(link.statistics().retried);
        }
        const auto deadline = sentAt + std::chrono::milliseconds(pollsPerAttempt);
        bool answered = false;
        ex.spinForArrival(exchange, deadline);
        while (!answered) {
            if (!ex.waitArrival(exchange, deadline)) break;
            answered = exchange.takeAnswer();
        }
        if (answered) {
            ex.noteRoundTrip(link.clock().now() - sentAt);
            // The reader posted the answer's trace line before it woke this sender; it
            // is in the file before the host has the result.
            link.trace().flushPosted(LinkExchange::kTraceFlushSpin);
            LinkStatistics::add(link.statistics().acknowledged);
            ex.clearReplyFlag(kind);
            ex.clearAckReceived();
            return 1;
        }
        LinkStatistics::add(link.statistics().timedOut);
    }
    return 0;
}

}  // namespace

int CCommProtocol::getCpuCommandDataConst(const char* cmd, int len, int kind) {
    return acknowledged(*this, kind, 2, 100, [&] { return SendCommand(cmd, len, kind); });
}

int CCommProtocol::GetCpuCommandData(char* cmd, int len, int kind) { return getCpuCommandDataConst(cmd, len, kind); }

int CCommProtocol::GetCpuCommandData_B(char* cmd, int len, int kind) {
    return acknowledged(*this, kind, 1, 30, [&] { return SendCommand_B(cmd, len, kind); });
}

int CCommProtocol::GetCpuCommandData_C(const char* cmd, int len, int kind) {
    return acknowledged(*this, kind, 3, m_nCommandWaitCMs, [&] { return SendCommand_B(cmd, len, kind); });
}

int CCommProtocol::SendCpuUnrestrictedCommand(char* cmd, int len) {
    return SendCommand(cmd, len, kind::RadKV) != 0 ? 1 : 0;
}

}  // namespace kestro
