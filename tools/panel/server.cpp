// kestro panel: the open generator served to a browser on this machine.
//
// One thread (the driver) owns the library: it samples the values once a second, takes
// the notifications as they arrive, follows the day's trace and runs what the page asks
// for (packet reads, value sets), one thing at a time, as the library wants. Exports and
// imports run on a thread of their own while the driver reports their progress and keeps
// taking notifications, but sends nothing else to the generator. What the driver sees
// goes to a hub of events that every page follows as server-sent events.
//
// Safety: every request needs the token printed at start (in the URL, then as a cookie
// of this port); a Host or Origin that is not this server's is refused; writes need
// --allow-writes; there is no way to start an exposure.

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <kestro/kestro.h>

#include "console_job.h"
#include "host_setup.h"
#include "interrupt.h"
#include "notifications.h"
#include "packets.h"
#include "panel.h"
#include "session.h"
#include "values.h"

namespace kestro::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- small helpers -----------------------------------------------------------------------

std::string randomToken() {
    // Reads 24 bytes from /dev/urandom and writes each one as two lowercase hex digits, so a token
    // is 48 characters long. If the device cannot be opened, or the read is short, the result is
    // the empty string, and runPanel refuses to start on that.
    unsigned char bytes[24] = {};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = ::read(fd, bytes, sizeof bytes);
        ::close(fd);
        // A short or failed read is folded into the fd < 0 test below, so a partly filled buffer
        // is never turned into a token.
        if (got != static_cast<ssize_t>(sizeof bytes)) fd = -1;
    }
    if (fd < 0) return "";
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        // The high nibble comes first, so the byte 0xA7 becomes "a7".
        t.push_back(hex[b >> 4]);
        t.push_back(hex[b & 15]);
    }
    return t;
}

// Texts of different lengths never match, and neither does an empty text, so an empty header or
// cookie value is never taken as the token. Otherwise the XOR of every byte pair is ORed into one
// byte, which is zero only when all pairs are equal.
bool sameText(const std::string& a, const std::string& b) {
    // Compares in time independent of where the texts differ.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Wall-clock seconds since the epoch, as a fraction, stamped on events for the page. The
// scheduling in Driver::run uses the steady Clock instead, so a change of the system time does not
// disturb the one-second rhythm.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lowercases byte by byte. The cast to unsigned char keeps std::tolower defined for bytes above
// 127. Host and Origin headers are lowercased this way before they are compared with the lists in
// Server.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Wraps a reading with its number of decimals and its unit as the JSON of a Quantity with no
// label. sample() builds every numeric reading this way.
Json q(double value, int decimals, const char* unit) { return Quantity{"", value, decimals, unit}.json(); }

// Today's trace file is named from the local date as year, month and day, zero-padded. Its folder
// is the TracePath setting under LocalPath of PathIniPath, resolved against the host directory by
// configuredPath. Because the name changes at local midnight, followTrace moves to the new file on
// its next pass.
std::string todaysTraceFile(const std::string& hostDir) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char name[32];
    // %4d and %02d give the fixed 8-digit stem before ".txt", so the 32-byte buffer always has
    // room for it.
    std::snprintf(name, sizeof name, "%4d%02d%02d.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    const std::string dir = configuredPath(hostDir, readSetting(hostDir, "PathIniPath", "LocalPath", "TracePath", ""));
    return (fs::path(dir) / name).string();
}

// ---- the event hub -------------------------------------------------------------------------

// Keeps the recent events of each kind (so that a page opened later sees the last minutes
// of heat, the recent notifications and trace lines) and wakes the event streams.
class Hub {
public:
    // The kind is stored in the event as "type", and the event is serialised at once, so later
    // changes to the Json do not matter. It takes the next global sequence number, and that kind's
    // history is trimmed. Status keeps 600 (about ten minutes of one-second samples), trace keeps
    // 300 batches, notification keeps 200, and every other kind (stats, progress, capture,
    // console, transfer, error) keeps only its latest event.
    void publish(const std::string& kind, Json event) {
        event.set("type", Json::string(kind));
        std::lock_guard<std::mutex> lock(mutex_);
        Kind& k = kinds_[kind];
        // One sequence counter serves all kinds, so take() can merge the kinds back into the order
        // in which they were published.
        k.events.push_back({++seq_, event.dump()});
        const std::size_t keep = kind == "status" ? 600 : kind == "trace" ? 300 : kind == "notification" ? 200 : 1;
        while (k.events.size() > keep) k.events.pop_front();
        // Wakes every event stream blocked in take(), so a new event reaches open pages without
        // waiting out their timeout.
        wake_.notify_all();
    }
    // The events after `after` as server-sent-event text; waits up to waitMs for one.
    // An empty text after the wait: nothing new.
    std::string take(std::uint64_t& after, int waitMs) {
        // Holds the lock for the whole call, so no publish can trim a deque while the pointers
        // below are in use.
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns early on any event newer than `after`, or on close. After a plain timeout the
        // scan below finds nothing, and the caller gets an empty text.
        wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return seq_ > after || closed_; });
        // Pointers into the kept deques, not copies. They are read only while the lock is still
        // held.
        std::vector<const std::pair<std::uint64_t, std::string>*> out;
        for (const auto& [name, k] : kinds_)
            for (const auto& e : k.events)
                if (e.first > after) out.push_back(&e);
        // Merges the kinds into publication order by their sequence numbers.
        std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
        std::string text;
        // Each event becomes one server-sent-event message with its sequence as the id, for
        // example "id: 7" and "data: {...}" followed by a blank line.
        for (const auto* e : out) text += "id: " + std::to_string(e->first) + "\ndata: " + e->second + "\n\n";
        // `after` jumps to the newest sequence. A stream that starts at 0 therefore gets every
        // kept event once, and from then on only newer ones.
        after = seq_;
        return text;
    }
    // Marks the hub closed and wakes all waiters, so event streams end promptly. publish() still
    // works afterwards; it simply reaches nobody.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        wake_.notify_all();
    }
    // Polled by each event-stream provider before it waits, so the stream can end its chunked
    // response.
    bool closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    // One kind's kept events, oldest first, as pairs of sequence number and serialised JSON.
    struct Kind {
        std::deque<std::pair<std::uint64_t, std::string>> events;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Kind> kinds_;
    // Starts at 0 so that the first event gets 1, and after = 0 means that nothing has been seen
    // yet.
    std::uint64_t seq_ = 0;
    bool closed_ = false;
};

// ---- the driver: the one thread that calls the library -------------------------------------

struct Reply {
    // Defaults to 200 with an empty JSON object, so success paths only add fields, and error()
    // only changes the status and adds "error".
    int status = 200;
    Json body = Json::object();
};

// The driver thread runs both the queued page requests (from call) and the periodic samples. A
// second thread takes notifications, and a third exists only while an export or import runs. HTTP
// threads never call the library directly: they queue a closure and wait for its Reply.
class Driver {
public:
    // Each optional export is looked up by name. A missing one leaves its pointer null, and the
    // matching feature is then either skipped in samples or answered with 501.
    Driver(Session& session, Hub& hub, bool allowWrites, std::string filesDir)
        : s_(session), api_(session.api()), hub_(hub), allowWrites_(allowWrites), files_(std::move(filesDir)) {
        stats_ = reinterpret_cast<int (*)(KestroLinkStatistics*)>(api_.symbol("KestroGetLinkStatistics"));
        progress_ = reinterpret_cast<int (*)(KestroTransferProgress*)>(api_.symbol("KestroGetTransferProgress"));
        focus_ = reinterpret_cast<int (*)(unsigned char, int)>(api_.symbol("IO_RadSelectFocus"));
        technique_ = reinterpret_cast<int (*)(unsigned char, int)>(api_.symbol("IO_RadSelectTech"));
        capture_ = reinterpret_cast<int (*)(const char*)>(api_.symbol("KestroCapture"));
        // The trace path is set once here. followTrace recomputes it on every pass and starts over
        // when the day changes.
        tracePath_ = todaysTraceFile(s_.hostDir());
        // A capture the command line started (--capture) runs from the library's load.
        std::error_code ec;
        // A capture from the command line sets captureFile_ but leaves captureName_ empty. The
        // page therefore shows its file and size but offers no download, and stop() does not close
        // it.
        if (const char* running = std::getenv("KESTRO_CAPTURE"); running && *running && fs::exists(running, ec)) {
            captureFile_ = running;
            captureRunning_ = true;
        }
    }
    ~Driver() { stop(); }

