#pragma once
// A loaded library whose serial link runs its reader and worker threads on virtual time
// against an in-memory generator. The generator answers every frame as the link writes
// it, on the writing thread and at that moment of virtual time, so a scenario is scripted
// by what the generator does at its n-th poll, and it unfolds the same way on every run.
// The test thread only waits (real time, generous limits) for the scenario to have run,
// stops the threads, and looks at the timeline the generator recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kestro/kestro.h>

#include "api/app.h"
#include "memory_pair.h"
#include "platform/clock.h"
#include "temp_host.h"

namespace kestro::test {

// The link's end of the pair, which can be unplugged: the device is then lost (reads,
// writes and waits fail at once) until a reopen finds it plugged in again.
class UnpluggableLine final : public ByteTransport {
public:
    explicit UnpluggableLine(MemoryPair::End& end) : m_end(end) {}

    // Pulls the plug; the reader's current wait returns as it does for a vanished device.
    void unplug() {
        m_unplugged = true;
        m_end.cancelWait();
    }
    // Decides, per attempt, whether a reopen finds the device back (the default: yes).
    void onReopen(std::function<bool()> decide) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_decide = std::move(decide);
    }

    bool isOpen() const override { return !m_unplugged && m_end.isOpen(); }
    int write(const std::uint8_t* data, int count) override { return m_unplugged ? 0 : m_end.write(data, count); }
    int bytesInQueue() override { return m_unplugged ? 0 : m_end.bytesInQueue(); }
    int read(std::uint8_t* buffer, int count) override { return m_unplugged ? 0 : m_end.read(buffer, count); }
    bool waitForInput(int timeoutMs) override { return m_unplugged ? false : m_end.waitForInput(timeoutMs); }
    void cancelWait() override { m_end.cancelWait(); }
    bool lost() const override { return m_unplugged; }
    bool reopen() override {
        std::function<bool()> decide;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            decide = m_decide;
        }
        if (!decide || decide()) m_unplugged = false;
        return !m_unplugged;
    }
    const char* deviceName() const override { return "COM port"; }

private:
    MemoryPair::End& m_end;
    std::atomic<bool> m_unplugged{false};
    std::mutex m_mutex;
    std::function<bool()> m_decide;
};

class LinkTimeline : public ::testing::Test {
protected:
    struct Frame {
        long long atMs;    // virtual time since the threads started
        std::string text;  // command text (a damaged frame: its raw bytes)
    };
    // What the generator does with a command at the moment it arrives: the messages it
    // answers with. The script may act on the link (a state change the generator
    // causes, a request of the host) before it answers.
    using Script = std::function<std::vector<std::string>(const std::string& command)>;

    void SetUp() override {
        host.standardLayout("", "[Communication]\r\nCommunication Type=1\r\n");
        ASSERT_EQ(theApp().InitInstance(), 1);
        link = g_pCommProtocol.load();
        ASSERT_NE(link, nullptr);
        link->setClock(clock);
        link->setTransport(&line);
        window = KestroCreateMessageWindow();
        IO_SetMsghWnd(window);
        generator.setAnswer([this](const Bytes& frame) { return answer(frame); });
    }

    void TearDown() override {
        theApp().ExitInstance();
        if (window) KestroDestroyMessageWindow(window);
    }

    // Starts the reader and the worker at virtual time 0, on a generator that has
    // started up (ready, connection good).
    void start() {
        VirtualClock::Hold still(clock);
        link->status().setGenState(2);
        link->status().setCommOk(true);
        ASSERT_EQ(link->startReadThread(), 1);
        ASSERT_EQ(link->startWriteThread(), 1);
        ASSERT_EQ(link->resumeReadThread(), 1);
        ASSERT_EQ(link->resumeWriteThread(), 1);
    }
    // Runs the scenario until done() holds (or a generous real-time limit passes), then
    // stops both threads: the timeline is complete when this returns.
    ::testing::AssertionResult runUntil(const std::function<bool()>& done,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool reached = done();
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reached = done();
        }
        // The worker first: without the reader it would go on polling into the void.
        link->stopWriteThread();
        link->stopReadThread();
        if (reached) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the scenario did not run to its end (virtual time " << clock.nowMs() << " ms)";
    }

    // The standard generator: the heat and the status when polled, every other command
    // echoed (the way it confirms a value); the script's answer when it gives one.
    static std::vector<std::string> standardAnswer(const std::string& command) {
        if (command == "HE?") return {"HE050"};
        if (command == "ST") return {"ST002"};
        if (command == "RF") return {};  // answered by a heat report, which never comes here
        return {command};
    }
    Bytes answer(const Bytes& frame) {
        std::string text;
        const bool ok = messageText(frame, &text);
        Script current;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back({clock.nowMs(), ok ? text : textOf(frame)});
            if (ok && text == "HE?") ++m_heatPolls;
            current = script;
        }
        if (!ok) return {};
        Bytes replies;
        for (const std::string& reply : current ? current(text) : standardAnswer(text)) {
            const Bytes m = message(reply);
            replies.insert(replies.end(), m.begin(), m.end());
        }
        return replies;
    }

    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::vector<Frame> framesOf(const std::string& text) const {
        std::vector<Frame> out;
        for (const Frame& f : frames())
            if (f.text == text) out.push_back(f);
        return out;
    }
    // "HE?" polls seen so far (the one being answered included, inside a script).
    int heatPolls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heatPolls;
    }

    // Notifications posted so far, oldest first.
    std::vector<std::pair<std::uintptr_t, std::intptr_t>> notices() {
        KestroMessage m{};
        while (KestroGetMessage(window, &m, 0) == 1) m_notices.emplace_back(m.wParam, m.lParam);
        return m_notices;
    }
    std::size_t traceCount(const std::string& text) const {
        link->trace().flushPosted();
        const std::string trace = TempHost::readFile(link->trace().fileName());
        std::size_t n = 0;
        for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
        return n;
    }

    TempHost host;
    VirtualClock clock;
    MemoryPair pair{clock};
    MemoryPair::End& generator = pair.peer();
    UnpluggableLine line{pair.library()};
    CCommProtocol* link = nullptr;
    HWND window = nullptr;
    Script script;  // set before start()

private:
    mutable std::mutex m_mutex;
    std::vector<Frame> m_frames;
    int m_heatPolls = 0;
    std::vector<std::pair<std::uintptr_t, std::intptr_t>> m_notices;
};

}  // namespace kestro::test
