// Replay: the generator played from a capture of a session (a pcapng file the library's
// capture wrote), instead of from the simulator's model.
//
// The capture's generator-link units (serial, or CAN frames joined into units) become a
// script: each request the library sent, followed by the units the generator sent after
// it, up to the next request. A request that arrives is matched by its bytes and its
// order, never by time:
//
//   1. the next request of the script: its recorded units are sent;
//   2. a later request of the script, when every request skipped on the way is one the
//      capture holds more than once (a poll such as "HE?", or a resend): the skipped
//      requests' units and its own are sent, in the recorded order;
//   3. a request already answered before (a poll made more often than recorded): the
//      first unit recorded after it is sent again;
//   4. the next request with another operand ("KV095" where the capture has "KV090", a
//      data bag of the same index and command byte with other data): a divergence; the
//      next request's units are sent so that the session stays in step;
//   5. a later request, skipping requests the capture holds once: a divergence for each
//      request skipped; then as 2;
//   6. anything else is a request the capture does not hold: a divergence, no answer.
//
// Units the generator sent before the first request go out before the first answer. At
// the end (finish) the recorded requests never made are divergences too, unless the
// capture holds them more than once.
//
// The service console's units are a script of their own, played by the console face
// (ConsoleReplayer): the library's bytes are matched in order against the recorded ones,
// byte for byte, and each recorded request that is complete releases the console's
// recorded answers (ACKs, the end byte, an upload's stream).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kestro_sim/frames.h"

namespace kestro::sim {

struct ReplayScript {
    struct Step {
        Bytes request;
        std::vector<Bytes> units;  // the generator's units recorded after it
    };
    std::vector<Bytes> preamble;  // the generator's units before the first request
    std::vector<Step> steps;

    // Reads the generator-link units of a capture file. false with the reason.
    static bool load(const std::string& path, ReplayScript& out, std::string* error);
    // Reads the service console's units of a capture file (none: an empty script).
    // false with the reason when the file cannot be read.
    static bool loadConsole(const std::string& path, ReplayScript& out, std::string* error);

    bool empty() const { return steps.empty() && preamble.empty(); }
};

struct ReplayAnswer {
    std::vector<Bytes> send;
    std::vector<std::string> divergences;  // one line each
    std::vector<std::string> notes;

    // Each divergence ("replay: divergence: ...") and note ("replay: ...") as a line to
    // report (nothing when report is empty).
    void reportTo(const std::function<void(const std::string&)>& report) const;
};

class Replayer {
public:
    explicit Replayer(ReplayScript script);

    ReplayAnswer onRequest(const Bytes& raw);
    // The recorded requests never made: divergences (notes for those held more than once).
    ReplayAnswer finish();

    std::size_t requestsAnswered() const { return answered; }
    std::size_t divergences() const { return diverged; }
    std::size_t position() const { return cursor; }
    std::size_t requests() const { return script.steps.size(); }
    // "replay: 12 of 40 requests, 12 answered as recorded, 0 divergences"
    std::string summary() const;

    // A unit for people: the text of a message, "data bag 6 01 00" for a data bag.
    static std::string describe(const Bytes& unit);

private:
    bool recurs(std::size_t step) const;
    void release(std::size_t step, ReplayAnswer& a);

    ReplayScript script;
    std::vector<bool> consumed;
    std::size_t cursor = 0;
    bool preambleSent = false;
    std::size_t answered = 0;
    std::size_t diverged = 0;
};

// The service console played from its recorded units. Requests are matched in order and
// byte for byte, however the bytes arrive: a recorded request whose bytes have all come
// releases its recorded answers; one that differs is a divergence, and its answers still
// go out so that the transfer stays in step.
class ConsoleReplayer {
public:
    explicit ConsoleReplayer(ReplayScript script);

    // Bytes the library sent to the console.
    ReplayAnswer onBytes(const Bytes& bytes);
    // Requests not made (or made only in part): divergences. The divergences in all.
    ReplayAnswer finish();

    std::size_t divergences() const { return diverged; }
    // "console replay: 5 of 22 requests, 5 answered as recorded, 0 divergences"
    std::string summary() const;

private:
    ReplayScript script;
    Bytes held;  // bytes received towards the next recorded request
    std::size_t cursor = 0;
    bool preambleSent = false;
    std::size_t answered = 0;
    std::size_t diverged = 0;
};

}  // namespace kestro::sim
