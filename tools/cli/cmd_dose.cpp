// Dose and compatibility: the dose-area product after an exposure, the generator's
// compatibility record, and the versions of the tool and the library.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command.h"
#include "file_check.h"
#include "host_setup.h"
#include "session.h"

namespace kestro::cli {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// "--name VALUE" pairs after the command word; empty when fine, else the reason.
std::string takePairs(const std::vector<std::string>& args, const std::vector<std::string>& names,
                      std::vector<std::pair<std::string, std::string>>* out) {
    // Walks the arguments two at a time, so each even position must be one of the names and the
    // next one its value. For example, {"--area","4","--height","2"} gives two pairs, while
    // {"--area"} stops with "--area needs a value". Repeated names are all kept, in order.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        bool known = false;
        for (const std::string& n : names) known = known || args[i] == n;
        // A name is checked before its value is looked at, so a stray value in a name position,
        // such as "4", is reported as an unknown argument.
        if (!known) return "unknown argument '" + args[i] + "'";
        if (i + 1 >= args.size()) return args[i] + " needs a value";
        // When out is null the call only validates and keeps no pairs.
        if (out) out->emplace_back(args[i], args[i + 1]);
    }
    return "";
}

// Holds the parsed dap arguments; area and height stay 0 until parseDap sets them.
struct DapArgs {
    double area = 0;
    double height = 0;
    long exposeMs = 0;  // 0: use the last exposure as it is
};

// Fills d from the pairs and returns an empty string on success, or the first reason it fails. A
// repeated name overwrites the earlier value, so "--area 1 --area 2" ends with area 2.
std::string parseDap(const std::vector<std::string>& args, DapArgs& d) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string why = takePairs(args, {"--area", "--height", "--expose"}, &pairs);
    if (!why.empty()) return why;
    bool area = false, height = false;
    for (const auto& [name, value] : pairs) {
        if (name == "--expose") {
            // The bound keeps the wait in runDap finite: at 60000 ms the deadline lies 70 s ahead.
            if (!parseInteger(value, d.exposeMs) || d.exposeMs < 1 || d.exposeMs > 60000)
                return "--expose takes 1 to 60000 ms";
            continue;
        }
        double v = 0;
        // Rejects an infinite or NaN result as well as zero and negatives, so the DAP function
        // only ever gets positive finite sizes.
        if (!parseDecimal(value, v) || !std::isfinite(v) || v <= 0) return name + " takes a number above 0";
        (name == "--area" ? d.area : d.height) = v;
        (name == "--area" ? area : height) = true;
    }
    // Both must appear at least once; "--expose 500" alone is refused here.
    if (!area || !height) return "--area A and --height H are both needed";
    return "";
}

// Serves as the check hook of the command table: it parses into a throwaway DapArgs and keeps only
// the reason.
std::string checkDap(const std::vector<std::string>& args) {
    DapArgs d;
    return parseDap(args, d);
}

