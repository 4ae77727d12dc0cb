/*
 * Builds, writes and reads back the settings tree the library uses in a host directory. That tree
 * is a path index (Path.ini) that names three further INI files, plus an error-text table and a
 * Trace directory. hostDirectoryFiles renders every file from a HostSetup as CRLF text.
 * prepareHostDirectory and writeExampleHostDirectory write those files through writeFile, which
 * puts each one in place by renaming a per-process temporary. readSetting goes the other way: it
 * looks up a file name in the index, turns it into a path under the host directory with
 * configuredPath, and reads one key from that file with iniValue.
 */
#include "host_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "file_check.h"

namespace kestro::cli {

namespace fs = std::filesystem;

namespace {

// Every generated line ends with CR LF; when the text is read back, iniValue's trim drops the CR
// again, because getline splits at LF only.
const char* kCrlf = "\r\n";

// Every line gets the ending, the last one too: {"a", "b"} gives "a\r\nb\r\n".
std::string lines(std::initializer_list<std::string> text) {
    std::string s;
    for (const std::string& l : text) s += l + kCrlf;
    return s;
}

bool writeFile(const fs::path& path, const std::string& text, std::string* error) {
    std::error_code ec;
    // A failure here is ignored: the open below then fails and reports the reason.
    fs::create_directories(path.parent_path(), ec);
    // Whole or not at all: a reader never sees a half-written settings file. The temporary
    // is a new file of its own (never a FIFO, a device or a link found in its place).
    const fs::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    // With O_EXCL and O_NOFOLLOW, open either creates a new file or fails, so anything that
    // reappears under the temporary name after the unlink is refused rather than written through.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    // write may take fewer bytes than asked, so it loops; EINTR retries, while zero or any other
    // error stops with at short of the size.
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    // errno is saved before close can overwrite it: a short write reports the write's error, a
    // failed close its own.
    const int written = errno;
    if (::close(fd) != 0 || at != text.size()) {
        if (error) *error = "cannot write " + path.string() + ": " + std::strerror(at != text.size() ? written : errno);
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, path, ec);
    // On a failed rename the temporary is removed, so no .tmp<pid> file is left beside the target.
    if (ec) {
        if (error) *error = "cannot write " + path.string() + ": " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

// Error texts for the codes the library raises itself and the generator's common ones.
std::string errorMessages() {
    // Keys 1..73 hold the numbers 1..73, 74..79 the numbers 100..105, 80.. the numbers
    // 200 and up (key = number - 120). 100 keys reach number 220.
    struct Known {
        // number is the error number, not the key; the loop below maps keys to numbers.
        int number;
        const char* text;
    };
    // Each text starts with its category and a colon, as the generated header describes; numbers
    // not listed get the default text with category 1.
    const Known known[] = {
        {49, "1:Manual fluoroscopy kV or mA change refused while ABS is on"},
        {200, "1:Generator error 200"},
        {203, "2:kV outside the allowed range"},
        {204, "2:mA outside the allowed range"},
        {205, "2:Exposure time outside the time table"},
        {206, "2:mAs outside the mAs table"},
        {212, "3:AEC density outside -8..8"},
        {213, "3:Value not allowed"},
        {219, "2:Fluoroscopy pulse rate outside the table"},
        {220, "2:Thermal warning: wait for the tube to cool"},
    };
    // "0=100" must match the 100 keys the loop writes.
    std::string s = lines({"; Error texts by number. Key 0 is the count N; keys 1..73 are errors 1..73,",
                           "; keys 74..79 errors 100..105, keys 80..N errors 200..N+120.",
                           "; A text may start with a number 1..100 and a colon (a category the host",
                           "; reads with GIGetGenErrorInformation).", "[Error Messages]", "0=100"});
    for (int key = 1; key <= 100; ++key) {
        // Worked keys: 5 gives 5, 74 gives 100, 79 gives 105, 80 gives 200, and 100 gives 220 (the
        // thermal warning).
        const int number = key <= 73 ? key : key <= 79 ? key + 26 : key + 120;
        std::string text = "1:Generator error " + std::to_string(number);
        // A linear scan of the table for each key; the last entry whose number matches wins.
        for (const Known& k : known)
            if (k.number == number) text = k.text;
        s += std::to_string(key) + "=" + text + kCrlf;
    }
    return s;
}

// A small reader for INI text: case-insensitive section and key, first match, trimmed.
std::string iniValue(const std::string& text, const std::string& section, const std::string& key, bool& found) {
    auto lower = [](std::string v) {
        for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return v;
    };
    auto trim = [](std::string v) {
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
        std::size_t i = 0;
        while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
        return v.substr(i);
    };
    std::istringstream in(text);
    std::string line;
    // Starts outside any section, so keys above the first header never match.
    bool inSection = false;
    found = false;
    while (std::getline(in, line)) {
        line = trim(line);
        // A header switches inSection on or off; a '[' with no ']' switches it off, because the
        // npos test comes before substr.
        if (!line.empty() && line.front() == '[') {
            std::size_t end = line.find(']');
            // Matching is case- and blank-insensitive: "[ Serial Comm ]" matches "serial comm".
            inSection = end != std::string::npos && lower(trim(line.substr(1, end - 1))) == lower(section);
            continue;
        }
        std::size_t eq = line.find('=');
        // Lines without '=' are skipped, which covers the ';' comment lines the generated files
        // hold.
        if (!inSection || eq == std::string::npos) continue;
        if (lower(trim(line.substr(0, eq))) != lower(key)) continue;
        std::string v = trim(line.substr(eq + 1));
        // One matching pair of quotes around the value is removed: "x" gives x, while a lone or
        // mismatched quote stays.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        found = true;
        // The first match returns, so a later duplicate key in the same section is ignored.
        return v;
    }
    // found is false here, which lets callers tell a missing key from an empty value.
    return "";
}

// A settings file as the library takes it: one that is not a regular file, or is larger
// than 1 MiB, counts as absent.
constexpr std::size_t kSettingsSizeLimit = 1u << 20;

// No reason is asked for: readSetting only tells a key found from a key not found.
std::string readText(const fs::path& path) {
    std::string text;
    readRegularFile(path.string(), kSettingsSizeLimit, text, nullptr);
    return text;
}

}  // namespace

// The values in Path.ini must name these same relative paths in backslash form, because
// readSetting resolves every file through them. Only the demo flag, communicationType and the line
// settings come from setup.
std::vector<std::pair<std::string, std::string>> hostDirectoryFiles(const HostSetup& setup) {
    const LineSettings& l = setup.line;
    return {
        {"Gen/INI/Path.ini",
         lines({"; The path index: where the library finds its three settings files. Paths are",
                "; relative to the host directory and start with a backslash.", "[INI Path]",
                "FunctionConfigPath=\\Gen\\INI\\FunctionConfig.ini", "LocalConfigPath=\\Gen\\INI\\LocalConfig.ini",
                "PathIniPath=\\Gen\\INI\\PathConfig.ini"})},
        {"Gen/INI/FunctionConfig.ini",
         lines({"; Function settings.", "[Function]",
                "; 1: demonstration mode at start-up (no port, the setters store locally); 0: a generator.",
                std::string("Demo Enable=") + (setup.demo ? "1" : "0"),
                "; 1: start-up also runs the compatibility query and fails (-5) without it.", "Comp Transfer=0",
                "; How many daily trace files to keep.", "Total Trace=10",
                "; 1: trace the status and heat polls (ST, HE) too.", "TraceSTHECommandFlag=0"})},
        {"Gen/INI/LocalConfig.ini",
         lines({"; Local communication settings.", "[Communication]", "; 0: CAN link; any other value: serial link.",
                "Communication Type=" + std::to_string(setup.communicationType), "[Serial comm]",
                "; Port number N: the device named by KESTRO_COMN, else /dev/ttyS(N-1).",
                "com=" + std::to_string(l.com), "; 4800, 9600 or 19200.", "baud=" + l.baud, "; 4 to 8.",
                "databit=" + l.dataBits, "; 1, 1.5 or 2.", "stopbit=" + l.stopBits, "; none, odd or even.",
                "parity=" + l.parity})},
        {"Gen/INI/PathConfig.ini",
         lines({"; Where the trace goes and where the error texts are, relative to the host directory.", "[LocalPath]",
                "TracePath=\\Trace\\", "[ErrorCodePath]", "PCInfoPath=\\Gen\\INI\\ErrorMessages.ini"})},
        {"Gen/INI/ErrorMessages.ini", errorMessages()},
    };
}

// XDG_STATE_HOME counts only when it is absolute. HOME=/home/u with kind "sim" gives
// /home/u/.local/state/kestro/sim; the temp fallback carries the uid so that users do not share a
// directory.
std::string ownHostDirectory(const std::string& kind) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    fs::path base;
    if (state && *state == '/')
        base = fs::path(state) / "kestro";
    else if (home && *home)
        base = fs::path(home) / ".local" / "state" / "kestro";
    else
        base = fs::temp_directory_path() / ("kestro-" + std::to_string(::getuid()));
    return (base / kind).string();
}

// Overwrites what is there and stops at the first file that fails, leaving the earlier ones
// written; an error creating Trace is ignored.
bool prepareHostDirectory(const std::string& dir, const HostSetup& setup, std::string* error) {
    for (const auto& [relative, text] : hostDirectoryFiles(setup))
        if (!writeFile(fs::path(dir) / relative, text, error)) return false;
    std::error_code ec;
    fs::create_directories(fs::path(dir) / "Trace", ec);
    return true;
}

// Writes nothing if any target already exists in any form (symlink_status, so a dangling link
// counts too); every clash is collected first and reported in one message. demo is false, so the
// example drives a generator.
bool writeExampleHostDirectory(const std::string& dir, std::vector<std::string>& written, std::string* error) {
    HostSetup setup;
    setup.demo = false;
    const auto files = hostDirectoryFiles(setup);
    std::string existing;
    std::error_code ec;
    for (const auto& [relative, text] : files) {
        const fs::file_status st = fs::symlink_status(fs::path(dir) / relative, ec);
        if (st.type() == fs::file_type::not_found) continue;
        if (ec) {
            if (error) *error = "cannot use " + (fs::path(dir) / relative).string() + ": " + ec.message();
            return false;
        }
        existing += (existing.empty() ? "" : ", ") + relative;
    }
    if (!existing.empty()) {
        if (error) *error = dir + " holds settings files already (" + existing + "); nothing was written";
        return false;
    }
    for (const auto& [relative, text] : files) {
        if (!writeFile(fs::path(dir) / relative, text, error)) return false;
        // written grows in write order; after a failure it lists only the files already in place.
        written.push_back((fs::path(dir) / relative).string());
    }
    fs::create_directories(fs::path(dir) / "Trace", ec);
    if (ec) {
        if (error) *error = "cannot create " + (fs::path(dir) / "Trace").string() + ": " + ec.message();
        return false;
    }
    // The trailing slash marks the directory among the files in the list.
    written.push_back((fs::path(dir) / "Trace").string() + "/");
    return true;
}

// Example: hostDir "/h" with value "\Gen\INI\LocalConfig.ini" gives "/h/Gen/INI/LocalConfig.ini".
std::string configuredPath(const std::string& hostDir, const std::string& value) {
    std::string v = value;
    for (char& ch : v)
        if (ch == '\\') ch = '/';
    // As the library does: the value follows the directory directly (it carries its own
    // leading separator); an empty value is the directory itself.
    return hostDir + (v.empty() ? "/" : v);
}

// Any error while checking counts as no index.
bool hasPathIndex(const std::string& hostDir) {
    std::error_code ec;
    return fs::exists(fs::path(hostDir) / "Gen/INI/Path.ini", ec);
}

// A two-step lookup: fileKey in Path.ini names the file, then section and key are read from it. A
// missing or empty index entry, or a missing key, gives fallback; a key that is present with an
// empty value gives "".
std::string readSetting(const std::string& hostDir, const std::string& fileKey, const std::string& section,
                        const std::string& key, const std::string& fallback) {
    bool found = false;
    const std::string index = readText(fs::path(hostDir) / "Gen/INI/Path.ini");
    const std::string file = iniValue(index, "INI Path", fileKey, found);
    if (!found || file.empty()) return fallback;
    const std::string value = iniValue(readText(configuredPath(hostDir, file)), section, key, found);
    return found ? value : fallback;
}

}  // namespace kestro::cli
