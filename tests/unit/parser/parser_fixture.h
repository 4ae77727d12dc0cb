#pragma once
// Test scaffolding for the parser and the link's side of it: a link whose received bytes
// the tests hand in directly (receiveBytes, on a virtual time) while what it writes goes
// to the peer of a memory pair, frame builders, and readers for the trace file and the
// host notifications. Where the reader itself is under test, the link reads the pair.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "../../support/memory_pair.h"
#include "link/comm_protocol.h"
#include "platform/platform.h"
#include "platform/posix/message_window_posix.h"

namespace kestro::test {

// A link over any ByteTransport: the link operations themselves are not under test here.
class TestLink : public CCommProtocol {
public:
    explicit TestLink(ByteTransport* transport) { finishConstruction(transport, &run); }
    ~TestLink() override { beginDestruction(); }

    std::atomic<int> run{0};

    int InitComm() override { return 0; }
    int InitComm(UINT, UINT, UINT, UINT, UINT, UINT) override { return 0; }
    int CloseComm() override { return 0; }
    int InitGen() override { return 0; }
    int ResetGen() override { return 0; }
    int SendCpuUnrestrictedCommand(char*, int) override { return 0; }
    int SendApplyAPRCommand(APRDataInfo&) override { return 0; }
    int ApplyAPRDirectly(APRSourceData&) override { return 0; }
    void AfterSelectReceptor() override {}
    int GetCpuCommandData_B(char*, int, int) override { return 0; }
    int GetCpuMultiCommandData(int) override { return 0; }
    int GetCpuCommandData(char*, int, int) override { return 0; }
    int ProcessCpuDataBag(unsigned char*, int, int, int) override { return 0; }
    void UpdateDataBag(int, int) override {}
    unsigned char GetByteFromInt(int value, int digit) override { return byteFromInt(value, digit); }
    void PostErrorMessage(bool, int) override {}
    int resumeWriteThread() override { return 0; }
    int resumeReadThread() override { return 0; }
    int SuspendWorkThread() override { return 0; }
    void TerminateThreads() override {}
};

// A data-bag reply frame: 0x01, type, big-endian length, payload, checksum.
inline Bytes reply(std::uint8_t type, const Bytes& payload) { return bagFrame(type, payload); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The host directory of the test process: the path index, a trace directory and an
// error-message file (its entry for number 220 is key 100, for 64 key 64).
inline void prepareHostDirectory() {
    static const bool ready = [] {
        namespace fs = std::filesystem;
        fs::path host = fs::temp_directory_path() / ("kestro_parser_tests_" + std::to_string(::getpid()));
        fs::create_directories(host / "Gen" / "INI");
        std::ofstream(host / "Gen" / "INI" / "Path.ini") << "[INI Path]\nPathIniPath=\\Gen\\INI\\PathConfig.ini\n";
        std::ofstream(host / "Gen" / "INI" / "PathConfig.ini")
            << "[LocalPath]\nTracePath=\\Trace\\\n[ErrorCodePath]\nPCInfoPath=\\Gen\\INI\\Errors.ini\n";
        std::ofstream errors(host / "Gen" / "INI" / "Errors.ini");
        errors << "[Error Messages]\n0=110\n";
        for (int k = 1; k <= 110; ++k) {
            errors << k << "=";
            if (k == 64)
                errors << "Generator warning sixty-four\n";
            else if (k == 100)
                errors << "Ready light pending\n";
            else
                errors << "Error entry " << k << "\n";
        }
        ::setenv("KESTRO_HOST_DIR", host.c_str(), 1);
        static const std::string created = host.string();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(created, ec);
        });
        return true;
    }();
    (void)ready;
}

struct Note {
    std::uintptr_t w;
    std::intptr_t l;
    bool operator==(const Note&) const = default;
};

inline void PrintTo(const Note& n, std::ostream* os) { *os << "(" << n.w << ", " << n.l << ")"; }

class ParserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { prepareHostDirectory(); }

    void SetUp() override {
        link = std::make_unique<TestLink>(&pair.library());
        window = platform::createMessageWindow();
        link->setMsghWnd(window);
        traceFile = platform::nativePath(link->trace().fileName());
        traceStart = traceSize();
    }
    void TearDown() override {
        link.reset();
        platform::destroyMessageWindow(window);
    }

    // Hands the bytes to the link as come now: every unit they complete is applied.
    void process(const Bytes& bytes) { link->receiveBytes(bytes, now); }
    // Lets time pass without bytes (a unit in progress may be abandoned).
    void advance(std::chrono::milliseconds by) {
        now += by;
        link->receiveBytes({}, now);
    }

    std::vector<int> setFlags() const {
        std::vector<int> kinds;
        for (int k = 0; k < LinkExchange::kReplyFlagCount; ++k)
            if (link->exchange().replyFlag(k) != 0) kinds.push_back(k);
        return kinds;
    }
    void clearFlags() { link->exchange().clearAllReplyFlags(); }

    std::vector<Note> notes() {
        std::vector<Note> got;
        KestroMessage m{};
        while (platform::getMessage(window, &m, 0) == 1) {
            EXPECT_EQ(m.message, static_cast<std::uint32_t>(WM_GEN_NOTIFY));
            got.push_back({m.wParam, m.lParam});
        }
        return got;
    }

    // Trace lines written since the test began (without their time stamps).
    std::vector<std::string> traceLines() const {
        std::ifstream in(traceFile, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(traceStart));
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find("\r\n", pos);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(pos, end - pos);
            lines.push_back(line.size() >= 26 ? line.substr(26) : line);
            pos = end + 2;
        }
        return lines;
    }

    std::size_t traceSize() const {
        std::error_code ec;
        auto size = std::filesystem::file_size(traceFile, ec);
        return ec ? 0 : static_cast<std::size_t>(size);
    }

    // Every byte the link wrote so far, in order.
    Bytes written() {
        Bytes all;
        for (const Bytes& frame : pair.peer().frames()) all.insert(all.end(), frame.begin(), frame.end());
        return all;
    }

    MemoryPair pair;  // nothing is ever received from it: the tests hand bytes in
    std::unique_ptr<TestLink> link;
    Clock::TimePoint now = Clock::TimePoint(std::chrono::hours(1));
    HWND window = nullptr;
    std::string traceFile;
    std::size_t traceStart = 0;
};

}  // namespace kestro::test
