#pragma once
// The time every wait of the library takes: the link's threads (worker period, reader
// pauses, reconnection), the waits for the generator's replies, the console link,
// import and export, tube files. Production code runs on systemClock(); tests hand in a
// VirtualClock and run minutes of prescribed waits in milliseconds.
//
// Besides now() and sleeps there are condition waits with a deadline: a thread that
// waits for another (a sender for the reader's reply, a reader for input) waits on a
// std::condition_variable through its clock, and whoever changes the state wakes it
// with clock.notifyAll(cv) instead of cv.notify_all(), so that a virtual clock knows the
// waiter is about to run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro {

class Clock {
public:
    using Duration = std::chrono::milliseconds;
    using TimePoint = std::chrono::steady_clock::time_point;
    // A deadline that never comes.
    static constexpr TimePoint kNever = TimePoint::max();

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleepFor(Duration duration) = 0;

    // Releases lock (held by the caller, the one cv's waiters and notifiers use) and
    // blocks until notifyAll(cv), the deadline, or a spurious wake-up; lock is held
    // again on return. Callers look at their condition afterwards (see waitUntil).
    virtual void waitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) = 0;
    // Wakes every thread in waitOnce on cv.
    virtual void notifyAll(std::condition_variable& cv) = 0;

    // A thread that runs on this clock for its whole life (a link thread) says so
    // before it starts and when it ends: a virtual clock moves only while every such
    // thread waits. attach() may be called by the thread's creator; the thread itself
    // calls bindCurrentThread() first.
    virtual void attach() {}
    virtual void bindCurrentThread() {}
    virtual void detach() {}
    // true for a clock whose time does not pass by itself.
    virtual bool isVirtual() const { return false; }

    // Waits until pred() holds (true) or the deadline passes without it (false).
    template <typename Pred>
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline, Pred pred) {
        while (!pred()) {
            if (now() >= deadline) return false;
            waitOnce(lock, cv, deadline);
        }
        return true;
    }
    template <typename Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout, Pred pred) {
        return waitUntil(lock, cv, deadlineIn(timeout), pred);
    }
    TimePoint deadlineIn(Duration timeout) const { return now() + timeout; }

    void sleepMs(int milliseconds) {
        if (milliseconds > 0) sleepFor(Duration(milliseconds));
    }
};

// The steady clock, real sleeps and plain condition waits.
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
    void waitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override {
        if (deadline == kNever)
            cv.wait(lock);
        else
            cv.wait_until(lock, deadline);
    }
    void notifyAll(std::condition_variable& cv) override { cv.notify_all(); }
};

// The process's real clock.
inline Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

// Virtual time. It stands still while any attached thread runs, and jumps to the
// earliest deadline as soon as every attached thread waits on it and nobody it has
// woken is still to run; a test may also advance it. With no thread attached, a sleep
// (or a wait with a deadline) is over at once: time moves by its length.
//
// Threads that are not attached (the test's own) may wait on it as well: their deadlines
// count among the ones time jumps to, but time does not wait for them while they run.
class VirtualClock final : public Clock {
public:
    // Virtual time starts at this many milliseconds after the clock's epoch.
    explicit VirtualClock(std::int64_t startMs = 1'000'000) : m_now(TimePoint(Duration(startMs))), m_start(m_now) {}
    ~VirtualClock() override;

    TimePoint now() const override;
    void sleepFor(Duration duration) override;
    void waitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;
    void notifyAll(std::condition_variable& cv) override;
    void attach() override;
    void bindCurrentThread() override;
    void detach() override;
    bool isVirtual() const override { return true; }

    // Moves time on by duration (waking every wait whose deadline it passes).
    void advance(Duration duration);
    // Holds time still for as long as it exists (the test counts as an attached thread
    // that runs): for setting up several threads at one moment. The holder must not
    // wait on the clock meanwhile.
    class Hold {
    public:
        explicit Hold(VirtualClock& clock) : m_clock(clock) { m_clock.attach(); }
        ~Hold() { m_clock.detach(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        VirtualClock& m_clock;
    };
    // Milliseconds since the clock was made.
    long long nowMs() const;
    // Total time slept with sleepFor on this clock, and the number of those sleeps.
    std::int64_t sleptMs() const;
    std::int64_t sleeps() const;
    // Attached threads and waits in progress (for tests of the clock itself).
    int attachedThreads() const;
    int waiting() const;

private:
    struct Waiter {
        TimePoint deadline;
        const std::condition_variable* cv;
        bool attached;
        bool woken = false;
    };
    void wait(TimePoint deadline, std::unique_lock<std::mutex>* userLock, std::condition_variable* cv);
    // Moves time to the earliest deadline when every attached thread waits and nobody
    // woken is still to run. m_mutex held.
    void advanceIfIdleLocked();
    bool runnableLocked(const Waiter& w) const { return w.woken || w.deadline <= m_now; }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    TimePoint m_now;
    const TimePoint m_start;
    std::vector<Waiter*> m_waiters;
    int m_attached = 0;
    std::int64_t m_sleptMs = 0;
    std::int64_t m_sleeps = 0;
};

}  // namespace kestro
