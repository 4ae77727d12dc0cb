// APR application: a whole radiography technique sent as one parameter block and
// confirmed item by item, and the receptor settings taken over after a receptor was
// read or applied.

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/comm_protocol.h"
#include "link/parameter_block.h"

namespace kestro {
namespace {

constexpr int kBlockAttempts = 3;
constexpr int kBlockWaitMs = 400;

}  // namespace

int CCommProtocol::sendParameterBlock(const char* block) {
    std::lock_guard<std::recursive_mutex> operation(m_PacketOperationLock);
    LinkExchange& ex = m_Exchange;
    std::lock_guard<ExchangeLock> turn(ex.exchangeLock());
    auto flag = [&ex](int kind) { return ex.replyFlag(kind); };
    auto clearItems = [&] { ex.clearReplyFlags(kParameterBlockItems); };

    for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
        // The items are cleared before the block goes out, so that a confirmation
        // arriving within the pause after the send is not thrown away.
        clearItems();
        SendCommand(block, kParameterBlockLength, kParameterBlockKind);
        clock().sleepMs(1);
        bool confirmed = false;
        bool refused = false;
        ex.waitForCondition(kBlockWaitMs, [&] {
            confirmed = std::all_of(std::begin(kParameterBlockItems), std::end(kParameterBlockItems),
                                    [&](int kind) { return flag(kind) != 0; });
            refused = !confirmed && flag(kWarningReplyFlag) != 0 && m_pData->genWarningCode == kTechniqueRefused;
            return confirmed || refused;
        });
        if (confirmed) {
            clock().sleepMs(1);
            clearItems();
            ex.clearAckReceived();
            return 1;
        }
        if (refused) {
            ex.clearReplyFlag(kWarningReplyFlag);
            return 0;
        }
    }
    return 0;
}

int CCommProtocol::SendApplyAPRCommand(APRDataInfo& info) {
    const std::optional<ParameterBlock> block = aprBlock(info);
    if (!block) {
        WriteTraceLine("APR technique not sent: a value does not fit its field");
        return 0;
    }
    return sendParameterBlock(block->data());
}

int CCommProtocol::ApplyAPRDirectly(APRSourceData& data) {
    const std::optional<ParameterBlock> block = aprBlock(data);
    if (!block) {
        WriteTraceLine("APR technique not sent: a value does not fit its field");
        return 0;
    }
    return sendParameterBlock(block->data());
}

// The receptor settings of the Auxiliary Setup packet become the live ones: byte 0 (the
// receptor index as the packet holds it) and the tomography switch of byte 2.
void CCommProtocol::AfterSelectReceptor() {
    const std::uint8_t* aux = m_pData->packet(protocol::AuxiliarySetup);
    m_pData->receptor = aux[0];
    m_pData->bTomo = aux[2] != 0 ? 1 : 0;
}

}  // namespace kestro
