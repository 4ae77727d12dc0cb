/*
 * Opens a session with the generator through the dynamically loaded library, in demo, simulator or
 * device mode, and releases it again. `open` first settles the host directory, either checking and
 * reading the user's own or preparing the tool's own for the mode. It then starts the simulator
 * child or checks that the serial device opens, sets the environment variables before the library
 * is loaded, and runs the generator start-up, retrying once on -2. The flags `loaded_` and `open_`
 * and the pointer `window_` record how far `open` got, so `close`, also run by the destructor,
 * undoes exactly those steps. Once open, `pollNotifications` drains the window's messages and
 * reports each one.
 */
#include "session.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_setup.h"
#include "notifications.h"

namespace kestro::cli {

// Runs `close` so that any return from `open`, including a failing one, still releases the
// library, the window and the simulator child.
Session::~Session() { close(); }

namespace {

// Opens the device as the library will, to report what the system says when it cannot.
std::string deviceProblem(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a serial line's modem signals, and O_NOCTTY keeps
    // the device from becoming the tool's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        // An empty result means the device opened; the caller tests `empty()`.
        return "";
    }
    // Kept at once, because `strerror`, `stat` and `getgrgid` below may change errno.
    const int e = errno;
    std::string why = "cannot open " + path + ": " + std::strerror(e);
    if (e == EACCES || e == EPERM) {
        struct stat st {};
        std::string group = "dialout";
        // If `stat` or the group lookup fails, the hint names the default group.
        if (::stat(path.c_str(), &st) == 0)
            if (const struct group* g = ::getgrgid(st.st_gid)) group = g->gr_name;
        why += " (the user must be in the group owning the device, here " + group + ": sudo usermod -aG " + group +
               " $USER, then log in again)";
    }
    return why;
}

}  // namespace

// Returns `kExitDone` or the code from `out.fail`. The order matters: the host directory and the
// device path must be known before the environment is set, and the environment before `loadApi`.
int Session::open(const Options& options, Output& out) {
    std::string error;
    mode_ = options.mode;
    overCan_ = options.overCan;
    // This may be replaced by the path or bus the simulator announces.
    device_ = options.overCan ? options.canBus : options.device;
    // Overridden by the "com" setting when the user gives a host directory, since that directory
    // decides which port variable the library reads.
    int com = options.line.com;
    if (options.hostDirGiven) {
        // The user's own settings: used as they are, never written.
        hostDir_ = options.hostDir;
        if (!hasPathIndex(hostDir_))
            return out.fail(kExitNoConnection, hostDir_ +
                                                   " has no Gen/INI/Path.ini, so the library would find no "
                                                   "settings (kestro init " +
                                                   hostDir_ + " writes an example to edit)");
        long n = 0;
        // A missing, unparsable or zero/negative setting gives port 1; "3" gives 3.
        if (!parseInteger(readSetting(hostDir_, "LocalConfigPath", "Serial comm", "com", "0"), n) || n < 1) n = 1;
        com = static_cast<int>(n);
        long demo = 0;
        // If parsing fails, `demo` stays 0, so the settings count as not enabling demo.
        parseInteger(readSetting(hostDir_, "FunctionConfigPath", "Function", "Demo Enable", "0"), demo);
        // The user's settings win: enabled demo forces demo mode, while a demo request against
        // disabled settings is refused rather than changing their files.
        if (demo != 0) {
            mode_ = Mode::Demo;
        } else if (mode_ == Mode::Demo) {
            return out.fail(kExitUsage, hostDir_ +
                                            " does not enable demonstration mode (\"Demo Enable\" of its "
                                            "function settings is 0), and the tool never changes a user's settings");
        }
    } else {
        // Each mode gets its own directory name, so demo, simulator and device settings are
        // prepared apart.
        hostDir_ = ownHostDirectory(mode_ == Mode::Demo ? "demo" : mode_ == Mode::Simulator ? "sim" : "device");
        HostSetup setup;
        setup.demo = (mode_ == Mode::Demo);
        setup.line = options.line;
        // Type 0 selects the CAN link, the same value the start-up failure hint below checks for.
        if (options.overCan) setup.communicationType = 0;  // the CAN link
        if (!prepareHostDirectory(hostDir_, setup, &error)) return out.fail(kExitNoConnection, error);
    }
    if (mode_ == Mode::Simulator) {
        if (!sim_.start(options.simPath, &error, options.overCan, options.simConsole))
            return out.fail(kExitNoConnection, "cannot start the simulator " + options.simPath + ": " + error);
        // The simulator's announced bus or pseudo-terminal replaces the device path from the
        // options.
        device_ = options.overCan ? sim_.canBus() : sim_.ptyPath();
    } else if (mode_ == Mode::Device && !options.overCan) {
        std::string problem = deviceProblem(device_);
        if (!problem.empty()) return out.fail(kExitNoConnection, problem);
    }
    ::setenv("KESTRO_HOST_DIR", hostDir_.c_str(), 1);
    // Demo sets no link variable. CAN sets KESTRO_CAN, and serial sets one per port number, e.g.
    // com 3 gives KESTRO_COM3 holding the device path.
    if (mode_ != Mode::Demo && options.overCan)
        ::setenv("KESTRO_CAN", device_.c_str(), 1);
    else if (mode_ != Mode::Demo)
        ::setenv(("KESTRO_COM" + std::to_string(com)).c_str(), device_.c_str(), 1);

    if (!loadApi(api_, options.library, &error)) return out.fail(kExitNoConnection, error);
    // Set before the window exists, so `close` releases the library even if a later step fails.
    loaded_ = true;
    window_ = api_.createWindow();
    startup_ = api_.initGenerator(window_);
    // Marked open whatever the start-up returned, so `close` always calls `closeComm` once the
    // library ran `initGenerator`.
    open_ = true;
    // Demo is not retried, because it has no link that could be slow to answer.
    if (startup_ == -2 && mode_ != Mode::Demo) {
        // The generator has two tries of 100 ms to answer; on a loaded machine (or a
        // generator still waking up) one more start-up is worth it before giving up.
        std::fprintf(stderr, "kestro: no answer at start-up on %s; trying once more\n", device_.c_str());
        startup_ = api_.initGenerator(window_);
    }
    // Only 1 counts as success; every other value becomes an error with its meaning.
    if (startup_ != 1) {
        std::string why = "start-up failed with " + std::to_string(startup_) + " (" + startupMeaning(startup_) + ")";
        if (mode_ != Mode::Demo) why += " on " + device_;
        long type = 0;
        // This hint applies only to the user's own settings when a serial port was asked for but
        // those settings select type 0.
        if (options.hostDirGiven && !options.overCan &&
            parseInteger(readSetting(hostDir_, "LocalConfigPath", "Communication", "Communication Type", "0"), type) &&
            type == 0)
            why += "; the settings select the CAN link (\"Communication Type\" 0), not the serial port";
        why += "; the trace in " + hostDir_ + " tells more";
        return out.fail(kExitNoConnection, why);
    }
    return kExitDone;
}

