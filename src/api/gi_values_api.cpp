// The GI facade's numeric values: kV, mA, ms and mAs with their steps and validated
// setters, AEC density, and the status values it passes on in its own convention.

#include "api/gi_common.h"

using namespace kestro;
using namespace kestro::gi;

namespace {

// Convention A over an int-valued wrapped call.
int intResult(int value, int failure, int* out) {
    // The failure sentinel is chosen per call: -1 for most values, but -10 for AEC density, whose
    // valid range -8..8 includes -1.
    if (value == failure) return kFailed;
    *out = value;
    return kOk;
}

// A raw -1 fails; any other raw value goes through convert (fromTenths for mA and mAs, msFromWire
// for ms).
template <typename Convert>
int floatResult(int value, float* out, Convert convert) {
    if (value == -1) return kFailed;
    *out = convert(value);
    return kOk;
}

// The step goes to IO_RadKVValue as a relative request; the exports pass 0 to read, and ±1 or ±2
// for their one-step and five-step moves.
int kvStep(int step, int* kv) {
    if (!kv) return kFailed;
    return intResult(IO_RadKVValue(1, step), -1, kv);
}
int maStep(int step, float* mA) {
    if (!mA) return kFailed;
    return floatResult(IO_RadMAValue(1, step), mA, fromTenths);
}
// ms replies use msFromWire rather than fromTenths, matching the special wire value that GISetMS
// sends for 1.25 ms.
int msStep(int step, float* ms) {
    if (!ms) return kFailed;
    return floatResult(IO_RadMSValue(1, step), ms, msFromWire);
}
int masStep(int step, float* mAs) {
    if (!mAs) return kFailed;
    return floatResult(IO_RadMXValue(1, step), mAs, fromTenths);
}

// Convention B: the wrapped call's answer, converted, or 1 when it failed.
template <typename Convert>
int setResult(int answer, float* out, Convert convert) {
    // Convention B has its own codes, kSetFailed and kSetOk; a failed answer leaves out unchanged.
    if (answer == -1) return kSetFailed;
    *out = convert(answer);
    return kSetOk;
}

}  // namespace

// Each getter and stepper shares the kFailed fallback; a null pointer fails in the step helper
// before any request is sent.
KESTRO_EXPORT(int) GIGetKV(int* kv) {
    return guarded(kFailed, [&] { return kvStep(0, kv); });
}
KESTRO_EXPORT(int) GIIncreaseKVOneStep(int* kv) {
    return guarded(kFailed, [&] { return kvStep(1, kv); });
}
KESTRO_EXPORT(int) GIDecreaseKVOneStep(int* kv) {
    return guarded(kFailed, [&] { return kvStep(-1, kv); });
}
KESTRO_EXPORT(int) GIIncreaseKVFiveSteps(int* kv) {
    return guarded(kFailed, [&] { return kvStep(2, kv); });
}
KESTRO_EXPORT(int) GIDecreaseKVFiveSteps(int* kv) {
    return guarded(kFailed, [&] { return kvStep(-2, kv); });
}

KESTRO_EXPORT(int) GIGetMA(float* mA) {
    return guarded(kFailed, [&] { return maStep(0, mA); });
}
KESTRO_EXPORT(int) GIIncreaseMAOneStep(float* mA) {
    return guarded(kFailed, [&] { return maStep(1, mA); });
}
KESTRO_EXPORT(int) GIDecreaseMAOneStep(float* mA) {
    return guarded(kFailed, [&] { return maStep(-1, mA); });
}
KESTRO_EXPORT(int) GIIncreaseMAFiveSteps(float* mA) {
    return guarded(kFailed, [&] { return maStep(2, mA); });
}
KESTRO_EXPORT(int) GIDecreaseMAFiveSteps(float* mA) {
    return guarded(kFailed, [&] { return maStep(-2, mA); });
}

KESTRO_EXPORT(int) GIGetMS(float* ms) {
    return guarded(kFailed, [&] { return msStep(0, ms); });
}
KESTRO_EXPORT(int) GIIncreaseMSOneStep(float* ms) {
    return guarded(kFailed, [&] { return msStep(1, ms); });
}
KESTRO_EXPORT(int) GIDecreaseMSOneStep(float* ms) {
    return guarded(kFailed, [&] { return msStep(-1, ms); });
}
KESTRO_EXPORT(int) GIIncreaseMSFiveSteps(float* ms) {
    return guarded(kFailed, [&] { return msStep(2, ms); });
}
KESTRO_EXPORT(int) GIDecreaseMSFiveSteps(float* ms) {
    return guarded(kFailed, [&] { return msStep(-2, ms); });
}

