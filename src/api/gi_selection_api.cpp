// The GI facade's selections in the host's numbering (AEC field and film, focus,
// technique, auxiliary), the generator phase, the working tube, the heat limits, the
// pass-throughs and the library's own version text.

#include <limits>
#include <string>

#include "api/gi_common.h"
#include "platform/platform.h"

using namespace kestro;
using namespace kestro::gi;

namespace {

// Convention A: the wrapped result (-1 is failure) mapped into the host's numbering.
template <typename Map>
int selection(int wrapped, int* out, Map map) {
    // A wrapped result of -1 is the only failure; the output is left untouched and map is not
    // called, so a host-side default such as 2 is never substituted for a failed query.
    if (wrapped == -1) return kFailed;
    *out = map(wrapped);
    return kOk;
}

// Generator fields 1..7 pass through unchanged; 0 or anything out of range reads as 2, so a reply
// of 5 gives 5 and a reply of 0 gives 2.
int fieldToHost(int field) { return field >= 1 && field <= 7 ? field : 2; }
// Generator film codes 1, 2 and 4 become host indices 0, 1 and 2; any other code reads as index 1.
int filmToHost(int film) { return film == 1 ? 0 : film == 4 ? 2 : 1; }
// Host index 1 sends code 2 and index 2 sends code 4; index 0 and every other index send code 1,
// so an out-of-range host value still sends a valid code.
int filmFromHost(int index) { return index == 1 ? 2 : index == 2 ? 4 : 1; }
// Only 1 maps to 1; 0 and every other reply map to 0.
int focusToHost(int focus) { return focus == 1 ? 1 : 0; }
// Techniques 0..3 pass through; any other reply reads as 2.
int techniqueToHost(int technique) { return technique >= 0 && technique <= 3 ? technique : 2; }
// Receptors 1..6 become host auxiliaries 0..5, so receptor 3 reads as 2; anything outside that
// range reads as 1.
int receptorToHost(int receptor) { return receptor >= 1 && receptor <= 6 ? receptor - 1 : 1; }

// The facade's phase number of a link status code.
int phaseOfState(int genState) {
    using namespace state;
    // Four fluoroscopy codes share phase 8, and any state not listed, including ones added later
    // to the state enumeration, becomes 11.
    switch (genState) {
        case Started: return 1;
        case Standby: return 2;
        case Preparing: return 3;
        case Exposing: return 5;
        case FluoroscopyReported5:
        case FluoroscopyReported6:
        case FluoroscopyReported7:
        case Fluoroscopy: return 8;
        case Reported9: return 10;
        case ReadyToExpose: return 4;
        case ExposureEnded: return 6;
        case FluoroscopyOff: return 9;
        case FluoroPreparing: return 7;
        default: return 11;
    }
}

}  // namespace

// Passing (1, 0) makes IO_RadAECField send its query; a null pointer fails before anything is
// sent.
KESTRO_EXPORT(int) GIGetAECField(int* field) {
    return guarded(kFailed, [&] { return field ? selection(IO_RadAECField(1, 0), field, fieldToHost) : kFailed; });
}
// The field is sent as given with no host-to-generator mapping; only the generator's answer is
// mapped back into result.
KESTRO_EXPORT(int) GISetAECField(int field, int* result) {
    return guarded(kFailed,
                   [&] { return result ? selection(IO_RadAECField(0, field), result, fieldToHost) : kFailed; });
}

KESTRO_EXPORT(int) GIGetAECFilm(int* film) {
    return guarded(kFailed, [&] { return film ? selection(IO_RadAECFilm(1, 0), film, filmToHost) : kFailed; });
}
// The host index is mapped before sending and the answer mapped back, so host 1 sends code 2 and a
// reply of 2 writes 1 to result.
KESTRO_EXPORT(int) GISetAECFilm(int film, int* result) {
    return guarded(kFailed, [&] {
        return result ? selection(IO_RadAECFilm(0, filmFromHost(film)), result, filmToHost) : kFailed;
    });
}

KESTRO_EXPORT(int) GIGetFocus(int* focus) {
    return guarded(kFailed, [&] { return focus ? selection(IO_RadSelectFocus(1, 0), focus, focusToHost) : kFailed; });
}
// The focus is sent unmapped; IO_RadSelectFocus itself fails any value other than 0 or 1.
KESTRO_EXPORT(int) GISetFocus(int focus, int* result) {
    return guarded(kFailed,
                   [&] { return result ? selection(IO_RadSelectFocus(0, focus), result, focusToHost) : kFailed; });
}

KESTRO_EXPORT(int) GIGetTechnique(int* technique) {
    return guarded(kFailed,
                   [&] { return technique ? selection(IO_RadSelectTech(1, 0), technique, techniqueToHost) : kFailed; });
}
// The technique goes out unmapped; the reply is clamped by techniqueToHost.
KESTRO_EXPORT(int) GISetTechnique(int technique, int* result) {
    return guarded(
        kFailed, [&] { return result ? selection(IO_RadSelectTech(0, technique), result, techniqueToHost) : kFailed; });
}

