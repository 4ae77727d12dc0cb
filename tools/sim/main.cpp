// kestro-sim [--device PATH | --can BUS] [--control SOCKET] [--link PATH] [--data FILE] [--quiet]
//            [--log-capacity N] [--console [--console-device PATH] [--console-link PATH]]
//            [--replay CAPTURE]
//
// Plays the generator. Without --device it creates a pseudo-terminal and prints
// "PTY <slave path>" as its first line. With --can it serves a CAN bus instead
// (socketcand:PORT on 127.0.0.1, or socketcan:IFACE) and prints "CAN <KESTRO_CAN value>". Control commands come one per line from standard
// input and, with --control, from clients of a UNIX stream socket; each gets one reply.
// With --console it also plays a service console on a line of its own and prints
// "CONSOLE <path>"; control lines starting with "console" go to the console. With
// --replay it answers from a capture and reports every divergence (exit status 1).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestro_sim/can_face.h"
#include "kestro_sim/console_sim.h"
#include "kestro_sim/simulator.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 's';
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: kestro-sim [--device PATH | --can BUS] [--control SOCKET] [--link PATH] [--data FILE] [--quiet]\n"
        "  --device PATH    serve an existing serial device instead of a new pseudo-terminal\n"
        "  --can BUS        serve a CAN bus: socketcand:PORT (127.0.0.1, 0 = any port) or socketcan:IFACE\n"
        "  --control SOCKET also accept control commands on a UNIX stream socket\n"
        "  --link PATH      keep a symbolic link at PATH pointing to the pseudo-terminal\n"
        "  --data FILE      load the data set from FILE (when it exists) and save it there on exit\n"
        "  --quiet          do not log traffic on standard error\n"
        "  --log-capacity N keep the latest N received units and N sent frames (default 4096)\n"
        "  --console        also play a service console on its own pseudo-terminal\n"
        "  --console-device PATH, --console-link PATH  as --device and --link, for the console\n"
        "  --replay CAPTURE answer as the generator did in CAPTURE (a pcapng file of --capture);\n"
        "                   every divergence is reported on standard error, exit status 1;\n"
        "                   with --console the console answers as in CAPTURE too\n"
        "Control commands are read one per line from standard input; type 'help'.\n");
}

bool writeAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

int openControlSocket(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "kestro-sim: control socket path too long\n");
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        std::fprintf(stderr, "kestro-sim: control socket %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Client {
    int fd;
    std::string pending;
};

kestro::sim::ConsoleSimulator* consoleSim = nullptr;
// Control lines go to the CAN face when there is one (it passes the rest on).
kestro::sim::CanFace* canFace = nullptr;

// A reply never carries a byte that could end or disturb its line: control bytes other
// than the newlines of a multi-line reply (the log's) are written as \xNN. The simulator's
// own replies are already clean; this covers every face that answers a line.
std::string cleanReply(const std::string& reply) {
    std::string out;
    out.reserve(reply.size() + 1);
    for (char c : reply) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7F) || c == '\n') {
            out.push_back(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}

void writeReplies(const std::string& replies) {
    std::fwrite(replies.data(), 1, replies.size(), stdout);
    std::fflush(stdout);
}

// Runs every complete line of buffer through the simulator; returns the replies, one
// line each.
std::string runLines(kestro::sim::Simulator& sim, std::string& buffer) {
    std::string replies;
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string reply;
        if (consoleSim != nullptr && line.compare(0, 8, "console ") == 0)
            consoleSim->control(line.substr(8), &reply);
        else if (canFace)
            canFace->control(line, &reply);
        else
            sim.control(line, &reply);
        replies += cleanReply(reply) + "\n";
        if (sim.quitRequested()) break;
    }
    return replies;
}

// What the command line asks for.
struct ProgramOptions {
    kestro::sim::SimulatorOptions sim;
    std::string controlPath;
    std::string dataPath;
    std::string canBus;
    std::string replayPath;
    bool quiet = false;
    bool console = false;
    kestro::sim::ConsoleOptions consoleOptions;
};