KESTRO_EXPORT(int) GIGetMAS(float* mAs) {
    return guarded(kFailed, [&] { return masStep(0, mAs); });
}
KESTRO_EXPORT(int) GIIncreaseMASOneStep(float* mAs) {
    return guarded(kFailed, [&] { return masStep(1, mAs); });
}
KESTRO_EXPORT(int) GIDecreaseMASOneStep(float* mAs) {
    return guarded(kFailed, [&] { return masStep(-1, mAs); });
}
KESTRO_EXPORT(int) GIIncreaseMASFiveSteps(float* mAs) {
    return guarded(kFailed, [&] { return masStep(2, mAs); });
}
KESTRO_EXPORT(int) GIDecreaseMASFiveSteps(float* mAs) {
    return guarded(kFailed, [&] { return masStep(-2, mAs); });
}

// The 40..150 range is checked before anything is sent, the same limits the demonstration rule
// uses; for kv 30 nothing is sent and refuse receives "kv(30)is invalid, call GISetKV() failed".
KESTRO_EXPORT(int) GISetKV(int kv, int* result) {
    return guarded(kSetFailed, [&] {
        if (!result) return kSetFailed;
        if (kv < 40 || kv > 150) return refuse("kv(" + std::to_string(kv) + ")is invalid, call GISetKV() failed");
        const int answer = IO_RadKVValue(0, kv);
        // Only -1 means the generator refused or the exchange failed; result is written only on
        // success.
        if (answer == -1) return kSetFailed;
        *result = answer;
        return kSetOk;
    });
}

// The mA check is against the standard table whichever table is active.
KESTRO_EXPORT(int) GISetMA(float mA, float* result) {
    // GSICheckMAIsValid signals an invalid value with a negative result; a valid value is sent to
    // the generator through toTenths.
    return guarded(kSetFailed, [&] {
        if (!result) return kSetFailed;
        if (GSICheckMAIsValid(mA) < 0)
            return refuse("mA(" + formatted("%.2f", mA) + ")is invalid, call GISetMA() failed");
        return setResult(IO_RadMAValue(0, toTenths(mA)), result, fromTenths);
    });
}

KESTRO_EXPORT(int) GISetMS(float ms, float* result) {
    return guarded(kSetFailed, [&] {
        if (!result) return kSetFailed;
        if (GSICheckMSIsValid(ms) < 0)
            return refuse("ms(" + formatted("%.2f", ms) + ")is invalid, call GISetMS() failed");
        // 1.25 is exactly representable as a float, so the equality test is reliable; that one
        // value is sent as 12 instead of going through toTenths.
        const int wire = ms == 1.25f ? 12 : toTenths(ms);
        return setResult(IO_RadMSValue(0, wire), result, msFromWire);
    });
}

KESTRO_EXPORT(int) GISetMAS(float mAs, float* result) {
    return guarded(kSetFailed, [&] {
        if (!result) return kSetFailed;
        if (GSICheckMASIsValid(mAs) < 0)
            return refuse("mAs(" + formatted("%.2f", mAs) + ")is invalid, call GISetMAS() failed");
        return setResult(IO_RadMXValue(0, toTenths(mAs)), result, fromTenths);
    });
}

// The sentinel is -10 because -1 is a valid density; a read of -1 is returned as a value.
KESTRO_EXPORT(int) GIGetAECDensity(int* density) {
    return guarded(kFailed, [&] { return density ? intResult(IO_RadAECDens(1, 0), -10, density) : kFailed; });
}

KESTRO_EXPORT(int) GISetAECDensity(int density, int* result) {
    return guarded(kSetFailed, [&] {
        if (!result) return kSetFailed;
        // The -8..8 range is checked before sending, so for density 9 nothing reaches the
        // generator.
        if (density < -8 || density > 8)
            return refuse("AECDensity(" + std::to_string(density) + ")is invalid, call GISetAECDensity() failed");
        const int answer = IO_RadAECDens(0, density);
        // IO_RadAECDens reports failure with -10, not -1.
        if (answer == -10) return kSetFailed;
        *result = answer;
        return kSetOk;
    });
}

// Exposure time, tube heat and maximum kW all use -1 as their failure sentinel.
KESTRO_EXPORT(int) GIGetAECExpectedExposureTime(int* time) {
    return guarded(kFailed, [&] { return time ? intResult(IO_GetAECExposureTime(), -1, time) : kFailed; });
}

KESTRO_EXPORT(int) GIGetTubeHeatPercent(int* heat) {
    return guarded(kFailed, [&] { return heat ? intResult(IO_GetAnodeTubeHeat(0), -1, heat) : kFailed; });
}

KESTRO_EXPORT(int) GIGetGenMaxKW(int* kw) {
    return guarded(kFailed, [&] { return kw ? intResult(IO_GetGenKW(), -1, kw) : kFailed; });
}

// These return the value itself with no status code; -0.1f is what guarded falls back to.
KESTRO_EXPORT(float) GIGetPostMAS(void) {
    return guarded(-0.1f, [] { return fromTenths(IO_GetPostMASValue()); });
}

KESTRO_EXPORT(float) GIGetPostMS(void) {
    return guarded(-0.1f, [] { return fromTenths(IO_GetPostTIMEValue()); });
}
