#pragma once
// A TCP connection for the socketcand backend: sends and receives with a time-out (the
// socket itself never blocks). One file per platform (can_socket_posix.cpp,
// can_socket_win32.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestro {

class TcpConnection {
public:
    virtual ~TcpConnection() = default;
    // Sends every byte within timeoutMs (a peer that stops reading fills the buffers and
    // is not waited for without end). false when the connection failed, was shut down,
    // or the time ran out; the connection is then of no further use (part of the data
    // may have gone out).
    virtual bool sendAll(const char* data, std::size_t size, int timeoutMs) = 0;
    // Waits up to timeoutMs for data and reads what is there. > 0 bytes read, 0 nothing
    // in time, -1 the connection was closed or failed.
    virtual long receiveSome(char* buffer, std::size_t size, int timeoutMs) = 0;
    // Ends the connection; a receive or send in progress returns at once.
    virtual void shutdown() = 0;
};

// Connects to host:port within timeoutMs. nullptr with a reason when it cannot.
std::unique_ptr<TcpConnection> connectTcp(const std::string& host, int port, int timeoutMs, std::string* error);

}  // namespace kestro
