#pragma once
// What the link knows about the generator's state between exchanges: the state number and
// the library mode, whether the generator answers, the watchdog counts of fluoroscopy and
// serial exposures, the bookkeeping of its error reports (texts, time stamps, the codes
// ResetGen echoed, the ready-light countdown after error 220), the AEC DDC value queued
// for the worker, which data packets have been read, and the compatibility record.
// Held by the link (status()).
//
// Written and read by the host's threads, the reader and the worker: every value is
// atomic; the DDC request and its value share one lock, and so do the last EL and ER
// texts.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "dose/compatibility.h"

namespace kestro {

class GeneratorStatus {
public:
    static constexpr std::size_t kPacketReadSlots = 6;
    using ErrorText = std::array<char, 5>;

    // ---- State and mode -----------------------------------------------------------
    // The generator's state number (as its status message reported it, or as the link
    // set it).
    int genState() const { return m_nGenState.load(); }
    void setGenState(int state) { m_nGenState = state; }
    // 0 work, 1 program, 2 calibration.
    int dllMode() const { return m_nDllMode.load(); }
    void setDllMode(int mode) { m_nDllMode = mode; }
    // 1 while the generator answers, 0 otherwise.
    int commOk() const { return m_WorkFlags.bCommOk.load(); }
    void setCommOk(bool ok) { m_WorkFlags.bCommOk = ok ? 1 : 0; }
    // Whether the library echoed fluoroscopy exposure on last.
    bool fluoroExposing() const { return m_bFluoroExposing.load() != 0; }
    void setFluoroExposing(bool on) { m_bFluoroExposing = on ? 1 : 0; }

    // ---- Watchdog counts ----------------------------------------------------------
    // Worker cycles in fluoroscopy since the last heat report.
    int heatPollCount() const { return m_nHeatPollCount.load(); }
    void restartHeatPollCount() { m_nHeatPollCount = 0; }
    // Counts one more cycle and returns the new count.
    int countHeatPoll() { return ++m_nHeatPollCount; }
    // Pulses summed during a serial exposure since the last post-exposure report.
    int postExpPollCount() const { return m_nPostExpPollCount.load(); }
    void restartPostExpPollCount() { m_nPostExpPollCount = 0; }
    // Adds pulses and returns the new sum.
    int addPostExpPolls(int pulses) { return m_nPostExpPollCount += pulses; }

    // ---- Error reports ------------------------------------------------------------
    // The time (seconds since 1970) of the last EL message.
    std::int64_t lastWarningTime() const { return m_tLastEL.load(); }
    void setLastWarningTime(std::int64_t seconds) { m_tLastEL = seconds; }
    // The five bytes of the last EL and ER items, copied in and out under their lock.
    void keepLastEL(const unsigned char* text);
    void keepLastER(const unsigned char* text);
    ErrorText lastEL() const;
    ErrorText lastER() const;
    // ResetGen echoed the warning with `code` at `seconds`: the host's error number is
    // cleared with it.
    void noteWarningAcknowledged(int code, std::int64_t seconds);
    // ResetGen echoed the error with `code` at `seconds`.
    void noteErrorAcknowledged(int code, std::int64_t seconds);
    int ackWarningCode() const { return m_nAckELCode.load(); }
    int ackErrorCode() const { return m_nAckERCode.load(); }
    // The error number the host said it received (IO_GetErrNumberUIReceived).
    int errNumberUIReceived() const { return m_nErrNumberUIReceived.load(); }
    void setErrNumberUIReceived(int number) { m_nErrNumberUIReceived = number; }
    int thermalErrorCount() const { return m_nThermalErrorCount.load(); }
    void setThermalErrorCount(int count) { m_nThermalErrorCount = count; }

    // ---- Ready light after error 220 ----------------------------------------------
    // The parser saw error 220: the worker counts `cycles` down.
    void armReadyLight(int cycles);
    // One worker step of the countdown: true when the light is due now (the countdown
    // then ends).
    bool readyLightDue();
    // Nothing pending any more (the start-up ends with this).
    void dropReadyLight() { m_bErr220Pending = 0; }
    bool readyLightPending() const { return m_bErr220Pending.load() != 0; }
    int readyLightCountdown() const { return m_nErr220Countdown.load(); }

    // ---- The AEC DDC value queued for the worker -----------------------------------
    // Queues value (a queued one is replaced).
    void requestDDC(int value);
    // The worker's take: the queued value, or nothing; the request is cleared either way.
    std::optional<int> takeDDC();
    // The queued value without taking it.
    std::optional<int> pendingDDC() const;
    // Runs f(request, value) under the DDC lock and returns its result (request non-zero:
    // value is queued).
    template <class F>
    decltype(auto) withDDC(F&& f) {
        std::lock_guard<std::mutex> lock(m_DDCLock);
        return std::forward<F>(f)(m_bSendDDC, m_nDDCValue);
    }

    // ---- Data packets read ----------------------------------------------------------
    // One slot each for data packets 1, 4, 8, 9, 10 and 11 (a row's readFlag).
    bool packetRead(std::size_t slot) const { return m_bPacketRead[slot].load() != 0; }
    void setPacketRead(std::size_t slot, bool read) { m_bPacketRead[slot] = read ? 1 : 0; }

    // ---- Compatibility record -------------------------------------------------------
    GenCompInfo& compInfo() { return gen_CompInfo; }
    const GenCompInfo& compInfo() const { return gen_CompInfo; }

    // What a start-up forgets: the compatibility record, the error time stamps, the
    // countdown, the acknowledged codes, the host's error number, the watchdog counts and
    // the packets read; the state becomes "started".
    void resetForStart();

private:
    using Int = std::atomic<std::int32_t>;

    Int m_nGenState{0};
    Int m_nDllMode{0};
    struct WorkFlags {
        Int bCommOk{0};
    } m_WorkFlags;
    std::atomic<std::uint8_t> m_bFluoroExposing{0};
    Int m_nHeatPollCount{0};
    Int m_nPostExpPollCount{0};
    // Error time stamps: last EL acknowledgement, last EL message, last ER
    // acknowledgement, and one kept by the parser (seconds since 1970).
    std::atomic<std::int64_t> m_tLastELAck{0};
    std::atomic<std::int64_t> m_tLastEL{0};
    std::atomic<std::int64_t> m_tLastERAck{0};
    std::atomic<std::int64_t> m_tParser{0};
    Int m_nAckELCode{0};
    Int m_nAckERCode{0};
    Int m_nErr220Countdown{0};
    Int m_nThermalErrorCount{0};
    Int m_bErr220Pending{1};
    Int m_nErrNumberUIReceived{0};
    char m_szLastEL[5] = {};
    char m_szLastER[5] = {};
    mutable std::mutex m_LastErrorLock;  // guards m_szLastEL and m_szLastER
    std::atomic<std::uint8_t> m_bSendDDC{0};
    Int m_nDDCValue{0};
    mutable std::mutex m_DDCLock;  // keeps the DDC request and its value together
    std::array<Int, kPacketReadSlots> m_bPacketRead{};
    GenCompInfo gen_CompInfo;
};

}  // namespace kestro
