// The CAN generator link: the serial link's behaviour over a CCanDriver. Commands and data
// blocks go to the adapter as one byte stream each; the link's frame reader feeds received
// frames to the parser whole, every unit starting with a fresh frame.

#include "link/can_protocol.h"

#include "capture/capture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/clock.h"

#include "platform/platform.h"

namespace kestro {

std::atomic<int> CCanProtocol::thread{0};

// The link's side of the adapter: writes go out as frames (ByteTransport), and received
// frames are fed to the parser unit by unit (UnitReader).
class CCanProtocol::FramePort : public ByteTransport, public UnitReader {
public:
    explicit FramePort(CCanProtocol& link) : m_link(link) {}

    // ---- ByteTransport: what the senders use --------------------------------------
    bool isOpen() const override {
        const CCanDriver* d = m_link.driver();
        return d && d->m_bOpen == 1;
    }
    int write(const std::uint8_t* data, int count) override {
        CCanDriver* d = m_link.driver();
        capture::canSent(m_link, CCanDriver::kTransmitId, data, d ? count : 0);
        return d ? d->SendFrames(data, count) : 0;
    }
    // The reader thread never waits here: frames are taken by the parser itself.
    int bytesInQueue() override { return 0; }
    int read(std::uint8_t*, int) override { return 0; }
    bool waitForInput(int timeoutMs) override {
        LinkThread::sleepMs(timeoutMs < 0 ? 10 : std::min(timeoutMs, 10));
        return false;
    }
    void cancelWait() override {}

    // The bus went away while the link had it open (and the host has not closed it).
    bool lost() const override {
        const CCanDriver* d = m_link.driver();
        return m_link.m_bBusWanted.load() && d && d->lost();
    }
    bool reopen() override {
        CCanDriver* d = m_link.driver();
        if (!d || !d->Reopen(kBitRate, kReceiveId, kReceiveId)) return false;
        m_link.m_hPortHandle = d->m_PortHandle;
        m_link.m_hNotifyEvent = d->m_hNotify;
        m_pending = false;
        return true;
    }
    const char* deviceName() const override { return "CAN bus"; }

    // ---- UnitReader: what the parser is fed ----------------------------------------
    bool awaitUnit() override {
        if (!m_pending) m_pending = m_link.ReceiveEightBytes(m_frame) == 1;
        return m_pending;
    }

    // One unit: its first frame (the one awaitUnit() took, or one received now), then
    // its further frames; what is left of the last frame is dropped.
    UnitEvents readUnit(UnitParser& parser) override {
        UnitEvents events;
        if (!m_pending && m_link.ReceiveEightBytes(m_frame) != 1) return events;
        m_pending = false;
        // The mode of the moment the first frame is there: a reader that waited for it
        // across the start or end of a data-bag exchange reads it in the mode it was sent in.
        parser.reset();
        parser.setDataBagMode(m_link.exchange().dataBagMode() != 0);
        FrameUnits units(parser, kMaxFurtherFrames);
        for (;;) {
            events.append(units.feedFrame(std::span<const std::uint8_t, 8>(m_frame), systemClock().now()));
            if (events.endsUnit()) return events;
            if (m_link.m_bStopReceive) {
                parser.reset();
                return events;
            }
            if (!nextFrame(parser, events)) return events;
        }
    }

    int silenceLimitMs() const override { return kContinuationWaitMs; }
    std::string_view abandonedText() const override { return "Abandoned unit from GEN, no CAN frame for ms :"; }
    bool tracesDataBagChecksum() const override { return true; }
    bool pacesReader() const override { return true; }

