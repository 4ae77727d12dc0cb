/*
 * Builds and parses the two frame shapes exchanged with the library. A text command is its bytes,
 * then ETX, then an 8-bit sum of everything before it. A data bag is SOH, the bag index, a
 * big-endian 16-bit data length, the data and the same kind of sum. LibraryStreamParser rebuilds
 * these frames one byte at a time, keeping its state between feed calls. It reports checksum
 * mismatches through checksumOk instead of dropping the frame, and counts skipped bytes in
 * discarded. toHex, printable and parseHex turn bytes into text and back for logs and for control
 * input.
 */
#include "kestro_sim/frames.h"

#include <cctype>
#include <cstdio>

namespace kestro::sim {

// Sum modulo 256; for example 0x41 plus ETX 0x03 gives 0x44.
std::uint8_t checksum8(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum & 0xFFu);
}

Bytes frameText(std::string_view text) {
    Bytes frame(text.begin(), text.end());
    frame.push_back(kEtx);
    // ETX is pushed before the sum is taken, so the checksum covers the text and the ETX.
    frame.push_back(checksum8(frame));
    return frame;
}

Bytes frameDataBag(std::uint8_t index, std::span<const std::uint8_t> data) {
    Bytes frame;
    frame.reserve(data.size() + 5);
    frame.push_back(kSoh);
    frame.push_back(index);
    // The length counts only the data bytes, high byte first; 453 bytes gives 0x01 0xC5.
    frame.push_back(static_cast<std::uint8_t>((data.size() >> 8) & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(data.size() & 0xFFu));
    frame.insert(frame.end(), data.begin(), data.end());
    // The checksum covers SOH, the index, both length bytes and the data.
    frame.push_back(checksum8(frame));
    return frame;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i != 0) out.push_back(' ');
        out += buf;
    }
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    char buf[8];
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out.push_back(c);
        } else {
            // Anything outside 0x20..0x7E is shown as two hex digits in angle brackets, so ETX
            // becomes <03>.
            std::snprintf(buf, sizeof buf, "<%02X>", u);
            out += buf;
        }
    }
    return out;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Spaces, commas, tabs and a 0x or 0X prefix are skipped where a pair may start, so "0x01, 0A"
// gives 01 0A. A lone trailing digit or an empty result returns false.
bool parseHex(std::string_view text, Bytes& out) {
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == ',' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
            continue;
        }
        if (i + 1 >= text.size()) return false;
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return !out.empty();
}

LibraryStreamParser::LibraryStreamParser(std::size_t maxTextLength, std::size_t maxBagLength)
    : maxText(maxTextLength), maxBag(maxBagLength) {}

void LibraryStreamParser::reset() {
    // Drops a half-built frame and counts its bytes as discarded.
    if (state != State::Idle) discardCurrent();
}

void LibraryStreamParser::discardCurrent() {
    discarded += current.size();
    current.clear();
    bagLength = 0;
    state = State::Idle;
}

void LibraryStreamParser::feed(std::span<const std::uint8_t> bytes, std::vector<WireUnit>& out) {
    for (std::uint8_t b : bytes) {
        switch (state) {
            case State::Idle:
                if (b == kSoh) {
                    current.assign(1, b);
                    state = State::BagIndex;
                } else if (b >= 0x20) {
                    // Commands are printable text (a few carry one raw value byte after the
                    // mnemonic, which is never the first byte).
                    current.assign(1, b);
                    state = State::Text;
                } else {
                    // Control bytes other than SOH cannot start a frame, so they are counted and
                    // skipped.
                    ++discarded;
                }
                break;
            case State::Text:
                current.push_back(b);
                if (b == kEtx) {
                    state = State::TextChecksum;
                } else if (current.size() > maxText) {
                    discardCurrent();
                }
                break;
            case State::TextChecksum: {
                WireUnit unit;
                unit.kind = UnitKind::Command;
                // current still ends at ETX here, so the sum matches the one frameText computes.
                unit.checksumOk = checksum8(current) == b;
                unit.text.assign(current.begin(), current.end() - 1);
                current.push_back(b);
                unit.raw = std::move(current);
                current.clear();
                state = State::Idle;
                out.push_back(std::move(unit));
                break;
            }
            case State::BagIndex:
                current.push_back(b);
                state = State::BagLengthHigh;
                break;
            case State::BagLengthHigh:
                current.push_back(b);
                bagLength = static_cast<std::size_t>(b) << 8;
                state = State::BagLengthLow;
                break;
            case State::BagLengthLow:
                current.push_back(b);
                bagLength |= b;
                if (bagLength > maxBag) {
                    discardCurrent();
                } else {
                    // An empty bag has no data bytes, so the next byte is already its checksum.
                    state = bagLength == 0 ? State::BagChecksum : State::BagData;
                }
                break;
            case State::BagData:
                current.push_back(b);
                // current also holds the four header bytes, so a 3-byte bag is complete at 7
                // bytes.
                if (current.size() == bagLength + 4) state = State::BagChecksum;
                break;
            case State::BagChecksum: {
                WireUnit unit;
                unit.kind = UnitKind::DataBag;
                unit.checksumOk = checksum8(current) == b;
                unit.bagIndex = current[1];
                // Data starts after SOH, index and both length bytes, and the checksum is not yet
                // appended.
                unit.bagData.assign(current.begin() + 4, current.end());
                current.push_back(b);
                unit.raw = std::move(current);
                current.clear();
                bagLength = 0;
                state = State::Idle;
                out.push_back(std::move(unit));
                break;
            }
        }
    }
}

}  // namespace kestro::sim
