// Commands that move whole data sets, tube files and single data packets: export,
// import, tube, packet.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <kestro/kestro.h>

#include "command.h"
#include "file_check.h"
#include "session.h"

namespace kestro::cli {

namespace {

using FileFn = int (*)(const char*);
using ProgressFn = int (*)(KestroTransferProgress*);

// The 25 data packets: name and length in the settings image.
struct PacketInfo {
    const char* name;
    int length;
};
// Indexed by packet number minus one. length is how many bytes runPacket shows, and the most a
// write may set.
constexpr PacketInfo kPackets[25] = {
    {"Generator Time", 7},
    {"Generator Error Log", 23},
    {"Generator Statistics", 24},
    {"Tube Select", 47},
    {"Generator Limits", 4},
    {"Auxiliary Setup", 25},
    {"Auxiliary IO", 30},
    {"AEC Setup", 10},
    {"AEC RLF", 20},
    {"AEC Density", 16},
    {"Fluo Setup", 48},
    {"ABS Curve or DAP curve", 27},
    {"ABS KVBreak", 13},
    {"Tube KW Limit", 386},
    {"Cable Tank", 6},
    {"Tube Calibration", 202},
    {"Version", 55},
    {"Generator Information", 70},
    {"Load Calibration Curve", 40},
    {"Load Calibration Break", 22},
    {"Generator KW_MS Table", 73},
    {"Compatible Information", 10},
    {"AEC Channel Film", 22},
    {"Function Config", 10},
    {"Dynamic Filament Calibration", 386},
};

// Builds the trace path for the current local date, named as a four-digit year, then month and
// day, with ".txt" under Trace.
std::string todaysTrace(const std::string& hostDir) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char name[32];
    std::snprintf(name, sizeof name, "%4d%02d%02d.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return hostDir + "/Trace/" + name;
}

// Formats milliseconds as minutes:seconds, truncating any fraction; for example, 125000 ms gives
// "02:05". Minutes do not roll into hours, so 3600000 ms gives "60:00".
std::string clockText(std::int64_t ms) {
    const std::int64_t s = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return text;
}

// Shows the progress of the running transfer on standard error: a bar redrawn in place
// on a terminal, one line per section otherwise.
class ProgressView {
public:
    // The terminal test is made once. The worker thread starts only when a progress function
    // exists; otherwise nothing is ever drawn.
    explicit ProgressView(ProgressFn fn) : fn_(fn), terminal_(::isatty(STDERR_FILENO) == 1) {
        if (fn_) thread_ = std::thread([this] { run(); });
    }
    // Stopping in the destructor joins the thread even when the transfer returns early.
    ~ProgressView() { stop(); }
    // done_ is set under the lock and the thread is then woken, so run draws one final time and
    // returns before the join completes.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        // The newline ends the in-place bar, so later output starts on a fresh line.
        if (terminal_ && drawn_) std::fputc('\n', stderr);
    }

private:
    // Runs on the worker thread and holds mutex_ except while waiting.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // done_ is read before show(), so one more draw happens after stop and the final
            // counts are displayed.
            const bool last = done_;
            show();
            if (last) return;
            // wait_for releases the lock and returns after 100 ms or on stop's notify, so the view
            // is redrawn about ten times a second.
            wake_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    void show() {
        KestroTransferProgress p{};
        // A negative return or a zero total draws nothing, which also keeps the divisions below
        // free of division by zero.
        if (fn_(&p) < 0 || p.recordsTotal <= 0) return;
        const std::string section = p.section;
        if (terminal_) {
            constexpr int kWidth = 30;
            // For 45 of 180 records, 45*30/180 = 7 '#' followed by 23 '.'.
            const int filled = p.recordsDone * kWidth / p.recordsTotal;
            std::string bar(static_cast<std::size_t>(filled), '#');
            bar.resize(kWidth, '.');
            std::string left = "--:--";
            // The remaining time is projected at the average rate so far, elapsed * remaining /
            // done; 60000 ms for 45 of 180 records gives 180000 ms, shown as "03:00".
            if (p.recordsDone > 0 && p.recordsDone < p.recordsTotal)
                left = clockText(p.elapsedMs * (p.recordsTotal - p.recordsDone) / p.recordsDone);
            else if (p.recordsDone >= p.recordsTotal)
                left = "00:00";
            // '\r' returns to the start of the line to overwrite it, and the section name is
            // padded or cut to 29 characters so the line keeps its width.
            std::fprintf(stderr, "\r[%s] %3d/%-3d %-29.29s %s elapsed, %s left ", bar.c_str(), p.recordsDone,
                         p.recordsTotal, section.c_str(), clockText(p.elapsedMs).c_str(), left.c_str());
            std::fflush(stderr);
            drawn_ = true;
        } else if (section != lastSection_ && !section.empty()) {
            std::fprintf(stderr, "section %2d/%-2d %-30s records %d/%d, %s elapsed\n", p.sectionNumber, p.sectionCount,
                         section.c_str(), p.recordsDone, p.recordsTotal, clockText(p.elapsedMs).c_str());
            std::fflush(stderr);
            lastSection_ = section;
        }
    }

