// The control language: one command per line, shared by the API, standard input and the
// control socket of the program. control_verbs.inc is the table of verbs, README.md
// describes them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "kestro_sim/control_verbs.h"
#include "kestro_sim/simulator.h"

namespace kestro::sim {

namespace {

// Strips leading and trailing whitespace by narrowing the view, so the result points into the
// caller's buffer and stays valid only while that buffer lives. An all-blank input becomes an
// empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Splits on any run of whitespace through stream extraction, so tabs and repeated blanks never
// yield empty words. A blank line gives an empty vector.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The cast to unsigned char inside the lambda keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Accepts only a complete decimal integer. from_chars rejects a leading '+' or blank, and the
// end-pointer check rejects trailing text, so "12x" fails. A value outside int range also fails
// through a non-zero error code.
bool parseInt(std::string_view s, int& out) {
    if (s.empty()) return false;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// Case-insensitive. "ON", "Yes" and "1" all mean true; any other word returns false and leaves out
// untouched.
bool parseOnOff(std::string_view s, bool& out) {
    std::string w = lower(s);
    if (w == "on" || w == "1" || w == "true" || w == "yes") {
        out = true;
        return true;
    }
    if (w == "off" || w == "0" || w == "false" || w == "no") {
        out = false;
        return true;
    }
    return false;
}

// A reply is one line (the log's reply excepted, which puts each unit on a line of its
// own): bytes that would end or disturb the line, as a NUL or CR from the command echoed
// back in an error, are written as \xNN.
std::string escapeControlBytes(std::string_view text, bool keepNewlines) {
    // Every printable byte, and every byte at or above 0x80, is copied unchanged. Control bytes
    // and DEL become four characters each, so a CR (0x0D) is written as \x0D and a tab as \x09.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // A newline is kept only when keepNewlines is set; otherwise it too is escaped, so a
        // single-line reply can never be split.
        if ((u >= 0x20 && u != 0x7F) || (keepNewlines && c == '\n')) {
            out.push_back(c);
        } else {
            static const char* digits = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 0x0F]);
        }
    }
    return out;
}

const char* onOff(bool on) { return on ? "on" : "off"; }

// Any value other than All or Once prints as "off".
const char* dropName(DropMode m) { return m == DropMode::All ? "all" : m == DropMode::Once ? "once" : "off"; }
const char* nakName(NakMode m) { return m == NakMode::All ? "all" : m == NakMode::Once ? "once" : "off"; }

// Builds the space-separated key=value summary shared by the fault, faults and status replies.
// slow and split-gap are printed as bare millisecond counts.
std::string describeFaults(const FaultSettings& f) {
    std::ostringstream s;
    s << "silence=" << onOff(f.silence) << " bad-checksum=" << onOff(f.badChecksum) << " garbage=" << onOff(f.garbage)
      << " slow=" << f.slow.count() << " split=" << onOff(f.split) << " split-gap=" << f.splitGap.count()
      << " drop=" << dropName(f.drop) << " nak=" << nakName(f.nak) << " line=" << (f.disconnected ? "down" : "up");
    return s.str();
}

// An empty kind means no handshake has been recorded. Otherwise the state word is chosen in order
// running, completed, aborted, and each step is listed with its echo delay or "no-echo".
std::string describeHandshake(const HandshakeResult& r) {
    if (r.kind.empty()) return "none";
    std::ostringstream s;
    s << r.kind << (r.running ? " running" : r.completed ? " completed" : " aborted");
    for (const HandshakeStep& step : r.steps)
        s << ' ' << step.message << '='
          << (step.echoed ? "echo(" + std::to_string(step.echoDelay.count()) + "ms)" : "no-echo");
    return s.str();
}

}  // namespace

// One control line on its way through its verb's handler.
struct ControlCall {
    // line is a view into the caller's text, so that text must outlive the call.
    ControlCall(Simulator& simulator, std::string_view text) : sim(simulator), line(text) {}

