// TCP connections for the socketcand backend on Windows (Winsock).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "transport/can_media.h"
#include "transport/can_socket.h"

namespace kestro {
namespace {

// Winsock is started by the first call only: the lambda initialises a function-local static, so
// later calls, from any thread, return that first result without calling WSAStartup again.
bool startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

class WinsockTcpConnection : public TcpConnection {
public:
    explicit WinsockTcpConnection(SOCKET s) : m_socket(s) {}
    // The socket is closed only here; shutdown() leaves the handle valid for any other holder of
    // this connection.
    ~WinsockTcpConnection() override { closesocket(m_socket); }

    bool sendAll(const char* data, std::size_t size, int timeoutMs) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t at = 0;
        while (at < size) {
            const int n = ::send(m_socket, data + at, static_cast<int>(size - at), 0);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            // A zero return or any error other than WSAEWOULDBLOCK ends the send; only a full
            // buffer leads to the wait below.
            if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
            // The buffers are full: wait for room, for a shutdown, or for the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            WSAPOLLFD p{};
            p.fd = m_socket;
            p.events = POLLWRNORM;
            // One millisecond is added because the cast rounds down: with 0.6 ms left the wait is
            // 1 ms, not a zero timeout that returns at once and spins. A poll that times out loops
            // back to send, which fails again and then meets the deadline check.
            const int ready = WSAPoll(&p, 1, static_cast<int>(left.count()) + 1);
            if (ready == SOCKET_ERROR) return false;
            if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        }
        return true;
    }

    long receiveSome(char* buffer, std::size_t size, int timeoutMs) override {
        WSAPOLLFD p{};
        p.fd = m_socket;
        p.events = POLLRDNORM;
        const int ready = WSAPoll(&p, 1, timeoutMs);
        // Returns 0 when nothing arrived in time, the byte count on data, and -1 on a poll error
        // or when recv reports the peer closed (0) or fails.
        if (ready == 0) return 0;
        if (ready < 0) return -1;
        const int n = ::recv(m_socket, buffer, static_cast<int>(size), 0);
        if (n > 0) return n;
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        return -1;
    }

    void shutdown() override { ::shutdown(m_socket, SD_BOTH); }

private:
    SOCKET m_socket;
};

}  // namespace

std::unique_ptr<TcpConnection> connectTcp(const std::string& host, int port, int timeoutMs, std::string* error) {
    if (!startWinsock()) {
        if (error) *error = "Winsock could not be started";
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
        if (error) *error = "cannot resolve " + host;
        return nullptr;
    }
    // Each resolved address, IPv4 or IPv6, is tried in turn; reason keeps the failure of the last
    // one tried.
    std::string reason = "no address for " + host;
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        int rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD p{};
            p.fd = s;
            p.events = POLLWRNORM;
            // The non-blocking connect counts as done only if the socket becomes writable within
            // timeoutMs; a timeout or any other poll result is a failed attempt for this address.
            rc = (WSAPoll(&p, 1, timeoutMs) == 1 && (p.revents & POLLWRNORM) != 0) ? 0 : SOCKET_ERROR;
        }
        if (rc == 0) {
            freeaddrinfo(found);
            // The socket stays non-blocking: every send and receive waits in WSAPoll
            // with its own deadline.
            BOOL one = TRUE;
            // TCP_NODELAY disables Nagle's algorithm, so each short send element goes out without
            // waiting to be coalesced with later ones.
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            return std::make_unique<WinsockTcpConnection>(s);
        }
        reason = "cannot connect to " + host + ":" + service;
        closesocket(s);
    }
    freeaddrinfo(found);
    if (error) *error = reason;
    return nullptr;
}

// SocketCAN is a Linux interface.
std::unique_ptr<CanMedia> makeSocketCanMedia(const std::string& interfaceName, std::string* error) {
    // This build always fails here and returns no media.
    if (error) *error = "socketcan:" + interfaceName + ": SocketCAN exists only on Linux";
    return nullptr;
}

}  // namespace kestro
