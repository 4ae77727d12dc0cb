// capture show: a capture of the wire (pcapng, as --capture writes it) as annotated
// lines: time, direction and the unit, decoded as `kestro trace` decodes the trace's
// lines (the same error numbers and texts), with data bags, ACK/NAK, the console's units
// and CAN frames joined into units.

#include <ctime>
#include <filesystem>

#include "capture/capture_reader.h"
#include "command.h"
#include "file_check.h"
#include "protocol/data_bags.h"
#include "trace_decode.h"

namespace kestro::cli {

namespace {

using capture::CapturedUnit;
using capture::LinkKind;

// Reads a pcapng capture file and prints each captured unit as one trace-style line or one JSON
// object. runCapture loads the file with capture::readCaptureFile. It sends each unit to
// describeConsoleUnit or describeGeneratorUnit according to its link kind, and the returned
// Described gives the kind, the shown text and a checksum verdict. Generator messages then get
// their error items annotated from the host directory's ErrorTable, and notes are added for bad
// checksums, cut-short units and multi-frame CAN units. checkCapture validates the arguments
// before runCapture runs.
std::string hexBytes(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
    std::string s;
    char b[4];
    // The bound is clipped to the vector's size, so a count running past the end just stops:
    // {0x01, 0xAB} from 0 with count 5 gives "01 AB". A space goes only between bytes.
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        if (!s.empty()) s.push_back(' ');
        s += b;
    }
    return s;
}

// Adds the first count bytes modulo 256, because the cast wraps at each step: 0xF0 + 0x20 gives
// 0x10. Callers compare the result with the byte that follows, which is the checksum byte.
std::uint8_t sum8(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::uint8_t s = 0;
    for (std::size_t i = 0; i < count; ++i) s = static_cast<std::uint8_t>(s + bytes[i]);
    return s;
}

// The trace's time stamp form: "2026-12-10 11:08:17:150" (local time).
std::string timeText(std::uint64_t us) {
    // Whole seconds go to localtime_r, and the milliseconds are taken separately from the
    // microseconds. So 1500123 µs gives second 1 and millisecond 500, and the part below a
    // millisecond is dropped.
    const auto seconds = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(us / 1000 % 1000));
    return text;
}

// One unit, described: its kind ("message", "data bag", ...), the text the line shows,
// whether its checksum is good (empty: it has none).
struct Described {
    std::string kind, text, checksum;
};

// Longest payload a data bag line shows. A longer payload shows its first 24 bytes followed by "
// ...", while the JSON bytes field still carries every byte.
constexpr std::size_t kShownDataBytes = 24;

