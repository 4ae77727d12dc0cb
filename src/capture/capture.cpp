// The capture's queue, writer thread and pcapng blocks. See capture.h.

#include "capture/capture.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "diag/trace_log.h"
#include "link/can_protocol.h"
#include "link/comm_protocol.h"
#include "link/link_statistics.h"

namespace kestro::capture {

namespace detail {
std::atomic<bool> g_active{false};
}

namespace {

constexpr std::size_t kDefaultCapacity = 8192;
constexpr auto kWritePeriod = std::chrono::milliseconds(200);

std::uint64_t nowUs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

struct Record {
    const void* owner = nullptr;
    std::uint16_t linkType = kLinkTypeUser0;
    Direction direction = Direction::Outbound;
    std::uint64_t timeUs = 0;
    std::vector<std::uint8_t> data;  // the packet as it goes in the file
};

// What goes into the file: pcapng blocks, or candump log lines (CAN frames only).
enum class Format { Pcapng, CandumpLog };

bool endsWithLog(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".log";
}

// The interface a candump log names: the CAN link's bus (KESTRO_CAN's socketcan
// interface or socketcand bus), "can0" when there is none or it cannot stand in a line.
std::string candumpInterfaceName() {
    const char* env = std::getenv("KESTRO_CAN");
    std::string spec = env ? env : "";
    std::string name;
    if (spec.rfind("socketcan:", 0) == 0)
        name = spec.substr(10);
    else if (spec.rfind("socketcand:", 0) == 0)
        name = spec.substr(spec.rfind(':') + 1);
    const bool usable = !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
    return usable ? name : "can0";
}

struct Interface {
    const void* owner;
    std::uint16_t linkType;
    std::uint32_t id;
};

class Session {
public:
    bool start(const std::string& path) {
        std::lock_guard<std::mutex> control(m_control);
        stopLocked();
        // A FIFO is welcome too (Wireshark can read one live); opening it waits for its reader.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) return false;
        // Unbuffered: each batch of whole blocks is one write.
        std::setvbuf(file, nullptr, _IONBF, 0);
        const Format format = endsWithLog(path) ? Format::CandumpLog : Format::Pcapng;
        std::vector<std::uint8_t> header;
        if (format == Format::Pcapng) pcapng::sectionHeader(header);
        if (!header.empty() && std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
            std::fclose(file);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_file = file;
            m_queue.clear();
            m_stopping = false;
            m_finished = false;
        }
        m_interfaces.clear();
        m_dropped = 0;
        m_format = format;
        m_candumpInterface = format == Format::CandumpLog ? candumpInterfaceName() : std::string();
        m_candump.store(format == Format::CandumpLog, std::memory_order_relaxed);
        m_warnedNotCan.store(false, std::memory_order_relaxed);
        m_writer = std::thread([this] { writerLoop(); });
        detail::g_active.store(true);
        return true;
    }

    void stop() {
        std::lock_guard<std::mutex> control(m_control);
        stopLocked();
    }

    // At a library unload where the writer cannot be joined (Windows' loader lock): its
    // last batch is waited for (up to a limit), the file closed and the thread let go.
    void stopWithoutJoin() {
        std::lock_guard<std::mutex> control(m_control);
        if (!m_writer.joinable()) return;
        detail::g_active.store(false);
        std::unique_lock<std::mutex> lock(m_lock);
        m_stopping = true;
        m_hold = false;
        m_wake.notify_all();
        if (!m_wake.wait_for(lock, std::chrono::seconds(2), [this] { return m_finished; })) {
            m_writer.detach();  // the file stays open: the writer may still use it
            return;
        }
        std::fclose(m_file);
        m_file = nullptr;
        m_writer.detach();
    }

    void push(Record&& record, LinkStatistics* stats) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_file || m_stopping) return;
        if (m_queue.size() >= m_capacity) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            if (stats) LinkStatistics::add(stats->captureDropped);
            return;
        }
        m_queue.push_back(std::move(record));
    }

    std::uint64_t dropped() const { return m_dropped.load(); }
    // The running capture is a candump log (the hooks leave out what is not CAN).
    bool candump() const { return m_candump.load(std::memory_order_relaxed); }
    // true the first time per capture: the caller writes the warning about left-out units.
    bool firstNotCan() {
        return !m_warnedNotCan.load(std::memory_order_relaxed) &&
               !m_warnedNotCan.exchange(true, std::memory_order_relaxed);
    }
    void setCapacity(std::size_t records) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_capacity = std::max<std::size_t>(records, 1);
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = on;
        m_wake.notify_all();
    }

