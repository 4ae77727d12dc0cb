/*
 * Turns command-line words into Options. parseOptions sets the default library and simulator
 * paths, hands the words to parseWords, then makes --host-dir absolute and warns when a capture
 * file cannot record the session. parseWords walks the words once: takeOption, falling through to
 * takeLineOption for the serial settings, consumes each option together with its value. The first
 * plain word becomes the command and the rest its arguments, and "--" ends option parsing.
 * parseShellLine reuses the same parser for a typed shell line after splitWords; it clears only
 * command, args and help, so the start-up options carry over.
 */
#include "options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "library.h"
#include "sim_process.h"

namespace kestro::cli {

namespace {

// The comparison is exact and case-sensitive: "Odd" is refused.
bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed)
        if (v == a) return true;
    return false;
}

// The value of the option w[i] into into (i advanced past it); sets error when there is none.
bool optionValue(const std::vector<std::string>& w, std::size_t& i, std::string& error, std::string& into) {
    // A value may not be missing, empty or start with "--": "--sim --json" is an error rather than
    // a simulator path of "--json".
    if (i + 1 >= w.size() || w[i + 1].empty() || w[i + 1].rfind("--", 0) == 0) {
        error = w[i] + " needs a value";
        return false;
    }
    into = w[++i];
    return true;
}

// The serial line settings of a host directory the tool sets up (--com, --baud, ...);
// as takeOption.
bool takeLineOption(const std::vector<std::string>& w, std::size_t& i, Options& o, std::string& error) {
    const std::string& a = w[i];
    auto value = [&](std::string& into) { return optionValue(w, i, error, into); };
    std::string v;
    if (a == "--com") {
        long n = 0;
        // The option counts as consumed even when its value is bad; error stops parseWords, and n
        // (0 when missing) is stored anyway.
        if (value(v) && (!parseInteger(v, n) || n < 1 || n > 255)) error = "--com takes a port number 1..255";
        o.line.com = static_cast<int>(n);
        o.line.given = true;
        return true;
    }
    if (a == "--baud") {
        if (value(v) && !oneOf(v, {"4800", "9600", "19200"})) error = "--baud takes 4800, 9600 or 19200";
        o.line.baud = v;
        o.line.given = true;
        return true;
    }
    if (a == "--parity") {
        if (value(v) && !oneOf(v, {"none", "odd", "even"})) error = "--parity takes none, odd or even";
        o.line.parity = v;
        o.line.given = true;
        return true;
    }
    if (a == "--data-bits") {
        if (value(v) && !oneOf(v, {"4", "5", "6", "7", "8"})) error = "--data-bits takes 4 to 8";
        o.line.dataBits = v;
        o.line.given = true;
        return true;
    }
    if (a == "--stop-bits") {
        if (value(v) && !oneOf(v, {"1", "1.5", "2"})) error = "--stop-bits takes 1, 1.5 or 2";
        o.line.stopBits = v;
        o.line.given = true;
        return true;
    }
    return false;
}

// Applies one word that may be an option. Returns true when it was one (i advanced past
// its value), false for a plain word. Sets error on a bad option.
bool takeOption(const std::vector<std::string>& w, std::size_t& i, Options& o, std::string& error, bool& sawMode,
                bool& sawDevice, bool& sawDemo) {
    const std::string& a = w[i];
    auto value = [&](std::string& into) { return optionValue(w, i, error, into); };
    std::string v;
    // The comma operator discards value's result: the word is always consumed, and a missing value
    // leaves error set.
    if (a == "--library") return value(o.library), true;
    if (a == "--sim") return value(o.simPath), true;
    if (a == "--host-dir") {
        if (value(v)) {
            o.hostDir = v;
            o.hostDirGiven = true;
        }
        return true;
    }
    if (a == "--device") {
        if (value(v)) {
            o.device = v;
            o.mode = Mode::Device;
            sawDevice = true;
        }
        return true;
    }
    if (a == "--can") {
        // "--can BUS" names a bus; "--can" alone runs the simulator over CAN.
        o.overCan = true;
        // Only a next word starting with socketcan: or socketcand: is taken as the bus. "--can
        // status" leaves status to become the command and runs the simulator over CAN.
        if (i + 1 < w.size() && (w[i + 1].rfind("socketcan:", 0) == 0 || w[i + 1].rfind("socketcand:", 0) == 0)) {
            o.canBus = w[++i];
            o.mode = Mode::Device;
            sawDevice = true;
        }
        return true;
    }
    if (a == "--capture") {
        // The library starts the capture when it is loaded (KESTRO_CAPTURE), which is
        // after the options: every command that opens it records its traffic.
        if (value(v)) {
            ::setenv("KESTRO_CAPTURE", std::filesystem::absolute(v).string().c_str(), 1);
            // o.capture keeps the name as typed; only the environment gets the absolute path, and
            // a later --capture overwrites it.
            o.capture = v;
        }
        return true;
    }
    if (a == "--demo") {
        o.mode = Mode::Demo;
        sawDemo = true;
        return true;
    }
    if (a == "--sim-generator") {
        o.mode = Mode::Simulator;
        sawMode = true;
        return true;
    }
    if (a == "--json") {
        o.json = true;
        return true;
    }
    if (a == "-h" || a == "--help") {
        o.help = true;
        return true;
    }
    // An unrecognised word goes on to the line options; false from there means a plain word.
    return takeLineOption(w, i, o, error);
}

