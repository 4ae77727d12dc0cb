// Decoding trace lines and units of traffic for people. See trace_decode.h.

#include "trace_decode.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "command.h"
#include "file_check.h"
#include "host_setup.h"

namespace kestro::cli {

namespace {

// Matched verbatim at the start of a line, so the exact spacing matters.
const std::string kSent = "UI sent command            : ";
const std::string kReceived = "Got command from GEN :";

// Same rule as the session's error text: one to three digits before a colon are dropped, so
// "7:Door open" gives "Door open".
std::string strip(const std::string& t) {
    std::size_t d = 0;
    while (d < t.size() && std::isdigit(static_cast<unsigned char>(t[d]))) ++d;
    return d > 0 && d <= 3 && d < t.size() && t[d] == ':' ? t.substr(d + 1) : t;
}

}  // namespace

// Without an error-message path in the settings, the table stays empty: `text` returns "" and
// `numberOf` returns -1.
ErrorTable::ErrorTable(const std::string& hostDir) {
    const std::string file = readSetting(hostDir, "PathIniPath", "ErrorCodePath", "PCInfoPath", "");
    if (file.empty()) return;
    // Read as the library reads it: a file that is not a regular file (or is larger
    // than 1 MiB) counts as absent.
    std::string text;
    // The result is ignored; if the read fails, `text` stays empty and so does the table.
    readRegularFile(configuredPath(hostDir, file), 1u << 20, text, nullptr);
    // Parse [Error Messages] key=value lines once.
    std::istringstream lines(text);
    std::string line;
    bool inSection = false;
    std::map<long, std::string> byKey;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Any header containing these words opens the section; any other header closes it.
            inSection = line.find("Error Messages") != std::string::npos;
            continue;
        }
        std::size_t eq = line.find('=');
        long key = 0;
        if (!inSection || eq == std::string::npos || !parseInteger(line.substr(0, eq), key)) continue;
        // For a key that appears twice, the first value wins.
        if (!byKey.count(key)) byKey[key] = line.substr(eq + 1);
    }
    long n = 0;
    // Key 0 holds the number of entries; without it, n stays 0 and nothing is stored.
    if (byKey.count(0)) parseInteger(byKey[0], n);
    for (long key = 1; key <= n && key <= 65536; ++key) {
        // Maps a table key to an error number: key 5 gives 5, 74 gives 100, 79 gives 105, and 80
        // gives 200.
        const long number = key <= 73 ? key : key <= 79 ? key + 26 : key + 120;
        if (byKey.count(key)) texts_[number] = byKey[key];
    }
}

std::string ErrorTable::text(long number) const {
    auto it = texts_.find(number);
    return it == texts_.end() ? "" : strip(it->second);
}

// Compares against the unstripped table text and returns the lowest matching number; empty entries
// never match.
long ErrorTable::numberOf(const std::string& text) const {
    for (const auto& [number, t] : texts_)
        if (!t.empty() && t == text) return number;
    return -1;
}

std::string traceHostDir(const Options& o) {
    if (o.hostDirGiven) return o.hostDir;
    return ownHostDirectory(o.mode == Mode::Demo ? "demo" : o.mode == Mode::Simulator ? "sim" : "device");
}

// Notes are left alone. A five-character "ER" or "EL" item takes its digits, so "ER220" gives 220;
// any other received text is looked up in the table, and -1 from there means no error.
void annotateErrors(TraceLine& l, const ErrorTable& errors) {
    if (l.direction == "note") return;
    long n = 0;
    if (l.text.size() == 5 && (l.text.rfind("ER", 0) == 0 || l.text.rfind("EL", 0) == 0) &&
        parseInteger(l.text.substr(2), n)) {
        l.error = n;
    } else if (l.direction == "received") {
        l.error = errors.numberOf(l.text);  // the library traced the text in place of the item
    }
    if (l.error >= 0) l.errorText = errors.text(l.error);
}

TraceLine decodeTraceLine(const std::string& raw, const ErrorTable& errors) {
    TraceLine l;
    std::string s = raw;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    // "2026-12-10 11:08:17:150   text": 23 characters of time stamp and three spaces.
    if (s.size() >= 26 && s.compare(23, 3, "   ") == 0 && s[4] == '-' && s[10] == ' ') {
        l.time = s.substr(0, 23);
        s = s.substr(26);
    }
    // Drops the spaces that follow the prefix.
    auto after = [](const std::string& t, std::size_t at) {
        std::string v = t.substr(at);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    };
    if (s.rfind(kSent, 0) == 0) {
        l.direction = "sent";
        l.text = after(s, kSent.size());
    } else if (s.rfind(kReceived, 0) == 0) {
        l.direction = "received";
        l.text = after(s, kReceived.size());
    } else {
        l.direction = "note";
        l.text = s;
    }
    annotateErrors(l, errors);
    return l;
}

Json traceLineJson(const TraceLine& l) {
    Json j = Json::object();
    j.set("time", Json::string(l.time));
    j.set("direction", Json::string(l.direction));
    j.set("text", Json::string(l.text));
    // The error object is added only when an error number was found.
    if (l.error >= 0) {
        Json e = Json::object();
        e.set("number", Json::integer(l.error));
        e.set("text", Json::string(l.errorText));
        j.set("error", std::move(e));
    }
    return j;
}

std::string traceLineText(const TraceLine& l, const std::string& suffix) {
    const char* mark = l.direction == "sent" ? ">" : l.direction == "received" ? "<" : " ";
    // Lines without a time get 23 blank columns, so the marks and texts stay aligned.
    std::string s = (l.time.empty() ? std::string(23, ' ') : l.time) + "  " + mark + " " + l.text;
    if (l.error >= 0)
        s += "   [error " + std::to_string(l.error) + (l.errorText.empty() ? "" : ": " + l.errorText) + "]";
    s += suffix;
    // A trace holds what the generator and the host sent: no byte of it reaches the
    // terminal as a control byte (an escape sequence, a carriage return, a NUL).
    return escapeControlBytes(s);
}

// With JSON output, a line is either added to `collect` or printed as a one-line document;
// otherwise the escaped text line goes to standard output.
void printTraceLine(Output& out, const TraceLine& l, Json* collect) {
    if (out.json()) {
        Json j = traceLineJson(l);
        if (collect)
            collect->push(std::move(j));
        else
            std::printf("%s\n", j.dump().c_str());
        return;
    }
    const std::string s = traceLineText(l);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace kestro::cli