    // The progress callback; it is null when the library lacks it, in which case no thread runs.
    ProgressFn fn_;
    bool terminal_;
    // Written by the worker and read in stop only after the join, so no lock is needed.
    bool drawn_ = false;
    // Used only by the worker, to print each section once.
    std::string lastSection_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_; it tells run to draw once more and return.
    bool done_ = false;
    std::thread thread_;
};

int missing(Output& out, const char* what) {
    return out.fail(kExitRefused, std::string("this library has no ") + what);
}

// Runs one of the long transfers with the progress shown, then reports the result.
int runTransfer(Context& c, const char* exportName, const char* what, const std::string& path) {
    Api& api = c.session->api();
    auto fn = reinterpret_cast<FileFn>(api.symbol(exportName));
    if (!fn) return missing(c.out, exportName);
    auto progress = reinterpret_cast<ProgressFn>(api.symbol("KestroGetTransferProgress"));
    int result = 0;
    {
        // The view is scoped so that its destructor stops and joins the thread right after fn
        // returns, before the final progress is read below.
        ProgressView view(progress);
        // fn blocks for the whole transfer while the view polls progress from its own thread.
        result = fn(path.c_str());
    }
    // Progress is read once more after the transfer for the summary; nothing is printed if it is
    // unavailable.
    KestroTransferProgress p{};
    if (progress && progress(&p) >= 0) {
        Json j = Json::object();
        j.set("done", Json::integer(p.recordsDone));
        j.set("total", Json::integer(p.recordsTotal));
        j.set("elapsed_ms", Json::integer(static_cast<long long>(p.elapsedMs)));
        c.out.field(
            "records", "records", std::move(j),
            std::to_string(p.recordsDone) + "/" + std::to_string(p.recordsTotal) + " in " + clockText(p.elapsedMs));
    }
    // Only a result of 1 counts as done; any other value is printed as failed with its number.
    c.out.field("result", "result", Json::integer(result),
                std::string(what) + (result == 1 ? " done (1)" : " failed (" + std::to_string(result) + ")"));
    c.out.field("file", "file", Json::string(path), path);
    c.out.field("trace", "trace file", Json::string(todaysTrace(c.session->hostDir())),
                todaysTrace(c.session->hostDir()));
    c.session->pollNotifications(c.out);
    // Notifications are polled before the result decides the exit code.
    return result == 1 ? kExitDone : c.out.fail(kExitRefused, std::string(what) + " failed; the trace file says why");
}

// ---- export / import ------------------------------------------------------------------

std::string checkExport(const std::vector<std::string>& args) { return expectArgs(args, 1, 1); }

// c.args[0] is the FILE that checkExport required.
int runExport(Context& c) { return runTransfer(c, "IO_ExportGenData", "export", c.args[0]); }

struct ImportKind {
    const char* option;
    const char* exportName;
    const char* what;
};
// The first entry, with an empty option, is the default whole-file import.
constexpr ImportKind kImports[] = {
    {"", "IO_ImportGenData", "import"},
    {"--tube", "IO_ImportTubeCalibData", "tube calibration import"},
    {"--dap", "IO_ImportDAPCalibData", "DAP calibration import"},
    {"--aec", "IO_ImportAECCalibData", "AEC calibration import"},
    {"--other", "IO_ImportGenOtherData", "other data import"},
};

// Returns the chosen kind and fills file; on an error it returns null with why set.
const ImportKind* importKind(const std::vector<std::string>& args, std::string& file, std::string& why) {
    // Starts at the default, so any second group option is refused, even the same one twice
    // ("--tube --tube").
    const ImportKind* kind = &kImports[0];
    for (const std::string& a : args) {
        const ImportKind* found = nullptr;
        for (const ImportKind& k : kImports)
            if (*k.option && a == k.option) found = &k;
        if (found) {
            if (kind != &kImports[0]) return why = "--tube, --dap, --aec and --other exclude each other", nullptr;
            kind = found;
        } else if (a.rfind("--", 0) == 0) {
            return why = "unknown option " + a + " (--tube, --dap, --aec, --other)", nullptr;
        } else if (file.empty()) {
            file = a;
        } else {
            return why = "unexpected '" + a + "'", nullptr;
        }
    }
    if (file.empty()) return why = "missing arguments (FILE)", nullptr;
    return kind;
}

std::string checkImport(const std::vector<std::string>& args) {
    std::string file, why;
    // A FIFO or a device would hold the library's read for ever: refused before anything
    // starts. A missing file is the library's to report.
    if (importKind(args, file, why) && why.empty()) why = notARegularFile(file);
    return why;
}

// checkImport has already accepted these arguments, so kind is not null here; importKind is called
// again only to recover the file.
int runImport(Context& c) {
    std::string file, why;
    const ImportKind* kind = importKind(c.args, file, why);
    return runTransfer(c, kind->exportName, kind->what, file);
}

// ---- tube apply -----------------------------------------------------------------------

struct TubeArgs {
    std::string file;
    int tube = 0;
    bool whole = false;
};

// The first word must be "apply", followed in any order by the options and exactly one file; for
// example, "apply t.bin --tube 2 --whole".
std::string parseTube(const std::vector<std::string>& args, TubeArgs& t) {
    if (args.empty() || args[0] != "apply") return "expected: apply FILE --tube 1|2 [--whole]";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--whole") {
            t.whole = true;
        } else if (a == "--tube") {
            long n = 0;
            // The value is consumed by the ++i below, so it is never taken as the FILE.
            if (i + 1 >= args.size() || !parseInteger(args[i + 1], n) || (n != 1 && n != 2))
                return "--tube takes 1 or 2";
            t.tube = static_cast<int>(n);
            ++i;
        } else if (a.rfind("--", 0) == 0) {
            return "unknown option " + a + " (--tube 1|2, --whole)";
        } else if (t.file.empty()) {
            t.file = a;
        } else {
            return "unexpected '" + a + "'";
        }
    }
    if (t.file.empty()) return "missing arguments (FILE)";
    // tube 0 means --tube never appeared, since only 1 or 2 can be stored.
    if (t.tube == 0) return "missing --tube 1|2";
    // This is the same regular-file test as import uses, so a FIFO or device is refused before
    // anything is sent.
    return notARegularFile(t.file);
}

