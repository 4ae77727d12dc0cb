// Program-mode and tube-calibration exports, and the service functions built on them.

#include <limits>

#include "api/operator_common.h"

using namespace kestro;
using op::Command;

namespace {

// The failure value handed to op::withLink, returned on refused values and on unacknowledged
// commands.
constexpr int kFail = -1;

}  // namespace

// In demonstration mode the stored mode is returned and nothing is sent, whether querying or
// setting. A set accepts 0 to 3 and sends "GM" plus one digit.
KESTRO_EXPORT(int) IO_SetProgramMode(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return d.programMode;
        if (!bQuery && (value < 0 || value > 3)) return kFail;
        Command command = bQuery ? Command("GM?") : Command("GM").digits(link, value, 1);
        return op::sendThenRead(link, command, kind::ProgramMode, d.programMode, kFail);
    });
}

// The caller numbers tubes 1 and 2, which are sent as TB0 and TB1. The answer is the stored tube
// plus one, so both sides use the same numbering.
KESTRO_EXPORT(int) IO_CalibSetTube(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return d.calibTube + 1;
        if (!bQuery && value != 1 && value != 2) return kFail;
        Command command(bQuery ? "TB?" : value == 1 ? "TB0" : "TB1");
        return op::send(link, command, kind::CalibTube) ? d.calibTube + 1 : kFail;
    });
}

// Only modes 0, 1, 3 and 4 can be set. Leaving calibration (0) moves the generator state to
// Standby, but only after the command was acknowledged.
KESTRO_EXPORT(int) IO_CalibSetMode(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return d.calibMode;
        if (bQuery) return op::sendThenRead(link, Command("CA?"), kind::CalibMode, d.calibMode, kFail);
        if (value != 0 && value != 1 && value != 3 && value != 4) return kFail;
        if (!op::send(link, Command("CA").digits(link, value, 1), kind::CalibMode)) return kFail;
        if (value == 0) link.status().setGenState(state::Standby);  // calibration left: ready again
        return d.calibMode;
    });
}

KESTRO_EXPORT(int) IO_CalibGetMA(void) {
    return op::withLink(kFail, [](CCommProtocol&, GeneratorData& d) -> int { return d.calibMA; });
}

KESTRO_EXPORT(int) IO_CalibGetFilament(void) {
    return op::withLink(kFail, [](CCommProtocol&, GeneratorData& d) -> int { return d.calibFilament; });
}

KESTRO_EXPORT(int) IO_CalibGetKV(void) {
    return op::withLink(kFail, [](CCommProtocol&, GeneratorData& d) -> int { return d.radKV; });
}

// The calibration read-back: calibration mA, filament current, kV and time in one
// command, answered in one message.
KESTRO_EXPORT(int) IO_CalibGetParameters(void) {
    // Unlike the single getters, this returns 0 on success rather than a value; the answers land
    // in the generator data for the getters above.
    return op::withLink(kFail, [](CCommProtocol& link, GeneratorData&) -> int {
        Command command("MC? FC? KV? MS?");
        return link.GetCpuCommandData_B(command.text(), command.length(), kind::RadKV) ? 0 : kFail;
    });
}

// ---- Service functions ------------------------------------------------------------------

KESTRO_EXPORT(int) GSISetProgramMode(void) { return IO_SetProgramMode(0, 1) == kFail ? 0 : 1; }

// Program mode 1 is program mode and 0 is operation mode; both wrappers turn kFail into 0 and
// anything else into 1.
KESTRO_EXPORT(int) GSISetOperationMode(void) { return IO_SetProgramMode(0, 0) == kFail ? 0 : 1; }

KESTRO_EXPORT(int) GSISetTubeCalibrationMode(int mode, int* result) {
    return guarded(0, [&] {
        // The same mode set that IO_CalibSetMode accepts is checked first, so a refused mode never
        // reaches the link.
        if (!result || (mode != 0 && mode != 1 && mode != 3 && mode != 4)) return 0;
        if (IO_CalibSetMode(0, mode) == kFail) return 0;
        *result = mode;
        return 1;
    });
}

// Tubes are 0-based here. Tube 0 sends TB0 through IO_CalibSetTube(0, 1); an answer of 1 writes 0
// to result.
KESTRO_EXPORT(int) GSISetTubeCalibratiobTube(int tube, int* result) {
    return guarded(0, [&] {
        if (!result || tube == std::numeric_limits<int>::max()) return 0;  // tube + 1 would overflow
        const int answer = IO_CalibSetTube(0, tube + 1);
        if (answer != 1 && answer != 2) return 0;
        *result = answer - 1;
        return 1;
    });
}

KESTRO_EXPORT(int) GSIGetTubeCalibKV(void) { return IO_CalibGetKV(); }

// The stored mA is in tenths: 125 gives 12.5. A kFail of -1 comes back as -0.1.
KESTRO_EXPORT(float) GSIGetTubeCalibMA(void) { return static_cast<float>(IO_CalibGetMA() * 0.1); }

// The stored filament current is in thousandths: 3500 gives 3.5.
KESTRO_EXPORT(float) GSIGetTubeCalibFilamentCurrent(void) { return static_cast<float>(IO_CalibGetFilament() * 0.001); }

// A nonzero enable selects DLL mode 0 and zero selects mode 1.
KESTRO_EXPORT(int) GSIEnableExposure(int enable) { return IO_SetDllMode(enable ? 0 : 1) ? 1 : 0; }

KESTRO_EXPORT(int) GSIEnableTubeCalibrationExposure(void) { return IO_SetDllMode(2) ? 1 : 0; }
