/*
 * Simulates a generator on a serial line, either a pseudo-terminal or a real device, using two
 * threads that share every field under the one mutex m. The I/O thread polls the line, feeds the
 * bytes it reads to the parser and answers each complete unit. Commands are answered by the model,
 * data bags by the bag store, and everything goes to the replayer when one is set. The worker
 * thread runs exposure and fluoroscopy handshakes: it sends each message and waits on changed
 * until the I/O thread records the echo. Every outgoing frame passes through emitLocked, which
 * applies the fault settings and queues timed chunks for writeDueLocked. start must precede any
 * handshake, and stop joins both threads before closing the line.
 */
#include "kestro_sim/simulator.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestro::sim {

namespace {

// When the parser is partway through a unit and no byte has arrived for this long, ioLoop resets
// the parser and the partial unit is discarded. The same limit also bounds the poll timeout.
constexpr milliseconds kPartialUnitTimeout{500};

// Bytes that can never start a message or a data-bag unit: no upper-case letters, no SOH,
// ETX, ACK or NAK.
constexpr std::uint8_t kGarbage[] = {0x00, 0x02, 0x04, 0x07, 0x10, 0x1F, 0x20, 0x2A, 0x30,
                                     0x39, 0x40, 0x5B, 0x61, 0x7A, 0x7F, 0x80, 0xC3, 0xFF};

// Exact match against a fixed list. Matching texts are recorded in lastCommand and counted as
// echoes instead of being passed to the model.
bool isHandshakeEcho(std::string_view text) {
    static constexpr std::string_view echoes[] = {"PR0",  "PR1",  "PR2",  "XR0",  "XR1", "XR2",
                                                  "FLP0", "FLP1", "FLX0", "FLX1", "CA2"};
    return std::find(std::begin(echoes), std::end(echoes), text) != std::end(echoes);
}

// Accepts exactly five characters: "ER" or "EL" followed by three digits. For example "ER042"
// passes, while "ER42" and "EX042" fail. This is the same shape threeDigits produces.
bool isErrorItem(std::string_view text) {
    return text.size() == 5 && (text.substr(0, 2) == "ER" || text.substr(0, 2) == "EL") &&
           std::all_of(text.begin() + 2, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Folds any code into 0..999, negative codes included. For example -1 gives ((-1)+1000)%1000 =
// 999, so "ER999", and 1234 gives "ER234". With a two-letter prefix the text needs 6 bytes, well
// inside buf.
std::string threeDigits(const char* prefix, int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%03d", prefix, ((code % 1000) + 1000) % 1000);
    return buf;
}

// Rounds up so poll never returns just before a deadline and spins. Overdue (negative) durations
// give 0, so poll returns at once, and the cap of 60000 keeps the int conversion in range. For
// example, 1.2 ms becomes 2.
int ceilMs(Clock::duration d) {
    auto ms = std::chrono::ceil<milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

}  // namespace

// False for an empty step list, so a handshake that never sent a message does not count as fully
// echoed.
bool HandshakeResult::allEchoed() const {
    return !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const HandshakeStep& s) { return s.echoed; });
}

// Returns the first step with that message text, or null. The pointer points into steps.
const HandshakeStep* HandshakeResult::step(std::string_view message) const {
    for (const HandshakeStep& s : steps)
        if (s.message == message) return &s;
    return nullptr;
}

// random is seeded from the moved-in options, so garbage prefixes and split sizes repeat for a
// given seed.
Simulator::Simulator(SimulatorOptions opts) : options(std::move(opts)), random(options.seed) {
    // A capacity of at least 1 means trimming always keeps the newest entry.
    options.logCapacity = std::max<std::size_t>(options.logCapacity, 1);
}

// Joins both threads before any member they use is destroyed.
Simulator::~Simulator() { stop(); }

// stopMutex keeps start and stop from interleaving. The line is opened before the threads start,
// so ioLoop sees an open port. If opening fails, no thread is started and running stays false.
bool Simulator::start(std::string* error) {
    std::lock_guard stopLock(stopMutex);
    std::unique_lock lock(m);
    if (running) return true;
    if (!openLineLocked(error)) return false;
    stopping = false;
    running = true;
    ioThread = std::thread(&Simulator::ioLoop, this);
    workerThread = std::thread(&Simulator::workerLoop, this);
    return true;
}

// stopping is set under m, then all three waits are woken: wake for the I/O thread's poll, changed
// for requestLine and handshake steps, and workerWake for exposure and fluoroscopy waits. m is
// released while joining because both threads need it to see stopping. The line is closed only
// after the joins.
void Simulator::stop() {
    std::lock_guard stopLock(stopMutex);
    {
        std::lock_guard lock(m);
        if (!running) return;
        stopping = true;
    }
    wake.signal();
    changed.notify_all();
    workerWake.notify_all();
    if (ioThread.joinable()) ioThread.join();
    if (workerThread.joinable()) workerThread.join();
    std::lock_guard lock(m);
    closeLineLocked();
    outQueue.clear();
    if (!options.linkPath.empty() && options.devicePath.empty()) ::unlink(options.linkPath.c_str());
    // A handshake cut off by stop is marked aborted and not running, so waitHandshakeDone returns.
    if (handshake.running) {
        handshake.running = false;
        handshake.aborted = true;
    }
    running = false;
    changed.notify_all();
}

bool Simulator::isRunning() const {
    std::lock_guard lock(m);
    return running;
}

// Returns the link name when one is configured, otherwise the port's own path.
std::string Simulator::portPath() const {
    std::lock_guard lock(m);
    return options.linkPath.empty() ? port.path() : options.linkPath;
}

// ---------------------------------------------------------------------------------------
// Line

bool Simulator::openLineLocked(std::string* error) {
    // A pseudo-terminal is made when no device path is given, and the link name applies only in
    // that case.
    bool ok = options.devicePath.empty() ? port.openPty(error) : port.openDevice(options.devicePath, error);
    if (!ok) return false;
    if (!options.linkPath.empty() && options.devicePath.empty()) {
        ::unlink(options.linkPath.c_str());
        if (::symlink(port.path().c_str(), options.linkPath.c_str()) != 0) {
            if (error != nullptr) *error = "symlink " + options.linkPath + ": " + std::strerror(errno);
            // Closing on failure leaves no half-open line behind start or reconnect.
            port.close();
            return false;
        }
    }
    // A successful open clears the disconnected flag and resets the parser, so bytes from an
    // earlier line cannot join a new unit.
    faultSettings.disconnected = false;
    parser.reset();
    observeLocked("line open " + port.path());
    return true;
}

void Simulator::closeLineLocked() {
    if (port.isOpen()) observeLocked("line closed");
    port.close();
    // The link's name goes with the line: left in place it would name a terminal number
    // the system hands to the next process that makes one, and a host reopening it would
    // talk to a stranger while this generator is unplugged.
    if (!options.linkPath.empty() && options.devicePath.empty()) ::unlink(options.linkPath.c_str());
    // Counts one dropped frame when anything was queued, however many chunks were waiting.
    stats.framesDropped += outQueue.empty() ? 0 : 1;
    outQueue.clear();
    parser.reset();
}

// Before start, or after stop, the request is carried out directly on the caller's thread. While
// running, the port belongs to the I/O thread, so the request is handed over through a single
// slot. The caller waits for any earlier request to finish, posts its own, signals wake, then
// waits for lineRequestDone. It returns false if stop arrives first.
bool Simulator::requestLine(LineRequest request, std::string* error) {
    std::unique_lock lock(m);
    if (!running) {
        if (request == LineRequest::Disconnect) {
            closeLineLocked();
            faultSettings.disconnected = true;
            return true;
        }
        closeLineLocked();
        return openLineLocked(error);
    }
    changed.wait(lock, [&] { return lineRequest == LineRequest::None || stopping; });
    if (stopping) return false;
    lineRequest = request;
    lineRequestDone = false;
    wake.signal();
    changed.wait(lock, [&] { return lineRequestDone || stopping; });
    if (!lineRequestDone) return false;
    // Reset so the next requester waits for its own completion, not this one.
    lineRequestDone = false;
    if (!lineRequestOk && error != nullptr) *error = lineRequestError;
    return lineRequestOk;
}

bool Simulator::disconnect() { return requestLine(LineRequest::Disconnect, nullptr); }

bool Simulator::reconnect(std::string* error) { return requestLine(LineRequest::Reconnect, error); }

// ---------------------------------------------------------------------------------------
// I/O thread

void Simulator::ioLoop() {
    std::vector<std::uint8_t> buffer(4096);
    std::vector<WireUnit> units;
    std::unique_lock lock(m);
    while (!stopping) {
        if (lineRequest != LineRequest::None) {
            closeLineLocked();
            if (lineRequest == LineRequest::Disconnect) {
                faultSettings.disconnected = true;
                lineRequestOk = true;
            } else {
                lineRequestError.clear();
                lineRequestOk = openLineLocked(&lineRequestError);
                // A failed reopen leaves the line marked disconnected.
                if (!lineRequestOk) faultSettings.disconnected = true;
            }
            lineRequest = LineRequest::None;
            lineRequestDone = true;
            changed.notify_all();
        }

        Clock::time_point now = Clock::now();
        writeDueLocked(now);

        // -1 makes poll wait with no time limit, until the wake handle or the port has something.
        int timeout = -1;
        bool wantOut = false;
        if (!outQueue.empty() && port.isOpen()) {
            if (outQueue.front().due <= now)
                wantOut = true;  // the line is full: wait until it drains
            else
                timeout = ceilMs(outQueue.front().due - now);
        }
        // Wakes in time to expire a partial unit. For example, if the last byte came 320 ms ago,
        // left is 180.
        if (parser.midUnit()) {
            int left = ceilMs(lastByteTime + kPartialUnitTimeout - now);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // With no open port the handle is negative, and only the wake handle is polled.
        const int fd = port.handle();
        lock.unlock();
        pollfd fds[2]{};
        fds[0].fd = wake.handle();
        fds[0].events = POLLIN;
        fds[1].fd = fd;
        fds[1].events = static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0));
        const int ready = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
        lock.lock();
        // A failed poll just restarts the pass, which rechecks every condition from the top.
        if (ready < 0) continue;  // EINTR
        // The wake signal is drained so the next poll does not return at once.
        if (fds[0].revents != 0) wake.drain();

        now = Clock::now();
        // Reads only when the handle polled is still the port's current one.
        if (fd >= 0 && fd == port.handle() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            bool gotData = false;
            long n = 0;
            // Keeps reading until readSome returns zero or less. Each batch is parsed and every
            // complete unit is answered under the lock.
            while ((n = port.readSome(buffer.data(), buffer.size())) > 0) {
                gotData = true;
                lastByteTime = now;
                units.clear();
                parser.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), units);
                // Copies the parser's running total instead of adding to it.
                stats.discardedBytes = parser.discardedBytes();
                for (WireUnit& unit : units) handleUnitLocked(std::move(unit));
            }
            // A hang-up is a failed read, or HUP/ERR from poll with no data read. If data came
            // with the HUP, this pass does not close the line.
            const bool hangUp = n < 0 || (!gotData && (fds[1].revents & (POLLHUP | POLLERR)) != 0);
            if (hangUp) {
                observeLocked("line hang-up");
                closeLineLocked();
                faultSettings.disconnected = true;
                changed.notify_all();
            }
        }
        // Expiry is checked on every pass, whether poll woke for data, for the wake handle or for
        // a timeout. The notify lets waiters see the changed discarded count.
        if (parser.midUnit() && now - lastByteTime >= kPartialUnitTimeout) {
            parser.reset();
            stats.discardedBytes = parser.discardedBytes();
            changed.notify_all();
        }
    }
}

