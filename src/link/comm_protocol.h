#pragma once
// CCommProtocol: the generator link. The single owner of everything the library knows
// about the connected generator: transport, generator data, reply flags, state and mode,
// the two link threads and the buffers. CCtlProtocol (serial port) and CCanProtocol
// (CAN bus) derive from it; every exported function works through this base.
//
// Shared state is read and written by the host's threads, the reader thread and the
// worker thread: every flag, counter and live value is atomic. The exchange state (reply
// flags, the send lock and buffer, the waits) is the LinkExchange component (exchange()).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kestro/kestro_notify.h>
#include <kestro/kestro_types.h>

#include "config/ini_file.h"
#include "data/generator_data.h"
#include "diag/error_messages.h"
#include "diag/trace_log.h"
#include "dose/compatibility.h"
#include "link/apr_types.h"
#include "link/byte_transport.h"
#include "link/generator_status.h"
#include "link/link_exchange.h"
#include "link/link_statistics.h"
#include "link/link_tables.h"
#include "link/link_thread.h"
#include "link/link_trace.h"
#include "link/unit_parser.h"
#include "link/unit_reader.h"
#include "platform/clock.h"
#include "protocol/vocabulary.h"

namespace kestro {

using LinkInt = std::atomic<std::int32_t>;

class CCommProtocol {
public:
    static constexpr std::size_t kRxBufferSize = 512;

    CCommProtocol();
    virtual ~CCommProtocol();
    CCommProtocol(const CCommProtocol&) = delete;
    CCommProtocol& operator=(const CCommProtocol&) = delete;

    // ---- The twenty operations, in slot order -------------------------------------
    // Both links share every operation but the three that open and close their
    // transport; the concrete classes override only those.
    virtual int InitComm() = 0;
    virtual int InitComm(UINT port, UINT baud, UINT parity, UINT byteSize, UINT stopBits, UINT bufferSize) = 0;
    virtual int CloseComm() = 0;
    virtual int InitGen();
    virtual int ResetGen();
    virtual int SendCpuUnrestrictedCommand(char* cmd, int len);
    virtual int SendApplyAPRCommand(APRDataInfo& info);
    virtual int ApplyAPRDirectly(APRSourceData& data);
    virtual void AfterSelectReceptor();
    virtual int GetCpuCommandData_B(char* cmd, int len, int code);
    virtual int GetCpuMultiCommandData(int code);
    virtual int GetCpuCommandData(char* cmd, int len, int code);
    virtual int ProcessCpuDataBag(unsigned char* data, int len, int a, int b);
    virtual void UpdateDataBag(int a, int b);
    virtual unsigned char GetByteFromInt(int value, int digit);
    virtual void PostErrorMessage(bool flag, int code);
    virtual int resumeWriteThread();
    virtual int resumeReadThread();
    virtual int SuspendWorkThread();
    // Stops both threads and deletes the link.
    virtual void TerminateThreads();

    // ---- Members shared by both links ---------------------------------------------
    int setMsghWnd(HWND hWnd);

    // Senders (frames, state gate, acknowledgement).
    int SendCommand(const char* cmd, int len, int kind);
    int SendCommand_B(const char* cmd, int len, int kind);
    int SendData(const unsigned char* data, int len, int kind);
    int GetCpuCommandData_C(const char* cmd, int len, int kind);
    int GetCpuMultiCommandData_C(int kind);

    // UpdateDataBag with a result: 0 when a tube-file step it had to run (backup on a
    // Tube Select read, restore on a Tube Select write) failed; the image, or the tube
    // block, is then left as it was. 1 otherwise, also for bags without a mapping.
    int updateDataBagChecked(int bag, int direction);

    // Tube backup file: one 448-byte record per tube (tube 0 at 0, tube 1 at 448) in
    // the file tubeBackup().path() names. 1 when written / read, 0 when not.
    int BackupTubeData(int tube, unsigned char* bytes);
    int RestoreTubeData(int tube, unsigned char* destination);

