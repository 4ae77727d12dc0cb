/*
 * Plays the device side of a header-and-block serial exchange. A background thread polls the
 * endpoint and a wake handle, feeds received bytes to a state-driven parser, releases timed
 * uploads and writes queued answers. Headers of the form 0xFF, code, 0xFF, code choose the path:
 * codes 11 and 12 take a 9-byte parameter frame, 16 and 17 schedule an upload of one of two files,
 * and any other code starts a download that checksummed blocks fill. Logs, counters, faults and
 * queues are all guarded by mutex m. The thread holds m for a whole pass and notifies waiters
 * after each pass. When a replayer is set, it takes all input instead of the parser.
 */
#include "kestro_sim/console_sim.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kestro::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAckByte = 0x06;
constexpr std::uint8_t kNakByte = 0x15;
// Follows the ACK of a last block that ended with the end marker.
constexpr std::uint8_t kDoneByte = 0x04;
constexpr std::size_t kFullBlock = 513;  // 512 data bytes and the checksum

// The code in byte 1 must repeat in byte 3, and bytes 0 and 2 must be 0xFF.
bool headerAt(const Bytes& b, std::size_t at = 0) {
    return b.size() >= at + 4 && b[at] == 0xFF && b[at + 2] == 0xFF && b[at + 1] == b[at + 3];
}

// The end marker has the header form with code 8. parse looks for it only at 4-byte steps.
bool markerAt(const Bytes& b, std::size_t at) {
    return b.size() >= at + 4 && b[at] == 0xFF && b[at + 1] == 0x08 && b[at + 2] == 0xFF && b[at + 3] == 0x08;
}

// Dumps at most limit bytes, then adds the total. For example, 20 bytes give 16 pairs and "... (20
// bytes)".
std::string hex(const Bytes& bytes, std::size_t limit = 16) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
        out += buf;
    }
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// The console's own files: content without a run of four dollar signs, with shorter runs
// in it so that the terminator rule is exercised.
Bytes defaultFile(std::uint32_t seed, std::size_t size, std::string_view label) {
    // The label comes first, then a fixed pattern with runs of two and three '$'.
    Bytes out(label.begin(), label.end());
    out.insert(out.end(), {'$', '$', 'a', '$', '$', '$', 'b', '$'});
    std::uint32_t x = seed;
    while (out.size() < size) {
        // A linear congruential step, taking the top byte. '$' becomes '#', so the random tail
        // never extends a run. Each fixed seed gives the same content on every run.
        x = x * 1664525u + 1013904223u;
        std::uint8_t c = static_cast<std::uint8_t>(x >> 24);
        if (c == '$') c = '#';
        out.push_back(c);
    }
    return out;
}

