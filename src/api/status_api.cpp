// Status, heat and counter exports, the generator phase, the CPU version, the free
// command, and the auxiliary and AEC configuration learnt at start-up.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "api/operator_common.h"
#include "data/model_data.h"
#include "platform/platform.h"

using namespace kestro;
using op::Command;

namespace {

constexpr int kFail = -1;

// The common shape of a status query: no traffic in demonstration mode, otherwise the
// stored value after an acknowledged query or -1.
int statusQuery(const char* text, int kind, LiveInt GeneratorData::*field) {
    // Runs the body through withLink, with -1 as its failure result. In demonstration mode the
    // stored field is returned as it stands; otherwise the text is sent and the reply of the given
    // kind is read into that same field.
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return d.*field;
        return op::sendThenRead(link, Command(text), kind, d.*field, kFail);
    });
}

// Never sends anything: it only reads the stored field under withLink, so -1 comes only from
// withLink itself.
int storedValue(LiveInt GeneratorData::*field) {
    return op::withLink(kFail, [&](CCommProtocol&, GeneratorData& d) -> int { return d.*field; });
}

// Entry of a configuration array, or nothing when the index is outside it.
std::optional<std::uint32_t> entry(const std::vector<std::uint32_t>& array, int index) {
    // The sign is tested before the cast because a negative index such as -1 would turn into a
    // huge size_t. A negative index, or one equal to or past the size, gives nullopt.
    if (index < 0 || static_cast<std::size_t>(index) >= array.size()) return std::nullopt;
    return array[static_cast<std::size_t>(index)];
}

// The film-speed or field entry of the AEC channel of auxiliary aux (from 0).
int aecChannelConfig(int aux, int* out, std::vector<std::uint32_t> ConfigTables::Values::*values) {
    return op::withLink(0, [&](CCommProtocol& link, GeneratorData&) -> int {
        if (!out) return 0;
        return link.tables().with([&](const ConfigTables::Values& t) -> int {
            const std::vector<std::uint32_t>& channelValues = t.*values;
            // Only tables holding exactly five auxiliary channel entries and four channel values
            // are used; any other size gives 0 and leaves out untouched.
            if (t.auxiliaryAecChannel.size() != 5 || channelValues.size() != 4) return 0;
            std::optional<std::uint32_t> channel = entry(t.auxiliaryAecChannel, aux);
            // Channel 0 means the auxiliary has no AEC channel. Channels count from 1, so channel
            // 3 selects entry 2 of the value table.
            if (!channel || *channel == 0) return 0;
            std::optional<std::uint32_t> value = entry(channelValues, static_cast<int>(*channel) - 1);
            if (!value) return 0;  // a channel number the generator does not have
            *out = static_cast<int>(*value);
            return 1;
        });
    });
}

}  // namespace

KESTRO_EXPORT(int) IO_GetSTValue(void) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        // Demonstration mode reports the cached generator state without any traffic.
        if (d.bDemo) return link.status().genState();
        return op::send(link, Command("ST"), kind::Status) ? link.status().genState() : kFail;
    });
}

KESTRO_EXPORT(int) IO_GetGenKW(void) { return statusQuery("KW", kind::GenKW, &GeneratorData::genKW); }
KESTRO_EXPORT(int) IO_GetGenConfig(void) { return statusQuery("GC", kind::GenConfig, &GeneratorData::genConfig); }
KESTRO_EXPORT(int) IO_GetHousingTubeHeat(void) {
    return statusQuery("HH?", kind::HousingHeat, &GeneratorData::housingHeat);
}
KESTRO_EXPORT(int) IO_GetSerialExposureCount(void) {
    return statusQuery("SEC?", kind::SerialExposureCount, &GeneratorData::serialExposureCount);
}
KESTRO_EXPORT(int) IO_GetAECExposureTime(void) {
    return statusQuery("AET?", kind::AecExposureTime, &GeneratorData::aecExposureTime);
}

KESTRO_EXPORT(int) IO_GetAnodeTubeHeat(BYTE bQuery) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        // A zero bQuery also returns the cached heat without sending HE?.
        if (d.bDemo || !bQuery) return d.anodeHeat;
        return op::sendThenRead(link, Command("HE?"), kind::AnodeHeat, d.anodeHeat, kFail);
    });
}

KESTRO_EXPORT(int) IO_SetAnodeHeatOver(BYTE bQuery, int on) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (d.bDemo) return d.anodeHeatOver;
        // When bQuery is set, on is ignored and only HO? is sent; otherwise any nonzero on sends
        // HO1.
        Command command(bQuery ? "HO?" : on != 0 ? "HO1" : "HO0");
        return op::sendThenRead(link, command, kind::AnodeHeatOver, d.anodeHeatOver, kFail);
    });
}

KESTRO_EXPORT(int) IO_GetPostMASValue(void) { return storedValue(&GeneratorData::postMAS); }
KESTRO_EXPORT(int) IO_GetPostTIMEValue(void) { return storedValue(&GeneratorData::postTime); }

KESTRO_EXPORT(int) IO_GetCurrentTube(void) {
    // The stored tube counts from 0 and is reported from 1, so a stored 0 returns 1.
    return op::withLink(kFail, [&](CCommProtocol&, GeneratorData& d) -> int { return d.currentTube + 1; });
}

// Sent in demonstration mode too.
KESTRO_EXPORT(int) IO_SetVersion(BYTE bQuery, int value) {
    return op::withLink(kFail, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (bQuery) {
            // A query with a nonzero value returns the cached version without sending VE?.
            if (value != 0) return d.cpuVersion;
            return op::sendThenRead(link, Command("VE?"), kind::CpuVersion, d.cpuVersion, kFail);
        }
        if (value < 0 || value > 100) return kFail;
        // The value is appended as one character counted from '0', so 5 sends "VE5".
        return op::sendThenRead(link, Command("VE").put(static_cast<char>('0' + value)), kind::CpuVersion, d.cpuVersion,
                                kFail);
    });
}