    Simulator& sim;
    std::string_view line;  // trimmed
    // Filled by runLine only after blank and comment lines are ruled out, so handlers can rely on
    // w[0] existing.
    std::vector<std::string> w;
    std::string verb;  // w[0] in lower case
    // Counts the words after the verb, so arg(1) is the first argument and arg(argc) is the last.
    std::size_t argc = 0;
    std::string out;         // the reply
    bool multiLine = false;  // the log's reply: one line per unit

    // An index past argc yields an empty view rather than reading out of range. Handlers therefore
    // often lower or compare an argument before they check argc.
    std::string_view arg(std::size_t i) const { return i <= argc ? std::string_view(w[i]) : std::string_view(); }
    // Each handler ends through ok or err, so the reply text and the returned success flag always
    // agree.
    bool ok(const std::string& msg = {}) {
        out = msg.empty() ? "OK" : "OK " + msg;
        return true;
    }
    bool err(const std::string& msg) {
        out = "ERR " + msg;
        return false;
    }
    // The text after the first `skip` words of the line, blanks around it removed.
    std::string_view rest(int skip) const {
        // Trace for "bag put 3  0A 0B" with skip 3: the text is cut at the blank after "bag", then
        // after "put", then after "3". The final trim leaves "0A 0B", with the inner blank kept.
        // If the line has fewer words than skip, the result is empty.
        std::string_view r = line;
        for (int i = 0; i < skip; ++i) {
            r = trim(r);
            const std::size_t at = r.find_first_of(" \t");
            r = at == std::string_view::npos ? std::string_view() : r.substr(at);
        }
        return trim(r);
    }
};

// The handlers of control_verbs.inc. A friend of Simulator: a few verbs reach what the
// API does not offer (the quit flag, the configured answers, the data set).
struct ControlVerbs {
    // Each public handler is listed in kVerbs through control_verbs.inc. Some handlers serve
    // several verbs and tell them apart by c.verb.
    static bool help(ControlCall& c);
    static bool quit(ControlCall& c);
    static bool status(ControlCall& c);
    static bool state(ControlCall& c);
    static bool set(ControlCall& c);
    static bool get(ControlCall& c);
    static bool expose(ControlCall& c);
    static bool fluoro(ControlCall& c);
    static bool handshake(ControlCall& c);
    static bool wait(ControlCall& c);
    static bool report(ControlCall& c);
    static bool send(ControlCall& c);
    static bool raw(ControlCall& c);
    static bool fault(ControlCall& c);
    static bool faults(ControlCall& c);
    static bool nak(ControlCall& c);
    static bool disconnect(ControlCall& c);
    static bool reconnect(ControlCall& c);
    static bool period(ControlCall& c);
    static bool toggle(ControlCall& c);
    static bool bag(ControlCall& c);
    static bool dataSet(ControlCall& c);
    static bool config(ControlCall& c);
    static bool stats(ControlCall& c);
    static bool replay(ControlCall& c);
    static bool log(ControlCall& c);
    static bool logCapacity(ControlCall& c);
    static bool clear(ControlCall& c);

private:
    // Helpers reached only through fault and bag, after those handlers have read the sub-command
    // word.
    static bool faultSlow(ControlCall& c);
    static bool faultSplit(ControlCall& c);
    static bool faultDropOrNak(ControlCall& c, const std::string& name);
    static bool bagGet(ControlCall& c, int index);
    static bool bagPut(ControlCall& c, int index);
};