std::string parseWords(const std::vector<std::string>& w, Options& o) {
    std::string error;
    // Once rest is set, every later word, even "--json", is the command or an argument.
    bool sawMode = false, sawDevice = false, sawDemo = false, rest = false;
    for (std::size_t i = 0; i < w.size() && error.empty(); ++i) {
        if (!rest && w[i] == "--") {
            rest = true;
            continue;
        }
        // Options may come before or after the command: "kestro status --json" and "kestro --json
        // status" both set json.
        if (!rest && takeOption(w, i, o, error, sawMode, sawDevice, sawDemo)) continue;
        if (o.command.empty()) {
            if (!rest && w[i] == "--version") {
                o.command = "version";
                continue;
            }
            // An unknown "--x" before the command fails at once; after the command it becomes an
            // argument.
            if (!rest && w[i].rfind("--", 0) == 0) return "unknown option " + w[i];
            o.command = w[i];
        } else {
            o.args.push_back(w[i]);
        }
    }
    if (!error.empty()) return error;
    // Kinds are counted, not uses: "--device a --device b" passes and the last wins. "--can"
    // without a bus sets no flag, so "--can --sim-generator" passes.
    if ((sawDemo ? 1 : 0) + (sawDevice ? 1 : 0) + (sawMode ? 1 : 0) > 1)
        return "--demo, --device, --can BUS and --sim-generator exclude each other";
    if (o.overCan && !o.device.empty()) return "--device and --can exclude each other";
    if (o.overCan && o.mode == Mode::Demo) return "--demo and --can exclude each other";
    return "";
}

}  // namespace

std::string parseOptions(int argc, char** argv, Options& o) {
    if (argc > 0 && argv[0]) o.program = argv[0];
    o.library = defaultLibrary();
    o.simPath = defaultSimulator(argc > 0 ? argv[0] : "kestro");
    std::vector<std::string> w(argv + 1, argv + argc);
    std::string error = parseWords(w, o);
    if (!error.empty()) return error;
    if (!o.hostDir.empty()) {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::absolute(o.hostDir, ec);
        if (ec) return "--host-dir " + o.hostDir + ": " + ec.message();
        o.hostDir = dir.lexically_normal().string();
    }
    // A candump log holds CAN frames only: a serial session's capture in one stays empty.
    // (With --host-dir the settings choose the link; the library's trace says it there.)
    std::string ending = o.capture.size() > 4 ? o.capture.substr(o.capture.size() - 4) : "";
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ending == ".log" && !o.overCan && o.hostDir.empty() && o.mode != Mode::Demo)
        std::fprintf(stderr,
                     "kestro: warning: %s is a candump log, which holds CAN frames only: this serial session "
                     "records nothing in it (a name ending in .pcapng records it)\n",
                     o.capture.c_str());
    return "";
}

// Quotes join text inside a word: ab"c d"e gives one word "abc de". '' alone gives an empty word
// because in is set, and a backslash has no special meaning.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string* error) {
    words.clear();
    std::string cur;
    bool in = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur.push_back(c);
        } else if (c == '"' || c == '\'') {
            quote = c;
            in = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in) words.push_back(cur);
            cur.clear();
            in = false;
        } else {
            cur.push_back(c);
            in = true;
        }
    }
    if (quote) {
        if (error) *error = "unterminated quote";
        return false;
    }
    if (in) words.push_back(cur);
    return true;
}

std::string parseShellLine(const std::string& line, Options& o) {
    std::vector<std::string> w;
    std::string error;
    if (!splitWords(line, w, &error)) return error;
    // These are refused anywhere on the line, even after the command or after "--"; --json and -h
    // are allowed for each line.
    for (const std::string& word : w)
        if (word == "--demo" || word == "--device" || word == "--can" || word == "--sim-generator" ||
            word == "--host-dir" || word == "--library" || word == "--sim" || word == "--com" || word == "--baud" ||
            word == "--parity" || word == "--data-bits" || word == "--stop-bits" || word == "--capture")
            return word + " belongs on the command line that starts the shell";
    // Clears what the previous line set, so a command or help flag does not carry into this one.
    o.command.clear();
    o.args.clear();
    o.help = false;
    return parseWords(w, o);
}

}  // namespace kestro::cli
