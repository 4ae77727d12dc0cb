// Fluoroscopy exports: kV, mA, pulse rate, magnification, mode, dose level, dose rate,
// ABS mode, FPP, the two timers and their reset.

#include "api/operator_common.h"
#include "platform/platform.h"

using namespace kestro;
using op::Command;

namespace {

// The failure value handed to op::withLink and returned when a live command is refused or not
// acknowledged.
constexpr int kFail = -1;
// The demonstration pulse rates: an absolute request must be one of them, and a relative one steps
// between neighbours.
constexpr int kPulseRates[] = {30, 75, 150, 300};

// ABS modes 1 and 2 control the exposure themselves, so in demonstration mode kV and mA changes
// are refused with error 49.
bool absControlsExposure(const GeneratorData& d) { return d.fluoABS == 1 || d.fluoABS == 2; }

// Outside demonstration mode: a relative request sends the query or step command when
// the value is one of `steps` (any other value sends nothing and succeeds), an
// absolute one the value's last three digits.
int sendStepped(CCommProtocol& link, std::string_view mnemonic, int kind, const LiveInt& stored, bool relative,
                int value, int maxStep) {
    if (relative) {
        // A relative value beyond maxStep, or one with no step command, sends nothing and returns
        // the stored value.
        if (value < -maxStep || value > maxStep) return stored;
        std::optional<Command> command = op::stepCommand(mnemonic, value);
        if (!command) return stored;
        return op::sendThenRead(link, *command, kind, stored, kFail);
    }
    // Absolute values go out as three digits, as Command::digits forms them.
    return op::sendThenRead(link, Command(mnemonic).digits(link, value, 3), kind, stored, kFail);
}

// A selection's query: value 0 sends it, any other value sends nothing and succeeds.
int query(CCommProtocol& link, int value, std::string_view text, int kind, const LiveInt& stored) {
    if (value != 0) return stored;
    return op::sendThenRead(link, Command(text), kind, stored, kFail);
}

// Demonstration rule of a one-digit selection: first..last stored, others refused
// with 213 as a log entry; a query returns the stored value.
int demoSelection(CCommProtocol& link, LiveInt& stored, bool isQuery, int value, int first, int last) {
    // A query changes nothing. An accepted set stores the value; a refused one posts 213 and keeps
    // the old value.
    if (!isQuery) {
        if (value >= first && value <= last)
            stored = value;
        else
            link.PostErrorMessage(true, 213);
    }
    return stored;
}

// A one-digit selection set outside demonstration mode. Mode and ABS changes during a
// running fluoroscopy mark the generator state FluoroChanging for the change and give
// the generator 100 ms before the command, then return to Fluoroscopy if it still
// runs.
int sendSelection(CCommProtocol& link, std::string_view mnemonic, int kind, const LiveInt& stored, int value,
                  bool pauseFluoroscopy) {
    Command command = Command(mnemonic).digits(link, value, 1);
    // The pause applies only to mode and ABS changes, and only while fluoroscopy is exposing.
    const bool pause = pauseFluoroscopy && link.status().fluoroExposing();
    if (pause) {
        link.status().setGenState(state::FluoroChanging);
        platform::sleepMs(100);
    }
    const bool acknowledged = op::send(link, command, kind);
    // The state goes back to Fluoroscopy only if exposure is still running once the command is
    // done.
    if (pause && link.status().fluoroExposing()) link.status().setGenState(state::Fluoroscopy);
    // The value returned is the stored one, whatever the acknowledged command has made of it.
    return acknowledged ? stored.load() : kFail;
}

}  // namespace

KESTRO_EXPORT(int) IO_FluoKVValue(BYTE bRelative, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        const bool relative = bRelative != 0;
        // Outside demonstration mode, kV steps of up to 2 are sent as step commands.
        if (!d.bDemo) return sendStepped(link, "FLK", kind::FluoKV, d.fluoKV, relative, value, 2);
        if (relative && (value == 0 || value < -2 || value > 2)) return d.fluoKV;
        if (absControlsExposure(d)) {
            link.PostErrorMessage(false, 49);
            return d.fluoKV;
        }
        // In demonstration mode only steps of 1 move the value; a step of ±2 passes the range
        // check but adds 0. From 70, +1 gives 71 and +2 stays 70.
        int kv = relative ? d.fluoKV + (value == -1 ? -1 : value == 1 ? 1 : 0) : value;
        // Demonstration kV runs from 40 to 125; outside that, 203 is posted and the value kept.
        if (kv < 40 || kv > 125)
            link.PostErrorMessage(false, 203);
        else
            d.fluoKV = kv;
        return d.fluoKV;
    });
}

KESTRO_EXPORT(int) IO_FluoMAValue(BYTE bRelative, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        const bool relative = bRelative != 0;
        if (!d.bDemo) return sendStepped(link, "FLM", kind::FluoMA, d.fluoMA, relative, value, 2);
        if (relative && (value == 0 || value < -2 || value > 2)) return d.fluoMA;
        if (absControlsExposure(d)) {
            link.PostErrorMessage(false, 49);
            return d.fluoMA;
        }
        // Demonstration mA moves in tens: from 50, +1 gives 60.
        int ma = relative ? d.fluoMA + (value == -1 ? -10 : value == 1 ? 10 : 0) : value;
        // Range 5 to 200. The first argument of error 204 is true only for an absolute request.
        if (ma < 5 || ma > 200)
            link.PostErrorMessage(!relative, 204);
        else
            d.fluoMA = ma;
        return d.fluoMA;
    });
}