    // Starts the driver loop and the notification listener. It is called once, after the routes
    // can reach this Driver.
    void start() {
        thread_ = std::thread([this] { run(); });
        listener_ = std::thread([this] { listen(); });
    }
    // stopping_ is set under the mutex that run()'s wait predicate reads, then every waiter is
    // woken. The driver thread, the listener and any transfer thread are joined in turn, and the
    // last join waits for the library's import or export call to return.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (listener_.joinable()) listener_.join();
        if (transfer_.joinable()) transfer_.join();
        // A capture the page started is closed whole before the generator is.
        if (capture_ && captureRunning_ && !captureName_.empty()) capture_(nullptr);
        captureRunning_ = false;
        // Closing the hub lets any event stream that is still open finish.
        hub_.close();
    }

    // Runs fn on the driver thread and returns its reply (503 when the driver is gone or
    // does not get to it in time).
    Reply call(std::function<Reply()> fn, int timeoutMs = 30000) {
        // The packaged_task is shared between the queued job and this caller. If the caller times
        // out, the job still runs later and its Reply is discarded. A task destroyed without
        // running breaks its promise, which get() reports as future_error.
        auto task = std::make_shared<std::packaged_task<Reply()>>(std::move(fn));
        std::future<Reply> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Once stopping, no new work is queued, because run() would never take it.
            if (stopping_) return error(503, "the panel is stopping");
            jobs_.push_back([task] { (*task)(); });
        }
        wake_.notify_all();
        // On timeout the job stays queued; only the HTTP answer gives up. The default wait is 30
        // s.
        if (result.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
            return error(503, "the generator is busy; try again");
        try {
            return result.get();
        } catch (const std::future_error&) {  // the driver stopped before it got to it
            return error(503, "the panel is stopping");
        }
    }

    static Reply error(int status, const std::string& why) {
        Reply r;
        r.status = status;
        r.body.set("error", Json::string(why));
        return r;
    }

    // An atomic read, so request handlers on HTTP threads can ask whether a transfer runs without
    // going through the driver.
    bool transferRunning() const { return transferRunning_.load(); }
    bool allowWrites() const { return allowWrites_; }
    Session& session() { return s_; }
    const std::string& filesDir() const { return files_; }
    int dllMode() const { return dllMode_; }

    // ---- what the page asks for (each on the driver thread) ------------------------------

    Reply readPacket(int number, int index) {
        // The order of checks decides the status: 400 for a number outside 1..25 (panelPacket
        // returns null), 501 when the library lacks the functions, 409 during a transfer, 404 for
        // no buffer and 502 when the read fails. modelPointer gives the library's own buffer for
        // the packet, and a successful refresh (1) fills it from the generator before packetReply
        // reads it.
        const PanelPacket* info = panelPacket(number);
        auto refresh = reinterpret_cast<int (*)(int, int)>(api_.symbol("IO_RefreshModelData"));
        if (!info) return error(400, "the packet number is 1..25");
        if (!refresh || !api_.modelPointer) return error(501, "this library has no data-packet functions");
        if (transferRunning_) return error(409, "a transfer is running");
        unsigned char* bytes = api_.modelPointer(number);
        if (!bytes) return error(404, "no such packet");
        if (refresh(number, index) != 1)
            return error(502, std::string(info->name) + ": the generator did not answer the read");
        return packetReply(number, index, bytes, *info);
    }

    // Writes over the packet's first data.size() bytes only. For a packet of 10 bytes given 3,
    // bytes 0..2 are replaced and bytes 3..9 keep the values just read from the generator. Packet
    // 25 is sent with IO_UtilityModelData1 and every other packet with IO_UtilityModelData, and
    // each must return 1.
    Reply writePacket(int number, int index, const std::vector<unsigned char>& data) {
        const PanelPacket* info = panelPacket(number);
        auto refresh = reinterpret_cast<int (*)(int, int)>(api_.symbol("IO_RefreshModelData"));
        auto apply = reinterpret_cast<int (*)(int, int)>(api_.symbol("IO_UtilityModelData"));
        auto restore = reinterpret_cast<int (*)(int, int)>(api_.symbol("IO_UtilityModelData1"));
        if (!info) return error(400, "the packet number is 1..25");
        // An empty write and a write longer than the packet's length in the settings image are
        // both refused before anything is sent.
        if (data.empty() || static_cast<int>(data.size()) > info->length)
            return error(400, std::string(info->name) + " holds " + std::to_string(info->length) + " bytes");
        if (!refresh || !apply || !restore || !api_.modelPointer)
            return error(501, "this library has no data-packet functions");
        if (transferRunning_) return error(409, "a transfer is running");
        unsigned char* bytes = api_.modelPointer(number);
        if (!bytes) return error(404, "no such packet");
        // A write starts from the generator's current bytes (as `kestro packet write`).
        if (refresh(number, index) != 1)
            return error(502, std::string(info->name) + ": the generator did not answer the read");
        // Writes into the library's packet buffer, which the following call sends to the
        // generator.
        std::memcpy(bytes, data.data(), data.size());
        const int r = number == 25 ? restore(number, index) : apply(number, index);
        if (r != 1) return error(502, std::string(info->name) + ": the generator did not accept the write");
        // The reply shows the buffer as it was sent, not a fresh read, and adds the count of bytes
        // written.
        Reply reply = packetReply(number, index, bytes, *info);
        reply.body.set("written", Json::integer(static_cast<long long>(data.size())));
        return reply;
    }

    // findValue picks the spec, and parseValue turns the text into the wanted integer (an empty
    // reason means success). The spec names the Api member to call with 0 and the wanted value.
    // The call returns the value the generator now holds, so any difference means the value was
    // not accepted.
    Reply setValue(const std::string& name, const std::string& text) {
        const ValueSpec* spec = findValue(name);
        if (!spec) return error(400, "unknown value '" + name + "' (" + valueNames() + ")");
        int wanted = 0;
        std::string why = parseValue(*spec, text, wanted);
        if (!why.empty()) return error(400, why);
        // A pointer-to-member lookup: spec->fn selects which of the Api's function-pointer fields
        // to use.
        int (*fn)(unsigned char, int) = api_.*(spec->fn);
        if (!fn) return error(501, std::string("this library has no ") + spec->label);
        if (transferRunning_) return error(409, "a transfer is running");
        const int result = fn(0, wanted);
        // Failure is signalled by -10 for the AEC density function and by -1 for every other
        // value.
        const bool failed = (spec->fn == &Api::aecDensity) ? result == -10 : result == -1;
        if (failed) return error(502, std::string(spec->name) + ": the generator did not answer");
        Reply r;
        r.body.set("name", Json::string(spec->name));
        r.body.set("value", Json::number(displayValue(*spec, result), decimalsOf(*spec)));
        r.body.set("accepted", Json::boolean(result == wanted));
        if (result != wanted)
            r.body.set("message", Json::string(showValue(*spec, wanted) + " was not accepted; the value stays " +
                                               showValue(*spec, result)));
        // Asks the driver loop for an immediate status sample, so the page sees the new value
        // without waiting out the second.
        sampleNow_ = true;
        return r;
    }

    // dllMode_ changes only after the library returns 1, so sample() keeps reporting the mode the
    // library accepted. The route already limits the mode to 0..2.
    Reply setMode(int mode) {
        if (!api_.setDllMode) return error(501, "this library has no IO_SetDllMode");
        if (transferRunning_) return error(409, "a transfer is running");
        if (api_.setDllMode(mode) != 1) return error(400, "the library mode is 0, 1 or 2");
        dllMode_ = mode;
        sampleNow_ = true;
        Reply r;
        r.body.set("mode", Json::integer(mode));
        return r;
    }

    // Starts an export or import on a thread of its own; its progress and its end come as
    // events. `what`: the export to call (IO_ExportGenData, IO_ImportGenData, ...).
    Reply startTransfer(const std::string& exportName, const std::string& label, const std::string& path,
                        const std::string& download) {
        // Runs on the driver thread, so the check of transferRunning_ and its setting cannot race
        // with another queued job.
        auto fn = reinterpret_cast<int (*)(const char*)>(api_.symbol(exportName.c_str()));
        if (!fn) return error(501, "this library has no " + exportName);
        if (transferRunning_) return error(409, "a transfer is running");
        // A finished transfer thread must be joined before transfer_ is assigned again, because
        // assigning to a joinable std::thread calls std::terminate.
        if (transfer_.joinable()) transfer_.join();
        // The flag and label are set before the thread starts, so run() switches from samples to
        // progress on its next pass, and other library requests get 409.
        transferRunning_ = true;
        transferLabel_ = label;
        Json started = Json::object();
        started.set("operation", Json::string(label));
        started.set("state", Json::string("running"));
        hub_.publish("transfer", std::move(started));
        // Runs the blocking import or export call. A result of 1 counts as done and any other
        // value as failed.
        transfer_ = std::thread([this, fn, label, path, download] {
            const int result = fn(path.c_str());
            Json done = Json::object();
            done.set("operation", Json::string(label));
            done.set("state", Json::string(result == 1 ? "done" : "failed"));
            done.set("result", Json::integer(result));
            // Only a successful transfer that was given a download link (the export) offers it to
            // the page.
            if (result == 1 && !download.empty()) done.set("download", Json::string(download));
            if (result != 1) done.set("message", Json::string(label + " failed; the trace says why"));
            // A last progress event is published before "done", so the page sees the final record
            // counts.
            publishProgress();
            hub_.publish("transfer", std::move(done));
            // Cleared last, so requests are refused until the end event has gone out.
            transferRunning_ = false;
        });
        Reply r;
        r.body.set("started", Json::string(label));
        return r;
    }

    // ---- captures: the library records the wire into a file of the panel's folder ------

    std::string capturesDir() const { return (fs::path(files_) / "captures").string(); }

    // The name has already been checked by the route. The folder is made if needed, an existing
    // file is refused with 409, and the library is asked to record into the new path, which it
    // confirms with 1.
    Reply startCapture(const std::string& name) {
        if (!capture_) return error(501, "this library has no KestroCapture");
        const fs::path path = fs::path(capturesDir()) / name;
        std::error_code ec;
        fs::create_directories(capturesDir(), ec);
        if (fs::exists(path, ec)) return error(409, name + " exists; choose another name");
        // On failure captureFile_ keeps the previous file, so the page still sees that one, now as
        // stopped.
        if (capture_(path.c_str()) != 1) {
            // A capture that ran was closed before the new file was tried.
            captureRunning_ = false;
            publishCapture();
            return error(500, "the library could not make " + path.string());
        }
        captureFile_ = path.string();
        captureName_ = name;
        captureRunning_ = true;
        publishCapture();
        return captureState();
    }

    // Works for a capture from KESTRO_CAPTURE too. Afterwards captureFile_ and captureName_ stay
    // set, so captureJson can offer the finished page capture for download.
    Reply stopCapture() {
        if (!capture_) return error(501, "this library has no KestroCapture");
        if (!captureRunning_) return error(409, "no capture runs");
        capture_(nullptr);  // writes what is queued and closes the file
        captureRunning_ = false;
        publishCapture();
        return captureState();
    }

    Reply captureState() {
        Reply r;
        r.body = captureJson();
        return r;
    }

