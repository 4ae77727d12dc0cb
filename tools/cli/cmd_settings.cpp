// init: an example host directory for a user to edit.

#include <filesystem>

#include "command.h"
#include "host_setup.h"

namespace kestro::cli {

namespace {

// Exactly one argument, and it must not be the empty string; a message from expectArgs takes
// precedence.
std::string checkInit(const std::vector<std::string>& args) {
    std::string why = expectArgs(args, 1, 1);
    if (why.empty() && args[0].empty()) why = "DIR is empty";
    return why;
}

int runInit(Context& c) {
    std::error_code ec;
    // The path is made absolute and normalised so the listed files and the suggested command line
    // work from any directory, e.g. "./a/../h" run from /home/u becomes /home/u/h.
    const std::filesystem::path absolute = std::filesystem::absolute(c.args[0], ec);
    if (ec) return c.out.fail(kExitUsage, "init: " + c.args[0] + ": " + ec.message());
    const std::string dir = absolute.lexically_normal().string();
    std::vector<std::string> written;
    std::string error;
    // A failure to write, including the refusal when a file already exists, is reported as a usage
    // exit with the helper's own message.
    if (!writeExampleHostDirectory(dir, written, &error)) return c.out.fail(kExitUsage, error);
    Json files = Json::array();
    for (const std::string& f : written) {
        files.push(Json::string(f));
        // Text output names each file as it is listed; JSON output collects them under "written"
        // instead.
        if (!c.out.json()) c.out.say("wrote " + f);
    }
    if (c.out.json()) c.out.doc().set("written", std::move(files));
    c.out.field("host_dir", "host directory", Json::string(dir), dir);
    c.out.say("edit the files, then: kestro --host-dir " + dir + " --device /dev/ttyUSB0 status");
    return kExitDone;
}

}  // namespace

KESTRO_CLI_COMMAND(init) = {"init",
                            "write a commented example host directory (settings, error texts, trace directory)",
                            "DIR",
                            "  Writes Gen/INI/Path.ini, FunctionConfig.ini, LocalConfig.ini, PathConfig.ini,\n"
                            "  ErrorMessages.ini and Trace/ below DIR; refuses when any of them exists.\n",
                            Needs::Nothing,
                            checkInit,
                            runInit};

}  // namespace kestro::cli