// The return of parseDap is not used here because checkDap has already accepted the same
// arguments.
int runDap(Context& c) {
    DapArgs d;
    parseDap(c.args, d);
    Api& api = c.session->api();
    // The DAP function is found by name at run time and called as (area, height, out value), with
    // 1 meaning success.
    auto dap = reinterpret_cast<int (*)(double, double, double*)>(api.symbol("IO_GetDAPValueAfterExposure"));
    // postMAS is required as well, because the exposure group below reports its value.
    if (!dap || !api.postMAS) return c.out.fail(kExitRefused, "this library has no DAP calculation");
    if (d.exposeMs > 0) {
        SimProcess* sim = c.session->simulator();
        // Only --expose needs a simulator; a plain dap reads whatever exposure the library last
        // saw.
        if (!sim) return c.out.fail(kExitUsage, "--expose needs the simulator");
        if (!sim->control("expose " + std::to_string(d.exposeMs)))
            return c.out.fail(kExitRefused, "the simulator did not take the exposure");
        // The post-exposure values arrive before the prepare is released (2, 1).
        const auto deadline = steady_clock::now() + milliseconds(d.exposeMs + 10000);
        bool released = false;
        MessageView m{};
        while (!released && steady_clock::now() < deadline) {
            // A false return just loops back to the deadline check, so a silent generator ends the
            // wait at the deadline.
            if (!c.session->nextNotification(m, 100)) continue;
            // Every notification seen while waiting is echoed, not only the release, so the
            // post-exposure values reach the output too.
            c.out.notification(m.wParam, m.lParam, "");
            // The loop stops at the first message with wParam 2 and lParam 1.
            released = m.wParam == 2 && m.lParam == 1;
        }
        if (!released) return c.out.fail(kExitRefused, "the exposure did not end");
    }
    // The calculation takes the kV the library holds: ask the generator for it first.
    const int kv = api.radKV(1, 0);
    if (kv == -1) return c.out.fail(kExitRefused, "the generator did not answer the kV query");
    // The mAs is shown as postMAS()/10 to one decimal; for example, 125 shows as 12.5 mAs, while
    // the kV is shown as a whole number.
    c.out.group("exposure", "last exposure",
                {{"kv", static_cast<double>(kv), 0, "kV"}, {"mas", api.postMAS() / 10.0, 1, "mAs"}});
    double value = 0;
    // Only a return of 1 counts as a value; any other return is a refusal.
    if (dap(d.area, d.height, &value) != 1) {
        // Pending notifications are flushed before failing, so the trace messages that explain the
        // refusal reach the output.
        c.session->pollNotifications(c.out);
        return c.out.fail(kExitRefused,
                          "no DAP: the library refused (no exposure yet, or its kV outside the dose-rate table; "
                          "the trace says which)");
    }
    // The inputs are echoed with two decimals and the product with three.
    c.out.quantity("area", {"area", d.area, 2, ""});
    c.out.quantity("height", {"height", d.height, 2, ""});
    c.out.quantity("dose-area product", {"dap", value, 3, ""});
    c.session->pollNotifications(c.out);
    return kExitDone;
}

// ---- compat --------------------------------------------------------------------------

const char* const kFieldNames[8] = {"OneMsEnable",           "secondTubeEnable",      "ABSDoseRate",
                                    "FluoRadCurves",         "AECDataChannelRelated", "DAPCalibrationUpdate",
                                    "bFunctionConfigDetect", "bDynamicFilCalib"};
// Sets the number of flag entries that follow the eight named fields in the compatibility record.
constexpr int kFlagCount = 632;

// Accepts up to ten --entry lists, each of one to eight comma-separated integers in 0..255. For
// example, "3,1,0,255" passes, while "1,2,3,4,5,6,7,8,9" fails on the count.
std::string checkCompat(const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string why = takePairs(args, {"--entry"}, &pairs);
    if (!why.empty()) return why;
    if (pairs.size() > 10) return "at most 10 --entry lists";
    for (const auto& pair : pairs) {
        std::stringstream list(pair.second);
        std::string piece;
        int count = 0;
        // An empty value yields no pieces at all, so count stays 0 and the test below refuses it.
        while (std::getline(list, piece, ',')) {
            long v = 0;
            if (!parseInteger(piece, v) || v < 0 || v > 255)
                return "--entry takes up to eight numbers 0..255, e.g. 3,1,0,255";
            ++count;
        }
        if (count == 0 || count > 8) return "--entry takes up to eight numbers 0..255, e.g. 3,1,0,255";
    }
    return "";
}

// The function settings file of the host directory (through its path index).
std::filesystem::path functionSettingsFile(const std::string& hostDir) {
    // The path index is read with a cap of 1 MiB (1u << 20 bytes).
    std::string text;
    readRegularFile((std::filesystem::path(hostDir) / "Gen/INI/Path.ini").string(), 1u << 20, text, nullptr);
    std::istringstream index(text);
    std::string line;
    while (std::getline(index, line)) {
        // The trailing CR of a CRLF line is stripped so that the key and the path compare cleanly.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        static const std::string key = "FunctionConfigPath=";
        // rfind(key, 0) == 0 is a prefix test: only lines that start with the key count, and the
        // first such line wins.
        if (line.rfind(key, 0) != 0) continue;
        std::string relative = line.substr(key.size());
        // Backslash separators become slashes, so "a\b.ini" becomes "a/b.ini" under hostDir.
        for (char& ch : relative)
            if (ch == '\\') ch = '/';
        // lexically_normal resolves "." and ".." without touching the disk; for example,
        // "/h/Gen/../Cfg/x.ini" becomes "/h/Cfg/x.ini".
        return std::filesystem::path(hostDir + "/" + relative).lexically_normal();
    }
    // An empty path means the key was not found; write() turns that into an error.
    return {};
}

