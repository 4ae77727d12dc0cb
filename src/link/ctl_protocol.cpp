// The serial generator link.

#include "link/ctl_protocol.h"

namespace kestro {

// Starts at 0. The constructor hands its address to finishConstruction together with the port.
std::atomic<int> CCtlProtocol::thread{0};

CCtlProtocol::CCtlProtocol() {
    m_pSerialPort = new CSerialPort;
    // The lambda captures this. The destructor calls beginDestruction before it deletes the port.
    m_pSerialPort->setTraceSink([this](const std::string& line) { WriteTraceLine(line); });
    finishConstruction(m_pSerialPort, &thread);
}

CCtlProtocol::~CCtlProtocol() {
    beginDestruction();
    delete m_pSerialPort;
    m_pSerialPort = nullptr;
}

int CCtlProtocol::InitComm() {
    // Port, baud, parity, byte size and stop bits come from m_LocalCommConfig, and the buffer size
    // is fixed at 512.
    SerialSettings s = readSerialSettings(m_LocalCommConfig);
    return m_pSerialPort->Open(s.port, s.baud, static_cast<BYTE>(s.parity), static_cast<BYTE>(s.byteSize), s.stopBits,
                               512);
}

int CCtlProtocol::InitComm(UINT port, UINT baud, UINT parity, UINT byteSize, UINT stopBits, UINT bufferSize) {
    return m_pSerialPort->Open(port, baud, static_cast<BYTE>(parity), static_cast<BYTE>(byteSize), stopBits,
                               bufferSize);
}

int CCtlProtocol::CloseComm() {
    // commOk is cleared only when Close reports success, yet CloseComm returns 1 either way.
    if (m_pSerialPort->Close()) status().setCommOk(false);
    return 1;
}

}  // namespace kestro
