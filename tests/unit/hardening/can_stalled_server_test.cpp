// A socketcand server that accepts the handshake and then stops reading: sends have a
// deadline (the bus is marked lost when one is missed), and closing communication or
// unloading releases a sender blocked on it at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kestro/kestro.h>

#include "api/app.h"
#include "deadline.h"
#include "temp_host.h"
#include "transport/can_socketcand.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Accepts connections on 127.0.0.1, runs the raw-mode handshake on each and then never
// reads again. Small receive buffers make the client's sends fill up soon.
class StalledServer {
public:
    StalledServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~StalledServer() {
        m_stop = true;
        m_thread.join();
        closeAll();
        ::close(m_listener);
    }
    // Ends every connection: a client still stuck in a send is freed.
    void closeAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_clients) ::close(fd);
        m_clients.clear();
    }

    int port = 0;
    std::atomic<int> handshakes{0};

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_clients.push_back(fd);
            }
            std::string got;
            send(fd, "< hi >");
            if (readUntil(fd, got, "< open can0 >")) send(fd, "< ok >");
            if (readUntil(fd, got, "< rawmode >")) send(fd, "< ok >");
            ++handshakes;
            // From here on nothing is read from this connection.
        }
    }
    static void send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    bool readUntil(int fd, std::string& got, const std::string& text) {
        const auto deadline = SteadyClock::now() + 3s;
        while (got.find(text) == std::string::npos && SteadyClock::now() < deadline && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            char c;  // one byte at a time: nothing past the handshake is taken
            if (::recv(fd, &c, 1, 0) != 1) return false;
            got.push_back(c);
        }
        return got.find(text) != std::string::npos;
    }

    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_clients;
};

std::vector<CanFrame> fullBatch() {
    std::vector<CanFrame> frames(64);
    for (CanFrame& f : frames) {
        f.id = 0x550;
        f.length = 8;
        for (int i = 0; i < 8; ++i) f.data[i] = static_cast<std::uint8_t>(0x41 + i);
    }
    return frames;
}

long long msSince(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

// Transmits until one transmit fails; the time that one took. At most `limit` tries.
std::optional<long long> transmitUntilFailure(SocketCandMedia& media, int limit = 20000) {
    const std::vector<CanFrame> frames = fullBatch();
    for (int i = 0; i < limit; ++i) {
        const auto started = SteadyClock::now();
        if (!media.transmit(frames.data(), static_cast<int>(frames.size()))) return msSince(started);
    }
    return std::nullopt;
}

TEST(StalledCanServer, ASendThatMissesItsDeadlineFailsAndMarksTheBusLost) {
    StalledServer server;
    SocketCandMedia media("127.0.0.1", server.port, "can0", 300);
    std::string error;
    ASSERT_TRUE(media.open(&error)) << error;
    ASSERT_TRUE(media.activate(500000, &error, nullptr)) << error;
    const auto took = callWithin<std::optional<long long>>(
        20s, [&] { return transmitUntilFailure(media); }, [&] { server.closeAll(); });
    ASSERT_TRUE(took.has_value()) << "a transmit stayed blocked on a server that does not read";
    ASSERT_TRUE(took->has_value()) << "the buffers never filled";
    EXPECT_GE(**took, 250);
    EXPECT_LT(**took, 300 + 1500);
    EXPECT_TRUE(media.lost());
    EXPECT_FALSE(media.connected());
    // The reconnection the link runs for a lost bus finds the server again.
    EXPECT_TRUE(media.reopen(&error)) << error;
    EXPECT_TRUE(waitUntil([&] { return server.handshakes.load() == 2; }, 3s));
}

TEST(StalledCanServer, DeactivateReleasesABlockedTransmitAtOnce) {
    StalledServer server;
    // A deadline far beyond the test's: only the release can end the transmit in time.
    SocketCandMedia media("127.0.0.1", server.port, "can0", 60000);
    std::string error;
    ASSERT_TRUE(media.open(&error)) << error;
    ASSERT_TRUE(media.activate(500000, &error, nullptr)) << error;
    std::atomic<long long> inTransmitSince{0};  // steady ms of the transmit under way
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const std::vector<CanFrame> frames = fullBatch();
        for (int i = 0; i < 20000; ++i) {
            inTransmitSince =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
            if (!media.transmit(frames.data(), static_cast<int>(frames.size()))) break;
        }
        done = true;
    });
    // Blocked: one transmit has been under way for 200 ms (a free one takes microseconds).
    const bool blocked = waitUntil(
        [&] {
            const long long now =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
            const long long since = inTransmitSince.load();
            return !done && since > 0 && now - since >= 200;
        },
        15s);
    const auto released = SteadyClock::now();
    media.deactivate();
    const bool returned = waitUntil([&] { return done.load(); }, 1s);
    if (!returned) server.closeAll();
    sender.join();
    ASSERT_TRUE(blocked) << "the buffers never filled";
    EXPECT_TRUE(returned) << "deactivate did not release the blocked transmit";
    EXPECT_LT(msSince(released), 1500);
    // Closed on purpose: not lost (no reconnection), and the next activation connects.
    EXPECT_FALSE(media.lost());
    EXPECT_TRUE(media.activate(500000, &error, nullptr)) << error;
    EXPECT_TRUE(media.connected());
}