std::string checkTube(const std::vector<std::string>& args) {
    TubeArgs t;
    return parseTube(args, t);
}

// Turns a tube-file return into text: the tube number or 1 reads as applied, and the negatives
// name a reason. For tube 2, a return of 2 gives "applied" and -2 gives "no such tube".
const char* tubeResultMeaning(int r, int tube) {
    if (r == tube || r == 1) return "applied";
    switch (r) {
        case -1: return "the file cannot be opened or is not a 2048-byte tube file";
        case -2: return "no such tube";
        case -3: return "the generator did not accept it";
        default: return "failed";
    }
}

int runTube(Context& c) {
    TubeArgs t;
    parseTube(c.args, t);
    Api& api = c.session->api();
    if (t.whole) {
        auto fn = reinterpret_cast<int (*)(const unsigned char*, int)>(api.symbol("IO_ApplyWholeTubeFile"));
        if (!fn) return missing(c.out, "IO_ApplyWholeTubeFile");
        std::string text, why;
        // The read is capped at 2048 bytes, and the size test below then requires exactly 2048.
        if (!readRegularFile(t.file, 2048, text, &why))
            return c.out.fail(kExitRefused, why + " (a tube file is 2048 bytes)");
        if (text.size() != 2048) return c.out.fail(kExitRefused, t.file + " is not a 2048-byte tube file");
        // The bytes are copied into an unsigned char buffer for the function's byte pointer.
        std::vector<unsigned char> image(text.begin(), text.end());
        const int r = fn(image.data(), t.tube);
        c.out.field("whole", "record and kW-limit tables", Json::integer(r), r == 1 ? "applied" : "failed (0)");
        c.session->pollNotifications(c.out);
        return r == 1 ? kExitDone : c.out.fail(kExitRefused, "the generator did not accept the tube file");
    }
    // Without --whole there are two steps: the record first, then the tables, sent only if the
    // record step returned the tube number.
    auto record = reinterpret_cast<int (*)(const char*, int)>(api.symbol("IO_ApplyTubeFile"));
    auto tables = reinterpret_cast<int (*)(const char*, int)>(api.symbol("IO_ApplyTubeFile1"));
    if (!record || !tables) return missing(c.out, "tube-file functions");
    const int r1 = record(t.file.c_str(), t.tube);
    c.out.field("record", "tube record", Json::integer(r1),
                std::to_string(r1) + " (" + tubeResultMeaning(r1, t.tube) + ")");
    if (r1 != t.tube) return c.out.fail(kExitRefused, std::string("tube record: ") + tubeResultMeaning(r1, t.tube));
    const int r2 = tables(t.file.c_str(), t.tube);
    c.out.field("tables", "kW-limit tables", Json::integer(r2),
                std::to_string(r2) + " (" + tubeResultMeaning(r2, t.tube) + ")");
    c.session->pollNotifications(c.out);
    // For the tables, any positive return counts as success.
    return r2 > 0 ? kExitDone
                  : c.out.fail(kExitRefused, std::string("kW-limit tables: ") + tubeResultMeaning(r2, t.tube));
}