private:
    // "available" says whether the library has KestroCapture. "file" and "size" are shown for any
    // known capture, with size 0 when it cannot be read. A download link such as
    // "/api/captures/run1.pcapng" appears only for a page capture that has stopped.
    Json captureJson() {
        Json c = Json::object();
        c.set("available", Json::boolean(capture_ != nullptr));
        c.set("running", Json::boolean(captureRunning_));
        if (!captureFile_.empty()) {
            std::error_code ec;
            const auto size = fs::file_size(captureFile_, ec);
            c.set("file", Json::string(captureFile_));
            c.set("size", Json::integer(ec ? 0 : static_cast<long long>(size)));
            // Only the page's own captures (in the panel's folder) can be downloaded.
            if (!captureName_.empty()) {
                c.set("name", Json::string(captureName_));
                if (!captureRunning_) c.set("download", Json::string("/api/captures/" + captureName_));
            }
        }
        return c;
    }

    // Publishing it every second in run() lets the page follow a growing file's size.
    void publishCapture() { hub_.publish("capture", captureJson()); }

    // The reply lists every byte of the packet as an integer and the known fields from
    // decodePacket. Error codes in those fields are turned into text through the session.
    Reply packetReply(int number, int index, const unsigned char* bytes, const PanelPacket& info) {
        Reply r;
        r.body.set("number", Json::integer(number));
        r.body.set("index", Json::integer(index));
        r.body.set("name", Json::string(info.name));
        Json data = Json::array();
        for (int i = 0; i < info.length; ++i) data.push(Json::integer(bytes[i]));
        r.body.set("bytes", std::move(data));
        r.body.set("fields", decodePacket(number, bytes, [this](int code) { return s_.errorText(code); }));
        return r;
    }

    // Each pass swaps the queued jobs out under the lock and runs them without it, so HTTP threads
    // can keep queueing. Then come the periodic work items: transfer progress instead of a sample
    // while a transfer runs, link statistics every 2 s, the capture state every 1 s and new trace
    // lines every 500 ms.
    void run() {
        auto nextSample = Clock::now();
        auto nextStats = Clock::now();
        auto nextTrace = Clock::now();
        auto nextCapture = Clock::now();
        while (true) {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Jobs queued after this point are never run. Their callers either time out or get
                // "stopping" from call().
                if (stopping_) break;
                jobs.swap(jobs_);
            }
            // Jobs run in the order they were queued, one at a time, as the library requires.
            for (auto& job : jobs) job();
            const auto now = Clock::now();
            // During a transfer only progress is read. A sampleNow_ request stays pending, so a
            // sample follows as soon as the transfer ends.
            if (transferRunning_) {
                publishProgress();
            } else if (now >= nextSample || sampleNow_) {
                sampleNow_ = false;
                sample();
                // The next regular sample is due one second after this one, even when this one was
                // forced.
                nextSample = now + std::chrono::seconds(1);
            }
            if (now >= nextStats) {
                publishStats();
                nextStats = now + std::chrono::seconds(2);
            }
            if (now >= nextCapture) {
                publishCapture();
                nextCapture = now + std::chrono::seconds(1);
            }
            if (now >= nextTrace) {
                followTrace();
                nextTrace = now + std::chrono::milliseconds(500);
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait lasts at most 100 ms, so the periodic checks above run about ten times a
            // second even when nothing wakes the loop.
            wake_.wait_for(lock, std::chrono::milliseconds(100),
                           [this] { return stopping_ || !jobs_.empty() || sampleNow_.load(); });
        }
    }

    // The notifications, on a thread of their own: a sample that waits for the generator
    // (during an exposure the link is busy with the handshake) does not hold them up.
    void listen() {
        // The 100 ms timeout bounds how long a stop waits for this thread, since stopping_ is
        // checked after each wait.
        while (!stopping_) {
            MessageView m{};
            if (s_.nextNotification(m, 100)) notification(m);
        }
    }

    // Every message becomes a "notification" event with time, wParam, lParam and meaning, plus the
    // error text when its wParam carries an error code. Messages with wParam 6 or 5 are also
    // published as "error" events, and a state change asks the driver for an immediate sample.
    void notification(const MessageView& m) {
        Json e = Json::object();
        e.set("time", Json::number(wallSeconds(), 3));
        e.set("wParam", Json::integer(static_cast<long long>(m.wParam)));
        e.set("lParam", Json::integer(static_cast<long long>(m.lParam)));
        e.set("meaning", Json::string(notificationMeaning(m.wParam, m.lParam)));
        std::string text;
        if (notificationCarriesError(m.wParam)) {
            text = s_.errorText(static_cast<int>(m.lParam));
            e.set("errorText", Json::string(text));
        }
        hub_.publish("notification", std::move(e));
        if (m.wParam == 6 || m.wParam == 5) {
            Json err = Json::object();
            err.set("time", Json::number(wallSeconds(), 3));
            err.set("kind", Json::string(m.wParam == 6 ? "generator error" : "error log entry"));
            err.set("code", Json::integer(static_cast<long long>(m.lParam)));
            // The text looked up above; it stays empty when notificationCarriesError is false for
            // this wParam.
            err.set("text", Json::string(text));
            hub_.publish("error", std::move(err));
        }
        if (m.wParam <= 4) {  // a state change: show it at once
            // Set from the listener thread; the notify below wakes run() out of its wait.
            sampleNow_ = true;
            wake_.notify_all();
        }
    }

    // Builds one "status" event. The link and library mode are always included, and the other
    // groups only when their library functions exist. Currents, times, charge and pulse rates come
    // in tenths and are divided by 10, so radMA returning 125 is shown as 12.5 mA.
    void sample() {
        Json st = Json::object();
        st.set("time", Json::number(wallSeconds(), 3));
        // Any nonzero commState counts as communicating.
        const bool comm = api_.commState() != 0;
        Json link = Json::object();
        link.set("communication", Json::boolean(comm));
        link.set("mode", Json::string(s_.mode() == Mode::Demo        ? "demo"
                                      : s_.mode() == Mode::Simulator ? "simulator"
                                                                     : "device"));
        link.set("text", Json::string(s_.modeText()));
        st.set("link", std::move(link));
        if (api_.stValue) {
            const int state = api_.stValue();
            Json g = Json::object();
            g.set("value", Json::integer(state));
            g.set("meaning", Json::string(generatorStateMeaning(state)));
            st.set("state", std::move(g));
        }
        // Indexed by dllMode_, which starts at 0 and changes only through setMode after the route
        // has limited it to 0..2.
        static const char* const kModes[3] = {"work", "program", "calibration"};
        Json mode = Json::object();
        mode.set("value", Json::integer(dllMode_));
        mode.set("meaning", Json::string(kModes[dllMode_]));
        st.set("libraryMode", std::move(mode));
        if (api_.radKV) {
            Json rad = Json::object();
            rad.set("kv", q(api_.radKV(1, 0), 0, "kV"));
            rad.set("ma", q(api_.radMA(1, 0) / 10.0, 1, "mA"));
            rad.set("ms", q(api_.radMS(1, 0) / 10.0, 1, "ms"));
            rad.set("mas", q(api_.radMX(1, 0) / 10.0, 1, "mAs"));
            if (focus_) {
                const int f = focus_(1, 0);
                // Focus 0 is reported as small and 1 as large. Any other value is shown as its
                // number in text.
                rad.set("focus", Json::string(f == 0 ? "small" : f == 1 ? "large" : std::to_string(f)));
            }
            if (technique_) rad.set("technique", Json::integer(technique_(1, 0)));
            st.set("radiography", std::move(rad));
        }
        // Fluoroscopy is reported only when all three of its readings exist. The two timers are
        // then added only if present.
        if (api_.fluoKV && api_.fluoMA && api_.fluoPPS) {
            Json fl = Json::object();
            fl.set("kv", q(api_.fluoKV(1, 0), 0, "kV"));
            fl.set("ma", q(api_.fluoMA(1, 0) / 10.0, 1, "mA"));
            fl.set("pps", q(api_.fluoPPS(1, 0) / 10.0, 1, "pps"));
            if (api_.accTimer) fl.set("accumulated", Json::integer(api_.accTimer(1)));  // as reported
            if (api_.intTimer) fl.set("integral", Json::integer(api_.intTimer(1)));
            st.set("fluoroscopy", std::move(fl));
        }
        if (api_.postMAS && api_.postTime) {
            Json post = Json::object();
            post.set("mas", q(api_.postMAS() / 10.0, 1, "mAs"));
            post.set("ms", q(api_.postTime() / 10.0, 1, "ms"));
            st.set("postExposure", std::move(post));
        }
        // The heat object is always sent, and is empty when the library has neither heat function.
        Json heat = Json::object();
        if (api_.anodeHeat) heat.set("anode", Json::integer(api_.anodeHeat(1)));
        if (api_.housingHeat) heat.set("housing", Json::integer(api_.housingHeat()));
        st.set("heat", std::move(heat));
        if (api_.genKW) st.set("power", q(api_.genKW(), 0, "kW"));
        hub_.publish("status", std::move(st));
    }

    // Runs every 2 s. Nothing is published when the export is missing or does not return 1. The
    // counters are sent as integers, and the round-trip histogram pairs each bucket label with its
    // count.
    void publishStats() {
        if (!stats_) return;
        KestroLinkStatistics s{};
        if (stats_(&s) != 1) return;
        Json e = Json::object();
        auto put = [&](const char* key, std::uint64_t v) { e.set(key, Json::integer(static_cast<long long>(v))); };
        put("framesSent", s.framesSent);
        put("acknowledged", s.acknowledged);
        put("timedOut", s.timedOut);
        put("retried", s.retried);
        put("naks", s.naks);
        put("checksumErrors", s.checksumErrors);
        put("resyncs", s.resyncs);
        put("droppedUnits", s.droppedUnits);
        put("lateAnswers", s.lateAnswers);
        put("reconnections", s.reconnections);
        static const char* const kBounds[KESTRO_RTT_BUCKETS] = {"<100us", "<250us", "<500us", "<1ms",
                                                                "<2.5ms", "<5ms",   "<10ms",  "<25ms",
                                                                "<50ms",  "<100ms", "<250ms", ">=250ms"};
        Json hist = Json::array();
        for (int i = 0; i < KESTRO_RTT_BUCKETS; ++i) {
            Json b = Json::object();
            b.set("bucket", Json::string(kBounds[i]));
            b.set("count", Json::integer(static_cast<long long>(s.roundTripUs[i])));
            hist.push(std::move(b));
        }
        e.set("roundTrip", std::move(hist));
        hub_.publish("stats", std::move(e));
    }

    // A negative result means no progress could be read, and nothing is sent. This runs on the
    // driver thread during a transfer, and once more on the transfer thread just before its end
    // event.
    void publishProgress() {
        if (!progress_) return;
        KestroTransferProgress p{};
        if (progress_(&p) < 0) return;
        Json e = Json::object();
        e.set("operation", Json::string(transferLabel_));
        e.set("running", Json::boolean(p.running != 0));
        e.set("done", Json::integer(p.recordsDone));
        e.set("total", Json::integer(p.recordsTotal));
        e.set("elapsedMs", Json::integer(static_cast<long long>(p.elapsedMs)));
        // strnlen bounds the section name by its fixed array, so a name that fills the array
        // without a terminator is still read correctly.
        e.set("section", Json::string(std::string(p.section, strnlen(p.section, sizeof p.section))));
        e.set("sectionNumber", Json::integer(p.sectionNumber));
        e.set("sectionCount", Json::integer(p.sectionCount));
        hub_.publish("progress", std::move(e));
    }

    // New lines of the day's trace, sent and received marked, error items with their text.
    void followTrace() {
        // A new day's path restarts reading at offset 0 and drops any unfinished line from the
        // previous file.
        const std::string now = todaysTraceFile(s_.hostDir());
        if (now != tracePath_) {
            tracePath_ = now;
            traceOffset_ = 0;
            tracePartial_.clear();
        }
        std::error_code ec;
        // A missing trace counts as size 0, so nothing is read until it appears.
        const std::uintmax_t size = fs::exists(tracePath_, ec) ? fs::file_size(tracePath_, ec) : 0;
        // A file that shrank (truncated or replaced) is read again from its start.
        if (size < traceOffset_) traceOffset_ = 0;
        if (size == traceOffset_) return;
        // A page opened later shows the last lines, not the whole day.
        if (traceOffset_ == 0 && size > 64 * 1024) traceOffset_ = size - 64 * 1024;
        std::ifstream in(tracePath_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(traceOffset_));
        // At most 256 KiB per pass, so a large backlog is read over several passes 500 ms apart.
        // For example, a first look at a 200 KiB file starts at 136 KiB and reads the last 64 KiB.
        std::string chunk(static_cast<std::size_t>(std::min<std::uintmax_t>(size - traceOffset_, 256 * 1024)), '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // gcount gives the bytes actually read, so the offset advances only by what was received.
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        traceOffset_ += chunk.size();
        tracePartial_ += chunk;
        Json lines = Json::array();
        std::size_t at;
        // Only complete lines are sent. Text after the last newline waits in tracePartial_ until
        // the rest of it arrives.
        while ((at = tracePartial_.find('\n')) != std::string::npos) {
            lines.push(traceLine(tracePartial_.substr(0, at)));
            tracePartial_.erase(0, at + 1);
        }
        if (lines.empty()) return;
        Json e = Json::object();
        e.set("file", Json::string(tracePath_));
        e.set("lines", std::move(lines));
        hub_.publish("trace", std::move(e));
    }

    // A line is split into time, direction and text. A timestamp is recognised when the line has
    // at least 26 characters, characters 23..25 are spaces, character 4 is '-' and character 10 is
    // a space; the first 23 characters are then taken as the time.
    Json traceLine(std::string s) {
        static const std::string kSent = "UI sent command            : ";
        static const std::string kReceived = "Got command from GEN :";
        while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
        Json l = Json::object();
        std::string time;
        if (s.size() >= 26 && s.compare(23, 3, "   ") == 0 && s[4] == '-' && s[10] == ' ') {
            time = s.substr(0, 23);
            s = s.substr(26);
        }
        std::string direction = "note", text = s;
        // rfind(prefix, 0) == 0 is a starts-with test. A line without either prefix stays a "note"
        // with its whole text.
        if (s.rfind(kSent, 0) == 0) {
            direction = "sent";
            text = s.substr(kSent.size());
        } else if (s.rfind(kReceived, 0) == 0) {
            direction = "received";
            text = s.substr(kReceived.size());
        }
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        l.set("time", Json::string(time));
        l.set("direction", Json::string(direction));
        l.set("text", Json::string(text));
        long n = 0;
        // Only a sent or received item of exactly five characters, starting with ER or EL and
        // followed by a number, is treated as an error. For example, "ER123" gets error 123 and
        // its text from the session.
        if (direction != "note" && text.size() == 5 && (text.rfind("ER", 0) == 0 || text.rfind("EL", 0) == 0) &&
            parseInteger(text.substr(2), n)) {
            l.set("error", Json::integer(n));
            l.set("errorText", Json::string(s_.errorText(static_cast<int>(n))));
        }
        return l;
    }

    Session& s_;
    Api& api_;
    Hub& hub_;
    const bool allowWrites_;
    const std::string files_;
    // These stay null when the library lacks the export, and each use checks for that.
    int (*stats_)(KestroLinkStatistics*) = nullptr;
    int (*progress_)(KestroTransferProgress*) = nullptr;
    int (*focus_)(unsigned char, int) = nullptr;
    int (*technique_)(unsigned char, int) = nullptr;
    int (*capture_)(const char*) = nullptr;

    // The capture (driver thread only): the file, and its name when the page started it.
    bool captureRunning_ = false;
    // The capture shown to the page. It is set from KESTRO_CAPTURE or by startCapture, and kept
    // after a stop so its size and download remain visible.
    std::string captureFile_;
    // Empty for a capture from the command line, which is what keeps it from being downloaded or
    // closed by stop().
    std::string captureName_;

    // Guards jobs_, and pairs with wake_ so a stop or a new job ends run()'s wait.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    // Atomic because listen() reads it without the mutex.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::thread listener_;
    // Set by setValue, setMode and notifications, and cleared by run() when it takes a sample.
    std::atomic<bool> sampleNow_{false};
    int dllMode_ = 0;  // start-up leaves the library in work mode

    std::thread transfer_;
    // Set on the driver thread and cleared on the transfer thread. run() and the request methods
    // read it.
    std::atomic<bool> transferRunning_{false};
    // Read by publishProgress on both the driver and the transfer thread. It is written only while
    // no transfer runs.
    std::string transferLabel_;

    std::string tracePath_;
    // Bytes of tracePath_ already consumed. tracePartial_ holds what came after the last newline.
    std::uintmax_t traceOffset_ = 0;
    std::string tracePartial_;
};