// Writes chunks in queue order while their due time has passed. Order holds because emitLocked
// never queues a chunk due earlier than the last one. A closed port or a failed write discards the
// whole queue. A zero-byte write leaves the chunk for the I/O thread's POLLOUT wait.
void Simulator::writeDueLocked(Clock::time_point now) {
    while (!outQueue.empty()) {
        if (!port.isOpen()) {
            outQueue.clear();
            return;
        }
        OutChunk& chunk = outQueue.front();
        if (chunk.due > now) return;
        long n = port.writeSome(chunk.bytes.data(), chunk.bytes.size());
        if (n < 0) {
            outQueue.clear();
            return;
        }
        if (n == 0) return;
        changed.notify_all();
        // Counts write calls, not chunks. For example, a 10-byte chunk written as 6 then 4 adds 2
        // to chunksWritten and 10 to bytesWritten.
        ++stats.chunksWritten;
        stats.bytesWritten += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < chunk.bytes.size()) {
            chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
        } else {
            outQueue.pop_front();
        }
    }
}

// Every frame is recorded in sentLog, including dropped ones. record.frame keeps a copy made
// before any fault alters the bytes. Injected frames skip all faults, but they are still dropped
// when the port is closed.
void Simulator::emitLocked(Bytes frame, Origin origin, std::string what) {
    const Clock::time_point now = Clock::now();
    SentFrame record;
    record.time = now;
    record.frame = frame;
    record.what = std::move(what);
    record.spontaneous = origin == Origin::Spontaneous;
    record.injected = origin == Origin::Injected;

    const bool faulty = origin != Origin::Injected;
    bool drop = !port.isOpen();
    if (faulty && !drop) {
        if (faultSettings.silence || faultSettings.drop == DropMode::All) {
            drop = true;
        } else if (faultSettings.drop == DropMode::Once) {
            drop = true;
            faultSettings.drop = DropMode::Off;
        }
    }
    if (drop) {
        record.dropped = true;
        ++stats.framesDropped;
        observeLocked("TX dropped " + printable(record.what));
    } else {
        Bytes out = std::move(frame);
        // Alters the final byte, wrapping 255 to 0 through the cast. Frames of one byte, such as a
        // lone ACK, are left as they are.
        if (faulty && faultSettings.badChecksum && out.size() > 1)
            out.back() = static_cast<std::uint8_t>(out.back() + 1);
        if (faulty && faultSettings.garbage) {
            // Prepends 1 to 4 bytes picked at random from kGarbage.
            std::uniform_int_distribution<int> count(1, 4);
            std::uniform_int_distribution<std::size_t> pick(0, std::size(kGarbage) - 1);
            Bytes prefix;
            for (int i = count(random); i > 0; --i) prefix.push_back(kGarbage[pick(random)]);
            out.insert(out.begin(), prefix.begin(), prefix.end());
        }
        Clock::time_point due = now + (faulty ? faultSettings.slow : milliseconds(0));
        // A frame is never due before the last queued chunk. For example, after a 200 ms slow
        // frame, a frame sent with slow reset to 0 still waits behind it.
        if (!outQueue.empty()) due = std::max(due, outQueue.back().due);
        // Cuts the frame into chunks of 1 to 3 bytes, each splitGap later than the one before. For
        // example, a 7-byte frame might go out as 3, 1 and 3 bytes at due, due+gap and due+2·gap.
        if (faulty && faultSettings.split && out.size() > 1) {
            std::uniform_int_distribution<std::size_t> size(1, 3);
            std::size_t at = 0;
            while (at < out.size()) {
                std::size_t n = std::min(size(random), out.size() - at);
                outQueue.push_back(
                    {due, Bytes(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n))});
                at += n;
                due += faultSettings.splitGap;
            }
        } else {
            outQueue.push_back({due, std::move(out)});
        }
        ++stats.framesSent;
        observeLocked("TX " + printable(record.what));
        // What is due now goes out at once, so an answer does not wait for the I/O loop
        // to come round; what must wait (a slow line, the later chunks of a split frame,
        // a full line) is the loop's, which is woken unless this is the loop itself.
        writeDueLocked(now);
        if (!outQueue.empty() && std::this_thread::get_id() != ioThread.get_id()) wake.signal();
    }
    sentLog.push_back(std::move(record));
    // Trimming runs after the append, so the log never exceeds logCapacity.
    trimLogsLocked();
}