bool readWhole(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    // Only a file that cannot be opened yields false. Errors after opening are not reported.
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

ConsoleSimulator::ConsoleSimulator(ConsoleOptions opts)
    : options(std::move(opts)),
      structFile(defaultFile(0x5354u, 300, "AprStruct ")),
      dataFile(defaultFile(0x4441u, 1500, "AprData ")) {}

ConsoleSimulator::~ConsoleSimulator() { stop(); }

bool ConsoleSimulator::start(std::string* error) {
    // A second start while running does nothing. An empty device path opens a pseudo-terminal
    // instead of a device.
    if (running) return true;
    const bool opened =
        options.devicePath.empty() ? endpoint.openPty(error) : endpoint.openDevice(options.devicePath, error);
    if (!opened) return false;
    // The link is made only for a pseudo-terminal. Any existing file at that path is removed
    // first.
    if (!options.linkPath.empty() && endpoint.isPty()) {
        ::unlink(options.linkPath.c_str());
        if (::symlink(endpoint.path().c_str(), options.linkPath.c_str()) != 0) {
            if (error) *error = "symlink " + options.linkPath + ": " + std::strerror(errno);
            // On symlink failure the endpoint is closed, so the next start begins afresh.
            endpoint.close();
            return false;
        }
    }
    {
        std::lock_guard lock(m);
        // stopping is reset under m because run reads it under m.
        stopping = false;
    }
    running = true;
    io = std::thread([this] { run(); });
    return true;
}

void ConsoleSimulator::stop() {
    if (!running) return;
    {
        std::lock_guard lock(m);
        stopping = true;
    }
    // The wake signal breaks the poll at once. The endpoint is closed only after the join, so the
    // thread never uses a closed handle.
    wake.signal();
    io.join();
    running = false;
    endpoint.close();
    if (!options.linkPath.empty()) ::unlink(options.linkPath.c_str());
}

std::string ConsoleSimulator::portPath() const {
    // The link path is reported only under the same conditions in which start() creates it.
    return options.linkPath.empty() || !endpoint.isPty() ? endpoint.path() : options.linkPath;
}

// ---- I/O thread ---------------------------------------------------------------------------

std::chrono::milliseconds ConsoleSimulator::pollTimeout() const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Called with m held. The result is -1, meaning wait forever, when nothing is pending or
    // scheduled. Otherwise it is the time to the earliest deadline plus 1 ms, so truncation never
    // wakes the thread just short of it, and never below 0. For example, 2.7 ms away gives 2 + 1 =
    // 3.
    const auto now = Clock::now();
    milliseconds timeout{-1};
    auto consider = [&](Clock::time_point at) {
        milliseconds left = duration_cast<milliseconds>(at - now) + milliseconds(1);
        if (left < milliseconds(0)) left = milliseconds(0);
        if (timeout.count() < 0 || left < timeout) timeout = left;
    };
    // Pending bytes count as complete once the line has been quiet for blockGap after the last
    // input.
    if (!pending.empty()) consider(lastInput + options.blockGap);
    for (const TimedSend& s : scheduled) consider(s.at);
    return timeout;
}

void ConsoleSimulator::run() {
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd fds[2] = {{wake.handle(), POLLIN, 0}, {endpoint.handle(), POLLIN, 0}};
        int timeout = -1;
        {
            std::lock_guard lock(m);
            if (stopping) return;
            // POLLOUT is requested only while there is something to write. Otherwise a writable
            // endpoint would make every poll return at once.
            if (!outgoing.empty()) fds[1].events |= POLLOUT;
            timeout = static_cast<int>(pollTimeout().count());
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) wake.drain();

        // The whole pass runs under m, so other threads see its changes together. The observer is
        // also called with m held.
        std::lock_guard lock(m);
        if (stopping) return;
        for (;;) {
            // All available input is read before the quiet check below.
            const long n = endpoint.readSome(buffer, sizeof buffer);
            if (n <= 0) break;
            onBytes(buffer, static_cast<std::size_t>(n));
        }
        const auto now = Clock::now();
        // Once the line is quiet, parse treats whatever is pending as complete.
        if (!pending.empty() && now - lastInput >= options.blockGap) parse(true);
        for (auto it = scheduled.begin(); it != scheduled.end();) {
            if (it->at <= now) {
                // Due uploads join outgoing in the order they were scheduled.
                outgoing.insert(outgoing.end(), it->bytes.begin(), it->bytes.end());
                it = scheduled.erase(it);
            } else {
                ++it;
            }
        }
        // Whatever the endpoint does not take stays queued. POLLOUT is then requested on the next
        // pass.
        while (!outgoing.empty()) {
            const long n = endpoint.writeSome(outgoing.data(), outgoing.size());
            if (n <= 0) break;
            outgoing.erase(outgoing.begin(), outgoing.begin() + n);
        }
        // waitFor callers are woken after every pass, whether or not anything changed.
        changed.notify_all();
    }
}