KESTRO_EXPORT(int) GIGetAuxiliary(int* aux) {
    return guarded(kFailed, [&] { return aux ? selection(IO_RFSelectReceptor(1, 0), aux, receptorToHost) : kFailed; });
}
KESTRO_EXPORT(int) GISetAuxiliary(int aux, int* result) {
    return guarded(kFailed, [&] {
        // The host counts auxiliaries from 0, the generator receptors from 1 (the
        // largest int stays out of range instead of overflowing).
        const int receptor = aux == std::numeric_limits<int>::max() ? aux : aux + 1;
        // The reply is turned back into the host's numbering, so a generator answer of receptor 4
        // writes 3 to result.
        return result ? selection(IO_RFSelectReceptor(0, receptor), result, receptorToHost) : kFailed;
    });
}

// The number IO_GetGenPhase writes is discarded; only its success matters, and the phase itself is
// derived from the link's stored generator state.
KESTRO_EXPORT(int) GIGetGenPhase(int* phase) {
    return guarded(kFailed, [&] {
        CCommProtocol* link = activeLink();
        if (!phase || !link) return kFailed;
        int reported = 0;
        // A zero return from IO_GetGenPhase is its failure; phase is then left unchanged.
        if (IO_GetGenPhase(&reported) == 0) return kFailed;
        *phase = phaseOfState(link->status().genState());
        return kOk;
    });
}

// Not while the generator prepares or exposes (phases 3, 4, 5: states 3, 10, 4).
KESTRO_EXPORT(int) GICheckGenAllowOperation(void) {
    // A failed phase read, like any fallback from guarded, reports 0, so the host treats an
    // unknown phase as not allowed.
    return guarded(0, [] {
        int phase = 0;
        if (GIGetGenPhase(&phase) != kOk) return 0;
        return phase == 3 || phase == 4 || phase == 5 ? 0 : 1;
    });
}

// The tube is found by querying the active receptor and then refreshing the Auxiliary Setup packet
// for that receptor.
KESTRO_EXPORT(int) GIGetCurrentWorkingTube(int* tube) {
    return guarded(kFailed, [&] {
        if (!tube) return kFailed;
        const int receptor = IO_RFSelectReceptor(1, 0);
        if (receptor == -1) return kFailed;
        // The pointer is fetched before the refresh and read after it, so byte 1 is read only once
        // the refresh has succeeded; a byte value of 2 gives tube 1, any other value tube 0.
        const unsigned char* packet = IO_GetModelPointerByte(protocol::AuxiliarySetup);
        if (!packet || IO_RefreshModelData(protocol::AuxiliarySetup, receptor) == 0) return kFailed;
        *tube = packet[1] == 2 ? 1 : 0;
        return kOk;
    });
}

// Reads bytes 19 and 20 of the Tube Select packet after a refresh with parameter 1.
KESTRO_EXPORT(int) GIGetTubeHeatLimits(int* first, int* second) {
    return guarded(kFailed, [&] {
        if (!first || !second) return kFailed;
        // The pause before the refresh and the one after it both run even when the refresh fails,
        // so a failing call still takes about 200 ms.
        platform::sleepMs(100);
        const unsigned char* packet = IO_GetModelPointerByte(protocol::TubeSelect);
        // A null packet skips the refresh and counts as a failure, so packet is never indexed when
        // it is null.
        const int refreshed = packet ? IO_RefreshModelData(protocol::TubeSelect, 1) : 0;
        platform::sleepMs(100);
        if (!refreshed) return kFailed;
        *first = packet[19];
        *second = packet[20];
        return kOk;
    });
}

// These pass-throughs are not wrapped in guarded and check no pointers; their arguments and return
// values are exactly those of the IO_ calls.
KESTRO_EXPORT(int) GIGetAuxiliaryEnabledInformation(int* pairs) { return IO_GetEnabledAuxiliary(pairs); }
KESTRO_EXPORT(int) GIGetAuxiliaryAECEnabledInformation(int aux, int* enabled) {
    return IO_GetAuxiliaryAECEnabledInformation(aux, enabled);
}
KESTRO_EXPORT(int) GIGetAECFieldConfig(int aux, int* field) { return IO_GetAECFieldConfig(aux, field); }
KESTRO_EXPORT(int) GIGetAECFilmSpeedConfig(int aux, int* filmSpeed) { return IO_GetAECFilmSpeedConfig(aux, filmSpeed); }
KESTRO_EXPORT(int) GIGetDoseRateValues(uint32_t* values) { return IO_GetDoseRateValues(values); }
KESTRO_EXPORT(int) GIGetDAPValueAfterExposure(double area, double height, double* dap) {
    return IO_GetDAPValueAfterExposure(area, height, dap);
}

// The text stays valid until the calling thread asks again.
KESTRO_EXPORT(const char*) GIGetKestroDLLVersion(void) {
    // The fallback is a string literal with static storage, so the returned pointer is valid on
    // both paths.
    thread_local std::string text;
    return guarded<const char*>("", [] {
        text = platform::fileVersion(platform::modulePath());
        return text.c_str();
    });
}