// ---- the service console: transfers in a child `kestro console` -----------------------------

// One transfer at a time, on a thread of its own; its progress and end come as "console"
// events. The generator's session is not involved (see console_job.h).
class ConsoleTransfers {
public:
    // base_ is a template of program, global options and environment, copied for each transfer
    // with that transfer's subcommand appended. An empty device means no console port, and the
    // routes then refuse.
    ConsoleTransfers(Hub& hub, ConsoleChildSetup base, std::string device, std::string filesDir)
        : hub_(hub), base_(std::move(base)), device_(std::move(device)), files_(std::move(filesDir)) {}
    ~ConsoleTransfers() { stop(); }

    const std::string& device() const { return device_; }
    bool running() const { return running_.load(); }

    // stop_ is also passed to the running child, which ends it. The join then waits for run() to
    // publish its final event. stop_ is never cleared.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // A download of file to the console with the operation (1..8, 11).
    Reply download(const std::string& file, int operation, long long size) {
        ConsoleChildSetup child = base_;
        child.args.insert(child.args.end(), {"console", "download", file, "--op", std::to_string(operation),
                                             "--console-device", device_});
        return start("download", std::move(child), size, "", "");
    }

    // A parameter frame: operation 9 or 10 with its byte, one frame and no file.
    Reply parameter(int operation, int param) {
        ConsoleChildSetup child = base_;
        child.args.insert(child.args.end(),
                          {"console", "download", "parameter-frame", "--op", std::to_string(operation), "--param",
                           std::to_string(param), "--console-device", device_});
        return start("parameter", std::move(child), 0, "", "");
    }

