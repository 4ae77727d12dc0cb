// The console link against kestro-sim's console over a real pseudo-terminal, through the
// C interface, on the wall clock: one download after the link was closed and opened
// again. Every download and upload case runs on virtual time in tests/unit/console.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <kestro/kestro.h>

#include "api/app.h"
#include "kestro_sim/console_sim.h"

namespace kestro::itest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Notice = std::pair<std::uintptr_t, std::intptr_t>;

// Builds a throwaway host tree of INI files, starts the console simulator on a pseudo-terminal and
// maps the configured COM port to it. Only then does it start the app and the console on a message
// window.
class ConsoleSession : public ::testing::Test {
protected:
    // The same number goes into LocalComm.ini's "com=" and into the KESTRO_COMn variable name, so
    // the two must agree.
    static constexpr int kComPort = 8;

    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, which is why the pattern is a writable array.
        char pattern[] = "/tmp/kestro-console-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        host = pattern;
        // Path.ini names the other three files by host-relative backslash paths; each file uses
        // CRLF line ends.
        write("Gen/INI/Path.ini",
              "[INI Path]\r\nFunctionConfigPath=\\Gen\\INI\\Function.ini\r\n"
              "LocalConfigPath=\\Gen\\INI\\LocalComm.ini\r\nPathIniPath=\\Gen\\INI\\PathConfig.ini\r\n");
        write("Gen/INI/Function.ini", "[Function]\r\nDemo Enable=0\r\n");
        write("Gen/INI/LocalComm.ini", "[Communication]\r\nCommunication Type=1\r\n[Serial comm]\r\ncom=" +
                                           std::to_string(kComPort) + "\r\nbaud=19200\r\n");
        write("Gen/INI/PathConfig.ini", "[LocalPath]\r\nTracePath=\\Trace\\\r\n");
        ::setenv("KESTRO_HOST_DIR", host.c_str(), 1);

        sim::ConsoleOptions options;
        options.linkPath = (host / "ttyCONSOLE").string();
        console = std::make_unique<sim::ConsoleSimulator>(options);
        std::string error;
        // The pseudo-terminal path is exported only after start succeeds. Both environment
        // variables are set before InitInstance and GSIInitConsole run.
        ASSERT_TRUE(console->start(&error)) << error;
        ::setenv(("KESTRO_COM" + std::to_string(kComPort)).c_str(), options.linkPath.c_str(), 1);

        ASSERT_EQ(theApp().InitInstance(), 1);
        window = KestroCreateMessageWindow();
        ASSERT_EQ(GSIInitConsole(window), 1);
        started = std::chrono::steady_clock::now();
    }

    // Shuts the app down before stopping the simulator. The error_code overload of remove_all
    // keeps a failed cleanup from throwing.
    void TearDown() override {
        theApp().ExitInstance();
        console->stop();
        KestroDestroyMessageWindow(window);
        std::error_code ignored;
        std::filesystem::remove_all(host, ignored);
    }

    void write(const std::string& relative, const std::string& text) {
        const auto path = host / relative;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode writes the CRLF line ends exactly as given.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string file(const std::string& name, const std::string& content) {
        write(name, content);
        return (host / name).string();
    }

    // Takes notifications from the window until notice arrives (true) or timeout passes.
    bool waitNotice(Notice notice, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The search starts at scanned, so a notice already matched is never matched again.
            // Unmatched notices before a match are passed over for good.
            for (std::size_t i = scanned; i < notices.size(); ++i)
                if (notices[i] == notice) {
                    scanned = i + 1;
                    return true;
                }
            scanned = notices.size();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            KestroMessage message{};
            // Waits at most the time left. Messages other than WM_CONSOLE_NOTIFY are read and
            // dropped.
            if (KestroGetMessage(window, &message, static_cast<int>(left.count())) == 1 &&
                message.message == WM_CONSOLE_NOTIFY)
                notices.emplace_back(message.wParam, message.lParam);
        }
    }
    std::vector<Notice> takeNotices() {
        std::vector<Notice> out;
        // Hands over every collected notice and resets scanned so a later wait starts from the
        // beginning.
        out.swap(notices);
        scanned = 0;
        return out;
    }
    bool waitServed(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls every 5 ms until a console object exists and has no request pending.
            CMyProtocl* c = g_pConsole;
            if (c && !c->requestPending()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string downloadedText(std::size_t index) const {
        const auto all = console->downloads();
        // A missing index yields a readable placeholder instead of throwing, so assertion messages
        // show it.
        if (index >= all.size()) return "<no download " + std::to_string(index) + ">";
        return std::string(all[index].data.begin(), all[index].data.end());
    }

    std::filesystem::path host;
    std::unique_ptr<sim::ConsoleSimulator> console;
    HWND window = nullptr;
    std::chrono::steady_clock::time_point started;
    std::vector<Notice> notices;
    std::size_t scanned = 0;
};

TEST_F(ConsoleSession, CloseAndReopen) {
    EXPECT_EQ(GSICloseConsoleCommunication(), 1);
    // After closing, the console object still exists but its threads are stopped.
    ASSERT_NE(g_pConsole.load(), nullptr);
    EXPECT_FALSE(g_pConsole.load()->threadsStarted());
    ASSERT_EQ(GSIInitConsole(window), 1);
    const auto reopened = std::chrono::steady_clock::now();
    GSIConsoleUpDownload(file("again.apr", "WXYZ****").c_str(), 0, 1);
    ASSERT_TRUE(waitNotice({8, 8}));
    EXPECT_GE(std::chrono::steady_clock::now() - reopened, 2900ms);  // the write thread's start delay
    ASSERT_EQ(console->blocks().size(), 1u);
    EXPECT_EQ(console->blocks()[0].bytes.back(), 0x70);
    // The reopened link must put no stray bytes on the line.
    EXPECT_EQ(console->garbageBytes(), 0u);
    EXPECT_TRUE(waitServed());
}

}  // namespace
}  // namespace kestro::itest