// ---------------------------------------------------------------------------------------
// Received units

void Simulator::handleUnitLocked(WireUnit unit) {
    ReceivedUnit entry;
    entry.seq = nextSeq++;
    entry.time = Clock::now();
    entry.unit = std::move(unit);
    ++stats.unitsReceived;
    if (entry.unit.kind == UnitKind::Command)
        ++stats.commands;
    else
        ++stats.dataBags;

    if (replayer) {
        if (!entry.unit.checksumOk) ++stats.badChecksums;
        handleReplayLocked(entry);
    } else if (!entry.unit.checksumOk) {
        ++stats.badChecksums;
        entry.note = "bad checksum";
    } else if (entry.unit.kind == UnitKind::Command) {
        handleCommandLocked(entry);
    } else {
        handleDataBagLocked(entry);
    }

    if (entry.unit.kind == UnitKind::Command) {
        observeLocked("RX " + printable(entry.unit.text) + " [" + entry.note + "]");
        // Only what a handshake waits for: a map of every text ever received would grow
        // with each new command a host makes up.
        if (entry.unit.checksumOk && isHandshakeEcho(entry.unit.text))
            lastCommand[entry.unit.text] = LastSeen{entry.seq, entry.time};
    } else {
        observeLocked("RX bag " + std::to_string(entry.unit.bagIndex) + " " + toHex(entry.unit.bagData) + " [" +
                      entry.note + "]");
    }
    log.push_back(std::move(entry));
    trimLogsLocked();
    // Notified after the log append and the lastCommand update, so waiters see both.
    changed.notify_all();
}

