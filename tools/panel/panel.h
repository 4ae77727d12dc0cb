#pragma once
// kestro panel: a local web server that shows the open generator live in a browser.
// The command (tools/cli/cmd_panel.cpp) parses its options; the server lives here and
// is built only when the panel's dependencies were found (KESTRO_BUILD_PANEL).

#include <string>
#include <vector>

#include "command.h"

namespace kestro::cli {

struct PanelOptions {
    int port = 0;  // 0: a free port chosen by the system
    std::string listen = "127.0.0.1";
    bool listenGiven = false;   // --listen: reachable from elsewhere, with a warning
    bool allowWrites = false;   // --allow-writes: set values, packet writes, imports
    std::string webDir;         // --web DIR: the built front end (default: beside the tool)
    std::string consoleDevice;  // --console-device PATH: the service console's serial device
};

// Parses the panel's own arguments; the reason when they are wrong.
std::string parsePanelArgs(const std::vector<std::string>& args, PanelOptions& panel);

// Opens the generator, serves the panel until interrupted, closes the generator.
int runPanel(Context& context, const PanelOptions& panel);

}  // namespace kestro::cli