// Safe to call more than once: the flags are reset, and `sim_.stop` returns at once with no child.
// The port is closed before the simulator is stopped.
void Session::close() {
    if (loaded_) {
        if (open_) api_.closeComm(1);
        api_.deleteRes();
        if (window_) api_.destroyWindow(window_);
        window_ = nullptr;
        open_ = false;
        loaded_ = false;
    }
    sim_.stop();
}

std::string Session::modeText() const {
    switch (mode_) {
        case Mode::Demo: return "demo";
        case Mode::Simulator: return "simulator on " + device_;
        case Mode::Device: return (overCan_ ? "CAN bus " : "device ") + device_;
    }
    // Reached only for a value outside the three listed modes.
    return "";
}

bool Session::nextNotification(MessageView& m, int timeoutMs) {
    // Returns false without calling the library when no window exists, i.e. before `open` created
    // one or after `close`; the library's 1 means a message was taken.
    return window_ && api_.getMessage(window_, &m, timeoutMs) == 1;
}

std::string Session::errorText(int code) {
    // The library may not provide `errorMessage`, and its text may be null; both give an empty
    // string.
    const char* t = api_.errorMessage ? api_.errorMessage(code).text : nullptr;
    std::string text = t ? t : "";
    // "12:text": the number before the colon is the host's category, not part of the text.
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // Strips a category prefix of one to three digits before a colon: "12:Overheat" gives
    // "Overheat", while "1234:x" and "12" stay as they are.
    if (digits > 0 && digits <= 3 && digits < text.size() && text[digits] == ':') text.erase(0, digits + 1);
    return text;
}

// Only the first wait uses `timeoutMs`; later ones use 0, so messages already queued are drained
// without waiting again. Returns how many were reported.
int Session::pollNotifications(Output& out, int timeoutMs) {
    int n = 0;
    MessageView m{};
    while (nextNotification(m, n == 0 ? timeoutMs : 0)) {
        ++n;
        // `lParam` is treated as an error code only for notifications that carry one; others get
        // an empty text.
        out.notification(m.wParam, m.lParam,
                         notificationCarriesError(m.wParam) ? errorText(static_cast<int>(m.lParam)) : "");
    }
    return n;
}

}  // namespace kestro::cli