// ---- packet read / write --------------------------------------------------------------

bool parseHexByte(const std::string& text, unsigned char& out) {
    // Accepts one or two hex digits in either case. "7f" gives 0x7F and "f" gives 0x0F, while ""
    // and "100" are rejected.
    if (text.empty() || text.size() > 2) return false;
    unsigned v = 0;
    for (char ch : text) {
        // Each digit shifts the earlier one up four bits; with at most two digits the value fits a
        // byte.
        v <<= 4;
        if (ch >= '0' && ch <= '9')
            v |= static_cast<unsigned>(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            v |= static_cast<unsigned>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            v |= static_cast<unsigned>(ch - 'A' + 10);
        else
            return false;
    }
    // out is written only on success, so a rejected text leaves it unchanged.
    out = static_cast<unsigned char>(v);
    return true;
}

// The parameters (INDEX) each packet takes, as the library reads and writes them; a
// packet without one takes only 0, the default. A number outside these would be cut to
// a selector byte (or to an int) and reach another record.
struct IndexRange {
    // Both bounds are inclusive.
    long from, to;
};
struct PacketIndexes {
    // An INDEX fits if it lies in either range; packets with a single range simply repeat it.
    IndexRange ranges[2];
    const char* text;
};
// Packets that take no parameter accept only 0.
constexpr PacketIndexes kNoIndex{{{0, 0}, {0, 0}}, "no INDEX (0)"};
// Indexed by packet number minus one, in parallel with kPackets.
constexpr PacketIndexes kPacketIndexes[25] = {
    kNoIndex,                                             // 1 Generator Time
    {{{0, 3}, {0, 3}}, "INDEX 0..2 (entry), 3 (clear)"},  // 2 Generator Error Log
    {{{0, 4}, {0, 4}}, "INDEX 0..4"},                     // 3 Generator Statistics
    {{{1, 2}, {1, 2}}, "INDEX 1..2 (tube)"},              // 4 Tube Select
    kNoIndex,                                             // 5 Generator Limits
    {{{1, 6}, {1, 6}}, "INDEX 1..6 (receptor)"},          // 6 Auxiliary Setup
    {{{1, 6}, {1, 6}}, "INDEX 1..6 (receptor)"},          // 7 Auxiliary IO
    {{{1, 4}, {1, 4}}, "INDEX 1..4 (channel)"},           // 8 AEC Setup
    {{{1, 4}, {1, 4}}, "INDEX 1..4"},                     // 9 AEC RLF
    kNoIndex,                                             // 10 AEC Density
    kNoIndex,                                             // 11 Fluo Setup
    {{{1, 256}, {1, 256}}, "INDEX 1..256 (curve)"},       // 12 ABS Curve or DAP curve
    kNoIndex,                                             // 13 ABS KVBreak
    {{{0, 3}, {256, 259}}, "INDEX 0..3 or 256..259"},     // 14 Tube KW Limit
    kNoIndex,                                             // 15 Cable Tank
    {{{0, 15}, {256, 271}}, "INDEX 0..15 or 256..271"},   // 16 Tube Calibration
    kNoIndex,                                             // 17 Version
    {{{0, 0}, {2, 2}}, "INDEX 0 or 2"},                   // 18 Generator Information
    kNoIndex,                                             // 19 Load Calibration Curve
    kNoIndex,                                             // 20 Load Calibration Break
    {{{0, 3}, {0, 3}}, "INDEX 0..3"},                     // 21 Generator KW_MS Table
    {{{0, 3839}, {0, 3839}}, "INDEX 0..3839"},            // 22 Compatible Information
    {{{0, 2559}, {0, 2559}}, "INDEX 0..2559"},            // 23 AEC Channel Film
    {{{0, 3839}, {0, 3839}}, "INDEX 0..3839"},            // 24 Function Config
    {{{0, 2559}, {0, 2559}}, "INDEX 0..2559"},            // 25 Dynamic Filament Calibration
};

// packet must already be 1..25, which checkPacket tests first; for example, packet 14 with index
// 257 fits its second range.
bool indexFits(long packet, long index) {
    for (const IndexRange& r : kPacketIndexes[packet - 1].ranges)
        if (index >= r.from && index <= r.to) return true;
    return false;
}

std::string checkPacket(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "read" && args[0] != "write"))
        return "expected: read N [INDEX] | write N INDEX HEX...";
    const bool write = args[0] == "write";
    // read needs N; write needs N, INDEX and at least one byte.
    if (args.size() < (write ? 4u : 2u)) return write ? "missing arguments (N INDEX HEX...)" : "missing arguments (N)";
    // read takes at most N and INDEX.
    if (!write && args.size() > 3) return "unexpected '" + args[3] + "'";
    long n = 0, index = 0;
    if (!parseInteger(args[1], n) || n < 1 || n > 25) return "the packet number is 1..25";
    // Without an INDEX the index stays 0 and is still checked, so "read 4" fails because Tube
    // Select takes 1..2.
    if (args.size() > 2 && !parseInteger(args[2], index)) return "the index is a number";
    if (!indexFits(n, index))
        return std::string(kPackets[n - 1].name) + " (packet " + std::to_string(n) + ") takes " +
               kPacketIndexes[n - 1].text;
    if (write) {
        // The byte words after the first three may not outnumber the packet length; for example, a
        // write of eight bytes to packet 1 fails because Generator Time holds 7.
        if (args.size() - 3 > static_cast<std::size_t>(kPackets[n - 1].length))
            return std::string(kPackets[n - 1].name) + " holds " + std::to_string(kPackets[n - 1].length) + " bytes";
        unsigned char b = 0;
        // Every byte is parsed here so that runPacket can ignore the parse results.
        for (std::size_t i = 3; i < args.size(); ++i)
            if (!parseHexByte(args[i], b)) return "bad hex byte '" + args[i] + "'";
    }
    return "";
}