void Simulator::handleCommandLocked(ReceivedUnit& entry) {
    const std::string& text = entry.unit.text;
    if (isHandshakeEcho(text)) {
        ++stats.echoes;
        entry.note = "echo";
        return;
    }
    if (isErrorItem(text)) {
        ++stats.echoes;
        entry.note = "error echo";
        // Marks the newest unacknowledged report with the same text. Repeated reports of one code
        // are acknowledged one per echo, newest first.
        for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
            if (it->item == text && !it->acknowledged) {
                it->acknowledged = true;
                break;
            }
        }
        return;
    }
    // Anything else goes to the model. When there is no answer, the command is counted as unknown
    // and nothing is sent.
    std::optional<std::string> answer = model.answer(text);
    if (!answer) {
        ++stats.unknownCommands;
        entry.note = "unknown";
        return;
    }
    entry.note = "answered";
    emitLocked(frameText(*answer), Origin::Answer, *answer);
}

void Simulator::handleDataBagLocked(ReceivedUnit& entry) {
    const std::uint8_t index = entry.unit.bagIndex;
    const std::span<const std::uint8_t> data(entry.unit.bagData);
    BagAnswer answer;
    // Precedence: a configured answer first, then the NAK fault (which applies only to writes),
    // then the bag store's own answer adjusted by applyFeaturesLocked.
    if (std::optional<BagAnswer> configured = configuredBagAnswerLocked(index, data)) {
        answer = std::move(*configured);
    } else if (DataBagStore::isWrite(index, data) && faultSettings.nak != NakMode::Off) {
        // Once mode switches off after the first write it refuses.
        if (faultSettings.nak == NakMode::Once) faultSettings.nak = NakMode::Off;
        answer.kind = BagAnswerKind::Nak;
        answer.index = index;
    } else {
        answer = bags.handle(index, data);
        applyFeaturesLocked(index, data, answer);
    }
    switch (answer.kind) {
        case BagAnswerKind::Reply:
            entry.note = "reply";
            emitLocked(frameDataBag(index, answer.data), Origin::Answer,
                       "bag " + std::to_string(index) + " reply " + toHex(answer.data));
            break;
        case BagAnswerKind::Ack:
            entry.note = "ack";
            ++stats.acks;
            emitLocked(Bytes{kAck}, Origin::Answer, "ACK");
            break;
        case BagAnswerKind::Nak:
            entry.note = "nak";
            ++stats.naks;
            emitLocked(Bytes{kNak}, Origin::Answer, "NAK");
            break;
        case BagAnswerKind::None: entry.note = "no answer"; break;
    }
}

