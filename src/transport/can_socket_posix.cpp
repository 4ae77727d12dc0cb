// TCP connections for the socketcand backend on POSIX.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "transport/can_socket.h"

namespace kestro {
namespace {

// Owns the descriptor and closes it on destruction; shutdown only ends the connection, so a thread
// waiting in poll wakes while the descriptor stays valid.
class PosixTcpConnection : public TcpConnection {
public:
    explicit PosixTcpConnection(int fd) : m_fd(fd) {}
    ~PosixTcpConnection() override { ::close(m_fd); }

    // One deadline covers the whole call. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE;
    // MSG_DONTWAIT keeps each send from blocking.
    bool sendAll(const char* data, std::size_t size, int timeoutMs) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t at = 0;
        while (at < size) {
            const ssize_t n = ::send(m_fd, data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A zero-byte send or any error other than a full buffer ends the call with false.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            // The buffers are full: wait for room, for a shutdown, or for the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLOUT, 0};
            // duration_cast rounds down, so adding 1 ms keeps poll from waking just before the
            // deadline and looping again; after poll the loop retries the send, and an elapsed
            // deadline ends it at the check above.
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno != EINTR) return false;
            // A shutdown or a broken connection shows up as one of these flags.
            if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        }
        return true;
    }

    // Timeouts and interruptions both give 0, so the caller simply calls again.
    long receiveSome(char* buffer, std::size_t size, int timeoutMs) override {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 0) return 0;
        if (ready < 0) return errno == EINTR ? 0 : -1;
        // A zero-byte read means the peer closed, reported as -1.
        const ssize_t n = ::recv(m_fd, buffer, size, 0);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
        return -1;
    }

    void shutdown() override { ::shutdown(m_fd, SHUT_RDWR); }

private:
    int m_fd;
};

}  // namespace

// Tries each resolved IPv4 or IPv6 address in turn and returns the first that connects; each
// attempt may take up to timeoutMs, so the whole call can last timeoutMs times the address count.
std::unique_ptr<TcpConnection> connectTcp(const std::string& host, int port, int timeoutMs, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        if (error) *error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return nullptr;
    }
    // Stays the reason when no address yields a socket.
    std::string reason = "no address for " + host;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Writable means the connect finished; SO_ERROR tells whether it succeeded. A timeout
            // or poll failure is reported as ETIMEDOUT.
            rc = ::poll(&p, 1, timeoutMs) == 1 ? 0 : -1;
            int soError = rc == 0 ? 0 : ETIMEDOUT;
            socklen_t len = sizeof soError;
            if (rc == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            if (soError != 0) {
                errno = soError;
                rc = -1;
            }
        }
        if (rc == 0) {
            ::freeaddrinfo(found);
            // The socket stays non-blocking: every send and receive waits in poll with
            // its own deadline.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::make_unique<PosixTcpConnection>(fd);
        }
        reason = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    // Only the last address's failure is reported.
    if (error) *error = reason;
    return nullptr;
}

}  // namespace kestro