    // Replaces the transport the link reads and writes (for embedding the link on a
    // byte source of one's own, such as a test's in-memory peer). Call it while the
    // link's threads are not running; the link does not take ownership.
    void setTransport(ByteTransport* transport) { m_pTransport = transport; }
    // Replaces the clock every wait of the link runs on (the system clock unless a test
    // gives a virtual one). Call it while the link's threads are not running; the clock
    // must outlive them.
    void setClock(Clock& clock) { m_Exchange.useClock(clock); }
    Clock& clock() const { return m_Exchange.clock(); }

    // Takes exactly one unit off the transport (through the link's reader and parser)
    // and applies it.
    void ReceiveAndProcess();
    // One received byte; 0 when the receive was given up (abort flag, closed port).
    unsigned char ReceiveOneByte();
    // Bytes as if the reader had taken them at `now`: every unit they complete is
    // applied as ReceiveAndProcess applies it; a unit they leave unfinished waits for
    // the next call. No bytes: the time only (a unit silent for too long is abandoned).
    // For replaying captured traffic and for tests; not while the reader thread runs.
    void receiveBytes(std::span<const std::uint8_t> bytes, Clock::TimePoint now);
    // The decimal number in buf[offset .. offset+count-1], digits not checked.
    static int GetValue(const unsigned char* buf, int offset, int count);

    // Called by the reader when the transport lost its device: marks the connection
    // down at once, then reopens the same device every kReopenPeriodMs until it is back
    // (or the device is closed on purpose, or the link stops).
    void reconnectLostPort();
    static constexpr int kReopenPeriodMs = 1000;
    // Times the lost device was opened again.
    std::uint64_t reconnections() const { return m_nReconnections.load(); }
    // Traffic counters (written once to the trace when the link closes).
    LinkStatistics& statistics() { return m_Stats; }
    const LinkStatistics& statistics() const { return m_Stats; }
    // Only one data-bag, APR, tube-file or import/export operation at a time.
    std::recursive_mutex& packetOperationLock() { return m_PacketOperationLock; }

    // Receive procedures of the three library modes.
    void ReceiveWorkModePro();
    void ReceiveProgModePro();
    void ReceiveCalibModePro();

    // Threads.
    static unsigned readThreadPro(void* link);
    static unsigned DllMainThreadPro(void* link);
    int startReadThread();
    int stopReadThread();
    int startWriteThread();
    int stopWriteThread();

    // Auxiliary, AEC and dose-rate tables read from the generator at start-up.
    ConfigTables& tables() { return m_Tables; }
    const ConfigTables& tables() const { return m_Tables; }
    // The pending tube backup or restore (see BackupTubeData, RestoreTubeData).
    TubeBackup& tubeBackup() { return m_TubeBackup; }
    const TubeBackup& tubeBackup() const { return m_TubeBackup; }

    // Reply flags, data-bag exchange flags, send lock and buffer, reply ledger, exchange
    // lock and the waits on them.
    LinkExchange& exchange() { return m_Exchange; }
    const LinkExchange& exchange() const { return m_Exchange; }
    // The generator's state and mode, the link's error bookkeeping, the queued DDC value,
    // the packets read and the compatibility record.
    GeneratorStatus& status() { return m_Status; }
    const GeneratorStatus& status() const { return m_Status; }

    // Trace log (the component: trace()).
    LinkTrace& trace() { return m_Trace; }
    const LinkTrace& trace() const { return m_Trace; }
    int OpenTraceFile();
    void WriteTraceLine(std::string_view text, int number, std::string_view suffix);
    void WriteTraceLine(std::string_view text);
    std::string MakeTraceTimeStamp();
    void PurgeTraceFiles(const std::string& directory, int keep);

    // Start-up: the auxiliary and AEC configuration from data packets 6 and 8. 1 when
    // every refresh succeeded.
    int LoadAuxiliaryConfig();
    // The dose-rate table from data packet 12 (src/dose/dose_rate.cpp); a failed
    // refresh keeps the previous table.
    void LoadDoseRateData();
    // The dose rate at kV interpolated from the table, or -1.0 (with a trace line).
    double CalculatekVDoseRate(int kV);

