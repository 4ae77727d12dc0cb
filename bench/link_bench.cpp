// kestro_bench_link: how fast the serial link answers, against kestro-sim on a
// pseudo-terminal, beside a raw echo over a pseudo-terminal as the floor.
//
//   1. raw echo round trip: a 7-byte frame written to a pty, echoed back by a minimal
//      echo process on the master side, read back in full;
//   2. acknowledged "KV080": GetCpuCommandData from the write of the frame to the
//      return after the answer, once against the echo process (whose echo of "KV080"
//      is the generator's answer: the library alone) and once against the simulator;
//   3. handshake echo: the simulator writes "PR1" (then "PR0"), the library echoes it;
//      time from the write to the simulator reading the echo;
//   4. CPU time of the whole process holding an idle open session (the simulator in a
//      separate process) over 30 s;
//   5. the cost of a running capture: the acknowledged "KV080" against the simulator in
//      alternating blocks without and with a pcapng capture of the link, in the same run;
//      the medians and their ratio; and the hook the senders call, alone (mean ns).
//
// Measurements 1 to 3 run twice: on a quiet machine, then under full CPU load (two busy
// threads of normal priority beside the bench, one per core of a 2-core machine); the two
// tables are printed side by side.
//
// Usage: kestro_bench_link [round-trips] [idle-seconds]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <kestro/kestro.h>

#include "api/app.h"
#include "capture/capture.h"
#include "kestro_sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Stats {
    double median = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};

Stats summarize(std::vector<double> us) {
    Stats s;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    s.count = us.size();
    s.median = us[us.size() / 2];
    s.p99 = us[std::min(us.size() - 1, static_cast<std::size_t>(static_cast<double>(us.size()) * 0.99))];
    s.max = us.back();
    return s;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Host directory with settings that choose the serial link on port `com`.
void writeSettings(const fs::path& host, int com) {
    writeFile(host / "Gen/INI/Path.ini",
              "[INI Path]\r\nFunctionConfigPath=\\Gen\\INI\\Function.ini\r\n"
              "LocalConfigPath=\\Gen\\INI\\LocalComm.ini\r\nPathIniPath=\\Gen\\INI\\PathConfig.ini\r\n");
    writeFile(host / "Gen/INI/Function.ini", "[Function]\r\nDemo Enable=0\r\nComp Transfer=0\r\nTotal Trace=10\r\n");
    writeFile(host / "Gen/INI/LocalComm.ini", "[Communication]\r\nCommunication Type=1\r\n[Serial comm]\r\ncom=" +
                                                  std::to_string(com) + "\r\nbaud=19200\r\n");
    writeFile(host / "Gen/INI/PathConfig.ini", "[LocalPath]\r\nTracePath=\\Trace\\\r\n");
}

// ---- 1. raw echo -------------------------------------------------------------------

struct EchoPeer {
    int slave = -1;
    pid_t child = -1;
    std::string path;
};

// A pty whose master side is served by a forked echo process. Call before any thread
// is started.
EchoPeer startEchoPeer() {
    EchoPeer peer;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return peer;
    peer.path = ptsname(master);
    peer.slave = ::open(peer.path.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(peer.slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(peer.slave, TCSANOW, &tio);
    peer.child = fork();
    if (peer.child == 0) {
        ::close(peer.slave);
        unsigned char buffer[256];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) _exit(0);  // the other side closed
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(master, buffer + done, static_cast<size_t>(n - done));
                if (w <= 0) _exit(0);
                done += w;
            }
        }
    }
    ::close(master);
    return peer;
}