void ConsoleSimulator::onBytes(const std::uint8_t* data, std::size_t count) {
    if (replayer) {
        // With a replayer, input skips pending and the parser. Its answers still go through
        // answer(), so the counts and the observer see them.
        const ReplayAnswer a = replayer->onBytes(Bytes(data, data + count));
        a.reportTo(replayReport);
        for (const Bytes& unit : a.send) answer(unit);
        return;
    }
    pending.insert(pending.end(), data, data + count);
    // Each read restarts the quiet timer that pollTimeout and run measure against.
    lastInput = Clock::now();
    parse(false);
}

// Cuts the received bytes into units. quiet: the line has been silent for the block gap,
// so whatever is pending is complete.
void ConsoleSimulator::parse(bool quiet) {
    // Each case either consumes bytes and breaks to loop again, or returns when it needs more
    // input.
    for (;;) {
        switch (state) {
            case State::Idle: {
                // Fewer than 4 bytes wait for more, unless the line is quiet, in which case they
                // are counted as garbage and dropped.
                if (pending.size() < 4) {
                    if (quiet && !pending.empty()) {
                        garbage += pending.size();
                        note("console: dropped " + hex(pending));
                        pending.clear();
                    }
                    return;
                }
                if (headerAt(pending)) {
                    const int code = pending[1];
                    pending.erase(pending.begin(), pending.begin() + 4);
                    onHeader(code);
                } else {
                    // A non-header byte is skipped and counted, and the search moves on one byte,
                    // so a header is found at any offset.
                    ++garbage;
                    pending.erase(pending.begin());
                }
                break;
            }
            case State::Parameter: {
                // A parameter frame is 9 bytes after its header. A quiet line with fewer bytes
                // discards them and returns to Idle.
                if (pending.size() < 9) {
                    if (quiet) {
                        garbage += pending.size();
                        note("console: short parameter frame " + hex(pending));
                        pending.clear();
                        state = State::Idle;
                    }
                    return;
                }
                // The header is put back in front, so each logged frame is 13 bytes. status reads
                // the code at index 1 and the first body byte at index 4.
                Bytes frame{0xFF, static_cast<std::uint8_t>(currentHeader), 0xFF,
                            static_cast<std::uint8_t>(currentHeader)};
                frame.insert(frame.end(), pending.begin(), pending.begin() + 9);
                pending.erase(pending.begin(), pending.begin() + 9);
                parameterLog.push_back(frame);
                note("console: parameter frame " + hex(frame));
                state = State::Idle;
                // Under Silence the frame is logged but not acknowledged.
                if (currentFault != ConsoleFault::Silence) answer({kAckByte});
                break;
            }
            case State::Blocks: {
                bool cut = false;
                // The marker is searched at 4-byte steps from the block start, and at least one
                // byte must follow it for the checksum, within the first kFullBlock bytes. For
                // example, 8 data bytes, a marker at 8 and a checksum at 12 cut a 13-byte final
                // block.
                for (std::size_t i = 0; i + 5 <= pending.size() && i + 5 <= kFullBlock; i += 4) {
                    if (markerAt(pending, i)) {
                        Bytes block(pending.begin(), pending.begin() + static_cast<long>(i + 5));
                        pending.erase(pending.begin(), pending.begin() + static_cast<long>(i + 5));
                        onBlock(std::move(block), true);
                        cut = true;
                        break;
                    }
                }
                if (cut) break;
                // With no marker, a full 513-byte block is cut. onBlock treats it as non-final.
                if (pending.size() >= kFullBlock) {
                    Bytes block(pending.begin(), pending.begin() + kFullBlock);
                    pending.erase(pending.begin(), pending.begin() + kFullBlock);
                    onBlock(std::move(block), false);
                    break;
                }
                // Until the line is quiet, a short tail may still grow, so it waits.
                if (!quiet || pending.empty()) return;
                // A quiet line: a header (sent again, or a new request), or a short last block.
                if (headerAt(pending) && (pending.size() == 4 || pending[1] != currentHeader ||
                                          ((pending[1] == 11 || pending[1] == 12) && pending.size() == 13))) {
                    // A quiet remainder counts as a header when it is exactly four header bytes,
                    // carries another code, or is a 13-byte parameter request for code 11 or 12. A
                    // short block that looks like a repeat of the current header stays a block.
                    const int code = pending[1];
                    pending.erase(pending.begin(), pending.begin() + 4);
                    onHeader(code);
                    break;
                }
                // Anything else left is one short, final block. The swap empties pending.
                Bytes block;
                block.swap(pending);
                onBlock(std::move(block), false);
                break;
            }
        }
    }
}

