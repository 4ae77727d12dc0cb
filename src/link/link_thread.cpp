/*
 * Runs a body function on its own std::thread behind a suspend count that starts at 1, so the body
 * only begins once resume() brings the count to zero. One mutex guards the count, the stop and
 * finished flags and the exit code. Each change that a waiter may care about notifies the
 * condition variable through the clock. The thread-local pointer lets the static pausePoint and
 * sleepMs find the link thread that calls them, and stopAndJoin sets the stop flag, wakes any wait
 * and joins.
 */
#include "link/link_thread.h"

#include <chrono>

namespace kestro {
namespace {
thread_local LinkThread* t_current = nullptr;
}

LinkThread::LinkThread(Body body, Clock& clock) : m_body(std::move(body)), m_clock(clock) {
    m_clock.attach();  // before the thread exists: time waits for its start
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        // The thread never started, so the attach above is undone before the exception leaves the
        // constructor.
        m_clock.detach();
        throw;
    }
}

LinkThread::~LinkThread() { stopAndJoin(); }

void LinkThread::run() {
    t_current = this;
    m_clock.bindCurrentThread();
    unsigned code = 0;
    // A stop asked for before the first resume skips the body entirely, and the exit code stays 0.
    if (pausePoint()) code = m_body();  // wait for the first resume
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exitCode = code;
        m_finished = true;
        m_clock.notifyAll(m_changed);
    }
    // Detached only after finished is published and waiters are woken, and outside the lock.
    m_clock.detach();
}

int LinkThread::suspend() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finished) return -1;
    // Returns the count before the increment, so the first suspend of a running thread returns 0.
    return m_suspendCount++;
}

int LinkThread::resume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finished) return -1;
    int previous = m_suspendCount;
    if (m_suspendCount > 0) --m_suspendCount;
    // Waiters wake only when the count reaches zero; a resume at 0 returns 0 and leaves it at 0.
    if (m_suspendCount == 0) m_clock.notifyAll(m_changed);
    return previous;
}

int LinkThread::suspendCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_suspendCount;
}

unsigned LinkThread::stopAndJoin() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_clock.notifyAll(m_changed);
    }
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();  // a thread cannot join itself
        } else {
            m_thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitCode;
}

bool LinkThread::stopRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

bool LinkThread::finished() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished;
}

LinkThread* LinkThread::current() { return t_current; }

bool LinkThread::pausePoint() {
    LinkThread* self = t_current;
    // Outside a link thread there is nothing to wait for, so the call returns at once.
    if (!self) return true;
    std::unique_lock<std::mutex> lock(self->m_mutex);
    self->m_clock.waitUntil(lock, self->m_changed, Clock::kNever,
                            [self] { return self->m_stop || self->m_suspendCount == 0; });
    return !self->m_stop;
}

bool LinkThread::sleepMs(int milliseconds) {
    LinkThread* self = t_current;
    if (!self) {
        if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return true;
    }
    {
        std::unique_lock<std::mutex> lock(self->m_mutex);
        if (milliseconds > 0)
            self->m_clock.waitFor(lock, self->m_changed, Clock::Duration(milliseconds),
                                  [self] { return self->m_stop; });
        if (self->m_stop) return false;
    }
    // After a full sleep a suspended thread still waits here before its body continues.
    return pausePoint();
}

}  // namespace kestro