// Fills options from the command line; returns -1 to go on, else the exit code (the usage
// or --help has been printed).
int parseArguments(int argc, char** argv, ProgramOptions& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--device")
            o.sim.devicePath = next();
        else if (a == "--can")
            o.canBus = next();
        else if (a == "--control")
            o.controlPath = next();
        else if (a == "--link")
            o.sim.linkPath = next();
        else if (a == "--data")
            o.dataPath = next();
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--replay")
            o.replayPath = next();
        else if (a == "--log-capacity") {
            const std::string n = next();
            char* end = nullptr;
            errno = 0;
            const unsigned long long v = std::strtoull(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || errno != 0 || v == 0 || v > 100000000ULL || n[0] == '-') {
                std::fprintf(stderr, "kestro-sim: --log-capacity takes a number 1..100000000\n");
                return 2;
            }
            o.sim.logCapacity = static_cast<std::size_t>(v);
        } else if (a == "--console")
            o.console = true;
        else if (a == "--console-device")
            o.consoleOptions.devicePath = next(), o.console = true;
        else if (a == "--console-link")
            o.consoleOptions.linkPath = next(), o.console = true;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    return -1;
}

// SIGINT and SIGTERM write to signalPipe, which the control loop polls; a closed reader
// of a reply is an error of that write, not the end of the program.
bool installSignalHandlers() {
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return true;
}

// One line of traffic on standard error, stamped with the seconds since the start.
std::function<void(const std::string&)> trafficLogger() {
    const auto t0 = std::chrono::steady_clock::now();
    return [t0](const std::string& text) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "[%8.3f] %s\n", static_cast<double>(ms) / 1000.0, text.c_str());
    };
}

// A data file that is not there yet, or is empty, holds nothing to load (the first run
// creates it on the way out); anything else must be a data set.
bool loadDataFile(kestro::sim::Simulator& sim, const std::string& dataPath) {
    struct stat dataStat {};
    if (dataPath.empty() || ::stat(dataPath.c_str(), &dataStat) != 0 ||
        (S_ISREG(dataStat.st_mode) && dataStat.st_size == 0))
        return true;
    std::string why;
    if (sim.loadDataSet(dataPath, &why)) return true;
    std::fprintf(stderr, "kestro-sim: %s\n", why.c_str());
    return false;
}

void printLine(const char* head, const std::string& value) {
    std::printf("%s %s\n", head, value.c_str());
    std::fflush(stdout);
}

// The control lines from standard input and the control socket's clients, until quit,
// a signal, or the end of standard input when there is no socket.
class ControlLoop {
public:
    ControlLoop(kestro::sim::Simulator& simulator, int listenSocket) : sim(simulator), listenFd(listenSocket) {}
    ~ControlLoop() {
        for (const Client& c : clients) ::close(c.fd);
    }

    void run() {
        while (!sim.quitRequested()) {
            std::vector<pollfd> fds;
            fds.push_back({signalPipe[0], POLLIN, 0});
            if (stdinOpen) fds.push_back({STDIN_FILENO, POLLIN, 0});
            if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
            for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;  // SIGINT or SIGTERM
            std::size_t at = 1;
            if (stdinOpen && !serveStdin(fds[at++].revents)) break;
            if (listenFd >= 0 && fds[at++].revents != 0) acceptClient();
            serveClients(fds, at);
        }
    }

private:
    struct Client {
        int fd;
        std::string pending;
    };

    // False when the loop ends: the end of standard input and no control socket.
    bool serveStdin(short revents) {
        if (revents == 0) return true;
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            stdinBuffer.append(buffer, static_cast<std::size_t>(n));
            writeReplies(runLines(sim, stdinBuffer));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            stdinOpen = false;
            if (!stdinBuffer.empty()) {
                stdinBuffer.push_back('\n');
                writeReplies(runLines(sim, stdinBuffer));
            }
            if (listenFd < 0) return false;
        }
        return true;
    }

    void acceptClient() {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back({fd, {}});
    }

    // Clients polled in this round are fds[at..]; clients accepted just now come after them.
    void serveClients(const std::vector<pollfd>& fds, std::size_t at) {
        const std::size_t polledClients = fds.size() - at;
        for (std::size_t i = polledClients; i-- > 0;) {
            if (i >= clients.size() || fds[at + i].revents == 0) continue;
            bool closeIt = false;
            ssize_t n = ::read(clients[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                clients[i].pending.append(buffer, static_cast<std::size_t>(n));
                closeIt = !writeAll(clients[i].fd, runLines(sim, clients[i].pending));
            } else if (n == 0 || errno != EINTR) {
                closeIt = true;
            }
            if (closeIt) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }
        }
    }

    kestro::sim::Simulator& sim;
    const int listenFd;
    bool stdinOpen = true;
    std::string stdinBuffer;
    std::vector<Client> clients;
    char buffer[4096];
};

// The data set goes back to its file when the program ends; returns the exit code.
int saveDataFile(kestro::sim::Simulator& sim, const std::string& dataPath) {
    if (dataPath.empty()) return 0;
    std::string why;
    if (sim.saveDataSet(dataPath, &why)) return 0;
    std::fprintf(stderr, "kestro-sim: %s\n", why.c_str());
    return 1;
}