namespace {

// Expands each KESTRO_SIM_VERB entry of the include into one table row. The table order is the
// order that help lists verbs in and that findControlVerb searches in.
constexpr ControlVerb kVerbs[] = {
#define KESTRO_SIM_VERB(verb, synopsis, help, handler) {verb, synopsis, help, &ControlVerbs::handler},
#include "control_verbs.inc"
#undef KESTRO_SIM_VERB
};

std::string verbWithSynopsis(const ControlVerb& v) {
    // The space is added only when the synopsis is non-empty, so a verb without arguments prints
    // as the bare verb.
    return *v.synopsis ? std::string(v.verb) + ' ' + v.synopsis : v.verb;
}

// Replies "OK" or the reconnect's new line, as the `reconnect` verb and `fault reconnect` do.
bool replyReconnect(ControlCall& c) {
    // The reconnect call fills why on failure. On success the reply carries the new port path,
    // e.g. "OK PTY " followed by the path.
    std::string why;
    if (!c.sim.reconnect(&why)) return c.err("reconnect failed: " + why);
    return c.ok("PTY " + c.sim.portPath());
}

bool replyDisconnect(ControlCall& c) {
    if (!c.sim.disconnect()) return c.err("disconnect failed");
    return c.ok();
}

bool runLine(ControlCall& c) {
    // Blank lines and lines starting with '#' are accepted silently, so command scripts can hold
    // comments.
    if (c.line.empty() || c.line.front() == '#') return c.ok();
    c.w = words(c.line);
    // Verbs match case-insensitively because of lower; the arguments in w keep their case.
    c.verb = lower(c.w[0]);
    c.argc = c.w.size() - 1;
    const ControlVerb* v = findControlVerb(c.verb);
    if (v == nullptr) return c.err("unknown command " + c.verb + " (try help)");
    // Dispatches to the handler stored in the table row; the handler's result becomes the line's
    // result.
    return v->run(c);
}

}  // namespace

std::span<const ControlVerb> controlVerbs() { return kVerbs; }

// A linear scan over the table. It lowercases the query itself, so help can pass an argument in
// any case. The first matching row wins, and an unknown name gives nullptr.
const ControlVerb* findControlVerb(std::string_view verb) {
    const std::string name = lower(verb);
    for (const ControlVerb& v : kVerbs)
        if (name == v.verb) return &v;
    return nullptr;
}

bool Simulator::control(std::string_view text, std::string* reply) {
    // The line is trimmed once here, which makes the argument offsets used by send, raw and rest
    // stable.
    ControlCall call(*this, trim(text));
    const bool result = runLine(call);
    // The reply is escaped after the handler runs. Newlines survive only for the log's multi-line
    // reply, and a null reply pointer discards the text while the success flag is still returned.
    if (reply != nullptr) *reply = escapeControlBytes(call.out, call.multiLine);
    return result;
}

// ---- the handlers ---------------------------------------------------------------------

bool ControlVerbs::replay(ControlCall& c) {
    if (c.argc != 0) return c.err("replay takes no words");
    const std::string summary = c.sim.replaySummary();
    // An empty summary is taken to mean that no replay is loaded.
    if (summary.empty()) return c.err("no replay (kestro-sim --replay CAPTURE)");
    return c.ok(summary);
}

bool ControlVerbs::help(ControlCall& c) {
    // With an argument, describes that one verb, and any words after it are ignored. Without one,
    // lists every verb with its synopsis separated by " | ".
    if (c.argc >= 1) {
        const ControlVerb* v = findControlVerb(c.arg(1));
        if (v == nullptr) return c.err("unknown command " + std::string(c.arg(1)) + " (try help)");
        return c.ok(verbWithSynopsis(*v) + ": " + v->help);
    }
    std::string list = "commands:";
    const char* sep = " ";
    for (const ControlVerb& v : kVerbs) {
        list += sep + verbWithSynopsis(v);
        sep = " | ";
    }
    return c.ok(list);
}

bool ControlVerbs::quit(ControlCall& c) {
    // The quit flag is written under the simulator's mutex, so whatever reads it under the same
    // lock sees a consistent value.
    std::lock_guard lock(c.sim.m);
    c.sim.quit = true;
    return c.ok("bye");
}