// ---------------------------------------------------------------------------------------
// Replay

void Simulator::setReplay(ReplayScript script, std::function<void(const std::string&)> report) {
    std::lock_guard lock(m);
    replayer = std::make_unique<Replayer>(std::move(script));
    replayReport = std::move(report);
}

bool Simulator::replaying() const {
    std::lock_guard lock(m);
    return replayer != nullptr;
}

std::string Simulator::replaySummary() const {
    std::lock_guard lock(m);
    return replayer ? replayer->summary() : std::string();
}

// Reports the final result through the callback and returns the divergence count. The replayer
// stays installed.
std::size_t Simulator::finishReplay() {
    std::lock_guard lock(m);
    if (!replayer) return 0;
    replayer->finish().reportTo(replayReport);
    return replayer->divergences();
}

void Simulator::handleReplayLocked(ReceivedUnit& entry) {
    // The replayer gets the raw bytes. Its answers are sent as Origin::Answer, so faults apply to
    // them.
    ReplayAnswer answer = replayer->onRequest(entry.unit.raw);
    entry.note = answer.divergences.empty() ? "replayed" : "divergence";
    answer.reportTo(replayReport);
    for (Bytes& unit : answer.send) {
        std::string what = "replay " + Replayer::describe(unit);
        emitLocked(std::move(unit), Origin::Answer, std::move(what));
    }
}

// The observer runs while m is held, so it must not call Simulator methods that lock m, since m is
// a non-recursive std::mutex.
void Simulator::observeLocked(const std::string& text) {
    if (observer) observer(text);
}

void Simulator::setTrafficObserver(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(m);
    observer = std::move(fn);
}

// ---------------------------------------------------------------------------------------
// Handshakes

bool Simulator::echoSeenLocked(const std::string& text, std::uint64_t since, Clock::time_point* when) const {
    auto it = lastCommand.find(text);
    if (it == lastCommand.end() || it->second.seq < since) return false;
    if (when != nullptr) *when = it->second.time;
    return true;
}

// Sends one message and waits up to echoTimeout for the host to echo it. A step is recorded
// whether or not the echo came. echoDelay runs from just before sending to the time the echo unit
// was logged.
bool Simulator::handshakeStepLocked(std::unique_lock<std::mutex>& lock, const std::string& message,
                                    HandshakeResult& result) {
    HandshakeStep step;
    step.message = message;
    // The mark is taken before sending, so an echo that arrives before the wait begins still
    // counts.
    const std::uint64_t mark = nextSeq;
    const Clock::time_point sentAt = Clock::now();
    emitLocked(frameText(message), Origin::Spontaneous, message);
    changed.notify_all();
    const Clock::time_point deadline = sentAt + options.echoTimeout;
    // wait_until releases m, letting the I/O thread receive the echo.
    changed.wait_until(lock, deadline, [&] { return stopping || echoSeenLocked(message, mark, nullptr); });
    Clock::time_point echoedAt;
    if (echoSeenLocked(message, mark, &echoedAt)) {
        step.echoed = true;
        step.echoDelay = std::chrono::duration_cast<milliseconds>(echoedAt - sentAt);
    }
    result.steps.push_back(step);
    changed.notify_all();
    return step.echoed;
}

// Order: PR1, PR2, XR1, the exposure time, XR0, the post-exposure item, then PR0. In strict mode a
// missing echo aborts: before exposing it sends PR0, and once exposing it sends XR0 first. Without
// strict mode a missing echo changes nothing. Stop between steps returns aborted without any
// closing messages.
void Simulator::runExposureLocked(std::unique_lock<std::mutex>& lock, int ms) {
    HandshakeResult& r = handshake;
    const bool strict = options.strictHandshake;
    auto finish = [&](bool completed) {
        r.completed = completed;
        r.aborted = !completed;
        r.running = false;
        changed.notify_all();
    };
    auto abortAfter = [&](bool exposing) {
        if (exposing) {
            model.setState(GenState::AfterExposure);
            handshakeStepLocked(lock, "XR0", r);
        }
        model.setState(GenState::Ready);
        handshakeStepLocked(lock, "PR0", r);
        finish(false);
    };

    model.setState(GenState::Prep);
    if (!handshakeStepLocked(lock, "PR1", r) && strict) return abortAfter(false);
    if (stopping) return finish(false);
    model.setState(GenState::ReadyToExpose);
    if (!handshakeStepLocked(lock, "PR2", r) && strict) return abortAfter(false);
    if (stopping) return finish(false);
    model.setState(GenState::Exposing);
    const Clock::time_point exposureStart = Clock::now();
    // exposureStart is taken before XR1, so the echo wait counts toward the exposure. For example,
    // with ms=100 and a 30 ms echo, the remaining wait is 70 ms.
    if (!handshakeStepLocked(lock, "XR1", r) && strict) return abortAfter(true);
    const Clock::time_point exposureEnd = exposureStart + milliseconds(ms);
    // The predicate holds only when stopping, so this returns true only for stop. Otherwise it
    // times out at exposureEnd.
    if (workerWake.wait_until(lock, exposureEnd, [&] { return stopping; })) return finish(false);
    model.setState(GenState::AfterExposure);
    handshakeStepLocked(lock, "XR0", r);
    const std::string post = model.recordExposure(ms);
    emitLocked(frameText(post), Origin::Spontaneous, post);
    model.setState(GenState::Ready);
    handshakeStepLocked(lock, "PR0", r);
    // Completed unless stop arrived during the closing steps.
    finish(!stopping);
}

