/*
 * Plays the library's end of the generator line over a pty for the tests. The constructor opens
 * the path raw and non-blocking. sendCommand and sendBag frame their input with an 8-bit sum and
 * hand it to sendBytes. On the receiving side, fill() appends each successful read to a byte
 * buffer, and decode() cuts units off its front. next() alternates decode and fill under one
 * deadline; nextReal() drops junk units, and nextMessage() turns the result into a string for
 * assertions. Every decoded unit is stamped with the time of the latest read.
 */
#include "library_side.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace kestro::sim::test {

using Clock = std::chrono::steady_clock;

namespace {
// Low byte of the sum of bytes[from, to), for example 'K' 0x4B + 'V' 0x56 + '?' 0x3F + 0x03 =
// 0xE3.
std::uint8_t sum8(const Bytes& bytes, std::size_t from, std::size_t to) {
    unsigned s = 0;
    for (std::size_t i = from; i < to; ++i) s += bytes[i];
    return static_cast<std::uint8_t>(s);
}
}  // namespace

// Two uppercase hex digits and a space per byte, then the trailing space is dropped, so {0x01,
// 0xAB} gives "01 AB" and an empty input gives an empty string; b holds the three characters plus
// the terminating NUL.
std::string hex(const Bytes& bytes) {
    std::string out;
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// A failed open leaves fd at -1, which isOpen() reports. Raw mode keeps the line discipline from
// acting on bytes such as 0x03, and CLOCAL | CREAD ignore modem lines and enable the receiver; if
// tcgetattr fails, the fd stays open unconfigured.
LibrarySide::LibrarySide(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &tio);
    }
}

LibrarySide::~LibrarySide() {
    if (fd >= 0) ::close(fd);
}

// Writes until every byte is out or kArrival has passed. A short write advances at, and a write
// that takes nothing waits up to 10 ms for POLLOUT before retrying; whatever is left at the
// deadline is not sent.
void LibrarySide::sendBytes(const Bytes& bytes) {
    std::size_t at = 0;
    const Clock::time_point deadline = Clock::now() + kArrival;
    while (at < bytes.size() && Clock::now() < deadline) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

// Produces text, then 0x03, then the low byte of the sum over both; for "KV?" the frame ends 0x03
// 0xE3.
void LibrarySide::sendCommand(std::string_view text) {
    Bytes frame(text.begin(), text.end());
    frame.push_back(0x03);
    frame.push_back(sum8(frame, 0, frame.size()));
    sendBytes(frame);
}

// The data length goes into two big-endian bytes, so 300 bytes give 0x01 0x2C; the sum covers
// header and data.
void LibrarySide::sendBag(std::uint8_t index, const Bytes& data) {
    Bytes frame{0x01, index, static_cast<std::uint8_t>(data.size() >> 8),
                static_cast<std::uint8_t>(data.size() & 0xFF)};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(sum8(frame, 0, frame.size()));
    sendBytes(frame);
}

bool LibrarySide::fill(Clock::time_point deadline) {
    for (;;) {
        std::uint8_t chunk[1024];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.insert(buffer.end(), chunk, chunk + n);
            reads.push_back(static_cast<std::size_t>(n));
            lastArrival = Clock::now();
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        int ms = static_cast<int>(std::chrono::ceil<milliseconds>(deadline - now).count());
        if (::poll(&p, 1, ms) <= 0) return false;
        if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return false;
    }
}

// Returns nullopt and leaves buffer untouched when the front holds only part of a unit, so a later
// fill can complete it. Any byte that starts no known unit becomes a one-byte Junk unit, so a
// stray byte never holds up the frames after it.
std::optional<GenUnit> LibrarySide::decode() {
    if (buffer.empty()) return std::nullopt;
    GenUnit u;
    u.time = lastArrival;
    const std::uint8_t first = buffer[0];
    std::size_t length = 0;
    if (first == 0x06 || first == 0x15) {
        u.kind = first == 0x06 ? GenUnit::Kind::Ack : GenUnit::Kind::Nak;
        u.checksumOk = true;
        length = 1;
    } else if (first == 0x01) {
        // A bag starts with 0x01, index, length high, length low; with length 0x00 0x0A it needs 4
        // + 10 + 1 = 15 bytes.
        if (buffer.size() < 4) return std::nullopt;
        const std::size_t l = static_cast<std::size_t>(buffer[2]) * 256 + buffer[3];
        if (buffer.size() < l + 5) return std::nullopt;
        u.kind = GenUnit::Kind::Bag;
        u.index = buffer[1];
        u.data.assign(buffer.begin() + 4, buffer.begin() + 4 + static_cast<long>(l));
        // The sum covers the four header bytes and the data, l + 4 bytes in all; the byte right
        // after them is the transmitted sum.
        u.checksumOk = sum8(buffer, 0, l + 4) == buffer[l + 4];
        length = l + 5;
    } else if (first >= 'A' && first <= 'Z') {
        std::size_t etx = 0;
        while (etx < buffer.size() && buffer[etx] != 0x03) ++etx;
        // Needs the ETX and the sum byte after it. With no ETX yet, etx equals the buffer size and
        // the call waits for more bytes.
        if (etx + 1 >= buffer.size()) return std::nullopt;
        u.kind = GenUnit::Kind::Message;
        u.text.assign(buffer.begin(), buffer.begin() + static_cast<long>(etx));
        u.checksumOk = sum8(buffer, 0, etx + 1) == buffer[etx + 1];
        length = etx + 2;
    } else {
        u.kind = GenUnit::Kind::Junk;
        length = 1;
    }
    // raw keeps exactly the consumed bytes, which nextMessage prints in hex for a unit that is not
    // a message.
    u.raw.assign(buffer.begin(), buffer.begin() + static_cast<long>(length));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
    return u;
}

// One deadline covers every fill, so a reply arriving in several reads cannot stretch the wait
// past timeout.
std::optional<GenUnit> LibrarySide::next(milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (auto u = decode()) return u;
        if (!fill(deadline)) return std::nullopt;
    }
}

// Recomputes what is left before each next() and clamps it at zero, so a stream of junk ends the
// wait at the deadline. With zero left, next still decodes what is already buffered.
std::optional<GenUnit> LibrarySide::nextReal(milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        auto u = next(left.count() > 0 ? left : milliseconds(0));
        if (!u || u->kind != GenUnit::Kind::Junk) return u;
    }
}

std::string LibrarySide::nextMessage(milliseconds timeout) {
    auto u = nextReal(timeout);
    if (!u) return "<none>";
    if (u->kind != GenUnit::Kind::Message) return "<other " + hex(u->raw) + ">";
    if (!u->checksumOk) return "<bad:" + u->text + ">";
    return u->text;
}

// Buffered bytes, even part of a frame, fail at once. A read that succeeds inside the window also
// fails, and its bytes stay buffered for next().
bool LibrarySide::staysQuiet(milliseconds window) {
    if (!buffer.empty()) return false;
    return !fill(Clock::now() + window);
}

// POLLHUP on the pty slave means the other side has closed it, and a failed read together with
// POLLERR counts the same. Readable bytes are read and thrown away, so decode never sees them.
bool LibrarySide::waitHangUp(milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        int ms = static_cast<int>(std::chrono::ceil<milliseconds>(deadline - now).count());
        if (::poll(&p, 1, ms) <= 0) return false;
        if ((p.revents & POLLHUP) != 0) return true;
        std::uint8_t chunk[256];
        if (::read(fd, chunk, sizeof chunk) <= 0 && (p.revents & POLLERR) != 0) return true;
    }
}

}  // namespace kestro::sim::test
