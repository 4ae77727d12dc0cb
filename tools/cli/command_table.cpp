// The command table and what every command shares: argument checks, opening the
// generator, usage texts.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "command.h"
#include "session.h"

namespace kestro::cli {

// Builds the command table from commands.inc with an X-macro and runs one command through the
// shared steps: argument check, opening the generator, then the run. commands.inc is included
// twice with different KESTRO_CLI_ENTRY definitions. The first pass declares each command object
// that KESTRO_CLI_COMMAND defines elsewhere; the second lists their addresses in file order.
// Number parsing, argument counting and usage printing serve the check functions and the help
// output.
#define KESTRO_CLI_ENTRY(id) extern const Command id##Command;
#include "commands.inc"
#undef KESTRO_CLI_ENTRY

const std::vector<const Command*>& commands() {
// The second expansion turns each entry into the address of its command object, so the table keeps
// the order of commands.inc, which help shows.
#define KESTRO_CLI_ENTRY(id) &id##Command,
    // The table is built once, on the first call; later calls return the same vector.
    static const std::vector<const Command*> table = {
#include "commands.inc"
    };
#undef KESTRO_CLI_ENTRY
    return table;
}

// Searches for the exact name in order and returns nullptr when nothing matches.
const Command* findCommand(const std::string& name) {
    for (const Command* c : commands())
        if (name == c->name) return c;
    return nullptr;
}

std::string expectArgs(const std::vector<std::string>& args, std::size_t min, std::size_t max) {
    if (args.size() < min) return "missing arguments";
    // Names the first extra word: with max 2 and args a, b, c it reports "unexpected 'c'".
    if (args.size() > max) return "unexpected '" + args[max] + "'";
    return "";
}

// Numbers as people type them: an optional sign, then digits (a decimal point and an
// exponent for decimals). No blanks, no hexadecimal, no "inf" or "nan": strtol and strtod
// would take those, and a NaN compares false with every limit.
bool plainNumber(const std::string& text, bool decimal) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool digits = false;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        // For decimals, signs, points and exponent letters pass anywhere; strtod stops at a
        // misplaced one, e.g. "1+2" stops at '+', and the end check in parseDecimal refuses it.
        if (ch >= '0' && ch <= '9')
            digits = true;
        else if (!decimal || (ch != '.' && ch != 'e' && ch != 'E' && ch != '+' && ch != '-'))
            return false;
    }
    // An empty string or a sign alone has no digit and is refused.
    return digits;
}

bool parseInteger(const std::string& text, long& value) {
    if (!plainNumber(text, false)) return false;
    // errno is cleared first because strtol only sets it on failure; ERANGE then marks a number
    // too large for long.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

bool parseDecimal(const std::string& text, double& value) {
    if (!plainNumber(text, true)) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // An overflow such as 1e999 sets ERANGE and is refused; the finiteness test keeps any infinity
    // out of the range comparisons.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    value = v;
    return true;
}

void printUsage(std::FILE* out, const Command* c) {
    if (c) {
        std::fprintf(out, "usage: kestro [OPTIONS] %s%s%s\n  %s\n", c->name, *c->usage ? " " : "", c->usage,
                     c->summary);
        if (c->help && *c->help) std::fprintf(out, "%s", c->help);
        return;
    }
    std::fprintf(out,
                 "usage: kestro [OPTIONS] COMMAND [ARGUMENTS]\n"
                 "\n"
                 "commands:\n");
    for (const Command* cmd : commands()) {
        std::string head = std::string(cmd->name) + (*cmd->usage ? " " : "") + cmd->usage;
        // Pads name and usage to 26 columns so the summaries line up; a longer head gets two
        // spaces instead and shifts only its own summary.
        if (head.size() < 26)
            head.resize(26, ' ');
        else
            head += "  ";
        std::fprintf(out, "  %s%s\n", head.c_str(), cmd->summary);
    }
    std::fprintf(out,
                 "\n"
                 "options (before or after the command):\n"
                 "  --sim-generator      talk to kestro-sim started for the command (the default)\n"
                 "  --demo               demonstration mode: no generator, no port\n"
                 "  --device PATH        talk to the generator on the serial device PATH\n"
                 "  --can [BUS]          over CAN: the simulator's CAN face, or the bus BUS\n"
                 "                       (socketcand:HOST:PORT:BUS or socketcan:IFACE)\n"
                 "  --host-dir DIR       use the settings files in DIR as they are (never written)\n"
                 "  --com N --baud 4800|9600|19200 --parity none|odd|even --data-bits 4..8\n"
                 "  --stop-bits 1|1.5|2  line settings of the host directory the tool sets up\n"
                 "  --json               one JSON document per command\n"
                 "  --capture FILE       record the traffic on the wire to FILE (pcapng; a name\n"
                 "                       ending in .log: a candump log of the CAN frames)\n"
                 "  --library PATH       the library to load (default: the installed libkestro.so.0)\n"
                 "  --sim PATH           the simulator program (default: kestro-sim beside kestro)\n"
                 "  -h, --help           help (kestro help COMMAND for one command)\n"
                 "\n"
                 "exit codes: 0 done, 1 the generator refused or did not answer, 2 bad usage,\n"
                 "3 could not connect\n");
}

int runCommand(const Options& options, Output& out, const Command& command, const std::vector<std::string>& args,
               Session* openSession, bool inShell) {
    // A failed check exits with 2 before any generator is opened; the usage line goes to stderr
    // unless the output is JSON.
    if (command.check) {
        std::string why = command.check(args);
        if (!why.empty()) {
            int code = out.fail(kExitUsage, std::string(command.name) + ": " + why);
            if (!out.json()) std::fprintf(stderr, "usage: kestro %s %s\n", command.name, command.usage);
            return code;
        }
    } else if (!args.empty()) {
        // A command without a check function takes no arguments.
        return out.fail(kExitUsage, std::string(command.name) + ": unexpected '" + args[0] + "'");
    }
    Context context{options, out, args, openSession, inShell};
    // What a command did not foresee (a file system error, memory) ends it with a message,
    // not the tool (nor the shell it runs in).
    try {
        // A session opened here lives only for this run; the shell passes its open session, and
        // then none is opened.
        if (command.needs == Needs::Generator && !openSession) {
            Session session;
            int r = session.open(options, out);
            if (r != kExitDone) return r;
            context.session = &session;
            return command.run(context);
        }
        return command.run(context);
    } catch (const std::exception& e) {
        // Any std::exception from opening the session or from the run becomes exit 1 with its
        // message.
        return out.fail(kExitRefused, std::string(command.name) + ": unexpected failure: " + e.what());
    }
}

}  // namespace kestro::cli