    // An upload of the console's AprStruct.bin (structure) or AprData.bin into the
    // panel's folder, offered as a file when it is complete.
    Reply upload(bool structure, const std::string& stamp) {
        const std::string name = structure ? "AprStruct.bin" : "AprData.bin";
        const fs::path dir = fs::path(files_) / ("receiving-" + stamp);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Driver::error(500, "cannot make " + dir.string() + ": " + ec.message());
        ConsoleChildSetup child = base_;
        child.args.insert(child.args.end(), {"console", "upload", dir.string(), structure ? "--struct" : "--data",
                                             "--console-device", device_});
        return start("upload", std::move(child), 0, (dir / name).string(), "upload-" + stamp + "-" + name);
    }

private:
    Reply start(const std::string& operation, ConsoleChildSetup child, long long size, const std::string& received,
                const std::string& offered) {
        // Only one console transfer at a time. A finished thread is joined before thread_ is
        // assigned again, because assigning to a joinable std::thread calls std::terminate.
        if (running_) return Driver::error(409, "a console transfer is running");
        if (thread_.joinable()) thread_.join();
        running_ = true;
        Json started = Json::object();
        started.set("operation", Json::string(operation));
        started.set("state", Json::string("running"));
        started.set("done", Json::integer(0));
        started.set("total", Json::integer(size));
        // The page sees "running" with done 0 and the expected total before the child starts.
        hub_.publish("console", std::move(started));
        thread_ = std::thread([this, operation, child = std::move(child), size, received, offered] {
            run(operation, child, size, received, offered);
        });
        Reply r;
        r.body.set("started", Json::string(operation));
        return r;
    }

    void run(const std::string& operation, const ConsoleChildSetup& child, long long size, const std::string& received,
             const std::string& offered) {
        // Builds a console event without publishing it. The callers publish it, or add fields
        // first.
        auto publish = [&](const char* state, long long done, long long total) {
            Json e = Json::object();
            e.set("operation", Json::string(operation));
            e.set("state", Json::string(state));
            e.set("done", Json::integer(done));
            e.set("total", Json::integer(total));
            return e;
        };
        long long lastReceived = -1;
        auto lastTick = Clock::now();
        // The first callback publishes the child's reported progress. The second runs while the
        // child works and, at most every 250 ms, publishes the growing size of an upload file when
        // it has changed, with a total of 0.
        const ConsoleChildResult r = runConsoleChild(
            child, [&](long long done, long long total) { hub_.publish("console", publish("running", done, total)); },
            [&] {
                // An upload shows the bytes received so far (the file grows as they come).
                if (received.empty() || Clock::now() - lastTick < std::chrono::milliseconds(250)) return;
                lastTick = Clock::now();
                std::error_code ec;
                const auto n = fs::file_size(received, ec);
                if (!ec && static_cast<long long>(n) != lastReceived) {
                    lastReceived = static_cast<long long>(n);
                    hub_.publish("console", publish("running", lastReceived, 0));
                }
            },
            stop_);
        // With --json the document is one line; "finished":true is the console's 0x04.
        const bool confirmed = r.document.find("\"finished\":true") != std::string::npos;
        // Keeps only the last nonempty line of the child's error output, without its "kestro: "
        // prefix. For example, "...\nkestro: no answer\n" becomes "no answer".
        std::string why = r.errors;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        if (const auto at = why.rfind('\n'); at != std::string::npos) why = why.substr(at + 1);
        if (why.rfind("kestro: ", 0) == 0) why = why.substr(8);
        // The state follows the exit code. done and total are both the expected size; the upload
        // branch replaces them with the received size.
        Json done = publish(r.exitCode == 0 ? "done" : "failed", size, size);
        if (r.exitCode == 0 && operation == "parameter") {
            const bool answered = r.document.find("\"answered\":true") != std::string::npos;
            done.set("message", Json::string(answered ? "the console acknowledged the frame"
                                                      : "sent; the console did not answer within 6 s"));
        } else if (r.exitCode == 0 && operation == "download") {
            done.set("confirmed", Json::boolean(confirmed));
            done.set("message", Json::string(confirmed ? "the console confirmed the download (0x04)"
                                                       : "every block acknowledged; the console sent no end byte"));
        } else if (r.exitCode == 0) {
            std::error_code ec;
            const fs::path target = fs::path(files_) / offered;
            fs::rename(received, target, ec);
            const auto n = ec ? 0 : fs::file_size(target, ec);
            done.set("done", Json::integer(static_cast<long long>(n)));
            done.set("total", Json::integer(static_cast<long long>(n)));
            if (ec) {
                done.set("state", Json::string("failed"));
                done.set("message", Json::string("the received file could not be kept: " + ec.message()));
            } else {
                done.set("message", Json::string(fs::path(received).filename().string() + " received, " +
                                                 std::to_string(n) + " bytes"));
                done.set("download", Json::string("/api/files/" + offered));
            }
            // fs::remove deletes only an empty directory, so this clears the receiving folder just
            // after a successful move.
            fs::remove(fs::path(received).parent_path(), ec);
        } else {
            // A stop takes precedence. Otherwise the error text is used, or the exit code when
            // there is none.
            done.set("message", Json::string(stop_         ? "stopped: the panel is ending"
                                             : why.empty() ? "kestro console ended with " + std::to_string(r.exitCode)
                                                           : why));
            if (!received.empty()) {
                std::error_code ec;
                fs::remove_all(fs::path(received).parent_path(), ec);
            }
        }
        hub_.publish("console", std::move(done));
        // Cleared after the final event, so a new transfer is refused until the page has seen this
        // one end.
        running_ = false;
    }

    Hub& hub_;
    const ConsoleChildSetup base_;
    const std::string device_;
    const std::string files_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
};

// ---- the HTTP side -------------------------------------------------------------------------

void sendJson(httplib::Response& res, const Reply& r) {
    // Every driver Reply goes out with its status and its body as JSON.
    res.status = r.status;
    res.set_content(r.body.dump(), "application/json");
}

// A missing parameter gives the fallback and succeeds, and a present one must parse. Callers pick
// fallbacks such as -1 or 0 that their range check then rejects, so a missing required value
// becomes a 400.
bool parseIntParam(const httplib::Request& req, const char* name, long& value, long fallback) {
    if (!req.has_param(name)) {
        value = fallback;
        return true;
    }
    return parseInteger(req.get_param_value(name), value);
}

// The import check: the library refuses a file that is not a complete generator data file
// before sending anything; the panel checks the same before it asks for confirmation.
std::string dataFileProblem(const std::string& bytes) {
    // A valid file has at least 280004 bytes, and the four bytes at 280000..280003 are FF 01 FF
    // 01. A file of 280003 bytes fails the first test.
    if (bytes.size() < 280004)
        return "the file is shorter than 280004 bytes, so it is not a complete generator data file";
    if (static_cast<unsigned char>(bytes[280000]) != 0xFF || bytes[280001] != 0x01 ||
        static_cast<unsigned char>(bytes[280002]) != 0xFF || bytes[280003] != 0x01)
        return "the file has no end mark FF 01 FF 01 at 280000";
    return "";
}

