// The kestro-sim program: its first line, commands on standard input and on the control
// socket, and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "library_side.h"

namespace kestro::sim::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the simulator program as a child, with standard input and output on pipes and standard
// error on /dev/null, so a test talks to it line by line.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2];
        // If either pipe fails, pid stays -1 and the pipe fields stay -1, so the destructor leaves
        // processes alone.
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid = ::fork();
        // In the child, the pipe ends become descriptors 0 and 1. The parent's ends are closed
        // there, so the parent closing toChild gives the child end of input.
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            // argv[0] is the program path, followed by the test's arguments. A failed execv exits
            // with 127 instead of running the test's code in the child.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(KESTRO_SIM_PROGRAM));
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KESTRO_SIM_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild = in[1];
        fromChild = out[0];
    }

    // A child that waitExit has not reaped is killed and waited for, so no test leaves a running
    // process or zombie behind.
    ~Program() {
        closeInput();
        if (fromChild >= 0) ::close(fromChild);
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // An ASSERT inside a helper returns only from the helper on a short write; the test itself
    // carries on.
    void say(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(toChild, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Closing the write end is how a test gives end of input; resetting toChild keeps a later call
    // or the destructor from closing it twice.
    void closeInput() {
        if (toChild >= 0) ::close(toChild);
        toChild = -1;
    }

    // One line of standard output, or "<none>" at the deadline.
    std::string line(milliseconds timeout = kArrival) {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return out;
            }
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
            pollfd p{fromChild, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "<none>";
            char buf[512];
            ssize_t n = ::read(fromChild, buf, sizeof buf);
            if (n <= 0) return "<eof>";
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Exit status once the program has ended, or -1 at the deadline.
    // A generous limit: a sanitizer build on a busy machine takes seconds to wind down.
    int waitExit(milliseconds timeout = milliseconds(20000)) {
        // Returns the exit code, or 128 plus the signal number for a child ended by a signal, for
        // example 143 after SIGTERM. The 20 ms poll is the pause between waitpid checks, and it
        // also drains output so a child blocked on a full pipe can finish.
        const Clock::time_point deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // Nothing to wait on but the child itself: poll its output pipe for the end.
            pollfd p{fromChild, POLLIN, 0};
            ::poll(&p, 1, 20);
            if (p.revents & POLLIN) {
                char buf[512];
                if (::read(fromChild, buf, sizeof buf) > 0) continue;
            }
        }
        return -1;
    }

    // Public so a test can signal the child directly.
    pid_t pid = -1;

private:
    int toChild = -1;
    int fromChild = -1;
    bool exited = false;
    std::string pending;
};

std::string ptyPath(Program& p) {
    std::string first = p.line();
    if (first.substr(0, 4) != "PTY ") return {};
    return first.substr(4);
}

TEST(SimProgram, PrintsItsPtyFirstAndTakesCommandsOnStandardInput) {
    Program p({"--quiet"});
    const std::string path = ptyPath(p);
    ASSERT_FALSE(path.empty());
    LibrarySide lib(path);
    ASSERT_TRUE(lib.isOpen());
    lib.sendCommand("KV?");
    // The tests expect KV075 before any set command.
    EXPECT_EQ(lib.nextMessage(), "KV075");

    p.say("set kv 90");
    EXPECT_EQ(p.line(), "OK");
    lib.sendCommand("KV?");
    EXPECT_EQ(lib.nextMessage(), "KV090");
    // "send" puts a message on the line unasked, so nextMessage reads ER220 without a command
    // before it.
    p.say("send ER220");
    EXPECT_EQ(p.line(), "OK");
    EXPECT_EQ(lib.nextMessage(), "ER220");
    p.say("nonsense");
    EXPECT_EQ(p.line().substr(0, 4), "ERR ");

    p.closeInput();  // end of input without a control socket ends the program
    EXPECT_EQ(p.waitExit(), 0);
}

TEST(SimProgram, QuitEndsItAndSigtermToo) {
    {
        Program p({"--quiet"});
        ASSERT_FALSE(ptyPath(p).empty());
        p.say("quit");
        EXPECT_EQ(p.line(), "OK bye");
        EXPECT_EQ(p.waitExit(), 0);
    }
    {
        Program p({"--quiet"});
        ASSERT_FALSE(ptyPath(p).empty());
        ::kill(p.pid, SIGTERM);
        // SIGTERM must end the program with status 0, not 128 + 15.
        EXPECT_EQ(p.waitExit(), 0);
    }
}

TEST(SimProgram, ControlSocketKeepsItRunningAfterEndOfInput) {
    // The pid in the socket name keeps concurrent runs from sharing one path.
    const std::string socketPath = ::testing::TempDir() + "kestro-sim-ctl-" + std::to_string(::getpid());
    Program p({"--quiet", "--control", socketPath});
    const std::string path = ptyPath(p);
    ASSERT_FALSE(path.empty());
    // Input is closed before connecting, so the connect below succeeds only if the program stayed
    // alive on its control socket.
    p.closeInput();

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most sizeof sun_path - 1 characters keeps the zeroed last byte as the terminator.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ASSERT_TRUE(connected);

    // Reads the reply one byte at a time up to the newline, polling 100 ms at a time within
    // kArrival. It returns what came so far on a failed read or when time runs out.
    auto exchange = [&](const std::string& command) {
        std::string text = command + "\n";
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string reply;
        char c;
        const Clock::time_point until = Clock::now() + kArrival;
        while (Clock::now() < until) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 100) <= 0) continue;
            if (::read(fd, &c, 1) != 1 || c == '\n') break;
            reply.push_back(c);
        }
        return reply;
    };
    EXPECT_EQ(exchange("get kv"), "OK 75");
    // The pty is opened only after the first exchange, so "get kv" must work with nobody on the
    // line.
    LibrarySide lib(path);
    ASSERT_TRUE(lib.isOpen());
    EXPECT_EQ(exchange("send HE033"), "OK");
    EXPECT_EQ(lib.nextMessage(), "HE033");
    EXPECT_EQ(exchange("quit"), "OK bye");
    ::close(fd);
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);  // removed on the way out
}