    void beforeReaderStart() override {
        CCanDriver* d = m_link.driver();
        if (!d) return;
        d->SetNotification(1);
        m_link.m_hPortHandle = d->m_PortHandle;
        m_link.m_hNotifyEvent = d->m_hNotify;
    }
    void afterReaderStart() override {
        if (CCanDriver* d = m_link.driver()) d->SetRxHandles(m_link.m_hPortHandle, m_link.m_hNotifyEvent);
    }

private:
    // The next frame of the unit: the adapter's 10 ms receive, repeated until the parser
    // abandons the unit for silence, so that a frame a little late on a busy bus or host
    // still joins its unit. A unit given up because the receive was stopped or the bus
    // went away is dropped without an event (it is no abandoned unit).
    bool nextFrame(UnitParser& parser, UnitEvents& events) {
        for (;;) {
            if (m_link.ReceiveEightBytes(m_frame) == 1) return true;
            if (m_link.m_bStopReceive || m_link.runFlag() != 1 || lost()) {
                parser.reset();
                return false;
            }
            const UnitEvents expired = parser.expire(systemClock().now());
            if (!expired.empty()) {
                events.append(expired);
                return false;
            }
        }
    }

    CCanProtocol& m_link;
    unsigned char m_frame[8] = {};
    bool m_pending = false;  // m_frame holds a unit's first frame not yet begun
};

CCanProtocol::CCanProtocol() : m_pPort(std::make_unique<FramePort>(*this)) {
    setUnitReader(m_pPort.get());
    setCommandWaitC(70);
    setStandbyAfterStart(true);
    finishConstruction(m_pPort.get(), &thread);
}

CCanProtocol::CCanProtocol(std::unique_ptr<CCanDriver> driver) : CCanProtocol() {
    m_pDriver = std::move(driver);
    m_pCanDriver = m_pDriver.get();
}

CCanProtocol::~CCanProtocol() {
    beginDestruction();
    m_pCanDriver = nullptr;
    m_pDriver.reset();
}

bool CCanProtocol::chooseDriver() {
    std::lock_guard<std::mutex> lock(m_driverLock);
    // Once made, the adapter stays for the life of the link (a later open retries it).
    if (m_pCanDriver.load()) return true;

    auto trace = [this](std::string_view text, int number, std::string_view suffix) {
        if (number == -1 && suffix.empty())
            WriteTraceLine(text);
        else
            WriteTraceLine(text, number, suffix);
    };
    const char* env = std::getenv("KESTRO_CAN");
    const std::string spec = (env && *env) ? std::string(env) : std::string(defaultCanBusSpec());
    std::unique_ptr<CCanDriver> made;
    if (spec.empty()) {
        const xl::Api* api = xl::loadDriverApi();
        if (!api) {
            WriteTraceLine("CAN driver library could not be loaded: vxlapi.dll");
            return false;
        }
        made = std::make_unique<CCanDriver>(api, trace);
    } else {
        std::string error;
        std::unique_ptr<CanMedia> media = makeCanMedia(spec, &error);
        if (!media) {
            WriteTraceLine("CAN bus not available: " + error);
            return false;
        }
        made = std::make_unique<CCanDriver>(std::move(media), trace);
    }
    m_pDriver = std::move(made);
    m_pCanDriver = m_pDriver.get();
    return true;
}

int CCanProtocol::InitComm() {
    // From the first open on, a bus that goes away is opened again by the reader, until
    // the host closes communication.
    m_bBusWanted = true;
    if (!chooseDriver()) return 0;
    CCanDriver& d = *m_pCanDriver.load();
    if (d.OpenChannels() != 0) return 0;
    if (d.SetAcceptance(kReceiveId, kReceiveId) != 0) return 0;
    if (d.Deactivate() != 0) return 0;
    return d.Activate(kBitRate) == 0 ? 1 : 0;
}

int CCanProtocol::InitComm(UINT, UINT, UINT, UINT, UINT, UINT) { return InitComm(); }

int CCanProtocol::CloseComm() {
    CCanDriver* d = m_pCanDriver.load();
    if (d && d->Deactivate() != 0) return 0;
    m_bBusWanted = false;
    status().setCommOk(false);
    return 1;
}

int CCanProtocol::ReceiveEightBytes(unsigned char* frame) {
    CCanDriver* d = m_pCanDriver.load();
    if (!d) {
        LinkThread::sleepMs(CCanDriver::kReceiveWaitMs);
        return 0;
    }
    const int got = d->ReceiveFrame(frame);
    capture::canReceived(*this, kReceiveId, frame, got);
    return got;
}

}  // namespace kestro