// The compatibility block is read only for a file that passed dataFileProblem, so every index used
// is inside it. The count is big-endian, so bytes 00 03 give 3. "features" is the byte after the
// count, sent only when the count is above 0.
Json checkDataFile(const std::string& bytes) {
    Json c = Json::object();
    c.set("size", Json::integer(static_cast<long long>(bytes.size())));
    const std::string why = dataFileProblem(bytes);
    c.set("ok", Json::boolean(why.empty()));
    if (!why.empty()) {
        c.set("problem", Json::string(why));
        return c;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The compatibility block at 279000: CC 01 BB 01, a count, then the feature byte.
    if (b[279000] == 0xCC && b[279001] == 0x01 && b[279002] == 0xBB && b[279003] == 0x01) {
        const unsigned count = static_cast<unsigned>(b[279004]) << 8 | b[279005];
        c.set("featureBytes", Json::integer(count));
        if (count > 0) c.set("features", Json::integer(b[279006]));
    }
    return c;
}

// The HTTP server with everything the guards need: the token, the cookie name for this port, the
// Host values accepted, and the folder of the page.
struct Server {
    httplib::Server http;
    std::string token;
    // Named after the port because browsers do not separate cookies by port, so panels on
    // different ports would otherwise overwrite each other's token.
    std::string cookieName;
    std::vector<std::string> hosts;  // accepted Host header values
    bool anyAddress = false;         // --listen: also any address literal with the port
    std::string portSuffix;          // ":8700"
    // The front-end folder; readFile serves the page and its assets from it.
    fs::path web;
};

// The token is accepted from the "token" query parameter, the X-Kestro-Token header, or a cookie
// of this port's name. The Cookie header is split on ';' and leading spaces are trimmed, and the
// cookie name must match exactly.
bool authorised(const Server& sv, const httplib::Request& req) {
    if (req.has_param("token") && sameText(req.get_param_value("token"), sv.token)) return true;
    if (sameText(req.get_header_value("X-Kestro-Token"), sv.token)) return true;
    const std::string cookies = req.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        std::string pair = cookies.substr(at, end - at);
        while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == sv.cookieName && sameText(pair.substr(eq + 1), sv.token))
            return true;
        at = end + 1;
    }
    return false;
}

// An address written as digits (IPv4) or in brackets (IPv6): no name that DNS could
// rebind to another machine.
bool addressLiteral(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.find_first_not_of("0123456789abcdef:.", 1) == host.size() - 1;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool knownHost(const Server& sv, const std::string& host) {
    const std::string h = lower(host);
    for (const std::string& ok : sv.hosts)
        if (h == ok) return true;
    // Listening on another address (a wildcard one included), a browser elsewhere names
    // this machine by one of its addresses: any address literal with this port will do.
    const std::size_t colon = h.rfind(':');
    return sv.anyAddress && colon != std::string::npos && h.substr(colon) == sv.portSuffix &&
           addressLiteral(h.substr(0, colon));
}

// Writes a JSON {"error": ...} body with the given status. The guards and file routes use it.
void refuse(httplib::Response& res, int status, const std::string& why) {
    Json e = Json::object();
    e.set("error", Json::string(why));
    res.status = status;
    res.set_content(e.dump(), "application/json");
}

// Unknown extensions are served as octet-stream; with nosniff set, the browser does not guess
// another type.
std::string contentType(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".map") return "application/json";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

// Uses the running executable's folder. When it is the build tree's tool folder and both build
// macros are defined, the built front end there is used; otherwise it is ../share/kestro/panel
// relative to the executable's folder.
fs::path defaultWebDir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
#if defined(KESTRO_PANEL_BUILD_WEB_DIR) && defined(KESTRO_BUILD_TREE_TOOL_DIR)
    if (!ec && self.parent_path() == fs::path(KESTRO_BUILD_TREE_TOOL_DIR)) return KESTRO_PANEL_BUILD_WEB_DIR;
#endif
    return self.parent_path() / ".." / "share" / "kestro" / "panel";
}

