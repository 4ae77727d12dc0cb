// Data-bag transfer: the send-and-wait primitive for data-bag frames and the
// multi-commands that refresh or set a group of ordinary parameters at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/comm_protocol.h"
#include "link/data_bag_transfer.h"
#include "link/parameter_block.h"
#include "protocol/data_bags.h"
#include "protocol/vocabulary.h"

namespace kestro {
namespace {

constexpr int kBagAttempts = 2;
constexpr int kBagWaitMs = 500;
// A statistics request for a counter set other than 0 is followed by the request for set 0.
constexpr int kStatisticsBag = protocol::dataBagOfPacket(protocol::Statistics)->bag;

// Reply flags awaited by the multi-commands (the kinds of the items in the answer).
constexpr int kRadItems[] = {kind::RadKV, kind::RadMA, kind::RadMS, kind::RadMAS};
constexpr int kSystemItems[] = {kind::CurrentTube, kind::Receptor, kind::Focus,      kind::Technique,
                                kind::AecField,    kind::AecFilm,  kind::AecDensity, kind::AnodeHeat};
constexpr int kFluoItems[] = {kind::FluoKV,   kind::FluoMA,  kind::FluoIntTimer, kind::FluoAccTimer, kind::FluoPPS,
                              kind::FluoMode, kind::FluoABS, kind::FluoMag,      kind::FluoDose};
constexpr int kFluoDoseRateItem = kind::FluoDoseRate;

}  // namespace

int dataBagIndex(int bag) { return protocol::wireIndexOfBag(bag); }

// ---- Send and wait --------------------------------------------------------------------

int CCommProtocol::ProcessCpuDataBag(unsigned char* data, int len, int bag, int applyMode) {
    if (m_pData->bDemo) return 1;
    if (!data || len < 4 || bag < 0 || bag >= LinkExchange::kReplyFlagCount) return 0;
    std::lock_guard<std::recursive_mutex> operation(m_PacketOperationLock);
    // Commands of other threads go out between this operation's exchanges, not
    // within one (their answers would arrive while the parser reads data-bag units).
    LinkExchange& ex = m_Exchange;
    std::lock_guard<ExchangeLock> turn(ex.exchangeLock());
    struct ModeOff {
        LinkExchange& ex;
        ~ModeOff() { ex.setDataBagMode(false); }
    } modeOff{ex};

    ex.setDataBagMode(true);  // the parser now reads ACK, NAK and data-bag replies
    // An answer left over from an earlier exchange must not decide this one: both
    // acknowledgement flags start clear, whatever the mode.
    ex.clearAckReceived();
    ex.clearNakReceived();
    if (!applyMode) ex.clearReplyFlags(std::span<const int>(&bag, 1));

    for (int attempt = 0; attempt < kBagAttempts; ++attempt) {
        if (attempt > 0) LinkStatistics::add(m_Stats.retried);
        SendData(data, len, bag);  // a short write is left to the time-out
        if (bag == kStatisticsBag && len > 4 && data[4] != 0) {
            static const unsigned char kStatisticsFollowUp[] = {0x01, 0x03, 0x00, 0x01, 0x00};
            SendData(kStatisticsFollowUp, sizeof kStatisticsFollowUp, bag);
        }
        if (applyMode) {
            bool ack = false;
            bool nak = false;
            ex.waitForCondition(kBagWaitMs, [&] {
                ack = ex.ackReceived() != 0;
                nak = ex.nakReceived() != 0;
                return ack || nak;
            });
            if (ack) {
                ex.clearAckReceived();
                ex.setDataBagMode(false);
                return 1;
            }
            if (nak) {
                ex.clearNakReceived();
                ex.setDataBagMode(false);
                return 0;  // rejected: no second attempt
            }
        } else if (ex.waitReplyFlag(bag, kBagWaitMs)) {
            ex.setDataBagMode(false);
            return 1;
        }
        LinkStatistics::add(m_Stats.timedOut);
    }
    ex.setDataBagMode(false);
    return 0;
}

// ---- Multi-commands -------------------------------------------------------------------

namespace {

struct MultiCommand {
    const char* text;
    int kind;
    std::vector<int> items;
    int attempts;
    int pollsPerAttempt;
    bool clearFirst;
};

std::vector<int> fluoItems(const GenCompInfo& info) {
    std::vector<int> items(std::begin(kFluoItems), std::end(kFluoItems));
    if (info.ABSDoseRate != 0) items.push_back(kFluoDoseRateItem);
    return items;
}

int runMultiCommand(CCommProtocol& link, const MultiCommand& command) {
    LinkExchange& ex = link.exchange();
    std::lock_guard<ExchangeLock> turn(ex.exchangeLock());
    if (command.clearFirst) {
        for (int kind : command.items) ex.clearReplyFlag(kind);
    }
    for (int attempt = 0; attempt < command.attempts; ++attempt) {
        link.SendCommand(command.text, 2, command.kind);
        const bool all = ex.waitForCondition(command.pollsPerAttempt, [&] {
            return std::all_of(command.items.begin(), command.items.end(),
                               [&](int kind) { return ex.replyFlag(kind) != 0; });
        });
        if (all) {
            for (int kind : command.items) ex.clearReplyFlag(kind);
            ex.clearAckReceived();
            return 1;
        }
    }
    return 0;
}

}  // namespace

int CCommProtocol::GetCpuMultiCommandData(int code) {
    switch (code) {
        case kind::RefreshRad:
            return runMultiCommand(
                *this, {"RR", kind::RefreshRad, {std::begin(kRadItems), std::end(kRadItems)}, 2, 50, false});
        case kind::RefreshSystem:
            return runMultiCommand(
                *this, {"RS", kind::RefreshSystem, {std::begin(kSystemItems), std::end(kSystemItems)}, 3, 200, false});
        case kind::RefreshFluo:
            return runMultiCommand(*this, {"RF", kind::RefreshFluo, fluoItems(m_Status.compInfo()), 2, 400, true});
        case kind::ParameterBlock: {
            const std::optional<ParameterBlock> block =
                techniqueBlock(m_pData->SettingsImage + image::kTechniqueRecord, m_pData->multiTechnique);
            if (!block) return 0;  // an index outside its table: nothing is sent
            return sendParameterBlock(block->data());
        }
        default: return 0;
    }
}

int CCommProtocol::GetCpuMultiCommandData_C(int code) {
    switch (code) {
        case kind::RefreshRad:
            return runMultiCommand(
                *this, {"RR", kind::RefreshRad, {std::begin(kRadItems), std::end(kRadItems)}, 2, 50, false});
        case kind::RefreshSystem:
            return runMultiCommand(
                *this, {"RS", kind::RefreshSystem, {std::begin(kSystemItems), std::end(kSystemItems)}, 2, 200, false});
        case kind::RefreshFluo:
            // The worker's fluoroscopy refresh: the answer is picked up by the parser
            // whenever it comes.
            SendCommand("RF", 2, kind::RefreshFluo);
            return 1;
        default: return 0;
    }
}

}  // namespace kestro
