#include "platform/clock.h"

#include <algorithm>

namespace kestro {
namespace {

// The virtual clock the calling thread is attached to.
thread_local const VirtualClock* t_bound = nullptr;

// How long (real time) a virtual wait blocks before it looks again by itself: a
// safety net for state changed without notifyAll (atomics polled by their waiters).
constexpr std::chrono::milliseconds kRealPoll{2};

}  // namespace

VirtualClock::~VirtualClock() = default;

Clock::TimePoint VirtualClock::now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

long long VirtualClock::nowMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::duration_cast<Duration>(m_now - m_start).count();
}

std::int64_t VirtualClock::sleptMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleptMs;
}

std::int64_t VirtualClock::sleeps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

int VirtualClock::attachedThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached;
}

int VirtualClock::waiting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_waiters.size());
}

void VirtualClock::sleepFor(Duration duration) {
    TimePoint deadline;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleptMs += duration.count() > 0 ? duration.count() : 0;
        ++m_sleeps;
        deadline = m_now + std::max(duration, Duration(0));
    }
    // Until the deadline: nobody notifies a sleep.
    for (;;) {
        wait(deadline, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_now >= deadline) return;
    }
}

void VirtualClock::waitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) {
    wait(deadline, &lock, &cv);
}

void VirtualClock::wait(TimePoint deadline, std::unique_lock<std::mutex>* userLock, std::condition_variable* cv) {
    Waiter self{deadline, cv, t_bound == this};
    {
        // Registered while the caller's lock is still held: a notifier, which changes
        // the state under that lock and then calls notifyAll, cannot miss this wait.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiters.push_back(&self);
        if (userLock) userLock->unlock();
        advanceIfIdleLocked();
        if (!runnableLocked(self)) {
            m_changed.wait_for(lock, kRealPoll, [&] { return runnableLocked(self); });
            if (!runnableLocked(self)) advanceIfIdleLocked();
        }
        m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &self));
    }
    if (userLock) userLock->lock();
}

void VirtualClock::notifyAll(std::condition_variable& cv) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Waiter* w : m_waiters)
            if (w->cv == &cv) w->woken = true;
    }
    m_changed.notify_all();
    cv.notify_all();  // anyone waiting on cv directly
}

void VirtualClock::attach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_attached;
}

void VirtualClock::bindCurrentThread() { t_bound = this; }

void VirtualClock::detach() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_attached > 0) --m_attached;
        if (t_bound == this) t_bound = nullptr;
        advanceIfIdleLocked();
    }
    m_changed.notify_all();
}

void VirtualClock::advance(Duration duration) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (duration.count() > 0) m_now += duration;
    }
    m_changed.notify_all();
}

void VirtualClock::advanceIfIdleLocked() {
    if (m_waiters.empty()) return;
    int attachedWaiting = 0;
    TimePoint next = kNever;
    for (const Waiter* w : m_waiters) {
        if (runnableLocked(*w)) return;  // someone is about to run
        if (w->attached) ++attachedWaiting;
        next = std::min(next, w->deadline);
    }
    if (attachedWaiting < m_attached || next == kNever) return;
    m_now = next;
    m_changed.notify_all();
}

}  // namespace kestro
