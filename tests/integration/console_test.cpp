// The console link against kestro-sim's console over a real pseudo-terminal, through the
// C interface, on the wall clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ConsoleSession : public ::testing::Test {
protected:
    static constexpr int kComPort = 8;

    void SetUp() override {
        char pattern[] = "/tmp/kestro-console-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        host = pattern;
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
        ASSERT_TRUE(console->start(&error)) << error;
        ::setenv(("KESTRO_COM" + std::to_string(kComPort)).c_str(), options.linkPath.c_str(), 1);

        ASSERT_EQ(theApp().InitInstance(), 1);
        window = KestroCreateMessageWindow();
        ASSERT_EQ(GSIInitConsole(window), 1);
        started = std::chrono::steady_clock::now();
    }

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
            if (KestroGetMessage(window, &message, static_cast<int>(left.count())) == 1 &&
                message.message == WM_CONSOLE_NOTIFY)
                notices.emplace_back(message.wParam, message.lParam);
        }
    }
    std::vector<Notice> takeNotices() {
        std::vector<Notice> out;
        out.swap(notices);
        scanned = 0;
        return out;
    }
    bool waitServed(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            CMyProtocl* c = g_pConsole;
            if (c && !c->requestPending()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string downloadedText(std::size_t index) const {
        const auto all = console->downloads();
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

// Every download case against consoles of both kinds: one answers the header like a
// block, the other answers blocks only (the simulator's "header-answer" setting).
class ConsoleDownloadSession : public ConsoleSession, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ConsoleSession::SetUp();
        if (HasFatalFailure()) return;
        std::string reply;
        ASSERT_TRUE(console->control(answersHeader() ? "header-answer on" : "header-answer off", &reply)) << reply;
    }
    bool answersHeader() const { return GetParam(); }
    // One notification per ACK (the header's first, when it is answered), then the end byte.
    std::vector<Notice> progress(std::uintptr_t length, int blocks) const {
        std::vector<Notice> out;
        const int acks = blocks + (answersHeader() ? 1 : 0);
        for (int i = 1; i <= acks; ++i) out.emplace_back(length, i * 512);
        out.emplace_back(length, static_cast<std::intptr_t>(length));
        return out;
    }
    // Waits for the first header, then measures until the first block arrives.
    std::chrono::milliseconds headerToFirstBlock() {
        if (!console->waitFor([](const sim::ConsoleSimulator& s) { return !s.headers().empty(); }, 10s))
            return std::chrono::milliseconds::max();
        const auto header = std::chrono::steady_clock::now();
        if (!console->waitFor([](const sim::ConsoleSimulator& s) { return !s.blocks().empty(); }, 10s))
            return std::chrono::milliseconds::max();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - header);
    }
};

INSTANTIATE_TEST_SUITE_P(BothConsoles, ConsoleDownloadSession, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "AnswersHeader" : "IgnoresHeader";
                         });

TEST_P(ConsoleDownloadSession, OneBlock) {
    GSIConsoleUpDownload(file("abcd.apr", "ABCD****").c_str(), 0, 1);
    EXPECT_LE(headerToFirstBlock(), 2500ms);
    ASSERT_TRUE(waitNotice({8, 8}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);  // the start delay
    const auto blocks = console->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].bytes, (Bytes{0x41, 0x42, 0x43, 0x44, 0xFF, 0x08, 0xFF, 0x08, 0x18}));
    EXPECT_EQ(console->headers(), (std::vector<int>{1}));
    EXPECT_EQ(takeNotices(), progress(8, 1));
    EXPECT_EQ(console->garbageBytes(), 0u);
}

TEST_P(ConsoleDownloadSession, BlocksOf513And513And5WithTheirChecksums) {
    std::string content;
    for (int i = 0; i < 1024; ++i) content.push_back(static_cast<char>((i * 13 + 5) % 251));
    content += "****";
    GSIConsoleUpDownload(file("k1024.apr", content).c_str(), 0, 7);
    EXPECT_LE(headerToFirstBlock(), 2500ms);
    ASSERT_TRUE(waitNotice({1028, 1028}));
    const auto blocks = console->blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].bytes.size(), 513u);
    EXPECT_EQ(blocks[1].bytes.size(), 513u);
    EXPECT_EQ(blocks[2].bytes.size(), 5u);
    for (const auto& b : blocks) EXPECT_TRUE(b.checksumOk);
    ASSERT_EQ(console->downloads().size(), 1u);
    EXPECT_EQ(console->downloads()[0].headerCode, 13);
    EXPECT_EQ(downloadedText(0), content);
    EXPECT_EQ(takeNotices(), progress(1028, 3));
}

