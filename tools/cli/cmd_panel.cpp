// panel: the generator live in a browser (a local web server; see docs/panel.md).

#include "command.h"
#include "panel.h"

namespace kestro::cli {

// Walks the arguments once and fills p; an option that takes a value consumes the next argument
// through value, which advances i. Returns the first problem as text, or empty when every argument
// was understood; a repeated option overwrites the earlier one.
std::string parsePanelArgs(const std::vector<std::string>& args, PanelOptions& p) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Fails when the option is the last argument, so a bare "--port" gets the port message
        // instead of reading past the end.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        std::string v;
        if (a == "--port") {
            long n = 0;
            // Only 1..65535 is accepted, so "--port 0" or "--port 70000" is refused; the long is
            // narrowed to int only after the check.
            if (!value(v) || !parseInteger(v, n) || n < 1 || n > 65535) return "--port takes a port 1..65535";
            p.port = static_cast<int>(n);
        } else if (a == "--listen") {
            if (!value(v) || v.empty()) return "--listen needs an address";
            p.listen = v;
            // listenGiven records that the address came from the command line, separately from its
            // value.
            p.listenGiven = true;
        } else if (a == "--allow-writes") {
            p.allowWrites = true;
        } else if (a == "--console-device") {
            if (!value(v) || v.empty()) return "--console-device needs a path";
            p.consoleDevice = v;
        } else if (a == "--web") {
            if (!value(v) || v.empty()) return "--web needs a directory";
            p.webDir = v;
        } else {
            // "--web" is accepted above but is not listed in this message.
            return "unexpected '" + a + "' (--port N, --listen ADDR, --allow-writes, --console-device PATH)";
        }
    }
    return "";
}

namespace {

// Parses into a throwaway PanelOptions only to validate; runPanelCommand parses the same arguments
// again.
std::string checkPanel(const std::vector<std::string>& args) {
    PanelOptions p;
    return parsePanelArgs(args, p);
}

int runPanelCommand(Context& c) {
    if (c.inShell) return c.out.fail(kExitUsage, "panel opens a session of its own; run it outside the shell");
#if defined(KESTRO_WITH_PANEL)
    PanelOptions p;
    // The result is ignored because checkPanel already accepted these same arguments.
    parsePanelArgs(c.args, p);
    return runPanel(c, p);
#else
    return c.out.fail(kExitUsage, "this kestro was built without the panel (KESTRO_BUILD_PANEL)");
#endif
}

}  // namespace

KESTRO_CLI_COMMAND(panel) = {
    "panel",
    "the generator live in a browser: values, heat, notifications, trace, packets, export, console, captures",
    "[--port N] [--listen ADDR] [--allow-writes] [--console-device PATH]",
    "  Serves a page on 127.0.0.1 (a free port unless --port N) and prints its address with\n"
    "  a random token on the first line; every request needs the token. --listen ADDR serves\n"
    "  on ADDR instead (with a warning). Nothing that changes the generator (set values,\n"
    "  packet writes, imports) is possible without --allow-writes; no exposure can be started.\n"
    "  The service console is the simulator's (started for the panel) or --console-device PATH;\n"
    "  its downloads and uploads need --allow-writes too. Captures go into the panel's folder.\n"
    "  Ctrl-C ends it. See docs/panel.md.\n",
    Needs::Itself,
    checkPanel,
    runPanelCommand};

}  // namespace kestro::cli
