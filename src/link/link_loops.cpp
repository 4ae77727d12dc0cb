// The link's two threads: the reader, which hands every arriving unit to the receive
// procedure of the library mode and answers the generator's exposure handshake, and
// the worker, which polls the generator, watches exposures and fluoroscopy, sends the
// queued AEC DDC value and posts the ready-light notice.
//
// Both loops end when the class's run flag drops or when their LinkThread is asked to
// stop; every wait in them (port wait, sleeps) is cancellable, so a stop is prompt.

#include <chrono>
#include <functional>
#include <optional>

#include "link/comm_protocol.h"

namespace kestro {
namespace {

// How long the reader waits for input in one go. The wait is cancelled by the worker
// when it ends and by stopReadThread, so this bound only limits how late the reader
// notices a run flag dropped by someone who did not cancel the wait.
constexpr int kReaderWaitMs = 250;
// Back-off while the port is closed, failed, or returns from its wait at once without
// input (a vanished device): the reader tries again after this pause, never spins.
constexpr int kReaderRetryMs = 20;

// Clears a reply flag and tells whether it was set.
bool takeFlag(CCommProtocol& link, int kind) { return link.exchange().takeReplyFlag(kind); }

}  // namespace

// ---- Reader -------------------------------------------------------------------------
//
// One pass: look at the input queue; when it is empty wait for input; when bytes are
// queued (or held by the serial reader from its last read), run the receive procedure
// of the library mode once (it takes exactly one unit). Instead of the fixed 1 ms pause per pass, the reader goes straight on while
// bytes are queued and otherwise blocks in the port's wait, which returns as soon as a
// byte arrives: the same units are handled in the same order, with less latency and no
// idle wake-ups.

unsigned CCommProtocol::readThreadPro(void* param) {
    if (!param) return static_cast<unsigned>(-1);
    CCommProtocol& link = *static_cast<CCommProtocol*>(param);

    auto receive = [&link] {
        switch (link.status().dllMode()) {
            case 1: link.ReceiveProgModePro(); break;
            case 2: link.ReceiveCalibModePro(); break;
            default: link.ReceiveWorkModePro(); break;
        }
    };

    // A frame transport waits in its own receive (a bounded wait): wait for a unit's
    // first frame, run the receive procedure of the library mode, until the run flag
    // drops. The 1 ms pause follows only a wait in which nothing arrived: frames already
    // waiting (the rest of a burst, the answer to a command just sent) are taken at once
    // instead of a millisecond later.
    if (UnitReader* frames = link.m_pUnitReader; frames && frames->pacesReader()) {
        while (link.runFlag() == 1) {
            if (!LinkThread::pausePoint()) break;
            if (ByteTransport* port = link.transport(); port && port->lost()) {
                link.reconnectLostPort();
                continue;
            }
            if (!frames->awaitUnit()) {
                if (!LinkThread::sleepMs(1)) break;
                continue;
            }
            // A suspension asked for during the wait takes effect before the frame is
            // handled; the frame is kept for the next pass.
            if (!LinkThread::pausePoint()) break;
            if (link.runFlag() != 1) break;
            receive();
        }
        return 0;
    }

    while (link.runFlag() == 1) {
        if (!LinkThread::pausePoint()) break;
        ByteTransport* port = link.transport();
        if (port && port->lost()) {
            link.reconnectLostPort();
            continue;
        }
        if (!port || !port->isOpen()) {
            if (!LinkThread::sleepMs(kReaderRetryMs)) break;
            continue;
        }

        // Bytes the last unit's read took beyond its end are handled first.
        int queued = link.unitReader().holdsInput() ? 1 : port->bytesInQueue();
        if (queued <= 0) {
            const auto started = link.clock().now();
            port->waitForInput(kReaderWaitMs);
            // A suspension asked for during the wait takes effect before the bytes are
            // touched: a paused reader leaves them queued.
            if (!LinkThread::pausePoint()) break;
            if (link.runFlag() != 1) break;
            queued = port->bytesInQueue();
            if (queued <= 0) {
                // Woken without input well before the time-out (a cancelled wait, a
                // hung-up or failing device): pause before looking again.
                const auto waited = link.clock().now() - started;
                if (waited < std::chrono::milliseconds(kReaderWaitMs / 2) && !LinkThread::sleepMs(kReaderRetryMs))
                    break;
                continue;
            }
        }

        receive();
    }
    return 0;
}

void CCommProtocol::ReceiveProgModePro() { ReceiveAndProcess(); }

void CCommProtocol::ReceiveWorkModePro() {
    ReceiveAndProcess();
    GeneratorData& d = *m_pData;

    // The echo goes out before the state changes (it passes the gate of the old state).
    auto answer = [this](const char* echo, int len, int kind, int newState, std::uintptr_t w, std::intptr_t l) {
        SendCommand_B(echo, len, kind);
        m_Status.setGenState(newState);
        notifyHost(w, l);
    };

    if (takeFlag(*this, kind::RadPrepare)) {
        switch (d.radPrepState.load()) {
            case 0:
                SendCommand_B("PR0", 3, kind::RadPrepare);
                WriteTraceLine("Heat= ", d.anodeHeat, "");
                m_Status.setGenState(state::Standby);
                notifyHost(KESTRO_GEN_RAD_PREPARE, KESTRO_RAD_PREPARE_RELEASED);
                break;
            case 1:
                answer("PR1", 3, kind::RadPrepare, state::Preparing, KESTRO_GEN_RAD_PREPARE,
                       KESTRO_RAD_PREPARE_PREPARING);
                break;
            case 2:
                answer("PR2", 3, kind::RadPrepare, state::ReadyToExpose, KESTRO_GEN_RAD_PREPARE,
                       KESTRO_RAD_PREPARE_READY);
                break;
            default: break;
        }
        return;
    }
    if (takeFlag(*this, kind::RadExposure)) {
        switch (d.radExposureState.load()) {
            case 1:
                answer("XR1", 3, kind::RadExposure, state::Exposing, KESTRO_GEN_RAD_EXPOSURE,
                       KESTRO_RAD_EXPOSURE_STARTED);
                break;
            case 0:
                answer("XR0", 3, kind::RadExposure, state::ExposureEnded, KESTRO_GEN_RAD_EXPOSURE,
                       KESTRO_RAD_EXPOSURE_ENDED);
                break;
            case 2:
                m_Status.setGenState(state::ExposureEnded);
                notifyHost(KESTRO_GEN_RAD_EXPOSURE, KESTRO_RAD_EXPOSURE_STATE_2);
                break;
            default: break;
        }
        return;
    }
    if (takeFlag(*this, kind::FluoExposure)) {
        if (d.fluoExposureState != 0) {
            SendCommand_B("FLX1", 4, kind::FluoExposure);
            m_Status.setFluoroExposing(true);
            m_Status.setGenState(state::Fluoroscopy);
            notifyHost(KESTRO_GEN_FLUORO_EXPOSURE, KESTRO_FLUORO_EXPOSURE_ON);
        } else {
            SendCommand_B("FLX0", 4, kind::FluoExposure);
            m_Status.setFluoroExposing(false);
            m_Status.setGenState(state::FluoroscopyOff);
            notifyHost(KESTRO_GEN_FLUORO_EXPOSURE, KESTRO_FLUORO_EXPOSURE_OFF);
        }
        return;
    }
    if (takeFlag(*this, kind::FluoPrepare)) {
        if (d.fluoPrepState != 0) {
            SendCommand_B("FLP1", 4, kind::FluoPrepare);
            m_Status.setFluoroExposing(false);
            m_Status.setGenState(state::FluoroPreparing);
            notifyHost(KESTRO_GEN_FLUORO_PREPARE, KESTRO_FLUORO_PREPARE_ON);
        } else {
            SendCommand_B("FLP0", 4, kind::FluoPrepare);
            m_Status.setFluoroExposing(false);
            WriteTraceLine("Heat = ", d.anodeHeat, "");
            WriteTraceLine("INT time = ", d.fluoIntTimer, "");
            WriteTraceLine("ACC time = ", d.fluoAccTimer, "");
            m_Status.setGenState(state::Standby);
            notifyHost(KESTRO_GEN_FLUORO_PREPARE, KESTRO_FLUORO_PREPARE_OFF);
        }
    }
}

void CCommProtocol::ReceiveCalibModePro() {
    ReceiveAndProcess();
    GeneratorData& d = *m_pData;
    // Outside a calibration the flags stay set for whoever looks at them next.
    if (d.calibMode == 0) return;

    if (takeFlag(*this, kind::RadPrepare)) {
        switch (d.radPrepState.load()) {
            case 0:
                SendCommand_B("PR0", 3, kind::RadPrepare);
                notifyHost(KESTRO_GEN_RAD_PREPARE, KESTRO_RAD_PREPARE_RELEASED);
                break;
            case 1:
                SendCommand_B("PR1", 3, kind::RadPrepare);
                notifyHost(KESTRO_GEN_RAD_PREPARE, KESTRO_RAD_PREPARE_PREPARING);
                break;
            case 2:
                SendCommand_B("PR2", 3, kind::RadPrepare);
                notifyHost(KESTRO_GEN_RAD_PREPARE, KESTRO_RAD_PREPARE_READY);
                break;
            default: break;
        }
        return;
    }
    if (takeFlag(*this, kind::RadExposure)) {
        if (d.radExposureState != 1) {
            SendCommand_B("XR0", 3, kind::RadExposure);
            // The calibration read-back: the exposure's measured values.
            SendCommand_B("MC? FC? KV? MS?", 15, kind::RadKV);
            notifyHost(KESTRO_GEN_RAD_EXPOSURE, KESTRO_RAD_EXPOSURE_ENDED);
        } else {
            SendCommand_B("XR1", 3, kind::RadExposure);
            notifyHost(KESTRO_GEN_RAD_EXPOSURE, KESTRO_RAD_EXPOSURE_STARTED);
        }
    }
}

// ---- Worker -------------------------------------------------------------------------

namespace {

// The receptor of serial exposures, which the exposure watchdog looks after.
constexpr int kSerialExposureReceptor = 5;

// One cycle's parts, in the order the cycle runs them.
class Worker {
public:
    using Notify = std::function<void(std::uintptr_t, std::intptr_t)>;
    Worker(CCommProtocol& link, Notify notify)
        : link_(link), status_(link.status()), data_(*link.m_pData), notify_(std::move(notify)) {}