TEST_P(ConsoleDownloadSession, RefusedBlockAndLostAnswerAreSentAgain) {
    std::string content(1200, 'r');
    content += "****";
    console->setFault(sim::ConsoleFault::NakOnce);
    GSIConsoleUpDownload(file("nak.apr", content).c_str(), 0, 2);
    ASSERT_TRUE(waitNotice({1204, 1204}));
    auto blocks = console->blocks();
    ASSERT_EQ(blocks.size(), 4u);  // the first block refused, then sent again
    EXPECT_FALSE(blocks[0].accepted);
    EXPECT_EQ(blocks[0].bytes, blocks[1].bytes);
    EXPECT_EQ(console->naks(), 1);
    EXPECT_EQ(downloadedText(0), content);
    EXPECT_EQ(takeNotices(), progress(1204, 3));
    ASSERT_TRUE(waitServed());

    console->clearLog();
    console->setFault(sim::ConsoleFault::DropAck);
    GSIConsoleUpDownload(file("drop.apr", content).c_str(), 0, 2);
    ASSERT_TRUE(waitNotice({1204, 1204}));
    blocks = console->blocks();
    ASSERT_EQ(blocks.size(), 4u);  // the first block's answer was lost: it came again
    EXPECT_EQ(blocks[0].bytes, blocks[1].bytes);
    if (answersHeader()) {
        // The console had answered the header: block 1 alone is sent again.
        EXPECT_TRUE(blocks[1].resend);
        EXPECT_EQ(console->headers(), (std::vector<int>{2}));
    } else {
        // Nothing had been answered: the download starts again with the header.
        EXPECT_EQ(console->headers(), (std::vector<int>{2, 2}));
    }
    const auto all = console->downloads();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().complete);
    EXPECT_EQ(std::string(all.back().data.begin(), all.back().data.end()), content);
}

TEST_P(ConsoleDownloadSession, SilentConsoleIsGivenUpAtTheFifthRetry) {
    console->setFault(sim::ConsoleFault::Silence);
    GSIConsoleUpDownload(file("silent.apr", "ABCD****").c_str(), 0, 1);
    ASSERT_TRUE(console->waitFor([](const sim::ConsoleSimulator& s) { return !s.headers().empty(); }, 10s));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitNotice({1, 3}, 20s));
    // Block 1 after the 1 s header window, its 2 s, then the header every 2 s (each
    // followed by block 1 after its window): the fifth retry comes 11 s after the first
    // header.
    const auto took = std::chrono::steady_clock::now() - first;
    EXPECT_GE(took, 10500ms);
    EXPECT_LE(took, 13500ms);
    EXPECT_EQ(console->headers(), (std::vector<int>{1, 1, 1, 1, 1}));
    const auto blocks = console->blocks();
    ASSERT_EQ(blocks.size(), 5u);
    for (const auto& b : blocks) EXPECT_EQ(b.bytes, (Bytes{0x41, 0x42, 0x43, 0x44, 0xFF, 0x08, 0xFF, 0x08, 0x18}));
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{1, 3}}));
    EXPECT_TRUE(waitServed(1s));
}

TEST_P(ConsoleDownloadSession, NoiseBeforeTheDownloadIsNoHindrance) {
    Bytes noise;
    for (int i = 0; i < 100; ++i) noise.push_back(static_cast<std::uint8_t>(0x40 + i % 32));
    const std::string content = std::string(1024, 'p') + "****";
    GSIConsoleUpDownload(file("noise.apr", content).c_str(), 0, 1);
    // The header goes out when the write thread's 3 s start delay ends: the noise comes
    // half a second before it.
    std::this_thread::sleep_until(started + 2500ms);
    console->sendRaw(noise);
    ASSERT_TRUE(waitNotice({1028, 1028}));
    EXPECT_EQ(downloadedText(0), content);
    EXPECT_EQ(takeNotices(), progress(1028, 3));
}