// Tries the unit's forms in a fixed order. Units flagged foreign are shown as a CAN frame with
// their identifier. Next come single ACK or NAK bytes, an inbound two-byte E, a data bag whose
// length field matches its size, and a message ending in ETX plus a checksum. Anything else is
// shown as raw bytes.
Described describeGeneratorUnit(const CapturedUnit& u) {
    const std::vector<std::uint8_t>& b = u.bytes;
    const std::size_t n = b.size();
    const bool inbound = u.direction == capture::Direction::Inbound;
    Described d;
    if (u.foreign) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%X", u.canId);
        return {"CAN frame", std::string("CAN frame of identifier ") + id + ": " + hexBytes(b, 0, n), ""};
    }
    if (n == 1 && b[0] == 0x06) return {"ACK", "ACK", ""};
    if (n == 1 && b[0] == 0x15) return {"NAK", "NAK", ""};
    // An inbound 'E' with one more byte is shown as E plus that byte in hex, with no checksum.
    if (n == 2 && b[0] == 'E' && inbound) return {"E", "E (and the byte it swallows, " + hexBytes(b, 1, 1) + ")", ""};
    // Data bag layout: 0x01, the wire index, a big-endian length in bytes 2 and 3, the payload,
    // then a checksum. So n must equal 5 plus the length, and a length of 0x0003 needs exactly 8
    // bytes. A unit whose length field disagrees falls through to the message or raw-bytes cases.
    if (n >= 5 && b[0] == 0x01 && n == 5 + (static_cast<std::size_t>(b[2]) << 8) + b[3]) {
        const std::size_t length = n - 5;
        // The wire index names the packet (the library's table of data bags).
        const protocol::DataBag* row = protocol::dataBagOfIndex(b[1]);
        d.kind = "data bag";
        d.text = "data bag " + std::to_string(b[1]) + " (" +
                 (row ? "packet " + std::to_string(row->packet) + " " + std::string(row->name) : "unknown packet") +
                 ") ";
        // Inbound bags are replies. For an outbound bag, the first payload byte picks a read
        // request (0x01) or a write (0x00). A write counts only the bytes after that flag, so a
        // 4-byte payload starting with 0x00 reads "write, 3 bytes".
        if (inbound)
            d.text += "reply, " + std::to_string(length) + " bytes";
        else if (length >= 1 && b[4] == 0x01)
            d.text += "read request";
        else if (length >= 1 && b[4] == 0x00)
            d.text += "write, " + std::to_string(length - 1) + " bytes";
        else
            d.text += std::to_string(length) + " bytes";
        if (length > 0)
            d.text +=
                ": " + hexBytes(b, 4, std::min(length, kShownDataBytes)) + (length > kShownDataBytes ? " ..." : "");
        // The checksum is good when the sum of every byte before the last, modulo 256, equals the
        // last byte.
        d.checksum = sum8(b, n - 1) == b[n - 1] ? "good" : "bad";
        return d;
    }
    // A message is any unit with 0x03 just before its final byte. This test comes after the data
    // bag test, so a well-formed data bag whose second-last byte is 0x03 is still shown as a data
    // bag.
    if (n >= 2 && b[n - 2] == 0x03) {
        d.kind = "message";
        d.text.assign(b.begin(), b.end() - 2);  // the text before ETX, as the library traces it
        d.checksum = sum8(b, n - 1) == b[n - 1] ? "good" : "bad";
        return d;
    }
    return {"bytes", "bytes that make no unit: " + hexBytes(b, 0, n), ""};
}

// Recognises, in order: a four-byte command header (0xFF, a code, 0xFF, the same code again); a
// thirteen-byte parameter frame with 0xFF at bytes 0 and 2, whose byte 4 is the parameter; a
// single inbound control byte; and an outbound block of two or more bytes whose last byte is its
// checksum. Other units are shown as raw bytes.
Described describeConsoleUnit(const CapturedUnit& u) {
    const std::vector<std::uint8_t>& b = u.bytes;
    const std::size_t n = b.size();
    char text[96];
    if (n == 4 && b[0] == 0xFF && b[2] == 0xFF && b[1] == b[3]) {
        std::snprintf(text, sizeof text, "console command header 0x%02X", b[1]);
        return {"command header", text, ""};
    }
    if (n == 13 && b[0] == 0xFF && b[2] == 0xFF) {
        std::snprintf(text, sizeof text, "console parameter frame 0x%02X, parameter %u", b[1], b[4]);
        return {"parameter frame", text, ""};
    }
    if (n == 1 && u.direction == capture::Direction::Inbound) {
        const char* names[] = {
            nullptr, nullptr, "start of AprData.bin upload", "start of AprStruct.bin upload", "download done",
            nullptr, "ACK"};
        // Codes 0 to 6 index the table, and its empty slots fall back to the hex byte. 0x15 is
        // named NAK, and any other byte also shows as hex: 0x09 gives "console control byte 09".
        const char* name = b[0] < 7 ? names[b[0]] : b[0] == 0x15 ? "NAK" : nullptr;
        std::snprintf(text, sizeof text, "console control byte %s", name ? name : hexBytes(b, 0, 1).c_str());
        return {"control byte", text, ""};
    }
    if (n >= 2 && u.direction == capture::Direction::Outbound) {
        // Only the last byte is the checksum, so n - 1 bytes are counted as data.
        std::snprintf(text, sizeof text, "console download block, %zu data bytes", n - 1);
        return {"download block", text, sum8(b, n - 1) == b[n - 1] ? "good" : "bad"};
    }
    return {"bytes", "console bytes: " + hexBytes(b, 0, n), ""};
}