    // Error-message text of an error number (empty when there is none).
    std::string errorMessageText(int number) const;

    // Sends the 61-character radiography parameter block and waits until the generator
    // has confirmed its ten items: 1 confirmed, 0 refused (warning 64) or unconfirmed
    // after three attempts.
    int sendParameterBlock(const char* block);

    // Library mode and state gate.
    static bool kindAllowed(int genState, int kind, bool variantB);

    // ---- Data members ---------------------------------------------------------------
    std::atomic<HWND> m_hMsgWnd{nullptr};
    CPathConfig m_PathConfig;
    CFunctionConfig m_FunctionConfig;
    CLocalCommConfig m_LocalCommConfig;
    LinkInt m_bStopReceive{0};
    GeneratorData* m_pData = nullptr;
    ErrorMessageTable m_ErrorMessages;
    unsigned char m_RxBuffer[kRxBufferSize] = {};
    std::unique_ptr<LinkThread> m_pWriteThread;
    std::unique_ptr<LinkThread> m_pReadThread;

protected:
    // Called by the concrete constructor once its transport exists.
    void finishConstruction(ByteTransport* transport, std::atomic<int>* runFlag);
    // Called first by the concrete destructor (while its transport still exists).
    void beginDestruction();

    ByteTransport* transport() const { return m_pTransport; }
    // A frame transport's reader for the parser and the reader thread (nullptr: bytes
    // from the ByteTransport). Set it before the threads start; not owned.
    void setUnitReader(UnitReader* reader) {
        m_pUnitReader = reader;
        m_Parser.setSilenceLimitMs(unitReader().silenceLimitMs());
    }
    // How long GetCpuCommandData_C waits per attempt (the CAN link answers faster).
    void setCommandWaitC(int milliseconds) { m_nCommandWaitCMs = milliseconds; }
    // The run flag of the concrete class's threads (its static `thread`).
    std::atomic<int>& runFlag() const { return *m_pRunFlag; }

    // The CAN link reports the generator in standby once start-up has succeeded.
    void setStandbyAfterStart(bool standby) { m_bStandbyAfterStart = standby; }

    // Acknowledged sends of a constant command (InitGen's status query, ...).
    int getCpuCommandDataConst(const char* cmd, int len, int kind);
    int resumeThread(std::unique_ptr<LinkThread>& thread);

    // Posts WM_GEN_NOTIFY to the registered window (a missing window is ignored).
    void notifyHost(std::uintptr_t wParam, std::intptr_t lParam);

private:
    friend class ByteUnitReader;
    // The reader ReceiveAndProcess goes through: the frame reader, or the serial one.
    UnitReader& unitReader() { return m_pUnitReader ? *m_pUnitReader : m_ByteReader; }
    // Applies the events of one unit (message_parser.cpp); the parser's unit bytes are
    // kept in m_RxBuffer first when the parser took bytes since `takenBefore`.
    void applyUnit(const UnitEvents& events, const UnitReader& reader, std::uint64_t takenBefore);

    std::atomic<std::uint64_t> m_nReconnections{0};
    LinkStatistics m_Stats;
    std::recursive_mutex m_PacketOperationLock;
    LinkTrace m_Trace;
    LinkExchange m_Exchange{m_Trace, m_Stats};
    GeneratorStatus m_Status;
    ConfigTables m_Tables;
    TubeBackup m_TubeBackup;
    ByteTransport* m_pTransport = nullptr;
    UnitReader* m_pUnitReader = nullptr;
    // Byte-level parser of the received stream, fed by the reader under m_ReceiveLock.
    UnitParser m_Parser;
    ByteUnitReader m_ByteReader{*this};
    std::mutex m_ReceiveLock;
    int m_nCommandWaitCMs = 200;
    bool m_bStandbyAfterStart = false;
    std::atomic<int>* m_pRunFlag = nullptr;
};

// Digit function shared by both links: digit 1 is the units, 2..5 the higher digits.
unsigned char byteFromInt(int value, int digit);

}  // namespace kestro