    void readyLight() {
        if (!status_.readyLightDue()) return;
        notify_(KESTRO_GEN_READY_LIGHT, KESTRO_READY_LIGHT_LIT);
        link_.WriteTraceLine("Sent ready light lighted message!");
        status_.setThermalErrorCount(0);
    }

    // Runs on every second cycle in which no calibration is going on. false when the
    // thread was asked to stop during it.
    bool everySecondCycle() {
        if (calibCycles_++ % 2 == 0) return true;
        const int genState = status_.genState();
        const bool bagMode = link_.exchange().dataBagMode() != 0;
        // No poll while the generator prepares, exposes or runs fluoroscopy, nor during
        // a data-bag exchange.
        const bool busy = genState == state::Preparing || genState == state::Exposing || genState == state::Fluoroscopy;
        if (busy || bagMode) {
            if (genState != state::Fluoroscopy && !bagMode && data_.receptor == kSerialExposureReceptor)
                exposureWatchdog();
        } else if (!poll()) {
            return false;
        }
        sendQueuedDDC();
        return true;
    }

    void fluoroWatchdog() {
        if (status_.genState() != state::Fluoroscopy) {
            status_.restartHeatPollCount();
            return;
        }
        link_.GetCpuMultiCommandData_C(kind::RefreshFluo);
        if (status_.countHeatPoll() > 7) {
            status_.setCommOk(false);
            status_.setGenState(state::Standby);
        } else {
            status_.setCommOk(true);
        }
    }

private:
    // A long serial exposure must be closed by the generator's AT message, which
    // resets the sum; without it the sum runs over its limit.
    void exposureWatchdog() {
        const int pps = data_.radPPS;
        if (pps <= 0) {
            status_.setCommOk(true);
            status_.restartPostExpPollCount();
            return;
        }
        const int sum = status_.addPostExpPolls(pps);
        const int limit = pps > 20 ? 3 * pps : 8 * pps;
        if (sum > limit) {
            status_.setCommOk(false);
            status_.setGenState(state::Standby);
        }
    }