// Dumps 16 bytes per row, each row led by its offset in four hex digits; 20 bytes give rows
// starting "0000 " and "0010 ".
std::string hexDump(const unsigned char* bytes, int length) {
    std::string out;
    char cell[16];
    for (int i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            // The 16-byte cell holds the newline, four hex digits, the space and the terminator.
            std::snprintf(cell, sizeof cell, "%s%04x ", i ? "\n" : "", i);
            out += cell;
        }
        std::snprintf(cell, sizeof cell, " %02X", bytes[i]);
        out += cell;
    }
    return out;
}

int runPacket(Context& c) {
    Api& api = c.session->api();
    auto refresh = reinterpret_cast<int (*)(int, int)>(api.symbol("IO_RefreshModelData"));
    auto apply = reinterpret_cast<int (*)(int, int)>(api.symbol("IO_UtilityModelData"));
    auto restore = reinterpret_cast<int (*)(int, int)>(api.symbol("IO_UtilityModelData1"));
    // modelPointer gives the library's buffer for a packet, which both the read and the write go
    // through.
    if (!refresh || !apply || !restore || !api.modelPointer) return missing(c.out, "data-packet functions");
    long n = 0, index = 0;
    // checkPacket has already validated N and INDEX, so the parse results are not checked here.
    parseInteger(c.args[1], n);
    if (c.args.size() > 2) parseInteger(c.args[2], index);
    const PacketInfo& info = kPackets[n - 1];
    const int packet = static_cast<int>(n);
    c.out.field("packet", "packet", Json::integer(packet), std::to_string(packet) + " " + info.name);
    // bytes points into the library's memory, so writes below change the buffer the library sends.
    unsigned char* bytes = api.modelPointer(packet);
    if (!bytes) return c.out.fail(kExitRefused, "no such packet");
    // The packet is refreshed first, so the buffer holds the generator's current contents; a write
    // then replaces only the leading bytes and sends the rest as read.
    if (!refresh(packet, static_cast<int>(index)))
        return c.out.fail(kExitRefused, std::string(info.name) + ": the generator did not answer the read");
    if (c.args[0] == "write") {
        // The argument at position 3 lands in bytes[0], the next in bytes[1], and so on.
        for (std::size_t i = 3; i < c.args.size(); ++i) parseHexByte(c.args[i], bytes[i - 3]);
        // Dynamic Filament Calibration is written only by the restore variant.
        const int r = packet == 25 ? restore(packet, static_cast<int>(index)) : apply(packet, static_cast<int>(index));
        // A zero return means the generator did not accept the write.
        if (!r) return c.out.fail(kExitRefused, std::string(info.name) + ": the generator did not accept the write");
        c.out.say("written " + std::to_string(c.args.size() - 3) + " bytes");
    }
    Json data = Json::array();
    // The whole packet length is shown, so after a write the dump shows the buffer as it stands
    // after the write call.
    for (int i = 0; i < info.length; ++i) data.push(Json::integer(bytes[i]));
    c.out.field("bytes", info.name, std::move(data),
                std::to_string(info.length) + " bytes\n" + hexDump(bytes, info.length));
    c.session->pollNotifications(c.out);
    return kExitDone;
}

}  // namespace

