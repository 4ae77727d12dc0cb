// The link's exchange state: reply flags and the waits on them.

#include "link/link_exchange.h"

#include <algorithm>

namespace kestro {
namespace {

// Emits a CPU pause or yield hint on x86 and ARM so the spin loop yields pipeline resources; on
// other targets it compiles to nothing and the loop only polls the clock.
inline void cpuRelax() noexcept {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

}  // namespace

void LinkExchange::raiseReplyFlag(int kind) {
    if (!valid(kind)) return;
    {
        std::lock_guard<std::mutex> lock(m_ReplyMutex);
        m_ReplyFlags[index(kind)] = 1;
        m_ReplyLedger.noteArrival(kind);
    }
    // The notify comes after the lock is released, so a woken waiter can take the mutex at once
    // instead of blocking on it.
    clock().notifyAll(m_ReplyArrived);
}

void LinkExchange::clearReplyFlags(std::span<const int> kinds) {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    for (int kind : kinds) clearReplyFlag(kind);
}

void LinkExchange::clearAllReplyFlags() {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    // Only the flags are cleared; the ledger's noted arrivals stay as they are.
    for (auto& flag : m_ReplyFlags) flag = 0;
}

bool LinkExchange::waitReplyFlag(int kind, int timeoutMs) {
    if (!valid(kind)) return false;
    std::atomic<std::int32_t>& flag = m_ReplyFlags[index(kind)];
    std::unique_lock<std::mutex> lock(m_ReplyMutex);
    // The wait's return value is ignored; the flag is read again under the lock below, and that
    // read decides the outcome.
    clock().waitFor(lock, m_ReplyArrived, Clock::Duration(timeoutMs), [&] { return flag.load() != 0; });
    if (flag.load() == 0) return false;
    // Cleared while still under the lock, so a second waiter on the same kind cannot take this
    // answer as well.
    flag = 0;
    // Unlocked before the flush spin, so raiseReplyFlag is not held up while this thread waits on
    // the trace.
    lock.unlock();
    m_Trace.flushPosted(kTraceFlushSpin);  // the reply's trace line is in the file before the caller goes on
    return true;
}

bool LinkExchange::waitForCondition(int timeoutMs, const std::function<bool()>& pred) {
    Clock& time = clock();
    const auto deadline = time.now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_ReplyMutex);
    while (!pred()) {
        const auto now = time.now();
        if (now >= deadline) return false;
        // Sleeps at most 1 ms per round, so pred() is looked at again even when only an ACK, NAK
        // or checksum flag changed; e.g. with 0.4 ms left, it sleeps until the deadline.
        time.waitOnce(lock, m_ReplyArrived, std::min<Clock::TimePoint>(deadline, now + std::chrono::milliseconds(1)));
    }
    return true;
}

bool LinkExchange::waitArrival(const ReplyLedger::Exchange& exchange, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_ReplyMutex);
    // waitUntil's result is the predicate's value, so a late arrival found at the deadline still
    // counts.
    return clock().waitUntil(lock, m_ReplyArrived, deadline, [&] { return exchange.pending(); });
}

void LinkExchange::spinForArrival(const ReplyLedger::Exchange& exchange,
                                  std::chrono::steady_clock::time_point deadline) {
    // Spinning watches the real clock; on virtual time the sender simply waits.
    if (clock().isVirtual()) return;
    // This starts at the int64 maximum, so no spin happens before the first noteRoundTrip.
    const std::chrono::nanoseconds last{m_nLastRoundTripNs.load(std::memory_order_relaxed)};
    if (last > kReplySpinLimit) return;
    const auto now = std::chrono::steady_clock::now();
    // For example, with last = 50 µs the spin lasts at most 2·50 + 20 = 120 µs, and never past the
    // sender's deadline.
    const auto until = std::min(deadline, now + 2 * last + std::chrono::microseconds(20));
    while (!exchange.pending()) {
        cpuRelax();
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

void LinkExchange::noteRoundTrip(std::chrono::steady_clock::duration elapsed) {
    m_Stats.addRoundTrip(elapsed);
    // A relaxed store is enough because the value is only a hint for spinForArrival.
    m_nLastRoundTripNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                             std::memory_order_relaxed);
}

}  // namespace kestro
