// The link's side of the parser: applies the units the UnitParser cut from the received
// stream (link/unit_parser.h) to the link: generator data, reply flags, trace lines,
// notifications, the data-bag stores and the echo of a calibration request. The bytes
// come from the link's reader (link/unit_reader.h, on CAN the frame reader); nothing here
// waits for them.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "link/comm_protocol.h"
#include "link/data_bag_stores.h"
#include "link/unit_parser.h"
#include "link/unit_reader.h"
#include "platform/platform.h"
#include "protocol/data_bags.h"

namespace kestro {
namespace {

constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kSpace = 0x20;
// Slice of ReceiveOneByte's wait: the abort flag, the run flag and the port are looked
// at again after each one.
constexpr int kWaitSliceMs = 50;

// The parser's unit bytes become the link's receive buffer.
static_assert(UnitParser::kBufferSize == CCommProtocol::kRxBufferSize);

// ---- Message vocabulary --------------------------------------------------------------

enum class Value : std::uint8_t {
    Digits,  // `count` characters read as a decimal number, digits not checked
    Range,   // one character between low and high, stored as its value
    None,    // the mnemonic stands alone
    Sign,    // a sign character and one digit
    Calib,   // one of "0".."4"
};

enum class Effect : std::uint8_t {
    Store,     // value into the field, then the flag
    FluoPrep,  // the byte field fluoPrepState
    FluoMode,  // fluoMode; 2 also sets fluoMode2Flag
    GenState,  // the link's state number, kept by keptGeneratorState
    FlagOnly,
    CalibMode,     // "2" echoes "CA2" and notifies the calibration
    AecField,      // three on/off chambers
    AecFilm,       // 001, 010 or 100 only
    AnodeHeat,     // also restarts the heat poll count
    Warning,       // EL
    Error,         // ER
    PostTime,      // also restarts the post-exposure poll count
    CalibMA,       // also notifies the end of the exposure
    HandSwitchMA,  // HMA: flag, notifies HMA
    ReceptorA,     // WSA: receptor, notifies the receptor selected
};

struct Item {
    std::string_view mnemonic;
    Value value;
    int count;  // value characters after the letters
    char low;
    char high;
    int kind;  // reply flag
    LiveInt GeneratorData::*field;
    Effect effect;
};

using GD = GeneratorData;

constexpr Item digits(std::string_view m, int count, int kind, LiveInt GD::*field, Effect e = Effect::Store) {
    return {m, Value::Digits, count, 0, 0, kind, field, e};
}
constexpr Item range(std::string_view m, char low, char high, int kind, LiveInt GD::*field, Effect e = Effect::Store) {
    return {m, Value::Range, 1, low, high, kind, field, e};
}

// In the order the mnemonics are tried at each position.
constexpr Item kVocabulary[] = {
    digits("FLK", 3, kind::FluoKV, &GD::fluoKV),
    digits("FLM", 3, kind::FluoMA, &GD::fluoMA),
    digits("FLI", 5, kind::FluoIntTimer, &GD::fluoIntTimer),
    digits("FLT", 5, kind::FluoAccTimer, &GD::fluoAccTimer),
    range("FLF", '0', '3', kind::FluoMode, &GD::fluoMode, Effect::FluoMode),
    range("FLA", '0', '3', kind::FluoABS, &GD::fluoABS),
    digits("FLS", 3, kind::FluoPPS, &GD::fluoPPS),
    range("FLZ", '0', '3', kind::FluoMag, &GD::fluoMag),
    range("FLD", '0', '2', kind::FluoDose, &GD::fluoDose),
    range("FDR", '0', '2', kind::FluoDoseRate, &GD::fluoDoseRate),
    range("FLP", '0', '1', kind::FluoPrepare, nullptr, Effect::FluoPrep),
    range("FLX", '0', '1', kind::FluoExposure, &GD::fluoExposureState),
    range("FLR", '0', '2', kind::FluoTimerReset, &GD::fluoTimerResetState),
    digits("ST", 3, kind::Status, nullptr, Effect::GenState),
    {"RE", Value::None, 0, 0, 0, kind::Re, nullptr, Effect::FlagOnly},
    range("WS", '0', '6', kind::Receptor, &GD::receptor),
    range("BU", '0', '1', kind::Bu, &GD::buState),
    range("TO", '0', '1', kind::Tomo, &GD::bTomo),
    range("FO", '0', '1', kind::Focus, &GD::focus),
    range("PR", '0', '2', kind::RadPrepare, &GD::radPrepState),
    range("XR", '0', '2', kind::RadExposure, &GD::radExposureState),
    range("HO", '0', '1', kind::AnodeHeatOver, &GD::anodeHeatOver),
    {"CA", Value::Calib, 1, '0', '4', kind::CalibMode, &GD::calibMode, Effect::CalibMode},
    range("TB", '0', '2', kind::CalibTube, &GD::calibTube),
    range("TU", '0', '2', kind::CurrentTube, &GD::currentTube),
    digits("KW", 3, kind::GenKW, &GD::genKW),
    range("TR", '0', '1', kind::TrState, &GD::trState),
    digits("GC", 3, kind::GenConfig, &GD::genConfig),
    digits("HH", 3, kind::HousingHeat, &GD::housingHeat),
    range("GM", '0', '2', kind::ProgramMode, &GD::programMode),
    range("ET", '0', '3', kind::Technique, &GD::radTechnique),
    {"FN", Value::Sign, 2, 0, 0, kind::AecDensity, &GD::aecDensity, Effect::Store},
    digits("KV", 3, kind::RadKV, &GD::radKV),
    digits("FI", 3, kind::AecField, &GD::aecField, Effect::AecField),
    digits("FS", 3, kind::AecFilm, &GD::aecFilm, Effect::AecFilm),
    digits("HE", 3, kind::AnodeHeat, &GD::anodeHeat, Effect::AnodeHeat),
    digits("EL", 3, kind::ErrorLog, &GD::genWarningCode, Effect::Warning),
    digits("ER", 3, kind::Error, &GD::genErrorCode, Effect::Error),
    digits("AT", 5, kind::PostTime, &GD::postTime, Effect::PostTime),
    digits("AP", 5, kind::PostMAS, &GD::postMAS),
    digits("MC", 5, kind::CalibMA, &GD::calibMA, Effect::CalibMA),
    digits("FC", 5, kind::CalibFilament, &GD::calibFilament),
    digits("MS", 5, kind::RadMS, &GD::radMS),
    digits("MX", 5, kind::RadMAS, &GD::radMAS),
    digits("MA", 5, kind::RadMA, &GD::radMA),
    digits("PWP", 3, kind::AecPWP, &GD::aecPWP),
    digits("DDC", 4, kind::AecDDC, &GD::aecDDC),
    digits("SPABS", 3, kind::AbsKV, &GD::absKV),
    digits("RPS", 3, kind::RadPPS, &GD::radPPS),
    digits("RPT", 4, kind::RadPulseTime, &GD::radPulseTime),
    digits("VE", 1, kind::CpuVersion, &GD::cpuVersion),
    digits("FPP", 3, kind::FluoFPP, &GD::fluoFPP),
    {"HMA", Value::None, 0, 0, 0, kind::Hma, nullptr, Effect::HandSwitchMA},
    digits("AET", 5, kind::AecExposureTime, &GD::aecExposureTime),
    digits("SEC", 5, kind::SerialExposureCount, &GD::serialExposureCount),
    range("WSA", '0', '6', kind::Receptor, &GD::receptor, Effect::ReceptorA),
    digits("LCC", 5, kind::Lcc, &GD::lccValue),
};

static_assert(std::size(kVocabulary) == 57);

// The wire indexes whose replies are more than copied into their store.
constexpr int kTubeSelectIndex = protocol::dataBagOfPacket(protocol::TubeSelect)->index;
constexpr int kVersionIndex = protocol::dataBagOfPacket(protocol::Version)->index;
// The reply of the shared Auxiliary IO index raises the flag of the bag last sent, one
// of these.
constexpr const protocol::DataBag& kAuxiliaryIO = *protocol::dataBagOfPacket(protocol::AuxiliaryIO);

// An "ST" report of a running fluoroscopy (5, 6 or 7) is kept as the library's own
// fluoroscopy state.
constexpr int keptGeneratorState(int reported) {
    return reported >= state::FluoroscopyReported5 && reported <= state::FluoroscopyReported7 ? state::Fluoroscopy
                                                                                              : reported;
}

// Error code after which the ready light is announced, and the worker cycles it takes.
constexpr int kReadyLightError = 220;
constexpr int kReadyLightCycles = 100;

// "FI": three on/off chambers written as the digits of 0..111, kept as a 3-bit mask.
std::optional<int> aecChambers(int digits) {
    const int hundreds = digits / 100;
    const int tens = digits / 10 % 10;
    const int ones = digits % 10;
    if (digits < 0 || hundreds > 1 || tens > 1 || ones > 1) return std::nullopt;
    return hundreds * 4 + tens * 2 + ones;
}

// ---- One unit -----------------------------------------------------------------------

class UnitApplier {
public:
    using Notify = std::function<void(std::uintptr_t, std::intptr_t)>;