// Registers export with only the FILE argument, checked by checkExport.
KESTRO_CLI_COMMAND(export) = {"export",
                              "save the generator's whole configuration and calibration to FILE",
                              "FILE",
                              "  Runs for minutes (the generator needs its waits): a progress bar on a terminal, one\n"
                              "  line per section otherwise (standard error). An earlier FILE is replaced only by a\n"
                              "  complete export.\n",
                              Needs::Generator,
                              checkExport,
                              runExport};

KESTRO_CLI_COMMAND(import) = {"import",
                              "write a data file into the generator (all, or one group)",
                              "FILE [--tube|--dap|--aec|--other]",
                              "  --tube tube calibration, --dap DAP calibration, --aec AEC calibration, --other the\n"
                              "  other data (tube records, limits, auxiliary and AEC setup, ...). A file that is not\n"
                              "  a complete generator data file is refused before anything is sent.\n",
                              Needs::Generator,
                              checkImport,
                              runImport};

KESTRO_CLI_COMMAND(tube) = {"tube",
                            "apply a 2048-byte tube file to tube 1 or 2",
                            "apply FILE --tube 1|2 [--whole]",
                            "  Sends the tube record, then the four kW-limit tables. --whole reads the file here\n"
                            "  and sends it as one image (IO_ApplyWholeTubeFile).\n",
                            Needs::Generator,
                            checkTube,
                            runTube};

// Registers packet; checkPacket validates the packet number, the index range and the byte count
// before runPacket touches the buffer.
KESTRO_CLI_COMMAND(packet) = {
    "packet",
    "read a data packet (hex dump) or write bytes into one",
    "read N [INDEX] | write N INDEX HEX...",
    "  N is the packet number 1..25, INDEX its parameter (tube, receptor, channel, selector;\n"
    "  default 0). A write reads the packet first, puts the bytes at its start and writes it.\n",
    Needs::Generator,
    checkPacket,
    runPacket};

}  // namespace kestro::cli