std::vector<double> rawEchoRoundTrips(const EchoPeer& peer, int count) {
    static const unsigned char frame[] = {'K', 'V', '0', '8', '0', 0x03, 0x3C};
    std::vector<double> us;
    unsigned char back[sizeof frame];
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (::write(peer.slave, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) break;
        std::size_t got = 0;
        while (got < sizeof frame) {
            pollfd p{peer.slave, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return us;
            const ssize_t n = ::read(peer.slave, back + got, sizeof frame - got);
            if (n <= 0) return us;
            got += static_cast<std::size_t>(n);
        }
        us.push_back(micros(Clock::now() - t0));
    }
    return us;
}

// ---- 4. idle session: the simulator in a child process --------------------------------

pid_t startSimulatorProcess(const std::string& linkPath, int inheritedFd) {
    const pid_t child = fork();
    if (child == 0) {
        ::close(inheritedFd);  // the echo peer must see its line close
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        kestro::sim::SimulatorOptions options;
        options.linkPath = linkPath;
        kestro::sim::Simulator simulator(options);
        if (!simulator.start()) _exit(1);
        int signal = 0;
        sigwait(&set, &signal);
        simulator.stop();
        _exit(0);
    }
    return child;
}

// Two threads of normal priority that keep the CPUs busy while they live.
class BusyLoad {
public:
    explicit BusyLoad(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct Table {
    Stats raw, echoAck, ack, hand, uncaptured, captured;
    double hookNs = 0;  // the capture's hook on the sender's path, one 7-byte frame
    int unanswered = 0;
    int missedEchoes = 0;
    bool ok = true;
};

// Measurements 1 to 3. `tag` keeps the two passes' port numbers and lines apart.
Table measure(const EchoPeer& echo, const fs::path& host, HWND window, int roundTrips, int tag) {
    Table t;
    t.raw = summarize(rawEchoRoundTrips(echo, roundTrips));

    // ---- 2a. the library against the echo peer: the generator's answer to "KV080" is
    // the same frame, so the echo acknowledges it; no simulator in the way ----
    const int echoCom = 9 + 10 * tag;
    writeSettings(host, echoCom);
    ::setenv(("KESTRO_COM" + std::to_string(echoCom)).c_str(), echo.path.c_str(), 1);
    std::vector<double> echoAckUs;
    // The echo does not answer "ST" (-2), but the link and its threads are up.
    if (kestro::CreateInstanceOfCommProtocol() == 1 && IO_InitGenerator(window) == -2) {
        kestro::CCommProtocol* link = kestro::g_pCommProtocol.load();
        for (int i = 0; i < roundTrips; ++i) {
            char cmd[] = "KV080";
            const auto t0 = Clock::now();
            const int ok = link->GetCpuCommandData(cmd, 5, 0);
            const auto t1 = Clock::now();
            if (ok) echoAckUs.push_back(micros(t1 - t0));
        }
    } else {
        std::fprintf(stderr, "session against the echo peer: unexpected start-up result\n");
    }
    IO_DeleteRes();
    t.echoAck = summarize(echoAckUs);

    // ---- 2. and 3. against an embedded simulator ----
    const int simCom = 7 + 10 * tag;
    writeSettings(host, simCom);
    kestro::sim::SimulatorOptions options;
    options.linkPath = (host / ("ttyGEN" + std::to_string(tag))).string();
    kestro::sim::Simulator simulator(options);
    std::string error;
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        t.ok = false;
        return t;
    }
    ::setenv(("KESTRO_COM" + std::to_string(simCom)).c_str(), options.linkPath.c_str(), 1);
    if (kestro::CreateInstanceOfCommProtocol() != 1 || IO_InitGenerator(window) != 1) {
        std::fprintf(stderr, "start-up against the simulator failed\n");
        IO_DeleteRes();
        t.ok = false;
        return t;
    }
    kestro::CCommProtocol* link = kestro::g_pCommProtocol.load();

    std::vector<double> ackUs;
    for (int i = 0; i < roundTrips; ++i) {
        char cmd[] = "KV080";
        const auto t0 = Clock::now();
        const int ok = link->GetCpuCommandData(cmd, 5, 0);
        const auto t1 = Clock::now();
        if (ok)
            ackUs.push_back(micros(t1 - t0));
        else
            ++t.unanswered;
        KestroMessage drop;
        while (KestroGetMessage(window, &drop, 0) == 1) {}
    }
    t.ack = summarize(ackUs);

    // ---- 5. the same round trip with and without a capture, in alternating blocks (the
    // order flips each time) so that drift on a shared machine falls on both alike ----
    {
        const std::string capturePath = (host / ("bench" + std::to_string(tag) + ".pcapng")).string();
        std::vector<double> withoutUs, withUs;
        constexpr int kBlock = 25;
        for (int block = 0; block < std::max(2, 2 * roundTrips / kBlock); ++block) {
            const bool captured = (block % 4 == 1) || (block % 4 == 2);
            if (captured && !kestro::capture::start(capturePath)) {
                std::fprintf(stderr, "capture could not be started: %s\n", capturePath.c_str());
                t.ok = false;
                break;
            }
            // Both kinds of block begin alike: a pause that lets a new writer thread
            // start and go to sleep before the first round trip is timed.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < kBlock; ++i) {
                char cmd[] = "KV080";
                const auto t0 = Clock::now();
                const int ok = link->GetCpuCommandData(cmd, 5, 0);
                const auto t1 = Clock::now();
                if (ok)
                    (captured ? withUs : withoutUs).push_back(micros(t1 - t0));
                else
                    ++t.unanswered;
            }
            if (captured) kestro::capture::stop();
            KestroMessage drop;
            while (KestroGetMessage(window, &drop, 0) == 1) {}
        }
        t.uncaptured = summarize(withoutUs);
        t.captured = summarize(withUs);

        // The hook alone, as the senders call it with a capture running: the mean of a
        // few thousand calls (fewer than the queue holds, so none is dropped).
        if (kestro::capture::start(capturePath)) {
            static const std::uint8_t frame[] = {'K', 'V', '0', '8', '0', 0x03, 0x3C};
            constexpr int kCalls = 4000;
            const auto t0 = Clock::now();
            for (int i = 0; i < kCalls; ++i) kestro::capture::linkSent(*link, frame, sizeof frame);
            t.hookNs = 1000.0 * micros(Clock::now() - t0) / kCalls;
            kestro::capture::stop();
        }
    }

    std::vector<double> echoUs;
    for (int i = 0; i < roundTrips / 2; ++i) {
        for (const char* step : {"PR1", "PR0"}) {
            simulator.clearLog();
            const std::uint64_t mark = simulator.logMark();
            const auto t0 = kestro::sim::Clock::now();
            simulator.sendMessage(step);
            if (!simulator.waitForCommand(step, std::chrono::milliseconds(1000), mark)) {
                ++t.missedEchoes;
                continue;
            }
            for (const auto& unit : simulator.received())
                if (unit.seq >= mark && unit.unit.text == step) {
                    echoUs.push_back(micros(unit.time - t0));
                    break;
                }
        }
        KestroMessage drop;
        while (KestroGetMessage(window, &drop, 0) == 1) {}
    }
    t.hand = summarize(echoUs);

    IO_DeleteRes();
    simulator.stop();
    return t;
}

void printRow(const char* name, const Stats& quiet, const Stats& loaded) {
    std::printf("%-44s %7zu %9.1f %9.1f %9.1f  %7zu %9.1f %9.1f %9.1f\n", name, quiet.count, quiet.median, quiet.p99,
                quiet.max, loaded.count, loaded.median, loaded.p99, loaded.max);
}

}  // namespace