bool ControlVerbs::status(ControlCall& c) {
    Simulator& sim = c.sim;
    std::ostringstream s;
    // A name the simulator does not know prints as -1 instead of failing the whole status reply.
    auto v = [&](const char* name) { return sim.value(name).value_or(-1); };
    s << "state=" << sim.state() << " kv=" << v("KV") << " ma=" << v("MA") << " ms=" << v("MS") << " mas=" << v("MX")
      << " heat=" << v("HE") << " port=" << sim.portPath() << " handshake=" << describeHandshake(sim.lastHandshake())
      << " faults: " << describeFaults(sim.faults());
    return c.ok(s.str());
}

bool ControlVerbs::state(ControlCall& c) {
    int number = 0;
    // Only state numbers 0 through 999 are accepted.
    if (c.argc != 1 || !parseInt(c.arg(1), number) || number < 0 || number > 999) return c.err("usage: state N");
    c.sim.setState(number);
    return c.ok();
}

bool ControlVerbs::set(ControlCall& c) {
    int number = 0;
    // The value is parsed before the name is checked, so a bad number reports usage even for an
    // unknown name.
    if (c.argc != 2 || !parseInt(c.arg(2), number)) return c.err("usage: set NAME VALUE");
    if (!c.sim.setValue(c.arg(1), number)) return c.err("unknown value " + std::string(c.arg(1)));
    return c.ok();
}

bool ControlVerbs::get(ControlCall& c) {
    if (c.argc != 1) return c.err("usage: get NAME");
    std::optional<int> v = c.sim.value(c.arg(1));
    if (!v) return c.err("unknown value " + std::string(c.arg(1)));
    return c.ok(std::to_string(*v));
}

bool ControlVerbs::expose(ControlCall& c) {
    int number = 0;
    // The duration is optional but must be positive when given. Without it, 0 is passed to
    // startExposure.
    if (c.argc > 1 || (c.argc == 1 && (!parseInt(c.arg(1), number) || number <= 0))) return c.err("usage: expose [MS]");
    std::string why;
    if (!c.sim.startExposure(c.argc == 1 ? number : 0, &why)) return c.err(why);
    // The reply reads the duration back from the handshake record that startExposure has just set
    // up.
    return c.ok("expose " + std::to_string(c.sim.lastHandshake().exposureMs) + " ms");
}

bool ControlVerbs::fluoro(ControlCall& c) {
    bool on = false;
    if (c.argc != 1 || !parseOnOff(c.arg(1), on)) return c.err("usage: fluoro on|off");
    std::string why;
    // One argument picks which of the two calls runs. Either call fills why when it fails, and
    // that text becomes the error.
    if (!(on ? c.sim.startFluoro(&why) : c.sim.stopFluoro(&why))) return c.err(why);
    return c.ok();
}

bool ControlVerbs::handshake(ControlCall& c) { return c.ok(describeHandshake(c.sim.lastHandshake())); }

bool ControlVerbs::wait(ControlCall& c) {
    // Waits 10000 ms when no duration is given.
    int number = 10000;
    if (c.argc > 1 || (c.argc == 1 && !parseInt(c.arg(1), number))) return c.err("usage: wait [MS]");
    if (!c.sim.waitHandshakeDone(milliseconds(number))) return c.err("timeout");
    return c.ok(describeHandshake(c.sim.lastHandshake()));
}

// error NNN, warning NNN
bool ControlVerbs::report(ControlCall& c) {
    int number = 0;
    // The verb decides the report kind: "error" calls reportError, any other verb routed here
    // calls reportWarning.
    if (c.argc != 1 || !parseInt(c.arg(1), number) || number < 0 || number > 999)
        return c.err("usage: " + c.verb + " NNN");
    if (c.verb == "error")
        c.sim.reportError(number);
    else
        c.sim.reportWarning(number);
    return c.ok();
}