// Writes the request entries as the [CompInformation] section for the query and puts
// the file back as it was afterwards.
class CompEntries {
public:
    // Keeps the file's original contents before rewriting it, so the destructor can put them back.
    // error must not be null, since it is written on failure.
    bool write(const std::string& hostDir, const std::vector<std::string>& entries, std::string* error) {
        file_ = functionSettingsFile(hostDir);
        // The comma expression stores the message and yields false.
        if (file_.empty()) return *error = "no function settings file in " + hostDir, false;
        // Only a regular file is read and rewritten (a FIFO in its place would hold the
        // tool for ever).
        if (!readRegularFile(file_.string(), 1u << 20, original_, error)) return false;
        // This is set only after a successful read, so the destructor never overwrites a file it
        // has not read.
        saved_ = true;
        // Drop an existing section, then append ours.
        std::string kept, line;
        // Every header line re-decides inSection, so the dropped section ends at the next header.
        bool inSection = false;
        std::stringstream lines(original_);
        while (std::getline(lines, line)) {
            std::string bare = line;
            if (!bare.empty() && bare.back() == '\r') bare.pop_back();
            if (!bare.empty() && bare.front() == '[') inSection = bare == "[CompInformation]";
            // line still carries its '\r' when the file uses CRLF, so appending '\n' restores the
            // original ending.
            if (!inSection) kept += line + "\n";
        }
        // The section is laid out as total=count followed by 0=..., 1=...; for example, the lists
        // "3,1" and "0" give total=2, 0=3,1 and 1=0.
        kept += "[CompInformation]\r\ntotal=" + std::to_string(entries.size()) + "\r\n";
        for (std::size_t e = 0; e < entries.size(); ++e) kept += std::to_string(e) + "=" + entries[e] + "\r\n";
        // Binary mode writes the "\r\n" endings exactly as built.
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << kept;
        // saved_ is already true at this point, so even a failed write ends with the original
        // restored.
        if (!out) return *error = "cannot write " + file_.string(), false;
        return true;
    }
    // Restoring in the destructor brings the original back on every return path of runCompat after
    // a write, including a failed query.
    ~CompEntries() {
        if (saved_) std::ofstream(file_, std::ios::binary | std::ios::trunc) << original_;
    }

private:
    // This is the settings file found through Path.ini; it stays empty until write() runs.
    std::filesystem::path file_;
    std::string original_;
    bool saved_ = false;
};

// Looks up two functions: query runs the compatibility request, and copy fills the caller's int
// buffer with the record.
int runCompat(Context& c) {
    Api& api = c.session->api();
    auto query = reinterpret_cast<int (*)()>(api.symbol("IO_GetGeneratorCompatibility"));
    auto copy = reinterpret_cast<void (*)(int*)>(api.symbol("IO_GeneratorCompatibility"));
    if (!query || !copy) return c.out.fail(kExitRefused, "this library has no compatibility query");
    std::vector<std::pair<std::string, std::string>> pairs;
    // The arguments were already validated by checkCompat, so the reason returned here is not
    // looked at.
    takePairs(c.args, {"--entry"}, &pairs);
    // Declared before any write, so it outlives the query and restores the file when runCompat
    // returns.
    CompEntries entries;
    // With --host-dir the settings belong to the user, so --entry is refused before anything is
    // written.
    if (!pairs.empty() && c.options.hostDirGiven)
        return c.out.fail(kExitUsage,
                          "compat --entry writes the request entries into the function settings; with "
                          "--host-dir the tool never writes a user's settings (put them in the "
                          "[CompInformation] section there)");
    // Without --entry the file is left untouched and the query uses its existing entries.
    if (!pairs.empty()) {
        std::vector<std::string> lists;
        for (const auto& pair : pairs) lists.push_back(pair.second);
        std::string error;
        if (!entries.write(c.session->hostDir(), lists, &error)) return c.out.fail(kExitUsage, error);
    }
    const int result = query();
    c.out.field("query", "IO_GetGeneratorCompatibility", Json::integer(result), std::to_string(result));
    if (result != 1) return c.out.fail(kExitRefused, "the compatibility query failed (the trace says why)");
    // Zero-filled buffer of eight fields plus kFlagCount flags for copy to fill.
    std::vector<int> record(8 + kFlagCount, 0);
    copy(record.data());
    // The first eight ints are the named fields, in the order of kFieldNames.
    for (int f = 0; f < 8; ++f)
        c.out.field(kFieldNames[f], kFieldNames[f], Json::integer(record[static_cast<std::size_t>(f)]),
                    std::to_string(record[static_cast<std::size_t>(f)]));
    Json flags = Json::array();
    std::string text;
    // Flags are reported by position: a nonzero int at 8 + flag means the flag is set, so a
    // nonzero record[10] reports flag 2.
    for (int flag = 0; flag < kFlagCount; ++flag) {
        if (record[static_cast<std::size_t>(8 + flag)] == 0) continue;
        flags.push(Json::integer(flag));
        text += (text.empty() ? "" : " ") + std::to_string(flag);
    }
    // The text form falls back to "none" when no flag is set; the JSON form is then an empty
    // array.
    c.out.field("flags", "flags set", std::move(flags), text.empty() ? "none" : text);
    c.session->pollNotifications(c.out);
    return kExitDone;
}