// Order: FLP1, FLX1, then a heat item every heatReportPeriod until stopFluoro or stop, then FLX0
// and FLP0. Strict aborts unwind in reverse order. finish clears fluoroOffRequested.
void Simulator::runFluoroLocked(std::unique_lock<std::mutex>& lock) {
    HandshakeResult& r = handshake;
    const bool strict = options.strictHandshake;
    auto finish = [&](bool completed) {
        fluoroOffRequested = false;
        r.completed = completed;
        r.aborted = !completed;
        r.running = false;
        changed.notify_all();
    };

    model.setState(GenState::FluoroPrep);
    if (!handshakeStepLocked(lock, "FLP1", r) && strict) {
        model.setState(GenState::Ready);
        handshakeStepLocked(lock, "FLP0", r);
        return finish(false);
    }
    model.setState(GenState::FluoroOn);
    if (!handshakeStepLocked(lock, "FLX1", r) && strict) {
        model.setState(GenState::FluoroPrepared);
        handshakeStepLocked(lock, "FLX0", r);
        model.setState(GenState::Ready);
        handshakeStepLocked(lock, "FLP0", r);
        return finish(false);
    }
    Clock::time_point last = Clock::now();
    while (!stopping && !fluoroOffRequested) {
        // An off request or stop wakes the wait early. The elapsed time is added even then, so the
        // model's fluoroscopy time covers the whole on period.
        workerWake.wait_for(lock, options.heatReportPeriod, [&] { return stopping || fluoroOffRequested; });
        const Clock::time_point now = Clock::now();
        model.addFluoroTime(static_cast<int>(std::chrono::duration_cast<milliseconds>(now - last).count()));
        last = now;
        // No heat report is sent after an off request.
        if (stopping || fluoroOffRequested) break;
        const std::string heat = model.item("HE");
        emitLocked(frameText(heat), Origin::Spontaneous, heat);
    }
    if (stopping) return finish(false);
    model.setState(GenState::FluoroPrepared);
    handshakeStepLocked(lock, "FLX0", r);
    model.setState(GenState::Ready);
    handshakeStepLocked(lock, "FLP0", r);
    finish(true);
}

// Runs one handshake at a time; if both requests are set, exposure goes first. workerBusy spans
// the whole run, so new requests are refused meanwhile.
void Simulator::workerLoop() {
    std::unique_lock lock(m);
    while (!stopping) {
        workerWake.wait(lock, [&] { return stopping || exposeRequested || fluoroRequested; });
        if (stopping) break;
        workerBusy = true;
        if (exposeRequested) {
            exposeRequested = false;
            runExposureLocked(lock, exposeMs);
        } else {
            fluoroRequested = false;
            runFluoroLocked(lock);
        }
        workerBusy = false;
        changed.notify_all();
    }
}

// Idle means running, with no handshake requested, on the worker or still flagged running.
bool Simulator::idleForHandshakeLocked(std::string* why) const {
    auto fail = [&](const char* text) {
        if (why != nullptr) *why = text;
        return false;
    };
    if (!running) return fail("not running");
    if (workerBusy || exposeRequested || fluoroRequested || handshake.running) return fail("a handshake is running");
    return true;
}

bool Simulator::startExposure(int ms, std::string* why) {
    std::lock_guard lock(m);
    if (!idleForHandshakeLocked(why)) return false;
    // With ms ≤ 0, the time is MS/10 and at least 1. For example, MS 2500 gives 250, a missing MS
    // gives 100 and MS 5 gives 1.
    exposeMs = ms > 0 ? ms : std::max(1, model.value("MS").value_or(1000) / 10);
    exposeRequested = true;
    // The result is reset before the worker starts, so lastHandshake shows only the new run.
    handshake = HandshakeResult{};
    handshake.kind = "expose";
    handshake.running = true;
    handshake.exposureMs = exposeMs;
    workerWake.notify_all();
    return true;
}