private:
    void stopLocked() {
        if (!m_writer.joinable()) return;
        detail::g_active.store(false);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
            m_hold = false;
        }
        m_wake.notify_all();
        m_writer.join();
        std::lock_guard<std::mutex> lock(m_lock);
        std::fclose(m_file);
        m_file = nullptr;
    }

    void writerLoop() {
        std::deque<Record> batch;
        std::vector<std::uint8_t> blocks;
        for (;;) {
            bool last = false;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait_for(lock, kWritePeriod, [this] { return m_stopping; });
                if (m_hold && !m_stopping) continue;
                batch.swap(m_queue);
                last = m_stopping;
            }
            blocks.clear();
            for (const Record& r : batch) {
                if (m_format == Format::CandumpLog) {
                    if (r.linkType == kLinkTypeSocketCan)
                        candump::line(blocks, m_candumpInterface, r.timeUs, r.direction, r.data);
                    continue;
                }
                const std::uint32_t id = interfaceFor(r, blocks);
                pcapng::enhancedPacket(blocks, id, r.timeUs, r.direction, r.data);
            }
            batch.clear();
            // One write of whole blocks (or lines); a failing disk loses the batch, not the process.
            if (!blocks.empty()) (void)std::fwrite(blocks.data(), 1, blocks.size(), m_file);
            if (last) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_finished = true;
                m_wake.notify_all();
                return;
            }
        }
    }

    // The interface of the record's owner, described in the file the first time.
    std::uint32_t interfaceFor(const Record& r, std::vector<std::uint8_t>& blocks) {
        for (const Interface& i : m_interfaces)
            if (i.owner == r.owner && i.linkType == r.linkType) return i.id;
        const auto id = static_cast<std::uint32_t>(m_interfaces.size());
        m_interfaces.push_back({r.owner, r.linkType, id});
        std::string name;
        if (r.linkType == kLinkTypeSocketCan)
            name = "generator CAN bus";
        else if (r.owner == m_consoleOwner)
            name = "service console";
        else
            name = "generator serial link";
        const auto same = std::count_if(m_interfaces.begin(), m_interfaces.end(), [&](const Interface& i) {
            return i.linkType == r.linkType && ((i.owner == m_consoleOwner) == (r.owner == m_consoleOwner));
        });
        if (same > 1) {
            // Appended in two steps: `" " + std::to_string(n)` trips GCC 12's -Wrestrict
            // (a known false positive) in the 32-bit cross build.
            name.push_back(' ');
            name.append(std::to_string(same));
        }
        pcapng::interfaceDescription(blocks, r.linkType, name);
        return id;
    }

public:
    // The console's records carry this owner (there is one console port).
    const void* m_consoleOwner = &m_consoleOwner;

private:
    std::mutex m_control;  // start and stop
    std::mutex m_lock;     // the queue, the file pointer, the flags
    std::condition_variable m_wake;
    std::deque<Record> m_queue;
    std::size_t m_capacity = kDefaultCapacity;
    std::FILE* m_file = nullptr;
    bool m_stopping = false;
    bool m_hold = false;
    bool m_finished = false;  // the writer wrote its last batch
    std::thread m_writer;
    std::atomic<std::uint64_t> m_dropped{0};
    std::vector<Interface> m_interfaces;  // writer thread
    // Set by start() before the writer thread begins; read by it.
    Format m_format = Format::Pcapng;
    std::string m_candumpInterface;
    std::atomic<bool> m_candump{false};
    std::atomic<bool> m_warnedNotCan{false};
};

// Never destroyed: hooks may run on threads that outlive static destruction.
Session& session() {
    static Session* s = new Session;
    return *s;
}

// A candump log holds CAN frames only: the serial link's units and the console's bytes are
// left out, and the first one of a capture says so in the trace (the link's, or the day
// file for the console).
void leftOut(CCommProtocol* link) {
    if (!session().firstNotCan()) return;
    static constexpr std::string_view kText =
        "Capture: the candump log holds CAN frames only; serial link and service console units are left out";
    try {
        if (link)
            link->WriteTraceLine(kText);
        else
            (void)TraceLog::writeToDayFile(kText);
    } catch (...) {}
}