void ConsoleSimulator::onHeader(int code) {
    // Every header is logged. Codes 11 and 12 wait for a parameter frame, and 16 and 17 schedule
    // an upload and return to Idle. Any other code starts or continues a download in Blocks.
    headerLog.push_back(code);
    note("console: header " + std::to_string(code));
    if (code == 11 || code == 12) {
        currentHeader = code;
        state = State::Parameter;
        return;
    }
    if (code == 16 || code == 17) {
        state = State::Idle;
        queueUpload(code);
        return;
    }
    // A repeat of the current header before any data has arrived continues the same empty download
    // instead of logging a second one.
    const bool again = state == State::Blocks && code == currentHeader && !downloadLog.empty() &&
                       downloadLog.back().data.empty() && !downloadLog.back().complete;
    if (!again) {
        downloadLog.push_back({code, {}, false});
        // A new download does not inherit an ACK that was dropped in the previous one.
        ackDropped = false;
    }
    currentHeader = code;
    state = State::Blocks;
    // The header's ACK is held back when headerAnswered is off or under Silence. Parameter and
    // upload headers get no ACK here at all.
    if (currentFault != ConsoleFault::Silence && headerAnswered) answer({kAckByte});
}

void ConsoleSimulator::onBlock(Bytes bytes, bool byMarker) {
    ConsoleBlock block;
    block.bytes = std::move(bytes);
    unsigned sum = 0;
    // The last byte must equal the low 8 bits of the sum of all the others. For example, data 01
    // 02 03 needs checksum 06. An empty block never passes.
    for (std::size_t i = 0; i + 1 < block.bytes.size(); ++i) sum += block.bytes[i];
    block.checksumOk = !block.bytes.empty() && static_cast<std::uint8_t>(sum) == block.bytes.back();
    // A block is final when a marker ended it or when it is shorter than a full block.
    block.final = byMarker || block.bytes.size() < kFullBlock;
    note("console: block " + hex(block.bytes) + (block.checksumOk ? "" : " (bad checksum)"));

    if (currentFault == ConsoleFault::Silence) {
        blockLog.push_back(std::move(block));
        return;
    }
    // A bad checksum always gets a NAK. NakAlways rejects every block. NakOnce rejects the first
    // good block and sets nakOnceUsed, which setFault clears. Bad-checksum blocks do not use up
    // NakOnce.
    if (!block.checksumOk || currentFault == ConsoleFault::NakAlways ||
        (currentFault == ConsoleFault::NakOnce && !nakOnceUsed)) {
        if (block.checksumOk) nakOnceUsed = true;
        blockLog.push_back(std::move(block));
        answer({kNakByte});
        return;
    }

    const ConsoleBlock* lastAccepted = nullptr;
    for (auto it = blockLog.rbegin(); it != blockLog.rend(); ++it)
        if (it->accepted) {
            lastAccepted = &*it;
            break;
        }
    // After a dropped ACK, an exact copy of the last accepted block is answered without adding its
    // data again. Any other block is taken as new data.
    if (ackDropped && lastAccepted && lastAccepted->bytes == block.bytes) {
        // The block was taken before; only its answer went missing.
        block.resend = true;
        block.accepted = true;
        ackDropped = false;
        const bool final = block.final;
        blockLog.push_back(std::move(block));
        answer({kAckByte});
        if (final) {
            if (byMarker) answer({kDoneByte});
            state = State::Idle;
        }
        return;
    }

    // A block that arrives with an empty download log, e.g. after clearLog, gets a default
    // download entry.
    ConsoleDownload& download = downloadLog.empty() ? downloadLog.emplace_back() : downloadLog.back();
    const std::size_t dataEnd = block.bytes.size() - 1;
    // The data is copied in 4-byte steps, leaving out the checksum. For example, 8 data bytes
    // followed by a marker append the 8 bytes and then "****".
    for (std::size_t i = 0; i < dataEnd; i += 4) {
        const std::size_t n = std::min<std::size_t>(4, dataEnd - i);
        if (n == 4 && markerAt(block.bytes, i) && i + 4 == dataEnd) {
            download.data.insert(download.data.end(), {'*', '*', '*', '*'});
        } else {
            download.data.insert(download.data.end(), block.bytes.begin() + static_cast<long>(i),
                                 block.bytes.begin() + static_cast<long>(i + n));
        }
    }
    block.accepted = true;
    const bool final = block.final;
    if (final) download.complete = true;
    blockLog.push_back(std::move(block));

    // DropAck withholds one ACK and then clears itself, so it fires once per setFault. The data is
    // still kept.
    if (currentFault == ConsoleFault::DropAck && !ackDropped) {
        ackDropped = true;
        currentFault = ConsoleFault::None;  // once
        note("console: ACK dropped");
        return;
    }
    answer({kAckByte});
    if (final) {
        // The done byte follows the ACK only when the marker ended the transfer. A short last
        // block gets the ACK alone.
        if (byMarker) answer({kDoneByte});
        state = State::Idle;
    }
}

