#pragma once
// CCtlProtocol: the generator link over a serial COM port.

#include <atomic>
#include <memory>

#include "link/comm_protocol.h"
#include "transport/serial_port.h"

namespace kestro {

class CCtlProtocol : public CCommProtocol {
public:
    // The run flag of this class's threads (1 keep running, 0 stop).
    static std::atomic<int> thread;

    CCtlProtocol();
    ~CCtlProtocol() override;

    int InitComm() override;
    int InitComm(UINT port, UINT baud, UINT parity, UINT byteSize, UINT stopBits, UINT bufferSize) override;
    int CloseComm() override;

    CSerialPort* m_pSerialPort = nullptr;
};

}  // namespace kestro