KESTRO_EXPORT(int) IO_FluoPPSValue(BYTE bRelative, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        const bool relative = bRelative != 0;
        if (!d.bDemo) return sendStepped(link, "FLS", kind::FluoPPS, d.fluoPPS, relative, value, 1);
        if (!relative) {
            if (op::isEntry(kPulseRates, value))
                d.fluoPPS = value;
            else
                link.PostErrorMessage(true, 213);
            return d.fluoPPS;
        }
        // Relative pulse-rate requests other than ±1 change nothing.
        if (value != -1 && value != 1) return d.fluoPPS;
        // When op::stepOverTable finds no next rate, 219 is posted and the rate kept.
        if (std::optional<int> next = op::stepOverTable(kPulseRates, d.fluoPPS, value))
            d.fluoPPS = *next;
        else
            link.PostErrorMessage(false, 219);
        return d.fluoPPS;
    });
}

KESTRO_EXPORT(int) IO_FluoMAGValue(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) {
            // A demonstration query re-stores the current value only if it is in 0 to 3; a set
            // outside 0 to 3 is ignored.
            const int wanted = bQuery ? d.fluoMag.load() : value;
            if (wanted >= 0 && wanted <= 3) d.fluoMag = wanted;
            return d.fluoMag;
        }
        if (bQuery) return query(link, value, "FLZ?", kind::FluoMag, d.fluoMag);
        Command command("FLZ");
        // Values 0 to 3 go out as one digit. Value 255 appends the single byte 0xFE instead, and
        // any other value is refused.
        if (value >= 0 && value <= 3)
            command.digits(link, value, 1);
        else if (value == 255)
            command.put(static_cast<char>(0xFE));
        else
            return kFail;
        return op::sendThenRead(link, command, kind::FluoMag, d.fluoMag, kFail);
    });
}

KESTRO_EXPORT(int) IO_FluoSelectMode(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return demoSelection(link, d.fluoMode, bQuery, value, 0, 3);
        if (bQuery) return query(link, value, "FLF?", kind::FluoMode, d.fluoMode);
        if (value < 0 || value > 3) return kFail;
        // Mode changes pass true, so a running fluoroscopy is marked FluoroChanging during the
        // change.
        return sendSelection(link, "FLF", kind::FluoMode, d.fluoMode, value, true);
    });
}

KESTRO_EXPORT(int) IO_FluoSelectDose(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return demoSelection(link, d.fluoDose, bQuery, value, 0, 2);
        if (bQuery) return query(link, value, "FLD?", kind::FluoDose, d.fluoDose);
        if (value < 0 || value > 2) return kFail;
        return sendSelection(link, "FLD", kind::FluoDose, d.fluoDose, value, false);
    });
}

KESTRO_EXPORT(int) IO_FluoSelectDoseRate(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return demoSelection(link, d.fluoDoseRate, bQuery, value, 0, 2);
        // A generator without dose-rate selection under ABS reports the fixed 100.
        if (link.status().compInfo().ABSDoseRate == 0) return 100;
        if (bQuery) return query(link, value, "FDR?", kind::FluoDoseRate, d.fluoDoseRate);
        if (value < 0 || value > 2) return kFail;
        return sendSelection(link, "FDR", kind::FluoDoseRate, d.fluoDoseRate, value, false);
    });
}

KESTRO_EXPORT(int) IO_FluoSelectABS(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        // Demonstration mode accepts ABS 0 to 2, while a live set accepts 0 to 3.
        if (d.bDemo) return demoSelection(link, d.fluoABS, bQuery, value, 0, 2);
        if (bQuery) return query(link, value, "FLA?", kind::FluoABS, d.fluoABS);
        if (value < 0 || value > 3) return kFail;
        return sendSelection(link, "FLA", kind::FluoABS, d.fluoABS, value, true);
    });
}

KESTRO_EXPORT(int) IO_FluoFPPValue(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return d.fluoFPP;
        if (bQuery) return query(link, value, "FPP?", kind::FluoFPP, d.fluoFPP);
        // A set sends the value as three digits with no range check.
        return op::sendThenRead(link, Command("FPP").digits(link, value, 3), kind::FluoFPP, d.fluoFPP, kFail);
    });
}

KESTRO_EXPORT(int) IO_FluoGetIntTimer(BYTE bQuery) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        // Without bQuery, or in demonstration mode, the stored timer is returned with nothing
        // sent.
        if (d.bDemo || !bQuery) return d.fluoIntTimer;
        return op::sendThenRead(link, Command("FLI?"), kind::FluoIntTimer, d.fluoIntTimer, kFail);
    });
}

KESTRO_EXPORT(int) IO_FluoGetAccTimer(BYTE bQuery) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo || !bQuery) return d.fluoAccTimer;
        return op::sendThenRead(link, Command("FLT?"), kind::FluoAccTimer, d.fluoAccTimer, kFail);
    });
}

KESTRO_EXPORT(int) IO_FluoTimerReset(int which) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        // In demonstration mode a reset zeroes the stored timer and returns 0.
        if (d.bDemo && which == 0) return d.fluoIntTimer = 0;
        if (d.bDemo && which == 1) return d.fluoAccTimer = 0;
        // Any which other than 0 sends FLR1, and in demonstration mode a which other than 0 or 1
        // reaches this send as well.
        return op::sendThenRead(link, Command(which == 0 ? "FLR0" : "FLR1"), kind::FluoTimerReset,
                                d.fluoTimerResetState, kFail);
    });
}
