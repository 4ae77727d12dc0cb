// kestro panel: console transfers in a child `kestro console` process (see console_job.h).

#include "console_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

// The process environment, which is the basis of the child's environment.
extern char** environ;

namespace kestro::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Copies the parent's environment, leaving out every name in `unset` and every name in `set`, then
// appends the `set` pairs, so each set name appears once with its new value. An entry without '='
// is treated as a name in full.
std::vector<std::string> childEnvironment(const ConsoleChildSetup& setup) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : setup.unset) drop = drop || u == name;
        for (const auto& s : setup.set) drop = drop || s.first == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& [name, value] : setup.set) env.push_back(name + "=" + value);
    return env;
}

// A progress line of `kestro --json console`: {"progress":{"done":D,"total":T}}.
bool progressLine(const std::string& line, long long& done, long long& total) {
    // True only when both numbers are read.
    return std::sscanf(line.c_str(), "{\"progress\":{\"done\":%lld,\"total\":%lld}}", &done, &total) == 2;
}

}  // namespace

// On a pipe or spawn failure, returns at once with `exitCode` -1 and the reason in `errors`.
ConsoleChildResult runConsoleChild(const ConsoleChildSetup& setup,
                                   const std::function<void(long long, long long)>& progress,
                                   const std::function<void()>& tick, const std::atomic<bool>& stop) {
    ConsoleChildResult result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.errors = std::strerror(errno);
        return result;
    }
    // Closes the first pipe so a failure here leaks nothing.
    if (::pipe2(err, O_CLOEXEC) != 0) {
        result.errors = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    std::vector<std::string> argvText{setup.program};
    argvText.insert(argvText.end(), setup.args.begin(), setup.args.end());
    const std::vector<std::string> envText = childEnvironment(setup);
    std::vector<char*> argv, envp;
    // These pointers point into `argvText` and `envText`, which outlive the spawn; the cast is
    // there because `posix_spawn` takes `char*` arrays.
    for (auto& a : argvText) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input from /dev/null keeps the child from waiting on the panel's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Nothing else of the panel (its listening socket, the generator's port) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // `posix_spawn` does not search the PATH, so `setup.program` must be a path to the tool.
    const int spawned = ::posix_spawn(&pid, setup.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // `posix_spawn` returns the error number instead of setting errno.
    if (spawned != 0) {
        result.errors = "cannot run " + setup.program + ": " + std::strerror(spawned);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }

    std::string errPartial;
    bool outOpen = true, errOpen = true, stopped = false;
    Clock::time_point killAt{};
    // Runs until both pipes reach end of file, not until the child is reaped.
    while (outOpen || errOpen) {
        // SIGTERM is sent once, and SIGKILL is due three seconds later.
        if (stop.load() && !stopped) {
            ::kill(pid, SIGTERM);
            stopped = true;
            killAt = Clock::now() + std::chrono::seconds(3);
        }
        // Once past the deadline, SIGKILL is resent on each pass until the pipes close.
        if (stopped && Clock::now() > killAt) ::kill(pid, SIGKILL);
        // Poll ignores a descriptor of -1, so a closed pipe is skipped; the 250 ms timeout gives
        // about four ticks a second.
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        // An interrupted poll just loops again; any other poll error ends the reading.
        if (::poll(p, 2, 250) < 0 && errno != EINTR) break;
        char buf[4096];
        // `revents` also reports hang-up; a read of 0 or an error then marks the pipe closed.
        if (p[0].revents) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0)
                result.document.append(buf, static_cast<std::size_t>(n));
            else
                outOpen = false;
        }
        if (p[1].revents) {
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n > 0)
                errPartial.append(buf, static_cast<std::size_t>(n));
            else
                errOpen = false;
            std::size_t at;
            // Splits complete lines. Once standard error has closed, a last piece without a
            // newline is taken whole, because `at` is npos there.
            while ((at = errPartial.find('\n')) != std::string::npos || (!errOpen && !errPartial.empty())) {
                const std::string line = errPartial.substr(0, at);
                errPartial.erase(0, at == std::string::npos ? errPartial.size() : at + 1);
                long long done = 0, total = 0;
                // Progress lines go to the callback, and every other line is kept in `errors`.
                if (progressLine(line, done, total)) {
                    if (progress) progress(done, total);
                } else {
                    result.errors += line + "\n";
                }
            }
        }
        if (tick) tick();
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // Retries `waitpid` when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A stopped child, or one ended by a signal, reports -1 even if it exited.
    result.exitCode = !stopped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ConsoleFileCheck checkConsoleFile(const std::string& bytes) {
    ConsoleFileCheck c;
    c.size = static_cast<long long>(bytes.size());
    if (bytes.empty()) {
        c.problem = "the file is empty: there is nothing to send";
        return c;
    }
    // The download goes in groups of four bytes; a group "****" is the end mark: it ends
    // the block and the download, so what follows it never reaches the console.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
        if (bytes.compare(at, 4, "****") == 0) {
            // Only aligned groups count, so "****" starting at byte 2 is not an end mark.
            c.endMark = static_cast<long long>(at);
            break;
        }
    // Everything up to and including the end mark is sent, or the whole file if there is none.
    const long long sent = c.endMark >= 0 ? c.endMark + 4 : c.size;
    if (sent < c.size) {
        c.problem = "the end mark **** at byte " + std::to_string(c.endMark) + " ends the download: the " +
                    std::to_string(c.size - sent) + " bytes after it would never reach the console";
        return c;
    }
    // Rounds up twice: 1000 bytes make 250 groups and 2 blocks, 513 bytes make 129 groups and 2
    // blocks, and 4 bytes make 1 block.
    const long long groups = (sent + 3) / 4;
    c.blocks = (groups + 127) / 128;
    c.ok = true;
    return c;
}

}  // namespace kestro::cli
