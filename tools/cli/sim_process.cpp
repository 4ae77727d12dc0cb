/*
 * Runs the simulator as a child process with pipes on its standard input and output. `start` reads
 * its announcement lines byte by byte to learn the pseudo-terminal or CAN bus, and optionally the
 * console, then hands the output pipe to a background thread that queues reply lines. `control`
 * writes a line to the child, and `request` clears the queue, writes, and waits on the condition
 * variable for the first reply. `stop` asks the child to quit, closes its input, waits about two
 * seconds before killing it, then joins the thread and closes the pipe. `defaultSimulator` picks
 * the program `start` runs.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace kestro::cli {

// Looks beside the running executable, then in a sibling "sim" directory, and falls back to the
// bare name.
std::string defaultSimulator(const char* argv0) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, argv0 made absolute is used instead.
    if (ec) self = fs::absolute(argv0, ec);
    const fs::path dir = self.parent_path();
    for (const fs::path& candidate : {dir / "kestro-sim", dir / ".." / "sim" / "kestro-sim"})
        if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
    // A bare name lets `execlp` search the PATH.
    return "kestro-sim";
}

SimProcess::~SimProcess() { stop(); }

namespace {

// Up to `lines` whole lines from fd, read byte by byte so that nothing after them is
// taken; what came when the time is up or the pipe ends.
std::string readLines(int fd, std::size_t lines, std::chrono::seconds limit) {
    // Reads one byte per `read`, so bytes after the last wanted line stay in the pipe for the
    // drain thread.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout (0) or a poll error ends the wait, returning what came so far.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        // End of file or a read error also returns the partial text.
        if (::read(fd, &c, 1) != 1) break;
        text.push_back(c);
    }
    return text;
}

}  // namespace

bool SimProcess::start(const std::string& program, std::string* error, bool canFace, bool console) {
    int in[2], out[2];
    // O_CLOEXEC keeps unused pipe ends out of the executed program; the `dup2` copies onto 0 and 1
    // do not inherit the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // A process group of its own: Ctrl-C at the terminal is for the tool, which then
        // closes the port before it stops the simulator. The simulator ends by itself when
        // the tool goes away (end of its standard input).
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // With no console this is null, so `execlp` ends its argument list there and "--console"
        // is not passed.
        const char* withConsole = console ? "--console" : nullptr;
        if (canFace)
            ::execlp(program.c_str(), program.c_str(), "--quiet", "--can", "socketcand:0", withConsole,
                     static_cast<char*>(nullptr));
        else
            ::execlp(program.c_str(), program.c_str(), "--quiet", withConsole, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];

    // The first line is "PTY <path>" ("CAN <KESTRO_CAN value>" with the CAN face), then
    // "CONSOLE <path>" with the console.
    std::string line = readLines(fromChild_, console ? 2 : 1, std::chrono::seconds(5));
    const char* announce = canFace ? "CAN " : "PTY ";
    // Needs the expected prefix and a complete final line; an empty read fails the prefix test
    // first, so `back()` is never called on an empty string.
    if (line.rfind(announce, 0) != 0 || line.back() != '\n') {
        if (error)
            *error = canFace ? "no CAN bus announced by " + program : "no pseudo-terminal announced by " + program;
        stop();
        return false;
    }
    const std::size_t first = line.find('\n');
    if (console) {
        const std::string second = line.substr(first + 1);
        if (second.rfind("CONSOLE ", 0) != 0) {
            if (error) *error = "no console announced by " + program;
            stop();
            return false;
        }
        // Drops the 8-character "CONSOLE " prefix and the newline: "CONSOLE /dev/pts/5\n" gives
        // "/dev/pts/5".
        console_ = second.substr(8, second.size() - 9);
        // Keeps only the first line for the parsing below.
        line.erase(first + 1);
    }
    (canFace ? can_ : pty_) = line.substr(4, line.size() - 5);
    // The descriptor is captured by value, and the loop runs until the child's output reaches end
    // of file, which `stop` waits for before joining.
    drain_ = std::thread([this, fd = fromChild_] {
        char buf[512];
        std::string partial;
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t at;
            while ((at = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                replies_.push_back(partial.substr(0, at));
                // Keeps at most 100 lines, dropping the oldest.
                if (replies_.size() > 100) replies_.pop_front();
                partial.erase(0, at + 1);
                arrived_.notify_all();
            }
        }
    });
    return true;
}

// False when no child input is open, or when the write is short or fails.
bool SimProcess::control(std::string_view line) {
    if (toChild_ < 0) return false;
    std::string text(line);
    text.push_back('\n');
    return ::write(toChild_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Stale replies are cleared before sending, so the first line queued afterwards is taken as the
// answer. The lock is released during the write so the drain thread can keep queuing.
bool SimProcess::request(std::string_view line, std::string* reply, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    replies_.clear();
    lock.unlock();
    if (!control(line)) return false;
    lock.lock();
    // The predicate guards against spurious wakeups; a timeout returns false and leaves the queue
    // as it is.
    if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !replies_.empty(); }))
        return false;
    if (reply) *reply = replies_.front();
    replies_.pop_front();
    return true;
}

void SimProcess::stop() {
    // With no child, returns at once, so calling this repeatedly is harmless.
    if (pid_ <= 0) return;
    // Besides "quit", closing the child's input ends it at end of file.
    control("quit");
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
    int status = 0;
    // Polls 100 times at 20 ms, about two seconds, before forcing the child to end.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        ::usleep(20000);
    }
    // SIGKILL followed by a blocking `waitpid` reaps the child, so no zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // The thread's `read` returns only at end of file, so it is joined only after the child has
    // ended.
    if (drain_.joinable()) drain_.join();  // the child has ended: its output is at EOF
    if (fromChild_ >= 0) ::close(fromChild_);
    fromChild_ = -1;
}

}  // namespace kestro::cli