// The same through the library: a host call stuck behind a stalled server returns
// within the send deadline, and IO_CloseComm / IO_DeleteRes release a stuck call.
class StalledCanHost : public ::testing::Test {
protected:
    void SetUp() override {
        host.standardLayout("", "[Communication]\r\nCommunication Type=0\r\n");
        const std::string spec = "socketcand:127.0.0.1:" + std::to_string(server.port) + ":can0";
        ::setenv("KESTRO_CAN", spec.c_str(), 1);
        ASSERT_EQ(theApp().InitInstance(), 1);
        ASSERT_EQ(IO_InitComm(1, 19200, 0, 8, 0, 4096, 1), 1);
    }
    void TearDown() override {
        theApp().ExitInstance();
        ::unsetenv("KESTRO_CAN");
    }
    std::string trace() const {
        CCommProtocol* link = g_pCommProtocol.load();
        return link ? TempHost::readFile(link->trace().fileName()) : std::string();
    }

    // Sends 63-frame commands in a thread until one fails (or `stop`): `since` holds
    // when the call under way began.
    void startFilling() {
        since = 0;  // no call under way yet
        filler = std::thread([this] {
            const std::string command(500, 'K');
            for (int i = 0; i < 20000 && !stop; ++i) {
                since = nowMs();
                if (IO_SendUnrestrictedCommand(command.c_str(), static_cast<int>(command.size())) == 0) {
                    lastCallMs = nowMs() - since;
                    break;
                }
            }
            finished = true;
        });
    }
    // A call has been under way for 200 ms.
    bool callBlocked() {
        return waitUntil(
            [&] {
                const long long at = since.load();
                return !finished && at > 0 && nowMs() - at >= 200;
            },
            20s);
    }
    static long long nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
    }
    void joinFiller() {
        if (!waitUntil([&] { return finished.load(); }, 10s)) {
            stop = true;
            server.closeAll();
        }
        filler.join();
    }

    StalledServer server;
    TempHost host;
    std::thread filler;
    std::atomic<long long> since{0};
    std::atomic<long long> lastCallMs{-1};
    std::atomic<bool> finished{false};
    std::atomic<bool> stop{false};
};

TEST_F(StalledCanHost, AHostCallReturnsWithinTheSendDeadline) {
    startFilling();
    joinFiller();
    ASSERT_GE(lastCallMs.load(), 0) << "no call failed";
    EXPECT_GE(lastCallMs.load(), SocketCandMedia::kSendTimeoutMs - 100);
    EXPECT_LT(lastCallMs.load(), SocketCandMedia::kSendTimeoutMs + 1500);
    EXPECT_NE(trace().find("Sent CAN Failed : "), std::string::npos);
    // The bus was given up: further calls fail at once instead of queueing up.
    const auto started = SteadyClock::now();
    EXPECT_EQ(IO_SendUnrestrictedCommand("KV?", 3), 0);
    EXPECT_LT(msSince(started), 500);
}

TEST_F(StalledCanHost, CloseCommAndDeleteResReleaseABlockedCall) {
    for (const char* how : {"IO_CloseComm", "IO_DeleteRes"}) {
        SCOPED_TRACE(how);
        finished = false;
        lastCallMs = -1;
        startFilling();
        const bool blocked = callBlocked();
        const auto released = SteadyClock::now();
        if (std::string(how) == "IO_CloseComm")
            EXPECT_EQ(IO_CloseComm(1), 1);
        else
            IO_DeleteRes();
        const bool returned = waitUntil([&] { return finished.load(); }, 1s);
        joinFiller();
        ASSERT_TRUE(blocked) << "no call blocked";
        EXPECT_TRUE(returned) << how << " did not release the blocked call";
        EXPECT_LT(msSince(released), 1500);
        if (std::string(how) == "IO_CloseComm") {
            // Communication opens again on a new connection.
            ASSERT_EQ(IO_InitComm(1, 19200, 0, 8, 0, 4096, 1), 1);
        }
    }
}

}  // namespace
}  // namespace kestro::test
