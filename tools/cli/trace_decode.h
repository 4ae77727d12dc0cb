#pragma once
// Decoding the library's traffic into lines for people: what `kestro trace` prints for a
// trace file and `kestro capture show` for a capture. A line has a time, a direction
// (sent to the generator, received from it, or a note), the unit's text, and for an
// error or error-log item ("ER220", "EL012", or the table text the library traced in its
// place) the error number and its text from the host directory's error-message table.

#include <map>
#include <string>

#include "json.h"
#include "output.h"

namespace kestro::cli {

// The error-message table of a host directory, by error number (read-only).
class ErrorTable {
public:
    explicit ErrorTable(const std::string& hostDir);
    std::string text(long number) const;
    // The number whose table text the library wrote in place of an error item, or -1.
    long numberOf(const std::string& text) const;

private:
    std::map<long, std::string> texts_;
};

struct TraceLine {
    std::string time;       // 23 characters, "2026-12-10 11:08:17:150", or empty
    std::string direction;  // "sent", "received" or "note"
    std::string text;
    long error = -1;
    std::string errorText;
};

struct Options;
// The host directory whose error texts (and trace) a command reads: --host-dir, else the
// tool's own for the mode.
std::string traceHostDir(const Options& options);

// One line of a trace file.
TraceLine decodeTraceLine(const std::string& raw, const ErrorTable& errors);
// Fills in the error number and text of a sent or received line from its text.
void annotateErrors(TraceLine& line, const ErrorTable& errors);
// The line as JSON: time, direction, text and, for an error, {number, text}.
Json traceLineJson(const TraceLine& line);
// The line for people: time, ">" sent, "<" received, the text, "[error N: text]", and
// then suffix; control bytes escaped.
std::string traceLineText(const TraceLine& line, const std::string& suffix = "");
// Prints the line (with --json: collects it, or prints it as its own document).
void printTraceLine(Output& out, const TraceLine& line, Json* collect);

}  // namespace kestro::cli
