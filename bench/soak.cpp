// kestro_soak: a long session of the library against kestro-sim on a pseudo-terminal,
// the way a host uses it all day: commands from several threads at about 50 per second
// in all, an exposure every 10 s, a packet refresh every 2 s and the line unplugged and
// replugged every 5 minutes. It prints what happened and exits non-zero on a wrong
// value, a lost notification, a broken trace line, or growth of file descriptors,
// threads or memory. Failed calls are printed (the first ones with their time) but do
// not fail the run: on a loaded machine an answer can miss its 100 ms budget.
//
// The simulator runs in a process of its own (forked before the library starts, driven
// through its control language on a pipe), so the memory measured is the library's (and
// the host's threads') alone. Memory: the heap in use (bytes allocated and not freed, as
// the allocator counts them; under a sanitizer its own count, which leaves out freed
// memory held in quarantine) is sampled every second; after a warm-up, the lowest figure
// of the last 10 s against the lowest of the first 10 s must not grow by more than
// 1 MB per hour of the time between them. RSS is printed too (and bounded loosely: it
// moves with the allocator's caches and a sanitizer's quarantine).
//
// Usage: kestro_soak [seconds (default 3600)] [disconnect period s (default 300)]
//
// Calls refused while an exposure runs (the state gate) and calls made while the line is
// unplugged are counted apart: they are expected to fail.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kestro/kestro.h>

#include "api/app.h"
#include "kestro_sim/simulator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRO_SOAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRO_SOAK_SANITIZER_HEAP 1
#endif
#endif
#ifdef KESTRO_SOAK_SANITIZER_HEAP
// The sanitizer allocator's count of bytes allocated and not freed (declared here: not
// every compiler ships <sanitizer/allocator_interface.h>).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

long rssKb(const std::string& process = "self") {
    std::ifstream statm("/proc/" + process + "/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes allocated on the heap and not freed.
long long heapInUse() {
#ifdef KESTRO_SOAK_SANITIZER_HEAP
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

// The simulator in a child process: the control language over two pipes, one reply line
// per command line.
class SimProcess {
public:
    // Forks; the child serves the simulator until its input ends. Call before any thread.
    bool start(const std::string& linkPath, std::string* error) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::_exit(serve(linkPath, toChild[0], fromChild[1]));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        const std::string first = reply(10s);
        if (first.rfind("READY", 0) != 0) {
            if (error) *error = first;
            return false;
        }
        return true;
    }
    // One control line and its reply ("OK ..." or "ERR ..."), or "" at the deadline.
    std::string ask(const std::string& line, std::chrono::milliseconds timeout = 15s) {
        const std::string text = line + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        return reply(timeout);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::close(in_);  // the end of its input ends the child
        int status = 0;
        const auto deadline = Clock::now() + 10s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::close(out_);
        pid_ = -1;
    }
    std::string pid() const { return std::to_string(pid_); }

private:
    static int serve(const std::string& linkPath, int in, int out) {
        kestro::sim::SimulatorOptions options;
        options.linkPath = linkPath;
        kestro::sim::Simulator sim(options);
        std::string error;
        auto say = [out](const std::string& line) {
            const std::string text = line + "\n";
            return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        };
        if (!sim.start(&error)) {
            say("ERR " + error);
            return 1;
        }
        say("READY");
        std::string pending;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string reply;
                sim.control(pending.substr(0, nl), &reply);
                pending.erase(0, nl + 1);
                if (!say(reply)) break;
            }
        }
        sim.stop();
        return 0;
    }
    std::string reply(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const std::size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char buffer[512];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return "";
            buffered_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

int openFds() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count - 3;  // ".", ".." and the directory itself
}

int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// "2026-12-13 10:00:00:000 ": the time stamp every trace line starts with.
bool startsWithStamp(const std::string& line) {
    static const char pattern[] = "dddd-dd-dd dd:dd:dd:ddd ";
    if (line.size() < sizeof pattern - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof pattern; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
    }
    return true;
}

// Whole trace lines: every line of every trace file starts with its time stamp.
void checkTrace(const fs::path& dir, long& lines, long& broken) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        if (!text.empty() && text.back() != '\n') ++broken;  // a half-written last line
        std::istringstream split(text);
        for (std::string line; std::getline(split, line);) {
            ++lines;
            if (!startsWithStamp(line)) ++broken;
        }
    }
}