const char* linkName(LinkKind k) {
    switch (k) {
        case LinkKind::GeneratorSerial: return "serial";
        case LinkKind::GeneratorCan: return "can";
        case LinkKind::Console: return "console";
    }
    // Reached only for a value outside the switch's cases; the JSON link field is then empty.
    return "";
}

// Returns an empty string when the arguments are usable, otherwise the message to show. Usable
// means exactly "show" followed by one non-empty FILE.
std::string checkCapture(const std::vector<std::string>& args) {
    if (args.empty()) return "missing arguments (show FILE)";
    if (args[0] != "show") return "unknown capture command '" + args[0] + "' (show)";
    if (args.size() < 2) return "missing arguments (show FILE)";
    if (args.size() > 2) return "unexpected '" + args[2] + "'";
    if (args[1].empty()) return "FILE is empty";
    return "";
}

int runCapture(Context& c) {
    std::error_code ec;
    const std::string path = std::filesystem::absolute(c.args[1], ec).string();
    // A path that cannot be made absolute is a usage error. A file that reads but is not a capture
    // is refused with the reader's reason and kExitRefused.
    if (ec) return c.out.fail(kExitUsage, "capture: " + c.args[1] + ": " + ec.message());
    capture::Capture file;
    std::string why;
    if (!capture::readCaptureFile(path, file, why)) return c.out.fail(kExitRefused, "capture: " + why);
    // Loaded once for all units; only generator messages use it.
    const ErrorTable errors(traceHostDir(c.options));

    // In text mode the header line goes out before the units. In JSON mode the path is set in the
    // document after the loop instead.
    if (!c.out.json()) std::printf("capture %s\n", escapeControlBytes(path).c_str());
    Json units = Json::array();
    for (const CapturedUnit& u : file.units) {
        const Described d = u.kind == LinkKind::Console ? describeConsoleUnit(u) : describeGeneratorUnit(u);
        TraceLine line;
        line.time = timeText(u.timeUs);
        line.direction = u.direction == capture::Direction::Outbound ? "sent" : "received";
        line.text = d.text;
        // Only generator messages carry error items. Data bags, ACK/NAK, CAN frames and console
        // units are shown without annotation.
        if (d.kind == "message" && u.kind != LinkKind::Console) annotateErrors(line, errors);
        // Notes go only into the text line. The JSON object shows the same facts through its
        // checksum, complete and frames fields.
        std::string notes;
        if (d.checksum == "bad") notes += "  [bad checksum]";
        if (!u.complete) notes += "  [cut short]";
        // The frame count is noted only when a CAN unit was joined from more than one frame.
        if (u.kind == LinkKind::GeneratorCan && u.frames > 1)
            notes += "  (" + std::to_string(u.frames) + " CAN frames)";
        if (c.out.json()) {
            Json j = traceLineJson(line);
            j.set("timeUs", Json::integer(static_cast<long long>(u.timeUs)));
            j.set("link", Json::string(linkName(u.kind)));
            j.set("unit", Json::string(d.kind));
            j.set("bytes", Json::string(hexBytes(u.bytes, 0, u.bytes.size())));
            if (!d.checksum.empty()) j.set("checksum", Json::string(d.checksum));
            j.set("complete", Json::boolean(u.complete));
            if (u.kind == LinkKind::GeneratorCan) j.set("frames", Json::integer(u.frames));
            units.push(std::move(j));
        } else {
            const std::string s = traceLineText(line, notes);
            std::fwrite(s.data(), 1, s.size(), stdout);
            std::fputc('\n', stdout);
        }
    }
    if (c.out.json()) {
        c.out.doc().set("file", Json::string(path));
        c.out.doc().set("units", std::move(units));
    }
    return kExitDone;
}

}  // namespace

KESTRO_CLI_COMMAND(capture) = {
    "capture",
    "a capture of the wire (--capture FILE) as lines: time, > sent, < received, the unit",
    "show FILE",
    "  Reads a pcapng capture the library wrote and prints each unit: messages as the trace\n"
    "  shows them (error items with their texts from the host directory's table), data bags\n"
    "  with their packet, ACK and NAK, the console's units; CAN frames joined into units.\n"
    "  A file that is not such a capture is refused with the reason (exit 1).\n",
    Needs::Nothing,
    checkCapture,
    runCapture};

}  // namespace kestro::cli
