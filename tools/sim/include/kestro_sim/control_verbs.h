#pragma once
// The verbs of the control language, as one table (src/control_verbs.inc): each with the
// words after it, one line of help and its handler. Simulator::control looks the verb up
// here; `help` lists the table.

#include <span>
#include <string_view>

namespace kestro::sim {

struct ControlCall;  // one control line being run (control.cpp)

struct ControlVerb {
    const char* verb;      // lower case; the line's first word is compared without case
    const char* synopsis;  // the words after the verb, e.g. "NAME VALUE" (may be empty)
    const char* help;      // one line
    bool (*run)(ControlCall& call);
};

// Every verb, in the order `help` lists them.
std::span<const ControlVerb> controlVerbs();
// The verb's entry (verb in any case), or null.
const ControlVerb* findControlVerb(std::string_view verb);

}  // namespace kestro::sim