void reportReplay(const std::string& line) {
    std::fprintf(stderr, "kestro-sim: %s\n", line.c_str());
    std::fflush(stderr);
}

// --replay: the generator link's units play the generator; with --console the console's
// units play the console (consoleScript, set on the console when it is made). A capture
// of a console session alone plays only the console. false (with the reason on standard
// error) when the capture cannot be played.
bool setUpReplay(const ProgramOptions& o, kestro::sim::Simulator& sim, kestro::sim::ReplayScript& consoleScript) {
    kestro::sim::ReplayScript script;
    std::string why;
    if (o.console && !kestro::sim::ReplayScript::loadConsole(o.replayPath, consoleScript, &why)) {
        std::fprintf(stderr, "kestro-sim: --replay: %s\n", why.c_str());
        return false;
    }
    if (kestro::sim::ReplayScript::load(o.replayPath, script, &why)) {
        sim.setReplay(std::move(script), reportReplay);
        return true;
    }
    if (!consoleScript.empty()) return true;
    std::fprintf(stderr, "kestro-sim: --replay: %s%s\n", why.c_str(), o.console ? " or of the service console" : "");
    return false;
}

// Ends the replays that ran, with their summaries; true when one of them diverged.
bool finishReplays(kestro::sim::Simulator& sim, kestro::sim::ConsoleSimulator& console) {
    bool diverged = false;
    if (sim.replaying()) {
        diverged = sim.finishReplay() > 0;
        std::fprintf(stderr, "kestro-sim: %s\n", sim.replaySummary().c_str());
    }
    if (!console.replaySummary().empty()) {
        diverged = console.finishReplay() > 0 || diverged;
        std::fprintf(stderr, "kestro-sim: %s\n", console.replaySummary().c_str());
    }
    return diverged;
}

}  // namespace

int main(int argc, char** argv) {
    ProgramOptions o;
    if (const int code = parseArguments(argc, argv, o); code >= 0) return code;
    if (!installSignalHandlers()) return 1;

    std::unique_ptr<kestro::sim::Simulator> serialSim;
    std::unique_ptr<kestro::sim::CanFace> face;
    if (!o.canBus.empty()) {
        face = std::make_unique<kestro::sim::CanFace>(o.sim, kestro::sim::CanFaceOptions{o.canBus, "can0"});
        canFace = face.get();
    } else {
        serialSim = std::make_unique<kestro::sim::Simulator>(o.sim);
    }
    kestro::sim::Simulator& sim = face ? face->simulator() : *serialSim;
    if (!loadDataFile(sim, o.dataPath)) return 1;
    kestro::sim::ReplayScript consoleScript;
    if (!o.replayPath.empty() && !setUpReplay(o, sim, consoleScript)) return 2;
    if (!o.quiet) sim.setTrafficObserver(trafficLogger());
    std::string error;
    if (face ? !face->start(&error) : !sim.start(&error)) {
        std::fprintf(stderr, "kestro-sim: %s\n", error.c_str());
        return 1;
    }
    // The control socket exists before the first line, so a reader of that line can connect.
    int listenFd = -1;
    if (!o.controlPath.empty()) {
        listenFd = openControlSocket(o.controlPath);
        if (listenFd < 0) {
            sim.stop();
            return 1;
        }
    }
    kestro::sim::ConsoleSimulator consoleSimulator(o.consoleOptions);
    if (o.console) {
        if (!o.quiet) consoleSimulator.setTrafficObserver(trafficLogger());
        if (!consoleScript.empty()) consoleSimulator.setReplay(std::move(consoleScript), reportReplay);
        if (!consoleSimulator.start(&error)) {
            std::fprintf(stderr, "kestro-sim: console: %s\n", error.c_str());
            sim.stop();
            return 1;
        }
        consoleSim = &consoleSimulator;
    }
    if (face)
        printLine("CAN", face->libraryBusSpec());
    else if (o.sim.devicePath.empty())
        printLine("PTY", sim.portPath());
    if (o.console) printLine("CONSOLE", consoleSimulator.portPath());

    ControlLoop(sim, listenFd).run();

    if (listenFd >= 0) {
        ::close(listenFd);
        ::unlink(o.controlPath.c_str());
    }
    consoleSim = nullptr;
    canFace = nullptr;
    consoleSimulator.stop();
    if (face)
        face->stop();
    else
        sim.stop();
    const int status = saveDataFile(sim, o.dataPath);
    return finishReplays(sim, consoleSimulator) ? 1 : status;
}