// ---- version --------------------------------------------------------------------------

// The tool's version, and the library's own ("a.b.c.d") when it can be loaded. The
// library is loaded with the tool's host directory, where it keeps its trace.
int runVersion(Context& c) {
    c.out.field("version", "kestro", Json::string(KESTRO_VERSION_TEXT), KESTRO_VERSION_TEXT);
    // A user's directory is used as it is (loading opens no port); otherwise the tool's
    // own demonstration directory.
    std::string hostDir = c.options.hostDir;
    std::string error;
    // Only without --host-dir is the demonstration directory prepared; a given directory is not
    // set up or changed.
    if (!c.options.hostDirGiven) {
        hostDir = ownHostDirectory("demo");
        HostSetup setup;  // demonstration settings: loading opens no port
        if (!prepareHostDirectory(hostDir, setup, &error)) return c.out.fail(kExitNoConnection, error);
    }
    ::setenv("KESTRO_HOST_DIR", hostDir.c_str(), 1);
    // A standalone Api loaded here rather than through a session; deleteRes below releases it.
    Api api;
    if (!loadApi(api, c.options.library, &error)) return c.out.fail(kExitNoConnection, error);
    auto version = reinterpret_cast<const char* (*)()>(api.symbol("GIGetKestroDLLVersion"));
    // A library without the version function yields empty text, shown as "(no version)".
    const std::string text = version ? version() : "";
    c.out.field("library_version", "library", Json::string(text), text.empty() ? "(no version)" : text);
    c.out.field("library", "library file", Json::string(api.path), api.path);
    if (api.deleteRes) api.deleteRes();
    return kExitDone;
}

}  // namespace

// The fields are, in order: the name, the one-line summary, the usage, the help text, what the
// command needs, the argument check and the run function.
KESTRO_CLI_COMMAND(dap) = {"dap",
                           "dose-area product of the last exposure",
                           "--area A --height H [--expose MS]",
                           "  A is the field area and H the height (distance), in the host's units; both above 0.\n"
                           "  --expose MS first runs an exposure of MS ms on the simulator.\n",
                           Needs::Generator,
                           checkDap,
                           runDap};

KESTRO_CLI_COMMAND(compat) = {
    "compat",
    "the generator's compatibility record: its fields and the flags set",
    "[--entry N,N,...]...",
    "  Runs the compatibility query with the request entries of the host directory's function\n"
    "  settings, or with the --entry lists given (up to ten lists of up to eight numbers 0..255;\n"
    "  the settings file is put back as it was afterwards).\n",
    Needs::Generator,
    checkCompat,
    runCompat};

// The version command needs nothing and has no argument check (nullptr).
KESTRO_CLI_COMMAND(version) = {
    "version", "the versions of the tool and of the library", "", "", Needs::Nothing, nullptr, runVersion};

}  // namespace kestro::cli