TEST_P(ConsoleDownloadSession, AcksLeftOnTheLineAreNotAnswers) {
    console->setFault(sim::ConsoleFault::Silence);
    const std::string content = std::string(2044, 'a') + "****";
    GSIConsoleUpDownload(file("acks.apr", content).c_str(), 0, 1);
    // Four ACKs just before the header (the write thread's start delay ends at 3 s).
    std::this_thread::sleep_until(started + 2700ms);
    console->sendRaw({0x06, 0x06, 0x06, 0x06});
    ASSERT_TRUE(waitNotice({1, 3}, 25s));
    // Block 1 only (after each header): nothing was acknowledged.
    for (const auto& b : console->blocks()) EXPECT_EQ(b.bytes.size(), 513u);
    for (const Notice& n : takeNotices()) EXPECT_NE(n.first, 2048u) << "progress reported: " << n.second;
}

TEST_F(ConsoleSession, ParameterFrame) {
    GSIConsoleUpDownload("", 3, 9);
    ASSERT_TRUE(console->waitFor([](const sim::ConsoleSimulator& s) { return !s.parameterFrames().empty(); }, 10s));
    EXPECT_EQ(console->parameterFrames()[0],
              (Bytes{0xFF, 0x0B, 0xFF, 0x0B, 0x03, 0xFF, 0x08, 0xFF, 0x08, 0x11, 0x00, 0x00, 0x00}));
    EXPECT_EQ(console->garbageBytes(), 0u);
}

TEST_F(ConsoleSession, BothUploadsThenAStartThatNeverComesAndAStall) {
    const std::string dir = host.string() + "/";
    const std::string trailer = std::string(64, '$') + "****";
    // The structure file goes out as x $ $ y $ $ $ $: the short run is data.
    console->setUploadFiles({'x', '$', '$', 'y'}, console->uploadFile(17));
    GSIConsoleUpDownload(dir.c_str(), 0, 12);
    ASSERT_TRUE(waitNotice({2, 4}));
    GSIConsoleUpDownload(dir.c_str(), 0, 13);
    ASSERT_TRUE(waitNotice({2, 3}));
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{2, 1}, {2, 4}, {2, 2}, {2, 3}}));
    const Bytes sentData = console->uploadFile(17);
    EXPECT_EQ(readFile(host / "AprStruct.bin"), "x$$y" + trailer);
    EXPECT_EQ(readFile(host / "AprData.bin"), std::string(sentData.begin(), sentData.end()) + trailer);

    console->setFault(sim::ConsoleFault::Silence);
    const auto asked = std::chrono::steady_clock::now();
    GSIConsoleUpDownload(dir.c_str(), 0, 13);
    ASSERT_TRUE(waitNotice({2, 5}, 10s));
    EXPECT_LE(std::chrono::steady_clock::now() - asked, 3000ms);
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{2, 5}}));

    console->setFault(sim::ConsoleFault::UploadStall);
    GSIConsoleUpDownload(dir.c_str(), 0, 12);
    ASSERT_TRUE(waitNotice({2, 5}, 15s));
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{2, 1}, {2, 5}}));
    // Half of it ("x$") arrived: the dollar sign it stopped after is kept.
    EXPECT_EQ(readFile(host / "AprStruct.bin"), "x$" + trailer);
    EXPECT_EQ(g_pConsole.load()->operationCode(), 0);
}

TEST_F(ConsoleSession, CloseAndReopen) {
    EXPECT_EQ(GSICloseConsoleCommunication(), 1);
    ASSERT_NE(g_pConsole.load(), nullptr);
    EXPECT_FALSE(g_pConsole.load()->threadsStarted());
    ASSERT_EQ(GSIInitConsole(window), 1);
    GSIConsoleUpDownload(file("again.apr", "WXYZ****").c_str(), 0, 1);
    ASSERT_TRUE(waitNotice({8, 8}));
    ASSERT_EQ(console->blocks().size(), 1u);
    EXPECT_EQ(console->blocks()[0].bytes.back(), 0x70);
}

}  // namespace
}  // namespace kestro::itest
