#pragma once
// LinkExchange: the state of the link's exchanges with the generator and the waits on
// it. The reply flags (one per command kind, raised by the parser, taken by whoever
// waits for that answer), the acknowledgement and checksum-error flags of data-bag
// exchanges, the data-bag mode the reader picks the next unit's parser mode from, the
// send lock with the transmit buffer it guards, the kinds of the last frames sent, the
// ledger of answers owed to timed-out attempts and the exchange lock. Held by the link
// (exchange()); the senders, the parser, the threads and start-up go through it.
//
// Every flag is atomic. A raised reply flag wakes every waiter through the link's
// clock; the ACK, NAK and checksum-error flags wake no one (waitForCondition looks at
// least every millisecond).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <span>

#include "link/exchange_lock.h"
#include "link/link_statistics.h"
#include "link/link_trace.h"
#include "link/reply_ledger.h"
#include "platform/clock.h"

namespace kestro {

class LinkExchange {
public:
    static constexpr int kReplyFlagCount = 300;
    static constexpr std::size_t kTxBufferSize = 1024;
    // A link whose last answer came within this time is spun on (spinForArrival).
    static constexpr std::chrono::microseconds kReplySpinLimit{200};
    // How long a woken sender watches for the reader's write of the answer's trace line
    // before it writes the line itself (the reader writes it right after the reply flag).
    static constexpr std::chrono::microseconds kTraceFlushSpin{30};

    // The waits flush the reader's posted trace lines to `trace`; round trips are
    // counted in `stats`. Both must outlive the component.
    LinkExchange(LinkTrace& trace, LinkStatistics& stats) : m_Trace(trace), m_Stats(stats) {}
    LinkExchange(const LinkExchange&) = delete;
    LinkExchange& operator=(const LinkExchange&) = delete;

    // The clock every wait runs on, and the owed answers expire on (the system clock
    // unless replaced; call it while nobody waits).
    void useClock(Clock& clock) {
        m_pClock = &clock;
        m_ReplyLedger.useClock(clock);
    }
    Clock& clock() const { return *m_pClock; }

    // ---- Reply flags (kinds outside 0..kReplyFlagCount-1 have none) -----------------
    // Sets a reply flag, notes the arrival in the ledger and wakes every waiter.
    void raiseReplyFlag(int kind);
    // The flag's value (1 raised, 0 not).
    int replyFlag(int kind) const { return valid(kind) ? m_ReplyFlags[index(kind)].load() : 0; }
    void clearReplyFlag(int kind) {
        if (valid(kind)) m_ReplyFlags[index(kind)] = 0;
    }
    // Clears the flag and tells whether it was raised.
    bool takeReplyFlag(int kind) { return valid(kind) && m_ReplyFlags[index(kind)].exchange(0) != 0; }
    // Clears the flags of these kinds (or all of them) under the waiters' lock.
    void clearReplyFlags(std::span<const int> kinds);
    void clearAllReplyFlags();

    // ---- Waits ------------------------------------------------------------------------
    // Waits until the reply flag of kind is set or timeoutMs passes; clears it and
    // returns true when it was set (the answer's trace line is then in the file).
    bool waitReplyFlag(int kind, int timeoutMs);
    // Waits until pred() holds or timeoutMs passes; pred() is looked at (under the
    // waiters' lock) whenever a reply flag is raised and at least every millisecond.
    // true when it held.
    bool waitForCondition(int timeoutMs, const std::function<bool()>& pred);
    // Waits until an arrival of the exchange's kind has not been looked at yet, or the
    // deadline passes; true when there is one.
    bool waitArrival(const ReplyLedger::Exchange& exchange, std::chrono::steady_clock::time_point deadline);
    // On a link whose last answer came within kReplySpinLimit, watches for the
    // exchange's answer for about twice that time before the sender goes to sleep: the
    // answer then finds the sender running instead of having to wake it. A slow line
    // (any real serial line) never spins, nor does a virtual clock.
    void spinForArrival(const ReplyLedger::Exchange& exchange, std::chrono::steady_clock::time_point deadline);
    // The round trip of the last answered exchange, for spinForArrival (and the
    // statistics).
    void noteRoundTrip(std::chrono::steady_clock::duration elapsed);

