#pragma once
// The service console from kestro panel. Each transfer runs `kestro console` as a child
// process: the console link reads the generator link's port setting and closing it
// rebuilds the generator link, so in the panel's own process it would take the
// generator's port and break the open session. The child loads a library of its own
// with a host directory of its own whose port is the console's.

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::cli {

struct ConsoleChildResult {
    int exitCode = -1;     // the child's exit code; -1 when it could not run or was stopped
    std::string document;  // its standard output (with --json, the command's document)
    std::string errors;    // its standard error without the progress lines
};

struct ConsoleChildSetup {
    std::string program;                                   // the kestro tool
    std::vector<std::string> args;                         // after the program name
    std::vector<std::pair<std::string, std::string>> set;  // environment variables set for it
    std::vector<std::string> unset;                        // and taken away
};

// Runs the child to its end. progress(done, total) for each progress line it prints on
// standard error; tick() about four times a second; stop: when it turns true the child
// is ended (SIGTERM, then SIGKILL after 3 s).
ConsoleChildResult runConsoleChild(const ConsoleChildSetup& setup,
                                   const std::function<void(long long, long long)>& progress,
                                   const std::function<void()>& tick, const std::atomic<bool>& stop);

// A file to be downloaded to the console, checked before anything is sent.
struct ConsoleFileCheck {
    bool ok = false;
    std::string problem;  // why it is refused
    long long size = 0;
    long long blocks = 0;    // download blocks (128 groups of four bytes, the end mark included)
    long long endMark = -1;  // where the end mark **** stands (a group of four), -1: none
};
ConsoleFileCheck checkConsoleFile(const std::string& bytes);

}  // namespace kestro::cli