// Reads the whole file in binary. It fails only when the file cannot be opened.
bool readFile(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Allows 1..100 characters of letters, digits, '-', '_' and '.', not starting with '.'. Since no
// '/' can appear, a name always stays inside the folder it is joined to: ".x" and "a/b" are
// refused, "a.b" is allowed.
bool safeName(const std::string& name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// Local time as YYYYMMDD-HHMMSS. It names exports, uploads and received files, so their names sort
// by time to the second.
std::string stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

// Every request: a Host of this server, no foreign Origin, the token; every answer: not
// to be cached, framed or sniffed.
void guardRoutes(Server& sv) {
    // The checks run before any route, in this order: the Host header, then the Origin, then the
    // token. The first failure answers 403 with JSON, and the route never runs.
    httplib::Server& h = sv.http;
    h.set_pre_routing_handler([&sv](const httplib::Request& req, httplib::Response& res) {
        if (!knownHost(sv, req.get_header_value("Host"))) {
            refuse(res, 403, "this server answers only requests for its own address");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin")) {
            const std::string origin = lower(req.get_header_value("Origin"));
            if (origin.rfind("http://", 0) != 0 || !knownHost(sv, origin.substr(7))) {
                refuse(res, 403, "requests from other pages are refused");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (!authorised(sv, req)) {
            refuse(res, 403, "the panel needs its token: open the address kestro panel printed");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Added to each routed answer, so no API reply or page is cached, displayed inside a frame, or
    // sent on as a Referer.
    h.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
    });
}

// The page and its scripts and styles.
void pageRoutes(Server& sv) {
    httplib::Server& h = sv.http;
    // Reads the file on each request, so a rebuilt front end is served without a restart. A
    // missing file gives a 404 that names the path looked for.
    auto serveFile = [&sv](const std::string& name, httplib::Response& res) {
        std::string body;
        if (!readFile(sv.web / name, body)) {
            refuse(res, 404, "the panel's page is missing (" + (sv.web / name).string() + ")");
            return;
        }
        res.set_content(body, contentType(name).c_str());
    };
    h.Get("/", [&sv, serveFile](const httplib::Request&, httplib::Response& res) {
        // The token from the address becomes a cookie of this port, so that the page's
        // own requests (scripts, the event stream) carry it.
        res.set_header("Set-Cookie", sv.cookieName + "=" + sv.token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
        serveFile("index.html", res);
    });
    // The pattern admits only these four names. matches[1] is then the bare file name, so no other
    // path reaches readFile.
    h.Get(R"(/(panel\.js|panel\.css|panel\.js\.map|panel\.css\.map))",
          [serveFile](const httplib::Request& req, httplib::Response& res) { serveFile(req.matches[1], res); });
}

// What the page reads: the panel's settings and the generator's packets.
void readRoutes(httplib::Server& h, Driver& driver, ConsoleTransfers& console, const PanelOptions& options) {
    // Answered on the HTTP thread without the driver: the options, the session's mode text and
    // host directory, the console device, the packet table, and the eight settable values with
    // their ranges.
    h.Get("/api/info", [&driver, &console, &options](const httplib::Request&, httplib::Response& res) {
        Reply r;
        r.body.set("allowWrites", Json::boolean(options.allowWrites));
        r.body.set("mode", Json::string(driver.session().modeText()));
        r.body.set("hostDir", Json::string(driver.session().hostDir()));
        r.body.set("console", Json::string(console.device()));
        r.body.set("packets", packetList());
        Json values = Json::array();
        for (const char* n : {"kv", "ma", "ms", "mas", "density", "fluo-kv", "fluo-ma", "fluo-pps"}) {
            const ValueSpec* v = findValue(n);
            Json j = Json::object();
            j.set("name", Json::string(v->name));
            j.set("label", Json::string(v->label));
            j.set("range", Json::string(rangeText(*v)));
            values.push(std::move(j));
        }
        r.body.set("values", std::move(values));
        sendJson(res, r);
    });

    h.Get("/api/packet", [&driver](const httplib::Request& req, httplib::Response& res) {
        long n = 0, index = 0;
        // A missing n becomes 0, which readPacket refuses as outside 1..25. A missing index
        // becomes 0.
        if (!parseIntParam(req, "n", n, 0) || !parseIntParam(req, "index", index, 0))
            return sendJson(res, Driver::error(400, "n and index are numbers"));
        sendJson(res, driver.call([&driver, n, index] {
            return driver.readPacket(static_cast<int>(n), static_cast<int>(index));
        }));
    });
}

// Writes: only with --allow-writes.
bool writesRefused(const PanelOptions& options, httplib::Response& res) {
    // Returns true after having written the 403, so each write route can simply return.
    if (options.allowWrites) return false;
    refuse(res, 403, "the panel was started without --allow-writes: it changes neither the generator nor the console");
    return true;
}

void writeRoutes(httplib::Server& h, Driver& driver, const PanelOptions& options) {
    h.Post("/api/set", [&driver, &options](const httplib::Request& req, httplib::Response& res) {
        if (writesRefused(options, res)) return;
        const std::string name = req.get_param_value("name"), value = req.get_param_value("value");
        sendJson(res, driver.call([&driver, name, value] { return driver.setValue(name, value); }));
    });
    h.Post("/api/mode", [&driver, &options](const httplib::Request& req, httplib::Response& res) {
        if (writesRefused(options, res)) return;
        long mode = 0;
        // A missing value falls back to -1, so the range check turns it into the same 400.
        if (!parseIntParam(req, "value", mode, -1) || mode < 0 || mode > 2)
            return sendJson(res, Driver::error(400, "the library mode is 0, 1 or 2"));
        sendJson(res, driver.call([&driver, mode] { return driver.setMode(static_cast<int>(mode)); }));
    });
    h.Post("/api/packet", [&driver, &options](const httplib::Request& req, httplib::Response& res) {
        if (writesRefused(options, res)) return;
        long n = 0, index = 0;
        if (!parseIntParam(req, "n", n, 0) || !parseIntParam(req, "index", index, 0))
            return sendJson(res, Driver::error(400, "n and index are numbers"));
        std::vector<unsigned char> data;
        // The hex parameter is split on whitespace, and each word must be one or two hex digits.
        // "0a ff 3" gives 10, 255, 3, while "100", "0x" and "-1" are refused. An empty list
        // reaches writePacket, which refuses it.
        std::istringstream words(req.get_param_value("hex"));
        std::string w;
        while (words >> w) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(w.c_str(), &end, 16);
            if (w.size() > 2 || *end != '\0' || v > 255)
                return sendJson(res, Driver::error(400, "bad hex byte '" + w + "'"));
            data.push_back(static_cast<unsigned char>(v));
        }
        sendJson(res, driver.call([&driver, n, index, data] {
            return driver.writePacket(static_cast<int>(n), static_cast<int>(index), data);
        }));
    });
}

void fileRoutes(httplib::Server& h, Driver& driver, const PanelOptions& options) {
    // ---- export: reads the generator, allowed without --allow-writes ----------------------
    h.Post("/api/export", [&driver](const httplib::Request&, httplib::Response& res) {
        const std::string name = "export-" + stamp() + ".dat";
        const std::string path = (fs::path(driver.filesDir()) / name).string();
        sendJson(res, driver.call([&driver, path, name] {
            return driver.startTransfer("IO_ExportGenData", "export", path, "/api/files/" + name);
        }));
    });
    h.Get(R"(/api/files/([A-Za-z0-9._-]+))", [&driver](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        std::string body;
        // The panel's own exports and the files uploaded from the console, nothing else.
        if (!safeName(name) || (name.rfind("export-", 0) != 0 && name.rfind("upload-", 0) != 0) ||
            !readFile(fs::path(driver.filesDir()) / name, body))
            return refuse(res, 404, "no such file");
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content(body, "application/octet-stream");
    });

    // ---- import: the upload is checked first; the import itself is a second request -------
    h.Post("/api/import/check", [&driver, &options](const httplib::Request& req, httplib::Response& res) {
        // The upload is checked, and only a file that passes is kept as import-STAMP.dat. Its id
        // is returned only when it was written completely; a failed check returns the problem and
        // no id.
        if (writesRefused(options, res)) return;
        if (!req.has_file("file")) return sendJson(res, Driver::error(400, "no file uploaded"));
        const httplib::MultipartFormData file = req.get_file_value("file");
        Reply r;
        r.body = checkDataFile(file.content);
        r.body.set("name", Json::string(file.filename));
        if (dataFileProblem(file.content).empty()) {
            const std::string id = "import-" + stamp() + ".dat";
            std::ofstream out(fs::path(driver.filesDir()) / id, std::ios::binary | std::ios::trunc);
            out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
            if (out) r.body.set("id", Json::string(id));
        }
        sendJson(res, r);
    });
    h.Post("/api/import", [&driver, &options](const httplib::Request& req, httplib::Response& res) {
        if (writesRefused(options, res)) return;
        const std::string id = req.get_param_value("id");
        // Without "kind" the whole import (IO_ImportGenData) is chosen. Each kind maps to its
        // library export and to the label its events carry.
        const std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "all";
        static const std::map<std::string, std::pair<const char*, const char*>> kKinds = {
            {"all", {"IO_ImportGenData", "import"}},
            {"tube", {"IO_ImportTubeCalibData", "tube calibration import"}},
            {"dap", {"IO_ImportDAPCalibData", "DAP calibration import"}},
            {"aec", {"IO_ImportAECCalibData", "AEC calibration import"}},
            {"other", {"IO_ImportGenOtherData", "other data import"}},
        };
        auto k = kKinds.find(kind);
        if (k == kKinds.end()) return sendJson(res, Driver::error(400, "kind is all, tube, dap, aec or other"));
        std::string body;
        const fs::path path = fs::path(driver.filesDir()) / id;
        if (!safeName(id) || id.rfind("import-", 0) != 0 || !readFile(path, body))
            return sendJson(res, Driver::error(404, "upload the file first"));
        // The kept file is checked again before the library is asked to import it.
        const std::string problem = dataFileProblem(body);
        if (!problem.empty()) return sendJson(res, Driver::error(400, problem));
        const std::string exportName = k->second.first, label = k->second.second;
        sendJson(res, driver.call([&driver, exportName, label, path] {
            return driver.startTransfer(exportName, label, path.string(), "");
        }));
    });
}

// ---- the service console: downloads and uploads change it, so --allow-writes ---------------
void consoleRoutes(httplib::Server& h, Driver& driver, ConsoleTransfers& console, const PanelOptions& options) {
    // The write check comes first (403). Then a missing console port gives 409, so a read-only
    // panel never reveals which one applies.
    auto refused = [&console, &options](httplib::Response& res) {
        if (writesRefused(options, res)) return true;
        if (!console.device().empty()) return false;
        refuse(res, 409, "no console port: start the panel with --console-device PATH");
        return true;
    };
    // The file is checked (and kept) first; the download is a second request.
    h.Post("/api/console/check", [&driver, refused](const httplib::Request& req, httplib::Response& res) {
        if (refused(res)) return;
        if (!req.has_file("file")) return sendJson(res, Driver::error(400, "no file uploaded"));
        const httplib::MultipartFormData file = req.get_file_value("file");
        // Only a file that checkConsoleFile accepts is kept as console-STAMP.bin. The page gets
        // its block count, whether it has an end mark, and the id to download with.
        const ConsoleFileCheck c = checkConsoleFile(file.content);
        Reply r;
        r.body.set("name", Json::string(file.filename));
        r.body.set("size", Json::integer(c.size));
        r.body.set("ok", Json::boolean(c.ok));
        if (!c.ok) r.body.set("problem", Json::string(c.problem));
        if (c.ok) {
            r.body.set("blocks", Json::integer(c.blocks));
            r.body.set("endMark", Json::boolean(c.endMark >= 0));
            const std::string id = "console-" + stamp() + ".bin";
            std::ofstream out(fs::path(driver.filesDir()) / id, std::ios::binary | std::ios::trunc);
            out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
            if (out) r.body.set("id", Json::string(id));
        }
        sendJson(res, r);
    });
    h.Post("/api/console/download", [&driver, &console, refused](const httplib::Request& req, httplib::Response& res) {
        if (refused(res)) return;
        long op = 0;
        // A missing op falls back to 1. Operations 9 and 10 are parameter frames, and they have a
        // route of their own.
        if (!parseIntParam(req, "op", op, 1) || op < 1 || op > 11 || op == 9 || op == 10)
            return sendJson(res, Driver::error(400, "the operation of a file download is 1..8 or 11"));
        const std::string id = req.get_param_value("id");
        const fs::path path = fs::path(driver.filesDir()) / id;
        std::string body;
        if (!safeName(id) || id.rfind("console-", 0) != 0 || !readFile(path, body))
            return sendJson(res, Driver::error(404, "upload the file first"));
        // The kept file is checked again, and its size becomes the total of the transfer's events.
        const ConsoleFileCheck c = checkConsoleFile(body);
        if (!c.ok) return sendJson(res, Driver::error(400, c.problem));
        sendJson(res, console.download(path.string(), static_cast<int>(op), c.size));
    });
    h.Post("/api/console/parameter", [&console, refused](const httplib::Request& req, httplib::Response& res) {
        if (refused(res)) return;
        long op = 0, param = -1;
        // op has no usable fallback: a missing op gives 0, which is refused. param must be present
        // and a single byte.
        if (!parseIntParam(req, "op", op, 0) || (op != 9 && op != 10))
            return sendJson(res, Driver::error(400, "the operation of a parameter frame is 9 or 10"));
        if (!parseIntParam(req, "param", param, -1) || param < 0 || param > 255)
            return sendJson(res, Driver::error(400, "the parameter is a byte 0..255"));
        sendJson(res, console.parameter(static_cast<int>(op), static_cast<int>(param)));
    });
    h.Post("/api/console/upload", [&console, refused](const httplib::Request& req, httplib::Response& res) {
        if (refused(res)) return;
        const std::string kind = req.get_param_value("kind");
        if (kind != "struct" && kind != "data") return sendJson(res, Driver::error(400, "kind is struct or data"));
        // Each upload gets a new stamp for its receiving folder and for its offered name.
        sendJson(res, console.upload(kind == "struct", stamp()));
    });
}

// ---- captures: they record, not change, the generator: the token is enough ----------------
void captureRoutes(httplib::Server& h, Driver& driver) {
    // Only the token is needed. Start and stop go through the driver like any other library call.
    h.Get("/api/capture", [&driver](const httplib::Request&, httplib::Response& res) {
        sendJson(res, driver.call([&driver] { return driver.captureState(); }));
    });
    h.Post("/api/capture/start", [&driver](const httplib::Request& req, httplib::Response& res) {
        // A name, not a path: the file goes into the panel's own folder.
        std::string name = req.get_param_value("name");
        // ".pcapng" is added unless the name already ends with it, so "run1" becomes
        // "run1.pcapng". The 64-character limit applies after this.
        if (name.size() < 7 || name.compare(name.size() - 7, 7, ".pcapng") != 0) name += ".pcapng";
        if (!safeName(name) || name.size() > 64)
            return sendJson(res, Driver::error(400,
                                               "a capture's name is up to 64 letters, digits, '-', '_' and "
                                               "'.', not starting with '.'"));
        sendJson(res, driver.call([&driver, name] { return driver.startCapture(name); }));
    });
    h.Post("/api/capture/stop", [&driver](const httplib::Request&, httplib::Response& res) {
        sendJson(res, driver.call([&driver] { return driver.stopCapture(); }));
    });
    h.Get(R"(/api/captures/([A-Za-z0-9._-]+))", [&driver](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        std::string body;
        // Serves any file in the captures folder that passes safeName.
        if (!safeName(name) || !readFile(fs::path(driver.capturesDir()) / name, body))
            return refuse(res, 404, "no such capture");
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content(body, "application/vnd.tcpdump.pcap");
    });
}

void routes(Server& sv, Driver& driver, ConsoleTransfers& console, const PanelOptions& options) {
    // A 4 MiB limit on request bodies bounds the uploads of data and console files; a complete
    // data file of 280004 bytes fits.
    sv.http.set_payload_max_length(4 * 1024 * 1024);
    // The guards are installed first, so every route below is behind the Host, Origin and token
    // checks.
    guardRoutes(sv);
    pageRoutes(sv);
    readRoutes(sv.http, driver, console, options);
    writeRoutes(sv.http, driver, options);
    fileRoutes(sv.http, driver, options);
    consoleRoutes(sv.http, driver, console, options);
    captureRoutes(sv.http, driver);
}

// `kestro --json ... console ...` as the panel runs it: this program with the panel's
// library and line settings (the console's line takes the generator's settings in the
// library too), in a state folder of its own so that its host directory is not the
// panel's, and without the panel's capture (it would replace the file).
ConsoleChildSetup consoleChild(const Options& o, const fs::path& files) {
    // The child is this executable, given the same library and line settings as global options
    // before its own console subcommand; --library goes first when one was named. Its state folder
    // lies under the panel's files folder, and the removed variables keep it from sharing the
    // panel's capture, host directory and CAN setting.
    ConsoleChildSetup child;
    std::error_code ec;
    child.program = fs::read_symlink("/proc/self/exe", ec).string();
    child.args = {"--json",      "--baud",        o.line.baud,   "--parity",     o.line.parity,
                  "--data-bits", o.line.dataBits, "--stop-bits", o.line.stopBits};
    if (!o.library.empty()) child.args.insert(child.args.begin(), {"--library", o.library});
    child.set = {{"XDG_STATE_HOME", (files / "console-state").string()}};
    child.unset = {"KESTRO_CAPTURE", "KESTRO_HOST_DIR", "KESTRO_CAN"};
    return child;
}

// Binds the server to --listen and --port (any free port when none is given) and sets
// the Host names it answers to; shown is the address for the URL. The reason when it
// cannot listen, else empty.
std::string bindServer(Server& sv, const PanelOptions& options, std::string& shown) {
    // With no port given, the system picks a free one and bind_to_any_port returns it. Either way,
    // the port then names the cookie and completes every accepted Host value.
    int port = options.port;
    if (port == 0) {
        port = sv.http.bind_to_any_port(options.listen);
        if (port <= 0) return "cannot listen on " + options.listen;
    } else if (!sv.http.bind_to_port(options.listen, port)) {
        return "cannot listen on " + options.listen + " port " + std::to_string(port);
    }
    const std::string p = ":" + std::to_string(port);
    sv.cookieName = "kestro_panel_" + std::to_string(port);
    sv.hosts = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
    sv.portSuffix = p;
    shown = options.listen;
    if (options.listenGiven && options.listen != "127.0.0.1") {
        const std::string host =
            options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
        sv.hosts.push_back(lower(host) + p);
        sv.anyAddress = true;
        shown = host;
    }
    return "";
}

// Event stream: each page gets the kept events first, then the new ones as they come.
void eventRoute(Server& sv, Hub& hub) {
    sv.http.Get("/api/events", [&hub](const httplib::Request&, httplib::Response& res) {
        // Asks a buffering proxy in front, such as nginx, to pass events on at once.
        res.set_header("X-Accel-Buffering", "no");
        // Each stream has its own counter starting at 0, so its first take() sends all the kept
        // events.
        auto after = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider("text/event-stream", [&hub, after](std::size_t, httplib::DataSink& sink) {
            if (hub.closed()) return false;  // the main thread closes the hub when interrupted
            std::string text = hub.take(*after, 1000);
            // An SSE comment line sent after a second with no events keeps the connection moving.
            // A write to a page that has gone fails, and that ends the stream.
            if (text.empty()) text = ": keep-alive\n\n";
            return sink.write(text.data(), text.size());
        });
    });
}

}  // namespace

// The setup order matters. The token and web folder are checked before the generator is opened.
// The generator's own port is refused as the console port, and the server is bound before the URL
// is printed. On Ctrl-C, things stop in reverse: the event streams, the HTTP server, the console
// child, the driver's threads, and the session last.
int runPanel(Context& c, const PanelOptions& options) {
    installInterruptHandler();
    Server sv;
    // Each open page holds one thread for its event stream; a pool larger than the
    // library's default leaves room for several pages and their requests.
    sv.http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    sv.token = randomToken();
    if (sv.token.empty()) return c.out.fail(kExitNoConnection, "no random token could be made (/dev/urandom)");
    sv.web = options.webDir.empty() ? defaultWebDir() : fs::path(options.webDir);
    if (!fs::exists(sv.web / "index.html"))
        return c.out.fail(kExitNoConnection, "the panel's page is missing: " + (sv.web / "index.html").string());

    // The simulator started for the panel also plays the service console, on a line of
    // its own; over a device the console's port is --console-device.
    Options opened = c.options;
    // The simulator plays the console only when no --console-device was given.
    opened.simConsole = opened.mode == Mode::Simulator && options.consoleDevice.empty();
    Session session;
    int r = session.open(opened, c.out);
    if (r != kExitDone) return r;

    const fs::path files = fs::path(session.hostDir()) / "panel";
    std::error_code ec;
    fs::create_directories(files, ec);
    Hub hub;
    Driver driver(session, hub, options.allowWrites, files.string());
    std::string consoleDevice = options.consoleDevice;
    // weakly_canonical resolves symbolic links, so a by-id link to the generator's own serial
    // device is caught as well.
    if (!consoleDevice.empty() && session.mode() == Mode::Device &&
        fs::weakly_canonical(consoleDevice, ec) == fs::weakly_canonical(session.device(), ec))
        return c.out.fail(kExitUsage, "--console-device names the generator's own port " + session.device());
    // With the simulator, the console port is the simulator's own console line.
    if (consoleDevice.empty() && session.simulator()) consoleDevice = session.simulator()->consolePath();
    ConsoleTransfers console(hub, consoleChild(c.options, files), consoleDevice, files.string());

    std::string shown;
    if (const std::string why = bindServer(sv, options, shown); !why.empty()) return c.out.fail(kExitNoConnection, why);
    eventRoute(sv, hub);
    routes(sv, driver, console, options);

    // The token in the URL is what lets the first page load set the cookie. This URL is the only
    // line printed to standard output.
    const std::string url = "http://" + shown + sv.portSuffix + "/?token=" + sv.token;
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    // Any --listen other than the loopback names makes the panel reachable from other machines, so
    // a warning is printed. It says whether writes are allowed too.
    if (options.listenGiven && options.listen != "127.0.0.1" && options.listen != "localhost" &&
        options.listen != "::1")
        std::fprintf(stderr,
                     "kestro: WARNING: the panel listens on %s, not only on this machine; anyone who has the "
                     "address with its token can watch the generator%s\n",
                     options.listen.c_str(), options.allowWrites ? " and change it" : "");
    std::fprintf(stderr, "kestro panel: %s, host directory %s%s%s%s; Ctrl-C ends\n", session.modeText().c_str(),
                 session.hostDir().c_str(), options.allowWrites ? ", writes allowed" : ", read-only",
                 consoleDevice.empty() ? ", no console port" : ", console on ", consoleDevice.c_str());

    // The driver starts sampling before the server thread accepts requests. Routes queued to it
    // are served from then on.
    driver.start();
    std::thread server([&sv] { sv.http.listen_after_bind(); });
    while (!interrupted()) ::usleep(100 * 1000);
    // The hub is closed first, so the event streams return false and end; sv.http.stop() can then
    // finish the server thread's listen.
    hub.close();
    sv.http.stop();
    server.join();
    console.stop();
    // The driver stops only after the console child, and its stop waits for any import or export
    // before session.close() ends the session.
    driver.stop();
    session.close();
    return kExitDone;
}

}  // namespace kestro::cli