    UnitApplier(CCommProtocol& owner, const UnitReader& source, Notify notifyHost)
        : link(owner), reader(source), rx(owner.m_RxBuffer), notify(std::move(notifyHost)) {}

    void apply(const UnitEvent& event);

private:
    void dataBagReply(std::uint8_t type, std::size_t length);
    void traceMessage(std::size_t n);
    void scanItems(std::size_t n);
    const Item* itemAt(std::size_t i, std::size_t etx) const;
    std::optional<int> itemValue(const Item& item, std::size_t i) const;
    void applyItem(const Item& item, int value, std::size_t i);

    CCommProtocol& link;
    const UnitReader& reader;
    unsigned char* rx;
    Notify notify;
};

void UnitApplier::apply(const UnitEvent& event) {
    LinkStatistics& stats = link.statistics();
    switch (event.kind) {
        case UnitKind::Ack: link.exchange().setAckReceived(); return;
        case UnitKind::Nak:
            LinkStatistics::add(stats.naks);
            link.exchange().setNakReceived();
            return;
        case UnitKind::SwallowedE: return;
        case UnitKind::DataBagReply: dataBagReply(event.type, event.length); return;
        case UnitKind::DataBagChecksumError:
            LinkStatistics::add(stats.checksumErrors);
            if (reader.tracesDataBagChecksum()) {
                link.WriteTraceLine("calculated databag checksum = ", event.calculated, "");
                link.WriteTraceLine("CPU databag checksum = ", event.received, "");
            }
            link.exchange().setDataBagChecksumError();
            return;
        case UnitKind::DataBagRefused:
            LinkStatistics::add(stats.resyncs);
            link.WriteTraceLine("Refused data bag reply longer than its type allows, type =", event.type, "");
            return;
        case UnitKind::Message:
            traceMessage(event.length);
            scanItems(event.length);
            return;
        case UnitKind::MessageChecksumError: LinkStatistics::add(stats.checksumErrors); return;
        case UnitKind::MessageOverlong:
            LinkStatistics::add(stats.resyncs);
            link.WriteTraceLine("Discarded message from GEN longer than the receive buffer");
            return;
        case UnitKind::Resync:
        case UnitKind::StrayLetter: LinkStatistics::add(stats.resyncs); return;
        case UnitKind::Abandoned:
            LinkStatistics::add(stats.droppedUnits);
            link.WriteTraceLine(reader.abandonedText(), event.limit, "");
            return;
        case UnitKind::FrameBudgetSpent:
            // The message cannot pass its checksum any more: dropped, and the frames that
            // follow are read as new units.
            LinkStatistics::add(stats.droppedUnits);
            link.WriteTraceLine("Dropped message from GEN longer than further frames :", event.limit, "");
            return;
    }
}

void UnitApplier::dataBagReply(std::uint8_t type, std::size_t length) {
    if (type > kDataBagStoreCount) return;  // 26..28: nothing to keep

    if (type == kVersionIndex) {
        static constexpr std::uint8_t kVersionStatus[] = {0x0C, 0x00, 0x03, 0x00, 0x99};
        if (std::memcmp(rx + 1, kVersionStatus, sizeof kVersionStatus) == 0 && link.m_pData)
            link.m_pData->bag99Status = rx[6] == 0x01 ? 0 : rx[6] == 0x00 ? 1 : 2;
    }

    if (type == kTubeSelectIndex) {
        writeDataBagStore(kTubeSelectIndex, kTubeBlockOffset, rx + 4, length);
    } else {
        writeDataBagStore(type, 0, rx, 4 + length);
    }

    int kind = protocol::replyKindOfIndex(type);
    if (type == kAuxiliaryIO.index) {
        kind = link.exchange().lastDataBagKind();
        if (kind < kAuxiliaryIO.bag || kind >= kAuxiliaryIO.bag + kAuxiliaryIO.groups) return;
    }
    link.exchange().raiseReplyFlag(kind);
}

void UnitApplier::traceMessage(std::size_t n) {
    std::string text(reinterpret_cast<const char*>(rx), n - 1);
    const std::string_view head = std::string_view(text).substr(0, 2);
    if ((head == "HE" || head == "ST") && !link.trace().tracesStatusAndHeat()) return;
    if (head == "EL" || head == "ER") {
        const std::string digits = text.substr(text.size() >= 3 ? text.size() - 3 : 0);
        text = link.errorMessageText(std::atoi(digits.c_str()));
    }
    // Posted, not written: the reply flag this message raises next wakes its sender
    // without waiting for the write (the reader writes it right after the message).
    link.trace().postLine("Got command from GEN :", -1, text);
}

const Item* UnitApplier::itemAt(std::size_t i, std::size_t etx) const {
    for (const Item& item : kVocabulary) {
        const std::size_t letters = item.mnemonic.size();
        const std::size_t terminator = i + letters + static_cast<std::size_t>(item.count);
        if (terminator > etx) continue;  // never past this message's ETX
        if (std::memcmp(rx + i, item.mnemonic.data(), letters) != 0) continue;
        const bool etxOnly = item.effect == Effect::Warning || item.effect == Effect::Error;
        if (rx[terminator] == kEtx || (!etxOnly && rx[terminator] == kSpace)) return &item;
    }
    return nullptr;
}

std::optional<int> UnitApplier::itemValue(const Item& item, std::size_t i) const {
    const std::size_t at = i + item.mnemonic.size();
    const int offset = static_cast<int>(at);
    switch (item.value) {
        case Value::Digits: {
            const int value = CCommProtocol::GetValue(rx, offset, item.count);
            if (item.effect == Effect::AecFilm && value != 1 && value != 10 && value != 100) return std::nullopt;
            return value;
        }
        case Value::Range:
        case Value::Calib:
            if (rx[at] < item.low || rx[at] > item.high) return std::nullopt;
            return rx[at] - '0';
        case Value::None: return 0;
        case Value::Sign: {
            const int digit = CCommProtocol::GetValue(rx, offset + 1, 1);
            return rx[at] == '-' ? -digit : digit;
        }
    }
    return std::nullopt;
}

void UnitApplier::applyItem(const Item& item, int value, std::size_t i) {
    GeneratorData& data = *link.m_pData;
    auto store = [&](int v) { (data.*item.field) = v; };

    switch (item.effect) {
        case Effect::Store: store(value); break;
        case Effect::FluoPrep: data.fluoPrepState = static_cast<std::uint8_t>(value); break;
        case Effect::FluoMode:
            store(value);
            if (value == 2) data.fluoMode2Flag = 1;
            break;
        case Effect::GenState: link.status().setGenState(keptGeneratorState(value)); break;
        case Effect::FlagOnly: break;
        case Effect::CalibMode:
            if (value == 2) {
                link.SendCommand_B("CA2", 3, kind::CalibMode);
                notify(KESTRO_GEN_CALIBRATION, KESTRO_CALIBRATION_ENTERED);
            }
            store(value == 0 ? 0 : 1);
            break;
        case Effect::AecField:
            // Not three chambers: the field keeps its value.
            if (const std::optional<int> chambers = aecChambers(value)) store(*chambers);
            break;
        case Effect::AecFilm: store(value == 1 ? 1 : value == 10 ? 2 : 4); break;
        case Effect::AnodeHeat:
            store(value);
            link.status().restartHeatPollCount();
            break;
        case Effect::PostTime:
            store(value);
            link.status().restartPostExpPollCount();
            break;
        case Effect::Warning:
            link.status().setLastWarningTime(platform::currentTimeSeconds());
            store(value);
            notify(KESTRO_GEN_ERROR_LOG, value);
            link.status().keepLastEL(rx + i);
            break;
        case Effect::Error:
            store(value);
            notify(KESTRO_GEN_ERROR, value);
            if (value == kReadyLightError) link.status().armReadyLight(kReadyLightCycles);
            link.status().keepLastER(rx + i);
            break;
        case Effect::CalibMA:
            store(value);
            link.exchange().raiseReplyFlag(item.kind);
            notify(KESTRO_GEN_RAD_EXPOSURE, KESTRO_RAD_EXPOSURE_ENDED);
            return;
        case Effect::HandSwitchMA:
            link.exchange().raiseReplyFlag(item.kind);
            notify(KESTRO_GEN_HMA, KESTRO_HMA_REPORTED);
            return;
        case Effect::ReceptorA:
            store(value);
            link.exchange().raiseReplyFlag(item.kind);
            notify(KESTRO_GEN_RECEPTOR_SELECTED, value);
            return;
    }
    link.exchange().raiseReplyFlag(item.kind);
}

void UnitApplier::scanItems(std::size_t n) {
    if (!link.m_pData) return;
    const std::size_t etx = n - 1;
    std::size_t i = 0;
    while (i < n) {
        const Item* item = itemAt(i, etx);
        if (!item) {
            ++i;
            continue;
        }
        const std::optional<int> value = itemValue(*item, i);
        if (!value) {
            ++i;  // the position was taken; no later mnemonic is tried here
            continue;
        }
        applyItem(*item, *value, i);
        i += item->mnemonic.size() + static_cast<std::size_t>(item->count);
    }
}

}  // namespace

void CCommProtocol::applyUnit(const UnitEvents& events, const UnitReader& reader, std::uint64_t takenBefore) {
    // The unit's bytes are the receive buffer, as far as the unit wrote them.
    if (m_Parser.bytesTaken() != takenBefore) {
        const std::span<const std::uint8_t> bytes = m_Parser.unitBytes();
        std::copy(bytes.begin(), bytes.end(), m_RxBuffer);
    }
    if (events.empty()) return;
    UnitApplier applier(*this, reader, [this](std::uintptr_t w, std::intptr_t l) { notifyHost(w, l); });
    for (const UnitEvent& event : events) applier.apply(event);
}

void CCommProtocol::ReceiveAndProcess() {
    std::lock_guard<std::mutex> lock(m_ReceiveLock);
    m_bStopReceive = 0;
    UnitReader& reader = unitReader();
    const std::uint64_t taken = m_Parser.bytesTaken();
    const UnitEvents events = reader.readUnit(m_Parser);
    applyUnit(events, reader, taken);
    m_Trace.flushPosted();
}

void CCommProtocol::receiveBytes(std::span<const std::uint8_t> bytes, Clock::TimePoint now) {
    std::lock_guard<std::mutex> lock(m_ReceiveLock);
    UnitReader& reader = unitReader();
    do {
        if (!m_Parser.inUnit()) m_Parser.setDataBagMode(m_Exchange.dataBagMode() != 0);
        const std::uint64_t taken = m_Parser.bytesTaken();
        const UnitParser::Fed fed = m_Parser.feed(bytes, now);
        bytes = bytes.subspan(fed.used);
        applyUnit(fed.events, reader, taken);
    } while (!bytes.empty());
    m_Trace.flushPosted();
}

unsigned char CCommProtocol::ReceiveOneByte() {
    if (const std::optional<std::uint8_t> held = unitReader().takeHeldByte()) return *held;
    ByteTransport* port = transport();
    if (!port) return 0;
    while (m_bStopReceive.load() == 0 && runFlag().load() == 1 && port->isOpen() && !port->lost()) {
        if (port->bytesInQueue() > 0) {
            std::uint8_t byte = 0;
            if (port->read(&byte, 1) != 1) return 0;  // a failing read ends the receive
            return byte;
        }
        port->waitForInput(kWaitSliceMs);
    }
    return 0;
}

}  // namespace kestro