bool Simulator::startFluoro(std::string* why) {
    std::lock_guard lock(m);
    if (!idleForHandshakeLocked(why)) return false;
    fluoroRequested = true;
    fluoroOffRequested = false;
    handshake = HandshakeResult{};
    handshake.kind = "fluoro";
    handshake.running = true;
    workerWake.notify_all();
    return true;
}

// Only raises the flag; the worker sends FLX0 and FLP0 itself. Use waitHandshakeDone to wait for
// them.
bool Simulator::stopFluoro(std::string* why) {
    std::lock_guard lock(m);
    if (handshake.kind != "fluoro" || !handshake.running) {
        if (why != nullptr) *why = "fluoroscopy is not on";
        return false;
    }
    fluoroOffRequested = true;
    workerWake.notify_all();
    return true;
}

// True at once when no handshake is running; false if one is still running after the timeout.
bool Simulator::waitHandshakeDone(milliseconds timeout) const {
    std::unique_lock lock(m);
    return changed.wait_for(lock, timeout, [&] { return !handshake.running; });
}

HandshakeResult Simulator::lastHandshake() const {
    std::lock_guard lock(m);
    return handshake;
}

// Wakes on changed. Handshake state changes are seen through the notify in each handshake step.
bool Simulator::waitForState(int s, milliseconds timeout) const {
    std::unique_lock lock(m);
    return changed.wait_for(lock, timeout, [&] { return model.state() == s; });
}

void Simulator::setEchoTimeout(milliseconds timeout) {
    std::lock_guard lock(m);
    options.echoTimeout = timeout;
}

void Simulator::setStrictHandshake(bool strict) {
    std::lock_guard lock(m);
    options.strictHandshake = strict;
}

void Simulator::setHeatReportPeriod(milliseconds period) {
    std::lock_guard lock(m);
    // The period is kept at 10 ms or more.
    options.heatReportPeriod = std::max(period, milliseconds(10));
}

// ---------------------------------------------------------------------------------------
// Generator values, errors, data bags

int Simulator::state() const {
    std::lock_guard lock(m);
    return model.state();
}

void Simulator::setState(int s) {
    std::lock_guard lock(m);
    // The notify lets waitForState see the new state.
    model.setState(s);
    changed.notify_all();
}

std::optional<int> Simulator::value(std::string_view name) const {
    std::lock_guard lock(m);
    return model.value(name);
}

bool Simulator::setValue(std::string_view name, int v) {
    std::lock_guard lock(m);
    bool ok = model.setValue(name, v);
    // Notifies even when setValue fails.
    changed.notify_all();
    return ok;
}

void Simulator::setRefuseTechnique(bool on) {
    std::lock_guard lock(m);
    model.refuseTechnique = on;
}

// The report is stored unacknowledged and sent as a spontaneous frame, so faults apply. A host
// echo of the same item acknowledges it.
void Simulator::reportError(int code) {
    std::lock_guard lock(m);
    std::string item = threeDigits("ER", code);
    errors.push_back({item, false});
    emitLocked(frameText(item), Origin::Spontaneous, item);
}

void Simulator::reportWarning(int code) {
    std::lock_guard lock(m);
    std::string item = threeDigits("EL", code);
    errors.push_back({item, false});
    emitLocked(frameText(item), Origin::Spontaneous, item);
}

std::vector<ErrorReport> Simulator::errorReports() const {
    std::lock_guard lock(m);
    return errors;
}

std::optional<Bytes> Simulator::bagRecord(int index, const Bytes& selector) {
    std::lock_guard lock(m);
    return bags.read(index, selector);
}

bool Simulator::putBagRecord(int index, const Bytes& selector, const Bytes& replyData) {
    std::lock_guard lock(m);
    return bags.put(index, selector, replyData);
}

// ---------------------------------------------------------------------------------------
// Faults

bool Simulator::setFault(std::string_view name, bool on) {
    // disconnect is handled before taking m, because requestLine locks m itself and waits for the
    // I/O thread. Unknown names return false. "slow" can only be switched off here; setSlow sets a
    // delay. drop and drop-once share one setting, so switching either off clears both.
    if (name == "disconnect") return on ? disconnect() : reconnect();
    std::lock_guard lock(m);
    FaultSettings& f = faultSettings;
    if (name == "silence")
        f.silence = on;
    else if (name == "bad-checksum")
        f.badChecksum = on;
    else if (name == "garbage")
        f.garbage = on;
    else if (name == "split")
        f.split = on;
    else if (name == "drop")
        f.drop = on ? DropMode::All : DropMode::Off;
    else if (name == "drop-once")
        f.drop = on ? DropMode::Once : DropMode::Off;
    else if (name == "nak")
        f.nak = on ? NakMode::All : NakMode::Off;
    else if (name == "nak-once")
        f.nak = on ? NakMode::Once : NakMode::Off;
    else if (name == "slow" && !on)
        f.slow = milliseconds(0);
    else
        return false;
    return true;
}

void Simulator::setSlow(milliseconds delay) {
    std::lock_guard lock(m);
    faultSettings.slow = std::max(delay, milliseconds(0));
}

