// Generator start-up (InitGen), the demonstration picture, and the acknowledgement of
// the generator's error reports (ResetGen).

#include "data/model_data.h"
#include "link/comm_protocol.h"
#include "platform/platform.h"

namespace kestro {

// In demo mode the picture is loaded and the link reports itself up without creating either thread
// or using the port. Otherwise the result is -1 when a thread cannot be created or resumed, -2
// when the status goes unanswered, and 1 once running.
int CCommProtocol::InitGen() {
    GeneratorData& d = *m_pData;
    if (d.bDemo) {
        loadDemoPicture(d);
        m_Status.setGenState(state::Started);
        m_Status.setCommOk(true);
        return 1;
    }

    // 1. Forget what the last run learned (the status: its compatibility record, error
    // bookkeeping, watchdog counts and packets read; state "started").
    m_Status.resetForStart();
    d.anodeHeat = 0;

    // 2. Reset the run state.
    m_bStopReceive = 0;
    m_Exchange.clearNakReceived();
    m_Exchange.clearAckReceived();
    m_Exchange.clearDataBagChecksumError();
    m_Exchange.setDataBagMode(false);
    d.cpuVersion = 0;
    d.postMAS = 0;
    d.postTime = 0;
    d.calibMode = 0;
    d.calibMA = 0;
    d.calibFilament = 0;
    d.statusByte0 = 1;
    m_Exchange.clearAllReplyFlags();
    m_Status.setDllMode(0);

    // Each thread failure marks the connection down, writes its own trace line and ends start-up
    // with -1.
    auto fail = [this](const char* line) {
        m_Status.setCommOk(false);
        WriteTraceLine(line);
        return -1;
    };
    // 3.-6. Both threads, created suspended, then resumed.
    if (!startWriteThread()) return fail("startWriteThread failed!!");
    if (!resumeThread(m_pWriteThread)) return fail("resumeWriteThread failed!!");
    if (!startReadThread()) return fail("startReadThread failed!!");
    if (!resumeThread(m_pReadThread)) return fail("resumeReadThread failed!!");

    // 7. The generator must answer its status.
    if (!getCpuCommandDataConst("ST", 2, kind::Status)) {
        // getCpuCommandDataConst sends ST at most twice and waits 100 ms after each, so about 200
        // ms of silence ends start-up here. The threads started above keep running.
        m_Status.setCommOk(false);
        WriteTraceLine("Get ST during init gen failed!!");
        return -2;
    }

    // 8. Configuration tables from the generator's data packets.
    LoadAuxiliaryConfig();
    LoadDoseRateData();

    // 9. Running.
    WriteTraceLine("Generator Initialized !");
    m_Status.setCommOk(true);
    // The connection is reported up here. The state becomes standby only when m_bStandbyAfterStart
    // is set; otherwise it stays as resetForStart left it.
    m_Status.dropReadyLight();
    if (m_bStandbyAfterStart) m_Status.setGenState(state::Standby);
    return 1;
}

// The four tables are cleared and then refilled inside m_Tables.with. The first refresh that fails
// returns 0 and leaves the tables holding only the entries read so far.
int CCommProtocol::LoadAuxiliaryConfig() {
    return m_Tables.with([this](ConfigTables::Values& t) {
        t.auxiliaryEnabled.clear();
        t.auxiliaryAecChannel.clear();
        t.aecFilmSpeed.clear();
        t.aecField.clear();
        // The pointer is taken once and read after every refresh, so entry n holds bytes 1 and 5
        // of the packet as refreshModelData left it for index n.
        const std::uint8_t* aux = m_pData->packet(protocol::AuxiliarySetup);
        for (int n = 1; n <= 5; ++n) {
            if (!refreshModelData(*this, protocol::AuxiliarySetup, n)) return 0;
            t.auxiliaryEnabled.push_back(aux[1]);
            t.auxiliaryAecChannel.push_back(aux[5]);
        }
        const std::uint8_t* aec = m_pData->packet(protocol::AecSetup);
        for (int m = 1; m <= 4; ++m) {
            if (!refreshModelData(*this, protocol::AecSetup, m)) return 0;
            t.aecFilmSpeed.push_back(aec[1]);
            t.aecField.push_back(aec[2]);
        }
        return 1;
    });
}

// A pending EL is acknowledged before a pending ER, each by sending back its five characters. An
// error code of 201 after the EL returns at once, which leaves the ER and the UI error number
// untouched.
int CCommProtocol::ResetGen() {
    if (m_Exchange.takeReplyFlag(kind::ErrorLog)) {
        const GeneratorStatus::ErrorText text = m_Status.lastEL();
        SendCommand(text.data(), 5, kind::ErrorLog);
        m_Status.noteWarningAcknowledged(m_pData->genWarningCode.load(), platform::currentTimeSeconds());
        if (m_pData->genErrorCode == 201) return 1;
    }
    clock().sleepMs(10);
    if (m_Exchange.takeReplyFlag(kind::Error)) {
        const GeneratorStatus::ErrorText text = m_Status.lastER();
        SendCommand(text.data(), 5, kind::Error);
        m_Status.noteErrorAcknowledged(m_pData->genErrorCode.load(), platform::currentTimeSeconds());
    }
    m_Status.setErrNumberUIReceived(0);
    return 1;
}

}  // namespace kestro