bool ControlVerbs::send(ControlCall& c) {
    // Everything after the verb and one space, spaces inside kept.
    const std::size_t at = c.line.find_first_of(" \t");
    // The text starts after the first blank or tab, so inner and further leading spaces are sent
    // as written.
    if (at == std::string_view::npos || at + 1 >= c.line.size()) return c.err("usage: send TEXT");
    c.sim.sendMessage(c.line.substr(at + 1));
    return c.ok();
}

bool ControlVerbs::raw(ControlCall& c) {
    Bytes bytes;
    const std::size_t at = c.line.find_first_of(" \t");
    // The hex parse is handed everything after the verb. The reply counts the bytes that were
    // decoded, e.g. "OK 3 bytes".
    if (at == std::string_view::npos || !parseHex(c.line.substr(at + 1), bytes)) return c.err("usage: raw HEX...");
    c.sim.sendRaw(bytes);
    return c.ok(std::to_string(bytes.size()) + " bytes");
}

bool ControlVerbs::disconnect(ControlCall& c) { return replyDisconnect(c); }

bool ControlVerbs::reconnect(ControlCall& c) { return replyReconnect(c); }

bool ControlVerbs::faults(ControlCall& c) { return c.ok(describeFaults(c.sim.faults())); }

bool ControlVerbs::nak(ControlCall& c) {
    // "once" is matched before parseOnOff, so it never reaches the on/off parse. Any other word
    // outside that parse gets the usage error.
    const std::string mode = lower(c.arg(1));
    bool on = false;
    if (c.argc != 1) return c.err("usage: nak on|off|once");
    if (mode == "once")
        c.sim.setNak(NakMode::Once);
    else if (parseOnOff(mode, on))
        c.sim.setNak(on ? NakMode::All : NakMode::Off);
    else
        return c.err("usage: nak on|off|once");
    return c.ok();
}

bool ControlVerbs::fault(ControlCall& c) {
    // With no words the verb acts like faults and only reports the current settings.
    if (c.argc == 0) return c.ok(describeFaults(c.sim.faults()));
    const std::string name = lower(c.arg(1));
    const std::string mode = lower(c.arg(2));
    if (name == "clear" || name == "off") {
        c.sim.clearFaults();
        return c.ok();
    }
    // A bare "disconnect" or "disconnect on" drops the line; "disconnect off" and "reconnect"
    // restore it. Any other mode word falls through to the generic on/off path below.
    if (name == "disconnect" && (c.argc == 1 || mode == "on")) return replyDisconnect(c);
    if (name == "reconnect" || (name == "disconnect" && mode == "off")) return replyReconnect(c);
    if (name == "slow") return faultSlow(c);
    if (name == "split") return faultSplit(c);
    if (name == "drop" || name == "nak") return faultDropOrNak(c, name);
    bool on = false;
    // Every remaining fault name needs exactly an on/off mode. setFault decides whether the name
    // is known.
    if (c.argc != 2 || !parseOnOff(mode, on)) return c.err("usage: fault NAME on|off");
    if (!c.sim.setFault(name, on)) return c.err("unknown fault " + name);
    return c.ok();
}

bool ControlVerbs::faultSlow(ControlCall& c) {
    const std::string mode = lower(c.arg(2));
    int number = 0;
    bool on = false;
    if (c.argc != 2) return c.err("usage: fault slow MS|off");
    // "off", "no", "false" and "0" all clear the delay. "1" is tried as on, fails this test and is
    // then parsed as 1 ms, while "on" itself is rejected.
    if (parseOnOff(mode, on) && !on)
        number = 0;
    else if (!parseInt(mode, number) || number < 0)
        return c.err("usage: fault slow MS|off");
    c.sim.setSlow(milliseconds(number));
    return c.ok();
}

bool ControlVerbs::faultSplit(ControlCall& c) {
    bool on = false;
    if (c.argc < 2 || c.argc > 3 || !parseOnOff(lower(c.arg(2)), on))
        return c.err("usage: fault split on|off [GAP_MS]");
    // With no gap word, the gap already in force is kept.
    int gap = static_cast<int>(c.sim.faults().splitGap.count());
    if (c.argc == 3 && (!parseInt(c.arg(3), gap) || gap < 0)) return c.err("usage: fault split on|off [GAP_MS]");
    c.sim.setSplit(on, milliseconds(gap));
    return c.ok();
}