TEST(SimProgram, EveryLineGetsExactlyOneReplyLineWhateverBytesItHolds) {
    Program p({"--quiet"});
    ASSERT_FALSE(ptyPath(p).empty());
    // A NUL cut the reply and lost its newline, so every later reply was a line late; a
    // CR or an escape sequence went to the reader as it came.
    p.say(std::string("bo\0gus", 6));
    // The NUL comes back as the four characters \x00, so the reply stays one line and the next
    // "get kv" gets its own reply.
    EXPECT_EQ(p.line(), "ERR unknown command bo\\x00gus (try help)");
    p.say("get kv");
    EXPECT_EQ(p.line(), "OK 75");
    p.say("set \x1B[2J\x07 5");
    // The escape sequence and BEL are echoed escaped as well, not passed raw to the reader.
    EXPECT_EQ(p.line(), "ERR unknown value \\x1B[2J\\x07");
    p.say(std::string("\0", 1));
    EXPECT_EQ(p.line(), "ERR unknown command \\x00 (try help)");
    p.say("get kv");
    EXPECT_EQ(p.line(), "OK 75");
}

TEST(SimProgram, DataLoadRefusesWhatIsNotADataSetAndKeepsTheRecords) {
    const std::string dir = ::testing::TempDir() + "kestro-sim-load-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    // Each target is a kind of path a load must refuse: a FIFO, an empty file, and a file of 17 ×
    // 1024 lines of 1003 bytes each, all in a per-process directory.
    const std::string fifo = dir + "/fifo", empty = dir + "/empty", big = dir + "/big", saved = dir + "/saved";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(empty).flush();
    {
        std::ofstream out(big);
        const std::string line = "# " + std::string(1000, 'x') + "\n";
        for (int i = 0; i < 17 * 1024; ++i) out << line;  // 17 MB of comments
    }

    Program p({"--quiet"});
    ASSERT_FALSE(ptyPath(p).empty());
    // The record is saved with 04 07 and then changed to 09 09 in memory, so any load that wrongly
    // succeeded or reset records would show in "bag get 8 2".
    p.say("bag put 8 02 04 07 00 00 00 00 00 00 00");
    ASSERT_EQ(p.line(), "OK");
    p.say("data save " + saved);
    ASSERT_EQ(p.line(), "OK");
    p.say("bag put 8 02 09 09 00 00 00 00 00 00 00");
    ASSERT_EQ(p.line(), "OK");
    const std::string record = "OK 02 09 09 00 00 00 00 00 00 00";

    // /dev/zero was read without end (hundreds of MB), a FIFO blocked, a directory and an
    // empty file answered OK and put every record back to its default.
    for (const std::string& path : {std::string("/dev/zero"), fifo, dir, empty, big, dir + "/missing"}) {
        p.say("data load " + path);
        // Five seconds instead of kArrival leaves room for refusing /dev/zero and the large file.
        // The record check after each load proves nothing changed.
        EXPECT_EQ(p.line(std::chrono::seconds(5)).substr(0, 4), "ERR ") << path;
        p.say("bag get 8 2");
        EXPECT_EQ(p.line(), record) << path;
    }
    // A save to a FIFO or a directory must be refused within the limit too.
    p.say("data save " + fifo);
    EXPECT_EQ(p.line(std::chrono::seconds(5)).substr(0, 4), "ERR ");
    p.say("data save " + dir);
    EXPECT_EQ(p.line(std::chrono::seconds(5)).substr(0, 4), "ERR ");

    p.say("data load " + saved);  // a saved data set still loads
    EXPECT_EQ(p.line(), "OK");
    p.say("bag get 8 2");
    EXPECT_EQ(p.line(), "OK 02 04 07 00 00 00 00 00 00 00");

    // The FIFO and files are removed before the directory, since rmdir needs it empty.
    for (const std::string& f : {fifo, empty, big, saved}) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kestro::sim::test