struct Tally {
    std::atomic<long> calls{0};
    std::atomic<long> failed{0};
    std::atomic<long> wrong{0};
    std::atomic<long> excused{0};  // refused during an exposure, or with the line gone
    std::atomic<long> kept{0};     // a set answered with the value held (generator exposing)
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
    const int disconnectPeriod = argc > 2 ? std::atoi(argv[2]) : 300;

    char pattern[] = "/tmp/kestro-soak-XXXXXX";
    if (!mkdtemp(pattern)) return 2;
    const fs::path host = pattern;
    writeFile(host / "Gen/INI/Path.ini",
              "[INI Path]\r\nFunctionConfigPath=\\Gen\\INI\\Function.ini\r\n"
              "LocalConfigPath=\\Gen\\INI\\LocalComm.ini\r\nPathIniPath=\\Gen\\INI\\PathConfig.ini\r\n");
    writeFile(host / "Gen/INI/Function.ini", "[Function]\r\nDemo Enable=0\r\nTotal Trace=10\r\n");
    writeFile(host / "Gen/INI/LocalComm.ini",
              "[Communication]\r\nCommunication Type=1\r\n[Serial comm]\r\ncom=7\r\nbaud=19200\r\n");
    writeFile(host / "Gen/INI/PathConfig.ini", "[LocalPath]\r\nTracePath=\\Trace\\\r\n");
    ::setenv("KESTRO_HOST_DIR", host.c_str(), 1);

