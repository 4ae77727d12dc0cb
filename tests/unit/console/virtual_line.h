#pragma once
// An in-memory console for the console link's threads, which run on a VirtualClock:
// time stands still while any of them is busy and jumps to the next wake-up as soon as
// all of them wait, so a 10 s retry sequence runs in milliseconds and its order does
// not depend on the machine's load.
// ConsolePeer: the far end of the line; a responder answers every write the link makes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kestro/kestro.h>

#include "console/console_port.h"
#include "link/link_thread.h"
#include "memory_pair.h"
#include "platform/clock.h"

namespace kestro::test {

struct Written {
    long long atMs;
    Bytes bytes;
};

class ConsolePeer final : public ConsolePort {
public:
    // Gets what the link wrote; returns what the console answers (queued at once).
    using Responder = std::function<Bytes(const Bytes& written)>;

    explicit ConsolePeer(const VirtualClock& clock) : m_clock(clock) {}

    void setResponder(Responder responder) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_responder = std::move(responder);
    }
    void send(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_input.insert(m_input.end(), bytes.begin(), bytes.end());
    }
    std::vector<Written> written() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }
    int purges() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_purges;
    }
    // Bytes that arrive at a moment of virtual time (not before).
    void sendAt(long long atMs, const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scheduled.push_back({atMs, bytes});
    }
    // Bytes not yet read, also those still to arrive.
    std::size_t pendingInput() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = m_input.size();
        for (const Written& s : m_scheduled) n += s.bytes.size();
        return n;
    }

    bool isOpen() const override { return true; }
    int write(const std::uint8_t* data, int count) override {
        Bytes bytes(data, data + count);
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_written.push_back({m_clock.nowMs(), bytes});
            responder = m_responder;
        }
        if (responder) send(responder(bytes));
        return count;
    }
    int bytesInQueue() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        arriveLocked();
        return static_cast<int>(m_input.size());
    }
    int read(std::uint8_t* buffer, int count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        arriveLocked();
        int n = 0;
        while (n < count && !m_input.empty()) {
            buffer[n++] = m_input.front();
            m_input.pop_front();
        }
        return n;
    }
    // The whole turn passes before the console looks (bytes due within it are seen at
    // its end); a stop of the waiting thread ends it early.
    bool waitForInput(int timeoutMs) override {
        LinkThread::sleepMs(timeoutMs);
        return bytesInQueue() > 0;
    }
    void cancelWait() override {}
    void purge() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_purges;
        arriveLocked();  // what has arrived by now is on the line, and goes
        m_input.clear();
    }

private:
    // Scheduled bytes whose moment has come join the input, in the order sent.
    void arriveLocked() {
        const long long now = m_clock.nowMs();
        for (auto it = m_scheduled.begin(); it != m_scheduled.end();) {
            if (it->atMs > now) {
                ++it;
                continue;
            }
            m_input.insert(m_input.end(), it->bytes.begin(), it->bytes.end());
            it = m_scheduled.erase(it);
        }
    }

    const VirtualClock& m_clock;
    mutable std::mutex m_mutex;
    Responder m_responder;
    std::deque<std::uint8_t> m_input;
    std::vector<Written> m_scheduled;  // bytes and the moment they arrive
    std::vector<Written> m_written;
    int m_purges = 0;
};

// Collects every WM_CONSOLE_NOTIFY of a message window on a thread of its own (a long
// transfer posts more than a window queue holds).
class NoticeCollector {
public:
    NoticeCollector() : m_window(KestroCreateMessageWindow()) {
        m_thread = std::thread([this] {
            KestroMessage message{};
            while (!m_stop.load()) {
                if (KestroGetMessage(m_window, &message, 20) != 1) continue;
                if (message.message != WM_CONSOLE_NOTIFY) continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_notices.emplace_back(message.wParam, message.lParam);
                m_changed.notify_all();
            }
        });
    }
    ~NoticeCollector() {
        m_stop = true;
        m_thread.join();
        KestroDestroyMessageWindow(m_window);
    }
    HWND window() const { return m_window; }

    using Notice = std::pair<std::uintptr_t, std::intptr_t>;
    std::vector<Notice> notices() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }
    // Waits (real time) until notice has been posted; true when it was.
    bool waitFor(Notice notice, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::size_t scanned = 0;
        return m_changed.wait_for(lock, timeout, [&] {
            for (; scanned < m_notices.size(); ++scanned)
                if (m_notices[scanned] == notice) return true;
            return false;
        });
    }

private:
    HWND m_window;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Notice> m_notices;
    std::thread m_thread;
};

}  // namespace kestro::test