void ConsoleSimulator::answer(Bytes bytes) {
    // Only ACK and NAK bytes are counted. The bytes are queued here and written by run.
    for (std::uint8_t b : bytes) {
        if (b == kAckByte) ++ackCount;
        if (b == kNakByte) ++nakCount;
    }
    note("console: sends " + hex(bytes));
    outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
}

void ConsoleSimulator::queueUpload(int code) {
    if (currentFault == ConsoleFault::Silence) return;
    // Code 16 sends structFile, and any other code sends dataFile.
    const Bytes& file = code == 16 ? structFile : dataFile;
    Bytes stream;
    // Stall sends the first half of the file with no terminator. Otherwise the whole file goes out
    // followed by four '$'. For example, a 300-byte file becomes 304 bytes, plus the lead byte.
    if (currentFault == ConsoleFault::UploadStall) {
        stream.assign(file.begin(), file.begin() + static_cast<long>(file.size() / 2));
    } else {
        stream = file;
        stream.insert(stream.end(), {'$', '$', '$', '$'});
    }
    uploadLog.push_back(stream);
    // The logged stream leaves out this lead byte: 0x03 for code 16 and 0x02 for the other.
    Bytes bytes{static_cast<std::uint8_t>(code == 16 ? 0x03 : 0x02)};
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    note("console: uploads " + std::to_string(stream.size()) + " bytes");
    // run moves the bytes to outgoing once uploadDelay has passed.
    scheduled.push_back({Clock::now() + options.uploadDelay, std::move(bytes)});
}

void ConsoleSimulator::note(const std::string& text) {
    // Called from the I/O thread while m is held.
    if (observer) observer(text);
}

// ---- Control and observation ----------------------------------------------------------------

void ConsoleSimulator::setFault(ConsoleFault f) {
    // Clearing nakOnceUsed makes each NakOnce setting reject one block again.
    std::lock_guard lock(m);
    currentFault = f;
    nakOnceUsed = false;
}

ConsoleFault ConsoleSimulator::fault() const {
    std::lock_guard lock(m);
    return currentFault;
}

void ConsoleSimulator::setAnswersHeader(bool answers) {
    std::lock_guard lock(m);
    headerAnswered = answers;
}

bool ConsoleSimulator::answersHeader() const {
    std::lock_guard lock(m);
    return headerAnswered;
}