    bool poll() {
        if (!LinkThread::sleepMs(10)) return false;
        char st[] = "ST";
        const int ok = status_.dllMode() == 1 ? link_.GetCpuCommandData(st, 2, kind::Status)
                                              : link_.GetCpuCommandData_C("HE?", 3, kind::AnodeHeat);
        if (ok) {
            status_.setCommOk(true);
            misses_ = 0;
        } else if (++misses_ >= 3) {
            status_.setCommOk(false);
            link_.WriteTraceLine("Cannot connect!");
            misses_ = 0;
        }
        return true;
    }

    void sendQueuedDDC() {
        // Taken off the queue whether or not the value is sent.
        const std::optional<int> queued = status_.takeDDC();
        if (!queued) return;
        const int value = *queued;
        if (value < 0 || value >= 9000) return;
        char cmd[7] = {'D',
                       'D',
                       'C',
                       static_cast<char>(link_.GetByteFromInt(value, 4)),
                       static_cast<char>(link_.GetByteFromInt(value, 3)),
                       static_cast<char>(link_.GetByteFromInt(value, 2)),
                       static_cast<char>(link_.GetByteFromInt(value, 1))};
        link_.GetCpuCommandData(cmd, 7, kind::AecDDC);
    }

    CCommProtocol& link_;
    GeneratorStatus& status_;
    GeneratorData& data_;
    Notify notify_;
    unsigned calibCycles_ = 0;  // cycles counted while no calibration runs
    int misses_ = 0;            // polls unanswered in a row
};

}  // namespace

unsigned CCommProtocol::DllMainThreadPro(void* param) {
    if (!param) return static_cast<unsigned>(-1);
    CCommProtocol& link = *static_cast<CCommProtocol*>(param);
    Worker worker(link, [&link](std::uintptr_t w, std::intptr_t l) { link.notifyHost(w, l); });

    // The start-up's "ST" exchange runs while the worker still waits here.
    if (LinkThread::sleepMs(5000)) {
        while (link.runFlag() == 1) {
            if (!LinkThread::sleepMs(500)) break;
            if (link.runFlag() != 1) break;
            worker.readyLight();
            if (link.m_pData->calibMode == 0 && !worker.everySecondCycle()) break;
            worker.fluoroWatchdog();
        }
    }
    // The reader may be blocked in the port wait: wake it so it sees the run flag.
    if (ByteTransport* port = link.transport()) port->cancelWait();
    return 0;
}

}  // namespace kestro