void pushBytes(const void* owner, std::uint16_t linkType, Direction direction, std::uint64_t timeUs,
               std::span<const std::uint8_t> bytes, LinkStatistics* stats) {
    Record r;
    r.owner = owner;
    r.linkType = linkType;
    r.direction = direction;
    r.timeUs = timeUs;
    r.data.assign(bytes.begin(), bytes.end());
    session().push(std::move(r), stats);
}

void pushCanFrames(CCommProtocol& link, Direction direction, std::uint32_t id, const std::uint8_t* bytes, int count) {
    const std::uint64_t t = nowUs();
    for (int at = 0; at < count; at += 8) {
        Record r;
        r.owner = &link;
        r.linkType = kLinkTypeSocketCan;
        r.direction = direction;
        r.timeUs = t;
        pcapng::socketCanFrame(
            r.data, id, std::span<const std::uint8_t>(bytes + at, static_cast<std::size_t>(std::min(8, count - at))));
        session().push(std::move(r), &link.statistics());
    }
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void pad4(std::vector<std::uint8_t>& out, std::size_t from) {
    while ((out.size() - from) % 4 != 0) out.push_back(0);
}
void option(std::vector<std::uint8_t>& out, std::uint16_t code, std::span<const std::uint8_t> value) {
    put16(out, code);
    put16(out, static_cast<std::uint16_t>(value.size()));
    const std::size_t from = out.size();
    out.insert(out.end(), value.begin(), value.end());
    pad4(out, from);
}
void stringOption(std::vector<std::uint8_t>& out, std::uint16_t code, const std::string& text) {
    option(out, code, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
// Starts a block; finish() writes its total length at both ends.
std::size_t begin(std::vector<std::uint8_t>& out, std::uint32_t type) {
    const std::size_t at = out.size();
    put32(out, type);
    put32(out, 0);
    return at;
}
void finish(std::vector<std::uint8_t>& out, std::size_t at) {
    put32(out, 0);  // opt_endofopt
    const auto length = static_cast<std::uint32_t>(out.size() - at + 4);
    put32(out, length);
    for (int i = 0; i < 4; ++i)
        out[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

}  // namespace

bool start(const std::string& path) { return session().start(path); }
void startFromEnvironment() {
    if (const char* path = std::getenv("KESTRO_CAPTURE"); path && *path) (void)start(path);
}
void stop() { session().stop(); }
void stopWithoutJoin() { session().stopWithoutJoin(); }
std::uint64_t droppedRecords() { return session().dropped(); }
void setQueueCapacity(std::size_t records) { session().setCapacity(records); }
void holdWriter(bool hold) { session().hold(hold); }

void linkSent(CCommProtocol& link, const std::uint8_t* bytes, int count) {
    if (!active() || count <= 0) return;
    if (dynamic_cast<CCanProtocol*>(&link)) return;  // its frames are taken as they go out
    if (session().candump()) return leftOut(&link);
    pushBytes(&link, kLinkTypeUser0, Direction::Outbound, nowUs(),
              std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(count)), &link.statistics());
}

void canSent(CCommProtocol& link, std::uint32_t id, const std::uint8_t* bytes, int count) {
    if (!active() || count <= 0) return;
    pushCanFrames(link, Direction::Outbound, id, bytes, count);
}

void canReceived(CCommProtocol& link, std::uint32_t id, const std::uint8_t* frame, int ok) {
    if (!active() || ok != 1) return;
    pushCanFrames(link, Direction::Inbound, id, frame, 8);
}

void console(const void*, Direction direction, const std::uint8_t* bytes, std::size_t count) {
    if (!active() || count == 0) return;
    if (session().candump()) return leftOut(nullptr);
    pushBytes(session().m_consoleOwner, kLinkTypeUser0, direction, nowUs(), std::span<const std::uint8_t>(bytes, count),
              nullptr);
}

void UnitBytes::addSlow(CCommProtocol& link, std::span<const std::uint8_t> bytes, bool ended) {
    if (!active()) {  // the capture stopped inside the unit
        m_bytes.clear();
        return;
    }
    if (session().candump()) {
        m_bytes.clear();
        return leftOut(&link);
    }
    if (m_bytes.empty()) m_firstUs = nowUs();
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    if (!ended || m_bytes.empty()) return;
    pushBytes(&link, kLinkTypeUser0, Direction::Inbound, m_firstUs, m_bytes, &link.statistics());
    m_bytes.clear();
}

namespace pcapng {

void sectionHeader(std::vector<std::uint8_t>& out) {
    const std::size_t at = begin(out, 0x0A0D0D0A);
    put32(out, 0x1A2B3C4D);  // byte-order magic
    put16(out, 1);           // version 1.0
    put16(out, 0);
    put32(out, 0xFFFFFFFF);  // section length not given
    put32(out, 0xFFFFFFFF);
    stringOption(out, 4, "kestro");  // shb_userappl
    finish(out, at);
}

void interfaceDescription(std::vector<std::uint8_t>& out, std::uint16_t linkType, const std::string& name) {
    const std::size_t at = begin(out, 1);
    put16(out, linkType);
    put16(out, 0);
    put32(out, 0);                      // no snap length
    stringOption(out, 2, name);         // if_name
    const std::uint8_t resolution = 6;  // if_tsresol: microseconds
    option(out, 9, {&resolution, 1});
    finish(out, at);
}

void enhancedPacket(std::vector<std::uint8_t>& out, std::uint32_t interfaceId, std::uint64_t timeUs,
                    Direction direction, std::span<const std::uint8_t> data) {
    const std::size_t at = begin(out, 6);
    put32(out, interfaceId);
    put32(out, static_cast<std::uint32_t>(timeUs >> 32));
    put32(out, static_cast<std::uint32_t>(timeUs));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t from = out.size();
    out.insert(out.end(), data.begin(), data.end());
    pad4(out, from);
    std::uint8_t flags[4] = {static_cast<std::uint8_t>(direction), 0, 0, 0};  // epb_flags, little-endian
    option(out, 2, flags);
    finish(out, at);
}

void socketCanFrame(std::vector<std::uint8_t>& out, std::uint32_t id, std::span<const std::uint8_t> data) {
    const std::size_t n = std::min<std::size_t>(data.size(), 8);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));  // big-endian
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    out.resize(out.size() + (8 - n), 0);
}

}  // namespace pcapng

namespace candump {

namespace {
void putDecimal(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto count = static_cast<std::size_t>(end - digits);
    for (std::size_t i = count; i < width; ++i) out.push_back('0');
    out.insert(out.end(), digits, end);
}
}  // namespace

void line(std::vector<std::uint8_t>& out, const std::string& interfaceName, std::uint64_t timeUs, Direction direction,
          std::span<const std::uint8_t> socketCanFrame) {
    if (socketCanFrame.size() < 8) return;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < 4; ++i) id = (id << 8) | socketCanFrame[i];
    const std::size_t length = std::min<std::size_t>({socketCanFrame[4], 8, socketCanFrame.size() - 8});
    // "(seconds.micros) ", the seconds in at least ten digits and the micros in six.
    out.push_back('(');
    putDecimal(out, timeUs / 1000000, 10);
    out.push_back('.');
    putDecimal(out, timeUs % 1000000, 6);
    out.push_back(')');
    out.push_back(' ');
    out.insert(out.end(), interfaceName.begin(), interfaceName.end());
    // Standard identifiers in three digits, extended ones (bit 31 set) in eight, as candump.
    const bool extended = (id & 0x80000000u) != 0;
    char idText[16];
    const int m = extended ? std::snprintf(idText, sizeof idText, " %08X#", static_cast<unsigned>(id & 0x1FFFFFFFu))
                           : std::snprintf(idText, sizeof idText, " %03X#", static_cast<unsigned>(id & 0x7FFu));
    out.insert(out.end(), idText, idText + m);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(static_cast<std::uint8_t>(kHex[socketCanFrame[8 + i] >> 4]));
        out.push_back(static_cast<std::uint8_t>(kHex[socketCanFrame[8 + i] & 0x0F]));
    }
    out.push_back(' ');
    out.push_back(direction == Direction::Inbound ? 'R' : 'T');
    out.push_back('\n');
}

}  // namespace candump

}  // namespace kestro::capture