    const std::string linkPath = (host / "ttyGEN").string();
    SimProcess sim;
    std::string error;
    if (!sim.start(linkPath, &error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 2;
    }
    ::setenv("KESTRO_COM7", linkPath.c_str(), 1);
    sim.ask("state 2");
    if (kestro::CreateInstanceOfCommProtocol() != 1) return 2;
    HWND window = KestroCreateMessageWindow();
    if (IO_InitGenerator(window) != 1) {
        std::fprintf(stderr, "start-up failed\n");
        return 2;
    }

    const long rssStart = rssKb();
    const long simRssStart = rssKb(sim.pid());
    const int fdsStart = openFds();
    const int threadsStart = threadCount();
    // Warm-up: what the library allocates once (buffers, the first of everything) is in
    // place after the first minute, or the first quarter of a short run.
    const int warmUp = std::min(60, seconds / 4);
    struct Sample {
        double at;  // seconds from the start
        long long heap;
    };
    std::vector<Sample> samples;

    std::atomic<bool> stop{false};
    std::atomic<bool> excuse{false};  // an exposure or an outage is under way
    Tally commands, packets;
    std::mutex noteLock;
    std::vector<std::string> notes;  // the first failures, with when and what
    const auto started = Clock::now();
    auto count = [&](Tally& t, bool ok, bool right, const char* what) {
        ++t.calls;
        if (ok && !right) ++t.wrong;
        if (!ok) (excuse ? t.excused : t.failed)++;
        if ((!ok && !excuse) || (ok && !right)) {
            std::lock_guard<std::mutex> lock(noteLock);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            if (notes.size() < 20)
                notes.push_back(std::to_string(ms) + " ms: " + what + (ok ? " wrong value" : " failed"));
        }
    };
    auto paced = [&](auto body) {
        // About 17 calls per second per thread: 50 per second from three threads.
        return [&, body]() mutable {
            for (auto next = Clock::now(); !stop; next += 60ms) {
                body();
                std::this_thread::sleep_until(next + 60ms);
            }
        };
    };
    std::vector<std::thread> threads;
    threads.emplace_back(paced([&, v = 60, held = -1]() mutable {
        v = v >= 120 ? 60 : v + 1;
        const bool exposingBefore = excuse;
        const int got = IO_RadKVValue(0, v);
        // While it prepares or exposes, the generator keeps its radiography values and
        // answers a set with the value it holds: that is the right answer then.
        if (got != -1 && got != v && got == held && (exposingBefore || excuse)) {
            ++commands.calls;
            ++commands.kept;
            return;
        }
        count(commands, got != -1, got == v, "IO_RadKVValue");
        if (got != -1) held = got;
    }));
    threads.emplace_back(paced([&] { count(commands, IO_GetSTValue() != -1, true, "IO_GetSTValue"); }));
    threads.emplace_back(paced([&] { count(commands, IO_GetGenKW() != -1, true, "IO_GetGenKW"); }));
    threads.emplace_back([&] {
        for (int n = 1; !stop; n = n % 6 + 1) {
            count(packets, IO_RefreshModelData(6, n) == 1, true, "IO_RefreshModelData");
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });

    long exposures = 0, expected = 0, received = 0, disconnects = 0;
    const auto start = Clock::now();
    auto nextExposure = start + 10s;
    auto nextDisconnect = start + std::chrono::seconds(disconnectPeriod);
    KestroMessage message{};
    auto nextSample = start;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        while (KestroGetMessage(window, &message, 50) == 1)
            if (message.message == WM_GEN_NOTIFY) ++received;
        const auto now = Clock::now();
        if (now >= nextSample) {
            nextSample += 1s;
            samples.push_back({std::chrono::duration<double>(now - start).count(), heapInUse()});
        }
        if (now >= nextDisconnect) {
            nextDisconnect += std::chrono::seconds(disconnectPeriod);
            excuse = true;
            sim.ask("disconnect");
            std::this_thread::sleep_for(2s);
            if (const std::string r = sim.ask("reconnect"); r.rfind("OK", 0) != 0)
                std::fprintf(stderr, "reconnect: %s\n", r.c_str());
            ++disconnects;
            for (auto until = Clock::now() + 10s; Clock::now() < until && IO_GetCommState() != 1;)
                std::this_thread::sleep_for(50ms);
            std::this_thread::sleep_for(300ms);  // calls that started during the outage end
            excuse = false;
        } else if (now >= nextExposure) {
            nextExposure += 10s;
            excuse = true;
            const std::string exposeReply = sim.ask("expose 200");
            if (exposeReply.rfind("OK", 0) == 0) {
                ++exposures;
                expected += 5;  // PR1, PR2, XR1, XR0, PR0
                // "OK expose completed PR1=echo(2ms) ..." when every step was echoed.
                const std::string hs = sim.ask("wait 5000", 10s);
                if (hs.rfind("OK expose completed ", 0) != 0 || hs.find("no-echo") != std::string::npos) {
                    // Which step went unanswered, and how long each echo took.
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
                    std::lock_guard<std::mutex> lock(noteLock);
                    notes.push_back(std::to_string(ms) +
                                    " ms: exposure handshake: " + (hs.empty() ? "no answer from the simulator" : hs));
                }
            } else {
                std::fprintf(stderr, "exposure not started: %s\n", exposeReply.c_str());
            }
            std::this_thread::sleep_for(300ms);
            excuse = false;
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    while (KestroGetMessage(window, &message, 200) == 1)
        if (message.message == WM_GEN_NOTIFY) ++received;

    const long rssEnd = rssKb();
    const long simRssEnd = rssKb(sim.pid());
    const int fdsEnd = openFds();
    const int threadsEnd = threadCount();
    IO_DeleteRes();
    sim.stop();

    // Heap growth: the lowest figure of the last 10 s against the lowest of the first 10 s
    // after the warm-up (lowest: calls in flight hold memory for a moment).
    auto lowest = [&](double from, double to) {
        long long low = -1;
        for (const Sample& s : samples)
            if (s.at >= from && s.at < to && (low < 0 || s.heap < low)) low = s.heap;
        return low;
    };
    const double measuredFrom = warmUp, measuredTo = samples.empty() ? 0 : samples.back().at + 1;
    const long long heapFirst = lowest(measuredFrom, measuredFrom + 10);
    const long long heapLast = lowest(measuredTo - 10, measuredTo);
    const double span = measuredTo - 10 - measuredFrom;  // between the two windows' starts
    const long long heapGrowth = heapFirst < 0 || heapLast < 0 ? 0 : heapLast - heapFirst;
    const long long allowance = static_cast<long long>(1024.0 * 1024.0 * std::max(span, 0.0) / 3600.0);
    const bool measured = heapFirst >= 0 && heapLast >= 0 && span > 0;
    KestroDestroyMessageWindow(window);
    long traceLines = 0, brokenLines = 0;
    checkTrace(host / "Trace", traceLines, brokenLines);

    std::printf("soak: %d s, disconnect every %d s\n", seconds, disconnectPeriod);
    std::printf("%-34s %12s\n", "figure", "value");
    auto row = [](const char* name, long value) { std::printf("%-34s %12ld\n", name, value); };
    row("command calls", commands.calls);
    row("command failures", commands.failed);
    row("command wrong values", commands.wrong);
    row("commands refused (exposure/outage)", commands.excused);
    row("kV sets kept by the generator", commands.kept);
    row("packet refreshes", packets.calls);
    row("packet failures", packets.failed);
    row("packets refused (exposure/outage)", packets.excused);
    row("exposures", exposures);
    row("disconnects", disconnects);
    row("notifications expected", expected);
    row("notifications received", received);
    row("trace lines", traceLines);
    row("trace lines broken", brokenLines);
    row("RSS at start (kB)", rssStart);
    row("RSS at end (kB)", rssEnd);
    row("warm-up (s)", warmUp);
    row("heap measured over (s)", static_cast<long>(span));
    row("heap in use after warm-up (B)", static_cast<long>(heapFirst));
    row("heap in use at end (B)", static_cast<long>(heapLast));
    row("heap growth (B)", static_cast<long>(heapGrowth));
    row("heap growth allowed (B, 1 MB/h)", static_cast<long>(allowance));
    row("heap growth per hour (kB)", span > 0 ? static_cast<long>(heapGrowth * 3600.0 / span / 1024.0) : 0);
    row("simulator RSS start (kB)", simRssStart);
    row("simulator RSS end (kB)", simRssEnd);
    row("file descriptors start", fdsStart);
    row("file descriptors end", fdsEnd);
    row("threads start", threadsStart);
    row("threads end", threadsEnd);

    // How the heap went: the lowest sample of each tenth of the measured time (a leak
    // climbs steadily, a one-off allocation is a single step).
    if (measured) {
        std::printf("heap in use after warm-up, lowest per tenth (B):");
        const double tenth = (measuredTo - measuredFrom) / 10;
        for (int i = 0; i < 10; ++i)
            std::printf(" %lld", lowest(measuredFrom + i * tenth, measuredFrom + (i + 1) * tenth));
        std::printf("\n");
    }
    for (const std::string& note : notes) std::printf("  %s\n", note.c_str());

    std::error_code ec;
    fs::remove_all(host, ec);
    // RSS may settle (allocator caches, sanitizer quarantine); 64 MB is growth, not noise.
    // The heap in use is the measure that counts.
    if (!measured) std::printf("heap growth not measured: the run is too short for its warm-up and windows\n");
    const bool bad = commands.wrong > 0 || received < expected || brokenLines > 0 || fdsEnd > fdsStart ||
                     threadsEnd > threadsStart || rssEnd - rssStart > 64 * 1024 || !measured || heapGrowth > allowance;
    std::printf("%s\n", bad ? "SOAK FAILED" : "soak passed");
    return bad ? 1 : 0;
}