    // ---- Data-bag exchange flags --------------------------------------------------------
    // Non-zero while a data-bag exchange runs: the reader reads ACK, NAK and data-bag
    // replies then, and the worker does not poll.
    int dataBagMode() const { return m_bDataBagMode.load(); }
    void setDataBagMode(bool on) { m_bDataBagMode = on ? 1 : 0; }
    // Set by the parser: an ACK byte, a NAK byte, a data-bag reply with a bad checksum.
    int ackReceived() const { return m_bAckReceived.load(); }
    int nakReceived() const { return m_bNakReceived.load(); }
    int dataBagChecksumError() const { return m_bDataBagChecksumError.load(); }
    void setAckReceived() { m_bAckReceived = 1; }
    void setNakReceived() { m_bNakReceived = 1; }
    void setDataBagChecksumError() { m_bDataBagChecksumError = 1; }
    void clearAckReceived() { m_bAckReceived = 0; }
    void clearNakReceived() { m_bNakReceived = 0; }
    void clearDataBagChecksumError() { m_bDataBagChecksumError = 0; }

    // ---- Sending ------------------------------------------------------------------------
    // The send lock: held while a frame is built in txBuffer() and written.
    std::mutex& sendLock() { return m_bSendBusy; }
    std::span<unsigned char, kTxBufferSize> txBuffer() { return m_TxBuffer; }
    // The kind of the last command sent (SendCommand) and of the last data frame
    // (SendData; a data-bag reply of the Auxiliary IO groups names its group by it).
    int lastCommandKind() const { return m_nLastCommandKind.load(); }
    void setLastCommandKind(int kind) { m_nLastCommandKind = kind; }
    int lastDataBagKind() const { return m_nLastDataBagKind.load(); }
    void setLastDataBagKind(int kind) { m_nLastDataBagKind = kind; }
    // Sets the kind and returns the one it replaces.
    int swapLastDataBagKind(int kind) { return m_nLastDataBagKind.exchange(kind); }

    // Answers owed to acknowledged attempts that timed out, per command kind.
    ReplyLedger& ledger() { return m_ReplyLedger; }
    const ReplyLedger& ledger() const { return m_ReplyLedger; }
    // One exchange on the wire at a time: acknowledged commands, multi-commands,
    // parameter blocks and each data-bag frame with its reply.
    ExchangeLock& exchangeLock() { return m_ExchangeLock; }

private:
    static bool valid(int kind) { return kind >= 0 && kind < kReplyFlagCount; }
    static std::size_t index(int kind) { return static_cast<std::size_t>(kind); }

    LinkTrace& m_Trace;
    LinkStatistics& m_Stats;
    Clock* m_pClock = &systemClock();

    std::array<std::atomic<std::int32_t>, kReplyFlagCount> m_ReplyFlags{};
    // Taken by the waiters while they look at the flags; raiseReplyFlag sets a flag
    // under it, so no wake-up is lost.
    std::mutex m_ReplyMutex;
    std::condition_variable m_ReplyArrived;

    std::atomic<std::int32_t> m_bAckReceived{0};
    std::atomic<std::int32_t> m_bNakReceived{0};
    std::atomic<std::int32_t> m_bDataBagChecksumError{0};
    std::atomic<std::int32_t> m_bDataBagMode{0};

    std::mutex m_bSendBusy;
    unsigned char m_TxBuffer[kTxBufferSize] = {};
    std::atomic<std::int32_t> m_nLastDataBagKind{0};
    std::atomic<std::int32_t> m_nLastCommandKind{0};
    std::atomic<std::int64_t> m_nLastRoundTripNs{std::numeric_limits<std::int64_t>::max()};

    ReplyLedger m_ReplyLedger;
    ExchangeLock m_ExchangeLock;
};

}  // namespace kestro
