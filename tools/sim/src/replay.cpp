/*
 * Replays a recorded capture as the far end of a link. readScript() turns one side of a capture
 * file into a script: each outbound unit becomes a request holding the inbound units recorded
 * after it, and inbound units that come before any request form a preamble. Replayer matches each
 * incoming generator-link unit against the script from a cursor, trying six cases in turn.
 * ConsoleReplayer treats the console side as a byte stream, compared position by position against
 * the next request. Each call returns units to send plus notes and divergences, finish() reports
 * requests never made, and summary() gives the counts.
 */
#include "kestro_sim/replay.h"

#include <algorithm>

#include "capture/capture_reader.h"

namespace kestro::sim {

namespace {

bool isLetter(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }

// What stays the same when only the operand differs: a command's leading letters, a data
// bag's index and command byte.
Bytes head(const Bytes& unit) {
    // An SOH-framed unit of at least 5 bytes keys on SOH, byte 1 and byte 4. Otherwise the key is
    // the run of leading capital letters, so "KV075" gives "KV". A unit starting with any other
    // byte gives an empty head, which rule 4 never matches.
    if (unit.size() >= 5 && unit[0] == kSoh) return Bytes{kSoh, unit[1], unit[4]};
    Bytes h;
    for (std::uint8_t c : unit) {
        if (!isLetter(c)) break;
        h.push_back(c);
    }
    return h;
}

}  // namespace

namespace {

// The units of one side of the capture (the generator link's, or the console's) as a
// script: each request with the answers recorded after it.
bool readScript(const std::string& path, bool console, ReplayScript& out, std::string* error) {
    // Reset first, so a failed read leaves an empty script.
    out = ReplayScript{};
    capture::Capture file;
    std::string why;
    if (!capture::readCaptureFile(path, file, why)) {
        if (error) *error = why;
        return false;
    }
    for (const capture::CapturedUnit& u : file.units) {
        // Keeps only units of the chosen link kind and skips foreign or empty ones.
        if ((u.kind == capture::LinkKind::Console) != console || u.foreign || u.bytes.empty()) continue;
        if (u.direction == capture::Direction::Outbound)
            out.steps.push_back({u.bytes, {}});
        else if (out.steps.empty())
            out.preamble.push_back(u.bytes);
        else
            out.steps.back().units.push_back(u.bytes);
    }
    return true;
}

}  // namespace

bool ReplayScript::load(const std::string& path, ReplayScript& out, std::string* error) {
    if (!readScript(path, false, out, error)) return false;
    // A script that tests empty is an error for the generator link; loadConsole accepts one.
    if (out.empty()) {
        if (error) *error = path + " holds no unit of a generator link";
        return false;
    }
    return true;
}

bool ReplayScript::loadConsole(const std::string& path, ReplayScript& out, std::string* error) {
    return readScript(path, true, out, error);
}

// Reports divergences first, then notes, each with a prefix; a null callback reports nothing.
void ReplayAnswer::reportTo(const std::function<void(const std::string&)>& report) const {
    if (!report) return;
    for (const std::string& d : divergences) report("replay: divergence: " + d);
    for (const std::string& n : notes) report("replay: " + n);
}

// One consumed flag per step, all false at the start.
Replayer::Replayer(ReplayScript s) : script(std::move(s)), consumed(script.steps.size(), false) {}

std::string Replayer::describe(const Bytes& unit) {
    if (unit.size() >= 5 && unit[0] == kSoh) {
        std::string s = "data bag " + std::to_string(unit[1]);
        // Shows the bytes from offset 4 up to, but not including, the last byte, as hex, at most
        // 16 of them.
        const std::span<const std::uint8_t> data(unit.data() + 4, unit.size() - 5);
        if (!data.empty()) s += " " + toHex(data.first(std::min<std::size_t>(data.size(), 16)));
        if (data.size() > 16) s += " ...";
        return s;
    }
    if (unit.size() == 1 && unit[0] == kAck) return "ACK";
    if (unit.size() == 1 && unit[0] == kNak) return "NAK";
    // A unit whose second-to-last byte is ETX is shown as printable text, without those last two
    // bytes.
    if (unit.size() >= 2 && unit[unit.size() - 2] == kEtx)
        return printable(std::string_view(reinterpret_cast<const char*>(unit.data()), unit.size() - 2));
    return toHex(unit);
}

// True when the same request appears anywhere in the script more than once, before or after this
// step.
bool Replayer::recurs(std::size_t step) const {
    const Bytes& r = script.steps[step].request;
    return std::count_if(script.steps.begin(), script.steps.end(),
                         [&](const ReplayScript::Step& s) { return s.request == r; }) > 1;
}

// Marks the step consumed and queues its recorded units for sending.
void Replayer::release(std::size_t step, ReplayAnswer& a) {
    consumed[step] = true;
    const auto& units = script.steps[step].units;
    a.send.insert(a.send.end(), units.begin(), units.end());
}

ReplayAnswer Replayer::onRequest(const Bytes& raw) {
    ReplayAnswer a;
    // The preamble goes out once, together with the answer to the first request.
    if (!preambleSent) {
        preambleSent = true;
        a.send = script.preamble;
    }
    const std::size_t n = script.steps.size();
    const std::string what = describe(raw);
    auto requestNumber = [](std::size_t i) { return "request " + std::to_string(i + 1); };

    // 1. In order.
    if (cursor < n && script.steps[cursor].request == raw) {
        release(cursor++, a);
        ++answered;
        return a;
    }
    // 2. Later, skipping only requests the capture holds more than once.
    std::size_t later = n;
    for (std::size_t j = cursor; j < n; ++j)
        if (script.steps[j].request == raw) {
            later = j;
            break;
        }
    bool onlyRepeatable = later < n;
    // Rule 2 applies only if every skipped step recurs. For steps RR, RS, RR, KV? with the cursor
    // at 0, an incoming RS skips step 0 (RR recurs), sends its units and RS's, and moves the
    // cursor to 2.
    for (std::size_t i = cursor; i < later && onlyRepeatable; ++i) onlyRepeatable = recurs(i);
    if (later < n && onlyRepeatable) {
        for (std::size_t i = cursor; i < later; ++i) {
            a.notes.push_back(requestNumber(i) + " of the capture (" + describe(script.steps[i].request) +
                              ", held more than once) was not made; its units are sent");
            release(i, a);
        }
        release(later, a);
        cursor = later + 1;
        ++answered;
        return a;
    }
    // 3. Made again: the first unit recorded after its last time.
    for (std::size_t i = cursor; i-- > 0;) {
        if (script.steps[i].request != raw) continue;
        a.notes.push_back(what + " again (as " + requestNumber(i) + " of the capture)");
        if (!script.steps[i].units.empty()) a.send.push_back(script.steps[i].units.front());
        ++answered;
        return a;
    }
    // 4. The next request with another operand.
    if (cursor < n && !head(raw).empty() && head(raw) == head(script.steps[cursor].request)) {
        a.divergences.push_back(what + " where the capture has " + describe(script.steps[cursor].request) + " (" +
                                requestNumber(cursor) + "): a different operand");
        ++diverged;
        release(cursor++, a);
        return a;
    }
    // 5. Later, skipping requests the capture holds once.
    if (later < n) {
        for (std::size_t i = cursor; i < later; ++i) {
            if (recurs(i)) {
                a.notes.push_back(requestNumber(i) + " of the capture (" + describe(script.steps[i].request) +
                                  ", held more than once) was not made");
            } else {
                a.divergences.push_back(requestNumber(i) + " of the capture (" + describe(script.steps[i].request) +
                                        ") was not made before " + what);
                ++diverged;
            }
            release(i, a);
        }
        release(later, a);
        cursor = later + 1;
        return a;
    }
    // 6. Not in the capture.
    a.divergences.push_back(what + ": a request the capture does not hold" +
                            (cursor < n ? " (next there: " + describe(script.steps[cursor].request) + ")"
                                        : std::string(" (the capture's requests are all made)")));
    ++diverged;
    return a;
}

ReplayAnswer Replayer::finish() {
    ReplayAnswer a;
    // Steps left from the cursor become notes if they recur, or divergences otherwise. The cursor
    // then moves to the end, so a second finish() reports nothing.
    for (std::size_t i = cursor; i < script.steps.size(); ++i) {
        const std::string text = "request " + std::to_string(i + 1) + " of the capture (" +
                                 describe(script.steps[i].request) + ") was not made";
        if (recurs(i)) {
            a.notes.push_back(text + " (held more than once)");
        } else {
            a.divergences.push_back(text);
            ++diverged;
        }
    }
    cursor = script.steps.size();
    return a;
}

std::string Replayer::summary() const {
    return "replay: " + std::to_string(cursor) + " of " + std::to_string(script.steps.size()) + " requests, " +
           std::to_string(answered) + " answered as recorded, " + std::to_string(diverged) + " divergences";
}

// ---- the console ----------------------------------------------------------------------

ConsoleReplayer::ConsoleReplayer(ReplayScript s) : script(std::move(s)) {}

// Bytes accumulate in held until a whole request's length is present. Then that many bytes are
// compared and consumed, and the step's units are sent, whether they matched or not. A 4-byte
// request that arrives as 3 bytes and then 1 is compared only on the second call.
ReplayAnswer ConsoleReplayer::onBytes(const Bytes& bytes) {
    ReplayAnswer a;
    if (!preambleSent) {
        preambleSent = true;
        a.send = script.preamble;
    }
    held.insert(held.end(), bytes.begin(), bytes.end());
    while (!held.empty()) {
        // After the last request, every held byte is reported as one divergence and dropped.
        if (cursor >= script.steps.size()) {
            a.divergences.push_back(
                "console: " + std::to_string(held.size()) + (held.size() == 1 ? " byte" : " bytes") +
                " after the capture's last request: " +
                toHex(std::span<const std::uint8_t>(held).first(std::min<std::size_t>(held.size(), 16))) +
                (held.size() > 16 ? " ..." : ""));
            ++diverged;
            held.clear();
            break;
        }
        const ReplayScript::Step& step = script.steps[cursor];
        if (held.size() < step.request.size()) break;
        const auto end = held.begin() + static_cast<long>(step.request.size());
        // at is the first differing byte; its offset and both byte values go into the divergence.
        const auto [at, _] = std::mismatch(held.begin(), end, step.request.begin());
        if (at == end) {
            ++answered;
        } else {
            a.divergences.push_back(
                "console: request " + std::to_string(cursor + 1) + " of the capture (" +
                std::to_string(step.request.size()) + " bytes) differs at byte " + std::to_string(at - held.begin()) +
                ": " + toHex(std::span<const std::uint8_t>(&*at, 1)) + " where the capture has " +
                toHex(std::span<const std::uint8_t>(&step.request[static_cast<std::size_t>(at - held.begin())], 1)));
            ++diverged;
        }
        held.erase(held.begin(), end);
        a.send.insert(a.send.end(), step.units.begin(), step.units.end());
        ++cursor;
    }
    return a;
}

ReplayAnswer ConsoleReplayer::finish() {
    ReplayAnswer a;
    // A request that has only partly arrived counts as not made; the divergence notes how many of
    // its bytes came.
    if (cursor < script.steps.size()) {
        const std::size_t left = script.steps.size() - cursor;
        a.divergences.push_back(
            "console: " + std::to_string(left) + " of the capture's " + std::to_string(script.steps.size()) +
            " requests not made, from request " + std::to_string(cursor + 1) +
            (held.empty() ? std::string()
                          : " (" + std::to_string(held.size()) + " of its " +
                                std::to_string(script.steps[cursor].request.size()) + " bytes came)"));
        ++diverged;
        cursor = script.steps.size();
        held.clear();
    }
    return a;
}

std::string ConsoleReplayer::summary() const {
    return "console replay: " + std::to_string(cursor) + " of " + std::to_string(script.steps.size()) + " requests, " +
           std::to_string(answered) + " answered as recorded, " + std::to_string(diverged) + " divergences";
}

}  // namespace kestro::sim