KESTRO_EXPORT(int) IO_SendUnrestrictedCommand(const char* text, int length) {
    return op::withLink(0, [&](CCommProtocol& link, GeneratorData&) -> int {
        if (!text || length < 0) return 0;
        // The text is copied because the link member takes a writable buffer, so the caller's
        // constant text is never handed to it.
        std::vector<char> bytes(text, text + length);
        return link.SendCpuUnrestrictedCommand(bytes.data(), length);
    });
}

KESTRO_EXPORT(int) IO_GetGenPhase(int* phase) {
    return op::withLink(0, [&](CCommProtocol& link, GeneratorData&) -> int {
        // Without communication the phase is not written and 0 is returned.
        if (!phase || link.status().commOk() == 0) return 0;
        const int genState = link.status().genState();
        // These three states come straight from the cached status. Any other state leads to a
        // fresh ST query through IO_GetSTValue.
        if (genState == state::Preparing || genState == state::ReadyToExpose || genState == state::Exposing) {
            *phase = genState;
            return 1;
        }
        const int reported = IO_GetSTValue();
        if (reported == kFail) return 0;
        *phase = reported;
        return 1;
    });
}

// Anode heat limits: bytes 19 and 20 of the Tube Select packet, read for tube 1.
KESTRO_EXPORT(int) IO_GetAnodeHeat(KestroUIntArray* heat) {
    return op::withLink(0, [&](CCommProtocol& link, GeneratorData& d) -> int {
        if (!heat) return 0;
        platform::sleepMs(100);
        // The pointer is taken before the refresh. Bytes 19 and 20 are read through it afterwards,
        // so they show the refreshed packet.
        const std::uint8_t* packet = d.packet(protocol::TubeSelect);
        const int refreshed = refreshModelData(link, protocol::TubeSelect, 1);
        platform::sleepMs(100);
        if (!refreshed) return 0;
        // The count is set to 2 before the capacity check. A caller whose array is too small thus
        // learns the size it needs; fillUIntArray then retries with a larger buffer when the
        // result is 0 and the count exceeds the capacity.
        heat->count = 2;
        if (heat->capacity < 2 || !heat->items) return 0;
        heat->items[0] = packet[19];
        heat->items[1] = packet[20];
        return 1;
    });
}

KESTRO_EXPORT(KestroString) IO_GetGenCPUVersion(void) {
    // Being thread_local, the returned pointer stays valid after the call until the next call on
    // the same thread.
    thread_local std::string text;
    return guarded(KestroString{"0.0.0"}, [&] {
        // Byte 2 of the version packet is skipped, so bytes 2, 1, x, 7 give "2.1.7". Without a
        // link, or when the refresh fails, the result is "0.0.0".
        unsigned b0 = 0, b1 = 0, b3 = 0;
        if (CCommProtocol* link = activeLink(); link && link->m_pData) {
            const std::uint8_t* packet = link->m_pData->packet(protocol::Version);
            if (refreshModelData(*link, protocol::Version, 0)) {
                b0 = packet[0];
                b1 = packet[1];
                b3 = packet[3];
            }
        }
        char buffer[32];
        // Each byte prints as at most three digits, so 32 characters always suffice.
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u", b0, b1, b3);
        text = buffer;
        return KestroString{text.c_str()};
    });
}

KESTRO_EXPORT(int) IO_GetEnabledAuxiliary(int* pairs) {
    return op::withLink(0, [&](CCommProtocol& link, GeneratorData&) -> int {
        if (!pairs) return 0;
        return link.tables().with([&](const ConfigTables::Values& t) -> int {
            if (t.auxiliaryEnabled.size() != 5) return 0;
            for (int i = 0; i < 5; ++i) {
                // The caller must supply ten ints, an index and an enabled value per auxiliary.
                // For example, pairs[4] is 2 and pairs[5] holds auxiliary 2's enabled entry.
                pairs[2 * i] = i;
                pairs[2 * i + 1] = static_cast<int>(t.auxiliaryEnabled[static_cast<std::size_t>(i)]);
            }
            return 1;
        });
    });
}

KESTRO_EXPORT(int) IO_GetAuxiliaryAECEnabledInformation(int aux, int* enabled) {
    return op::withLink(0, [&](CCommProtocol& link, GeneratorData&) -> int {
        if (!enabled) return 0;
        return link.tables().with([&](const ConfigTables::Values& t) -> int {
            std::optional<std::uint32_t> auxEnabled = entry(t.auxiliaryEnabled, aux);
            // entry checks aux against the enabled table only. The separate aux >= 5 check keeps
            // the index inside the five-entry channel table.
            if (!auxEnabled || *auxEnabled == 0 || t.auxiliaryAecChannel.size() != 5 || aux >= 5) return 0;
            *enabled = t.auxiliaryAecChannel[static_cast<std::size_t>(aux)] > 0 ? 1 : 0;
            return 1;
        });
    });
}

KESTRO_EXPORT(int) IO_GetAECFilmSpeedConfig(int aux, int* filmSpeed) {
    // The same lookup as IO_GetAECFieldConfig, but reading the film-speed table.
    return aecChannelConfig(aux, filmSpeed, &ConfigTables::Values::aecFilmSpeed);
}

KESTRO_EXPORT(int) IO_GetAECFieldConfig(int aux, int* field) {
    return aecChannelConfig(aux, field, &ConfigTables::Values::aecField);
}