void ConsoleSimulator::setUploadFiles(Bytes s, Bytes d) {
    // The new files are used for the next upload header. Uploads already scheduled keep their
    // bytes.
    std::lock_guard lock(m);
    structFile = std::move(s);
    dataFile = std::move(d);
}

bool ConsoleSimulator::loadUploadFiles(const std::string& dir, std::string* error) {
    Bytes s, d;
    // Both files must be read, or neither is used. With an empty dir, the names are relative to
    // the working directory.
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    if (!readWhole(base + "AprStruct.bin", s) || !readWhole(base + "AprData.bin", d)) {
        if (error) *error = "cannot read AprStruct.bin and AprData.bin in " + dir;
        return false;
    }
    setUploadFiles(std::move(s), std::move(d));
    return true;
}

Bytes ConsoleSimulator::uploadFile(int code) const {
    std::lock_guard lock(m);
    // Code 16 returns the struct file, and every other code the data file.
    return code == 16 ? structFile : dataFile;
}

void ConsoleSimulator::setReplay(ReplayScript script, std::function<void(const std::string&)> report) {
    std::lock_guard lock(m);
    // From now on, onBytes hands all input to this replayer.
    replayer = std::make_unique<ConsoleReplayer>(std::move(script));
    replayReport = std::move(report);
}

std::string ConsoleSimulator::replaySummary() const {
    std::lock_guard lock(m);
    return replayer ? replayer->summary() : std::string();
}

std::size_t ConsoleSimulator::finishReplay() {
    std::lock_guard lock(m);
    // Without a replayer, the result is 0 and nothing is reported.
    if (!replayer) return 0;
    replayer->finish().reportTo(replayReport);
    return replayer->divergences();
}

void ConsoleSimulator::sendRaw(const Bytes& bytes) {
    {
        std::lock_guard lock(m);
        // Queued under m, then the wake signal makes run write it without waiting for its poll
        // timeout.
        outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
    }
    wake.signal();
}

std::vector<int> ConsoleSimulator::headers() const {
    std::lock_guard lock(m);
    return headerLog;
}
std::vector<Bytes> ConsoleSimulator::parameterFrames() const {
    std::lock_guard lock(m);
    return parameterLog;
}
std::vector<ConsoleBlock> ConsoleSimulator::blocks() const {
    std::lock_guard lock(m);
    return blockLog;
}
std::vector<ConsoleDownload> ConsoleSimulator::downloads() const {
    std::lock_guard lock(m);
    return downloadLog;
}
std::vector<Bytes> ConsoleSimulator::uploadsSent() const {
    std::lock_guard lock(m);
    return uploadLog;
}
int ConsoleSimulator::acks() const {
    std::lock_guard lock(m);
    return ackCount;
}
int ConsoleSimulator::naks() const {
    std::lock_guard lock(m);
    return nakCount;
}
std::size_t ConsoleSimulator::garbageBytes() const {
    std::lock_guard lock(m);
    return garbage;
}

void ConsoleSimulator::clearLog() {
    // Resets logs and counters only. Parser state, fault, pending bytes and scheduled uploads are
    // untouched.
    std::lock_guard lock(m);
    headerLog.clear();
    parameterLog.clear();
    blockLog.clear();
    downloadLog.clear();
    uploadLog.clear();
    ackCount = nakCount = 0;
    garbage = 0;
}

bool ConsoleSimulator::waitFor(const std::function<bool(const ConsoleSimulator&)>& condition,
                               std::chrono::milliseconds timeout) const {
    // The condition runs without m, because the accessors lock it themselves. Between checks it
    // waits at most 5 ms on changed, so a notify missed between check and wait costs little. One
    // last check runs after the deadline.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (condition(*this)) return true;
        std::unique_lock lock(m);
        changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    return condition(*this);
}