int main(int argc, char** argv) {
    const int roundTrips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
    const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;

    char pattern[] = "/tmp/kestro-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path host = pattern;
    const std::string idleLink = (host / "ttyIDLE").string();

    // Processes first, while this one has a single thread.
    EchoPeer echo = startEchoPeer();
    if (echo.slave < 0 || echo.child < 0) {
        std::fprintf(stderr, "no pseudo-terminal for the echo\n");
        return 1;
    }
    const pid_t idleSim = startSimulatorProcess(idleLink, echo.slave);

    ::setenv("KESTRO_HOST_DIR", host.c_str(), 1);
    HWND window = KestroCreateMessageWindow();
    const Table quiet = measure(echo, host, window, roundTrips, 0);
    Table loaded;
    {
        BusyLoad load(2);
        loaded = measure(echo, host, window, roundTrips, 1);
    }
    ::close(echo.slave);
    waitpid(echo.child, nullptr, 0);
    if (!quiet.ok || !loaded.ok) return 1;

    // ---- 4. idle open session, the generator in its own process ----
    writeSettings(host, 8);
    ::setenv("KESTRO_COM8", idleLink.c_str(), 1);
    double idleCpu = -1;
    if (kestro::CreateInstanceOfCommProtocol() == 1 && IO_InitGenerator(window) == 1) {
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        idleCpu = processCpuSeconds() - before;
    } else {
        std::fprintf(stderr, "idle session: start-up failed\n");
    }
    IO_DeleteRes();
    KestroDestroyMessageWindow(window);
    kill(idleSim, SIGTERM);
    waitpid(idleSim, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(host, ignored);

    const double idlePercent = idleCpu < 0 ? -1 : 100.0 * idleCpu / idleSeconds;
    std::printf("\n%-44s %-37s  %-37s\n", "", "quiet machine", "two busy threads beside the bench");
    std::printf("%-44s %7s %9s %9s %9s  %7s %9s %9s %9s\n", "measurement (us)", "n", "median", "p99", "max", "n",
                "median", "p99", "max");
    printRow("raw pty echo round trip (7 bytes)", quiet.raw, loaded.raw);
    printRow("acknowledged KV080 round trip (echo peer)", quiet.echoAck, loaded.echoAck);
    printRow("acknowledged KV080 round trip (simulator)", quiet.ack, loaded.ack);
    printRow("handshake echo (PR1/PR0 written -> echo read)", quiet.hand, loaded.hand);
    printRow("KV080 round trip (simulator), no capture", quiet.uncaptured, loaded.uncaptured);
    printRow("KV080 round trip (simulator), pcapng capture", quiet.captured, loaded.captured);
    auto ratio = [](const Table& t) { return t.uncaptured.median > 0 ? t.captured.median / t.uncaptured.median : 0.0; };
    std::printf("%-44s %7s %9.3f %9s %9s  %7s %9.3f\n", "capture / no capture, median ratio", "", ratio(quiet), "", "",
                "", ratio(loaded));
    std::printf("%-44s %7s %9.0f %9s %9s  %7s %9.0f\n", "capture hook, one 7-byte frame (mean ns)", "", quiet.hookNs,
                "", "", "", loaded.hookNs);
    std::printf("\n%-44s %10.3f s over %d s = %.3f %% of one core\n", "idle open session, process CPU", idleCpu,
                idleSeconds, idlePercent);
    std::printf("\n%-44s %s (ratio %.2f)\n", "target: KV080 median <= 2x raw echo median (quiet)",
                quiet.ack.median <= 2 * quiet.raw.median ? "met" : "NOT met",
                quiet.raw.median > 0 ? quiet.ack.median / quiet.raw.median : 0.0);
    std::printf("%-44s %s\n", "target: handshake echo p99 < 2 ms (quiet)", quiet.hand.p99 < 2000 ? "met" : "NOT met");
    std::printf("%-44s %s (ratio %.3f)\n", "target: capture costs <= 5 % on KV080 (quiet)",
                ratio(quiet) > 0 && ratio(quiet) <= 1.05 ? "met" : "NOT met", ratio(quiet));
    std::printf("%-44s %s\n", "target: idle CPU < 1 % of one core",
                idlePercent >= 0 && idlePercent < 1.0 ? "met" : "NOT met");
    for (const Table* t : {static_cast<const Table*>(&quiet), static_cast<const Table*>(&loaded)})
        if (t->unanswered || t->missedEchoes)
            std::printf("%s: unanswered KV080: %d, missed echoes: %d\n", t == &quiet ? "quiet" : "loaded",
                        t->unanswered, t->missedEchoes);
    return 0;
}