void Simulator::setSplit(bool on, milliseconds gap) {
    std::lock_guard lock(m);
    faultSettings.split = on;
    faultSettings.splitGap = std::max(gap, milliseconds(0));
}

void Simulator::setDrop(DropMode mode) {
    std::lock_guard lock(m);
    faultSettings.drop = mode;
}

void Simulator::setNak(NakMode mode) {
    std::lock_guard lock(m);
    faultSettings.nak = mode;
}

void Simulator::clearFaults() {
    std::lock_guard lock(m);
    const bool disconnected = faultSettings.disconnected;
    // disconnected is carried over, so clearing faults leaves the line state as it is.
    faultSettings = FaultSettings{};
    faultSettings.disconnected = disconnected;
}

FaultSettings Simulator::faults() const {
    std::lock_guard lock(m);
    return faultSettings;
}

// ---------------------------------------------------------------------------------------
// Injection and observation

void Simulator::sendRaw(const Bytes& bytes) {
    // Injected bytes skip every fault except a closed port.
    std::lock_guard lock(m);
    emitLocked(bytes, Origin::Injected, "raw " + toHex(bytes));
}

void Simulator::sendMessage(std::string_view text) {
    std::lock_guard lock(m);
    emitLocked(frameText(text), Origin::Injected, std::string(text));
}

// Drops the oldest entries first and counts each one dropped.
void Simulator::trimLogsLocked() {
    while (log.size() > options.logCapacity) {
        log.pop_front();
        ++stats.unitsForgotten;
    }
    while (sentLog.size() > options.logCapacity) {
        sentLog.pop_front();
        ++stats.framesForgotten;
    }
}

void Simulator::setLogCapacity(std::size_t capacity) {
    std::lock_guard lock(m);
    options.logCapacity = std::max<std::size_t>(capacity, 1);
    trimLogsLocked();
    // Releases memory once a log is empty.
    if (log.empty()) log.shrink_to_fit();
    if (sentLog.empty()) sentLog.shrink_to_fit();
}

std::size_t Simulator::logCapacity() const {
    std::lock_guard lock(m);
    return options.logCapacity;
}

std::vector<ReceivedUnit> Simulator::received() const {
    std::lock_guard lock(m);
    return {log.begin(), log.end()};
}

std::vector<SentFrame> Simulator::sent() const {
    std::lock_guard lock(m);
    return {sentLog.begin(), sentLog.end()};
}

// The next sequence number to be assigned. Pass it as since to match only units received
// afterwards.
std::uint64_t Simulator::logMark() const {
    std::lock_guard lock(m);
    return nextSeq;
}

// Counters and sequence numbers are kept, so earlier marks stay valid.
void Simulator::clearLog() {
    std::lock_guard lock(m);
    log.clear();
    sentLog.clear();
}

SimCounters Simulator::counters() const {
    std::lock_guard lock(m);
    return stats;
}

// The log is in sequence order, so lower_bound finds the first unit at or after from. After each
// failed check, from moves to nextSeq so later wakes scan only new units. For example, with since
// 0 and logged seqs 10..19, the first check scans all ten and from becomes 20.
bool Simulator::waitForUnit(const std::function<bool(const ReceivedUnit&)>& match, milliseconds timeout,
                            std::uint64_t since) const {
    std::unique_lock lock(m);
    std::uint64_t from = since;
    auto found = [&] {
        auto it = std::lower_bound(log.begin(), log.end(), from,
                                   [](const ReceivedUnit& u, std::uint64_t seq) { return u.seq < seq; });
        for (; it != log.end(); ++it)
            if (match(*it)) return true;
        from = nextSeq;
        return false;
    };
    return changed.wait_for(lock, timeout, found);
}

// Matches only commands with a good checksum.
bool Simulator::waitForCommand(std::string_view text, milliseconds timeout, std::uint64_t since) const {
    return waitForUnit(
        [&](const ReceivedUnit& u) {
            return u.unit.kind == UnitKind::Command && u.unit.checksumOk && u.unit.text == text;
        },
        timeout, since);
}

bool Simulator::waitForDataBag(int index, milliseconds timeout, std::uint64_t since) const {
    return waitForUnit(
        [&](const ReceivedUnit& u) {
            return u.unit.kind == UnitKind::DataBag && u.unit.checksumOk && u.unit.bagIndex == index;
        },
        timeout, since);
}

// Counts only units still in the log; trimmed or cleared ones are not included.
std::size_t Simulator::countCommand(std::string_view text) const {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const ReceivedUnit& u) {
        return u.unit.kind == UnitKind::Command && u.unit.checksumOk && u.unit.text == text;
    }));
}

// The condition is evaluated under m each time changed is notified, and once at the start.
bool Simulator::waitForCounters(const std::function<bool(const SimCounters&)>& condition, milliseconds timeout) const {
    std::unique_lock lock(m);
    return changed.wait_for(lock, timeout, [&] { return condition(stats); });
}

bool Simulator::quitRequested() const {
    std::lock_guard lock(m);
    return quit;
}

}  // namespace kestro::sim