bool ControlVerbs::faultDropOrNak(ControlCall& c, const std::string& name) {
    if (c.argc != 2) return c.err("usage: fault " + name + " on|off|once");
    const std::string mode = lower(c.arg(2));
    const bool isDrop = name == "drop";
    bool on = false;
    // Handles both "fault drop" and "fault nak" and differs only in which setter runs. "once" arms
    // a single occurrence.
    if (mode == "once") {
        if (isDrop)
            c.sim.setDrop(DropMode::Once);
        else
            c.sim.setNak(NakMode::Once);
    } else if (mode == "all" || parseOnOff(mode, on)) {
        // Accepts "all" as an alias for on; parseOnOff leaves on untouched when it is given "all".
        on = on || mode == "all";
        if (isDrop)
            c.sim.setDrop(on ? DropMode::All : DropMode::Off);
        else
            c.sim.setNak(on ? NakMode::All : NakMode::Off);
    } else {
        return c.err("usage: fault " + name + " on|off|once");
    }
    return c.ok();
}

// echo-timeout MS, he-period MS
bool ControlVerbs::period(ControlCall& c) {
    int number = 0;
    // Shared by echo-timeout and he-period. Any verb other than echo-timeout sets the heat report
    // period.
    if (c.argc != 1 || !parseInt(c.arg(1), number) || number < 0) return c.err("usage: " + c.verb + " MS");
    if (c.verb == "echo-timeout")
        c.sim.setEchoTimeout(milliseconds(number));
    else
        c.sim.setHeatReportPeriod(milliseconds(number));
    return c.ok();
}

// strict on|off, refuse-technique on|off
bool ControlVerbs::toggle(ControlCall& c) {
    bool on = false;
    // Shared by strict and refuse-technique. Any verb other than strict toggles technique refusal.
    if (c.argc != 1 || !parseOnOff(c.arg(1), on)) return c.err("usage: " + c.verb + " on|off");
    if (c.verb == "strict")
        c.sim.setStrictHandshake(on);
    else
        c.sim.setRefuseTechnique(on);
    return c.ok();
}

bool ControlVerbs::bag(ControlCall& c) {
    const std::string sub = lower(c.arg(1));
    int index = 0;
    // The index is checked against the known bag layouts before the sub-command is looked at. An
    // unknown index or sub-command therefore both give the usage text.
    if (c.argc < 2 || !parseInt(c.arg(2), index) || findBagLayout(index) == nullptr)
        return c.err("usage: bag get INDEX [SEL...] | bag put INDEX HEX...");
    if (sub == "get") return bagGet(c, index);
    if (sub == "put") return bagPut(c, index);
    return c.err("usage: bag get INDEX [SEL...] | bag put INDEX HEX...");
}

bool ControlVerbs::bagGet(ControlCall& c, int index) {
    Bytes selector;
    // Each selector byte comes from one word after the index, as a decimal number from 0 to 255.
    // For "bag get 5 1 2" the selector is {1, 2}.
    for (std::size_t i = 3; i <= c.argc; ++i) {
        int b = 0;
        if (!parseInt(c.arg(i), b) || b < 0 || b > 255) return c.err("selector bytes are numbers 0..255");
        selector.push_back(static_cast<std::uint8_t>(b));
    }
    std::optional<Bytes> data = c.sim.bagRecord(index, selector);
    // An empty optional from bagRecord is reported as an unknown bag.
    if (!data) return c.err("unknown bag");
    return c.ok(toHex(*data));
}

