// The data packets as the panel shows them: name, length, and the fields whose meaning is
// known decoded beside the hex.

#include "packets.h"

#include <cstdio>

namespace kestro::cli {

namespace {

// Indexed by packet number minus one, so the order must match the numbers `decodePacket` switches
// on; each entry gives a name, a length in bytes and a parameter text.
constexpr PanelPacket kPackets[25] = {
    {"Generator Time", 7, "ignored"},
    {"Generator Error Log", 23, "entry 0..2"},
    {"Generator Statistics", 24, "0"},
    {"Tube Select", 47, "tube 1..2"},
    {"Generator Limits", 4, "ignored"},
    {"Auxiliary Setup", 25, "receptor 1..6"},
    {"Auxiliary IO", 30, "receptor 1..6"},
    {"AEC Setup", 10, "channel 1..4"},
    {"AEC RLF", 20, "selector 1..3"},
    {"AEC Density", 16, "ignored"},
    {"Fluo Setup", 48, "ignored"},
    {"ABS Curve or DAP curve", 27, "curve 1.."},
    {"ABS KVBreak", 13, "ignored"},
    {"Tube KW Limit", 386, "0..3, 256..259"},
    {"Cable Tank", 6, "ignored"},
    {"Tube Calibration", 202, "0..15, 256..271"},
    {"Version", 55, "ignored"},
    {"Generator Information", 70, "ignored"},
    {"Load Calibration Curve", 40, "ignored"},
    {"Load Calibration Break", 22, "ignored"},
    {"Generator KW_MS Table", 73, "row 0..3"},
    {"Compatible Information", 10, "entry"},
    {"AEC Channel Film", 22, "10 film + channel"},
    {"Function Config", 10, "entry"},
    {"Dynamic Filament Calibration", 386, "10 tube + table"},
};

// High byte first: bytes 0x01 0x2C give 300.
unsigned be16(const unsigned char* b) { return static_cast<unsigned>(b[0]) << 8 | b[1]; }

// Non-printable bytes are dropped, not replaced, then trailing spaces are trimmed: "AB\0 C  "
// gives "AB C".
std::string printable(const unsigned char* b, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        if (b[i] >= 32 && b[i] < 127) s.push_back(static_cast<char>(b[i]));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

Json field(const std::string& name, Json value) {
    Json f = Json::object();
    f.set("name", Json::string(name));
    f.set("value", std::move(value));
    return f;
}

}  // namespace

// Null for any number outside 1 to 25.
const PanelPacket* panelPacket(int number) { return number >= 1 && number <= 25 ? &kPackets[number - 1] : nullptr; }

Json packetList() {
    Json list = Json::array();
    for (int n = 1; n <= 25; ++n) {
        Json p = Json::object();
        p.set("number", Json::integer(n));
        p.set("name", Json::string(kPackets[n - 1].name));
        p.set("length", Json::integer(kPackets[n - 1].length));
        p.set("parameter", Json::string(kPackets[n - 1].parameter));
        list.push(std::move(p));
    }
    return list;
}

// Each decoded case reads only within the table length for its number, so `b` must hold at least
// that many bytes. Numbers without a case give an empty array, and `errorText` is called only for
// packet 2.
Json decodePacket(int number, const unsigned char* b, const std::function<std::string(int)>& errorText) {
    Json fields = Json::array();
    switch (number) {
        case 2: {
            // Error log: the generator's code at byte 2, the table index the library
            // derived from it at byte 22 (255: none).
            fields.push(field("error code", Json::integer(b[2])));
            fields.push(field("table index", Json::integer(b[22])));
            fields.push(field("text", Json::string(errorText(b[2]))));
            break;
        }
        case 3: {
            // Six four-byte counters as the generator sends them (shown high byte first).
            for (int i = 0; i < 6; ++i) {
                // Assembled high byte first: bytes 00 00 01 00 give 256.
                const unsigned long v = static_cast<unsigned long>(b[4 * i]) << 24 |
                                        static_cast<unsigned long>(b[4 * i + 1]) << 16 |
                                        static_cast<unsigned long>(b[4 * i + 2]) << 8 | b[4 * i + 3];
                fields.push(field("counter " + std::to_string(i + 1), Json::integer(static_cast<long long>(v))));
            }
            break;
        }
        case 4:
            fields.push(field("selected tube", Json::integer(b[0])));
            fields.push(field("tube model", Json::string(printable(b + 21, 16))));
            break;
        case 12: {
            fields.push(field("curve", Json::integer(b[0])));
            Json curve = Json::array();
            for (int i = 0; i < 12; ++i) {
                Json point = Json::array();
                // Twelve points at 40, 50 and up to 150 kV, with their values read from bytes 1 to
                // 24.
                point.push(Json::integer(40 + 10 * i));
                point.push(Json::integer(be16(b + 1 + 2 * i)));
                curve.push(std::move(point));
            }
            fields.push(field("dose rate by kV", std::move(curve)));
            break;
        }
        case 17: {
            char text[64];
            // The first five bytes as dotted decimals: 1, 2, 0, 3, 7 give "1.2.0.3.7".
            std::snprintf(text, sizeof text, "%u.%u.%u.%u.%u", b[0], b[1], b[2], b[3], b[4]);
            fields.push(field("version", Json::string(text)));
            const std::string rest = printable(b + 5, 50);
            // The text field is added only if any printable characters remain.
            if (!rest.empty()) fields.push(field("text", Json::string(rest)));
            break;
        }
        case 18:
            // The last 20 bytes are an ASCII digit string.
            fields.push(field("information digits", Json::string(printable(b + 50, 20))));
            break;
        case 21: {
            // One power/time row: a marker byte, then 36 values of 16 bits, high byte first.
            Json table = Json::array();
            // Reads the 36 values from bytes 1 to 72, after the marker byte.
            for (int i = 0; i < 36; ++i) table.push(Json::integer(be16(b + 1 + 2 * i)));
            fields.push(field("power/time row", std::move(table)));
            break;
        }
        case 22: {
            // Combines the first two bytes: 2 and 3 give entry 33.
            fields.push(field("entry", Json::integer(b[0] * 15 + b[1])));
            static const char* const kFeatures[8] = {"1 ms",
                                                     "second tube",
                                                     "ABS dose rate",
                                                     "fluoro/rad curves",
                                                     "AEC data per channel",
                                                     "DAP calibration",
                                                     "function config",
                                                     "dynamic filament calibration"};
            std::string on;
            // Each set bit of byte 2 adds its name in bit order: 0x05 gives "1 ms, ABS dose rate".
            for (int bit = 0; bit < 8; ++bit)
                if (b[2] & (1u << bit)) on += std::string(on.empty() ? "" : ", ") + kFeatures[bit];
            fields.push(field("features (entry 0)", Json::string(on.empty() ? "none" : on)));
            break;
        }
        default: break;
    }
    return fields;
}

}  // namespace kestro::cli
