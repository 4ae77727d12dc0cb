/*
 * Implements the GeneratorStatus members that take a lock or do more than one step. The last EL
 * and ER texts are copied in and out under one shared lock, so a reader gets a whole five-byte
 * text. The worker steps the ready-light countdown after error 220. A DDC request and its value
 * are written, taken and cleared together under their own lock. The start-up reset clears the
 * per-run bookkeeping.
 */
#include "link/generator_status.h"

#include <cstring>

#include "protocol/vocabulary.h"

namespace kestro {

void GeneratorStatus::keepLastEL(const unsigned char* text) {
    std::lock_guard<std::mutex> lock(m_LastErrorLock);
    // Copies exactly five bytes and adds no terminator, so text must point at five readable bytes.
    std::memcpy(m_szLastEL, text, sizeof m_szLastEL);
}

void GeneratorStatus::keepLastER(const unsigned char* text) {
    std::lock_guard<std::mutex> lock(m_LastErrorLock);
    std::memcpy(m_szLastER, text, sizeof m_szLastER);
}

GeneratorStatus::ErrorText GeneratorStatus::lastEL() const {
    ErrorText text;
    std::lock_guard<std::mutex> lock(m_LastErrorLock);
    // The copy is returned by value, so the caller reads it after the lock is released.
    std::memcpy(text.data(), m_szLastEL, sizeof m_szLastEL);
    return text;
}

GeneratorStatus::ErrorText GeneratorStatus::lastER() const {
    ErrorText text;
    std::lock_guard<std::mutex> lock(m_LastErrorLock);
    std::memcpy(text.data(), m_szLastER, sizeof m_szLastER);
    return text;
}

void GeneratorStatus::noteWarningAcknowledged(int code, std::int64_t seconds) {
    m_nAckELCode = code;
    m_nErrNumberUIReceived = 0;
    m_tLastELAck = seconds;
}

void GeneratorStatus::noteErrorAcknowledged(int code, std::int64_t seconds) {
    m_nAckERCode = code;
    m_tLastERAck = seconds;
}

void GeneratorStatus::armReadyLight(int cycles) {
    m_bErr220Pending = 1;
    m_nErr220Countdown = cycles;
}

bool GeneratorStatus::readyLightDue() {
    if (m_bErr220Pending == 0) return false;
    // Due only when the decremented count lies in 1..95. Armed with 100, the calls give 99, 98, 97
    // and 96, none due, and the fifth call (95) is due.
    const int left = --m_nErr220Countdown;
    if (left < 1 || left > 95) return false;
    m_nErr220Countdown = 0;
    m_bErr220Pending = 0;
    return true;
}

void GeneratorStatus::requestDDC(int value) {
    std::lock_guard<std::mutex> lock(m_DDCLock);
    m_nDDCValue = value;
    m_bSendDDC = 1;
}

std::optional<int> GeneratorStatus::takeDDC() {
    bool requested;
    int value;
    {
        std::lock_guard<std::mutex> lock(m_DDCLock);
        requested = m_bSendDDC != 0;
        value = m_nDDCValue;
        m_bSendDDC = 0;  // cleared whether or not the value is sent
    }
    // The lock is already released here, so the caller acts on the value without holding it.
    if (!requested) return std::nullopt;
    return value;
}

std::optional<int> GeneratorStatus::pendingDDC() const {
    std::lock_guard<std::mutex> lock(m_DDCLock);
    if (m_bSendDDC == 0) return std::nullopt;
    return m_nDDCValue.load();
}

void GeneratorStatus::resetForStart() {
    // Leaves the DLL mode, commOk, fluoroscopy flag, thermal error count, ready-light pending
    // flag, DDC request and EL/ER texts as they were.
    gen_CompInfo.clear();
    m_tLastELAck = 0;
    m_tLastEL = 0;
    m_tLastERAck = 0;
    m_tParser = 0;
    m_nErr220Countdown = 0;
    m_nAckELCode = 0;
    m_nAckERCode = 0;
    m_nErrNumberUIReceived = 0;
    m_nHeatPollCount = 0;
    m_nPostExpPollCount = 0;
    for (auto& read : m_bPacketRead) read = 0;
    m_nGenState = state::Started;
}

}  // namespace kestro