bool ConsoleSimulator::saveDownloads(const std::string& dir, std::string* error) const {
    const auto all = downloads();
    int n = 0;
    // Only complete downloads are saved, numbered from 1 in order. It stops at the first write
    // failure, and files already written stay.
    for (const ConsoleDownload& d : all) {
        if (!d.complete) continue;
        const std::string path = dir + "/download-" + std::to_string(++n) + ".bin";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(d.data.data()), static_cast<std::streamsize>(d.data.size()));
        if (!out) {
            if (error) *error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

void ConsoleSimulator::setTrafficObserver(std::function<void(const std::string&)> o) {
    std::lock_guard lock(m);
    observer = std::move(o);
}

bool ConsoleSimulator::control(std::string_view line, std::string* reply) {
    std::istringstream in{std::string(line)};
    std::string verb, arg;
    in >> verb >> arg;
    std::string out;
    bool ok = true;
    // The first word is the verb and the second its argument. send reads any further words from
    // the stream.
    if (verb == "fault") {
        static const std::pair<const char*, ConsoleFault> kFaults[] = {
            {"off", ConsoleFault::None},         {"silence", ConsoleFault::Silence},
            {"nak-once", ConsoleFault::NakOnce}, {"nak-always", ConsoleFault::NakAlways},
            {"drop-ack", ConsoleFault::DropAck}, {"stall", ConsoleFault::UploadStall}};
        ok = false;
        for (const auto& [name, f] : kFaults)
            if (arg == name) {
                setFault(f);
                ok = true;
            }
        out = ok ? "OK" : "ERR fault: off, silence, nak-once, nak-always, drop-ack, stall";
    } else if (verb == "header-answer") {
        ok = arg == "on" || arg == "off";
        if (ok) setAnswersHeader(arg == "on");
        out = ok ? "OK" : "ERR header-answer: on or off";
    } else if (verb == "status") {
        const auto d = downloads();
        const auto b = blocks();
        std::size_t complete = 0;
        for (const auto& x : d) complete += x.complete ? 1 : 0;
        std::ostringstream s;
        s << "OK headers=" << headers().size() << " blocks=" << b.size() << " downloads=" << d.size()
          << " complete=" << complete << " acks=" << acks() << " naks=" << naks() << " uploads=" << uploadsSent().size()
          << " header-answer=" << (answersHeader() ? "on" : "off");
        if (!d.empty()) s << " last=" << d.back().data.size();
        // Parameter frames: how many, and the last one's header code and byte.
        const auto frames = parameterFrames();
        s << " params=" << frames.size();
        // Index 1 holds the header code, and index 4 the first byte of the 9-byte body.
        if (!frames.empty()) s << " last-param=" << int{frames.back()[1]} << "/" << int{frames.back()[4]};
        out = s.str();
    } else if (verb == "files") {
        std::string why;
        ok = loadUploadFiles(arg, &why);
        out = ok ? "OK" : "ERR " + why;
    } else if (verb == "save") {
        std::string why;
        ok = saveDownloads(arg, &why);
        out = ok ? "OK" : "ERR " + why;
    } else if (verb == "send") {
        Bytes bytes;
        std::string word = arg;
        // Each word is one hex byte from 00 to FF. For example, "send 6 15" queues 06 15. One bad
        // word rejects the whole line. "send" with no words replies OK and sends nothing.
        do {
            if (word.empty()) break;
            char* end = nullptr;
            const unsigned long v = std::strtoul(word.c_str(), &end, 16);
            if (*end != '\0' || v > 0xFF) {
                ok = false;
                break;
            }
            bytes.push_back(static_cast<std::uint8_t>(v));
        } while (in >> word);
        if (ok) sendRaw(bytes);
        out = ok ? "OK" : "ERR send: hexadecimal bytes";
    } else if (verb == "clear") {
        clearLog();
        out = "OK";
    } else {
        ok = false;
        out = "ERR console: fault NAME | header-answer on|off | status | files DIR | save DIR | send HEX... | clear";
    }
    if (reply) *reply = out;
    return ok;
}

}  // namespace kestro::sim