bool ControlVerbs::bagPut(ControlCall& c, int index) {
    Bytes data;
    // rest(3) lets the hex span several words after "bag put INDEX".
    if (!parseHex(c.rest(3), data)) return c.err("usage: bag put INDEX HEX...");  // after "bag", "put", INDEX
    // Writes with an empty selector. On failure the error quotes the layout's reply length, and
    // the layout is known to exist because bag checked it.
    if (!c.sim.putBagRecord(index, {}, data))
        return c.err("bag " + std::to_string(index) + " holds " + std::to_string(findBagLayout(index)->replyLength) +
                     " bytes");
    return c.ok();
}

// features [HEX|off], data save|load FILE (data_set.cpp)
bool ControlVerbs::dataSet(ControlCall& c) { return c.sim.dataSetControl(c.w, c.out); }

// dose-rate, compat, heat-limits, tube-byte (generator_config.cpp)
bool ControlVerbs::config(ControlCall& c) {
    const std::optional<bool> done = c.sim.configControl(c.w, c.out);
    // An empty optional means the configuration code did not recognise the verb, and that is
    // reported like an unknown command.
    return done ? *done : c.err("unknown command " + c.verb + " (try help)");
}

bool ControlVerbs::stats(ControlCall& c) {
    // The counters are read once as a copy, so every field in the reply comes from the same
    // snapshot.
    const SimCounters n = c.sim.counters();
    std::ostringstream s;
    s << "received=" << n.unitsReceived << " commands=" << n.commands << " bags=" << n.dataBags
      << " bad-checksums=" << n.badChecksums << " unknown=" << n.unknownCommands << " echoes=" << n.echoes
      << " sent=" << n.framesSent << " dropped=" << n.framesDropped << " chunks=" << n.chunksWritten
      << " bytes=" << n.bytesWritten << " acks=" << n.acks << " naks=" << n.naks << " discarded=" << n.discardedBytes
      << " units-forgotten=" << n.unitsForgotten << " frames-forgotten=" << n.framesForgotten;
    return c.ok(s.str());
}

bool ControlVerbs::log(ControlCall& c) {
    int number = 10;
    // Shows the last 10 units by default. 0 is allowed and prints just the count line.
    if (c.argc > 1 || (c.argc == 1 && (!parseInt(c.arg(1), number) || number < 0))) return c.err("usage: log [N]");
    const std::vector<ReceivedUnit> units = c.sim.received();
    std::ostringstream s;
    // Set before the reply is built, so the newlines added below survive the escaping in
    // control().
    c.multiLine = true;
    // Keeps the last number units. With 25 units and N=10, first is 15 and the reply lists units
    // 15 to 24 under the line "10 units".
    const std::size_t first = units.size() > static_cast<std::size_t>(number) ? units.size() - number : 0;
    s << units.size() - first << " units";
    if (const std::uint64_t forgotten = c.sim.counters().unitsForgotten; forgotten > 0)
        s << " (" << forgotten << " older ones forgotten)";
    for (std::size_t i = first; i < units.size(); ++i) {
        const ReceivedUnit& u = units[i];
        s << "\n  #" << u.seq << ' '
          << (u.unit.kind == UnitKind::Command ? printable(u.unit.text) : "bag " + std::to_string(u.unit.bagIndex))
          << " [" << toHex(u.unit.raw) << "] " << u.note;
    }
    return c.ok(s.str());
}

bool ControlVerbs::logCapacity(ControlCall& c) {
    int number = 0;
    // The capacity, when given, must be at least 1. With no word the verb only reports the current
    // capacity.
    if (c.argc > 1 || (c.argc == 1 && (!parseInt(c.arg(1), number) || number < 1)))
        return c.err("usage: log-capacity [N]");
    if (c.argc == 1) c.sim.setLogCapacity(static_cast<std::size_t>(number));
    return c.ok(std::to_string(c.sim.logCapacity()));
}

bool ControlVerbs::clear(ControlCall& c) {
    // Empties the received-unit log that the log verb reads.
    c.sim.clearLog();
    return c.ok();
}

}  // namespace kestro::sim
