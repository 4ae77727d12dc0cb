#include "console/my_protocl.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <kestro/kestro_notify.h>

#include "capture/capture.h"
#include "config/ini_file.h"
#include "diag/trace_log.h"
#include "link/comm_protocol.h"
#include "platform/platform.h"

namespace kestro {

using namespace console;

std::atomic<int> CMyProtocl::thread{0};

namespace {

constexpr int kStartDelayMs = 3000;  // before the write thread serves anything
constexpr int kIdleMs = 300;         // write thread, no request
constexpr int kAnswerPollMs = 200;   // download: one look for an answer
constexpr int kPollsPerRetry = 10;   // 2 s without an answer: resend
// After a download's header: how long an answer still counts as the header's. The read
// thread takes a byte at once, or after its 300 ms pause when one came just before; the
// write thread looks every 200 ms; the rest is the console's own turnaround. Half the
// retry period, so block 1 and a resent header never fall due together.
constexpr int kHeaderAnswerWindowMs = 1000;
constexpr int kGiveUpRetry = 5;        // the fifth retry gives up
constexpr int kUploadPollMs = 100;     // upload request: one look for the start byte
constexpr int kUploadPolls = 20;       // 2 s start window
constexpr int kControlPauseMs = 300;   // read thread, before each control byte
constexpr int kByteTurnMs = 100;       // one empty turn of ReceiveOneByte1
constexpr int kUploadGiveUpTurn = 41;  // 40 empty turns: 4 s of silence during an upload
constexpr int kUploadSilenceMs = (kUploadGiveUpTurn - 1) * kByteTurnMs;
constexpr int kClosedRetryMs = 20;  // read thread, port closed
// A request with this operation first waits until the pending one has been served.
constexpr int kWaitingOperation = 6;

}  // namespace

CMyProtocl::CMyProtocl() { thread = 1; }

CMyProtocl::~CMyProtocl() {
    stopReadThread1();
    stopWriteThread();
    m_SerialPort.Close();
}

void CMyProtocl::useLine(ConsolePort& line, Clock& lineClock) {
    m_pPort = &line;
    m_pClock = &lineClock;
}

// ---- Threads ------------------------------------------------------------------------------

int CMyProtocl::Init() {
    if (startWriteThread() != 1 || resumeWriteThread() != 1) return -1;
    if (startReadThread1() != 1 || resumeReadThread1() != 1) return -1;
    return 1;
}

int CMyProtocl::startWriteThread() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_pWriteThread) return 1;
    try {
        m_pWriteThread = std::make_unique<LinkThread>([this] { return DllMainThreadPro(this); }, clock());
    } catch (...) {
        return 0;
    }
    return 1;
}

int CMyProtocl::startReadThread1() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    thread = 1;
    if (m_pReadThread) return 1;
    try {
        m_pReadThread = std::make_unique<LinkThread>([this] { return readThreadPro1(this); }, clock());
    } catch (...) {
        return 0;
    }
    return 1;
}

namespace {

int resumeThread(std::mutex& mutex, std::unique_ptr<LinkThread>& t) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!t) return 0;
    const int previous = t->resume();
    return (previous == 0 || previous == 1) ? 1 : 0;
}

}  // namespace

int CMyProtocl::resumeWriteThread() { return resumeThread(m_threadMutex, m_pWriteThread); }
int CMyProtocl::resumeReadThread1() { return resumeThread(m_threadMutex, m_pReadThread); }

int CMyProtocl::stopWriteThread() {
    std::unique_ptr<LinkThread> t;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        t = std::move(m_pWriteThread);
    }
    if (!t) return 0;
    t->stopAndJoin();
    clock().notifyAll(m_requestTaken);  // a host waiting for the request to be taken
    return 1;
}

int CMyProtocl::stopReadThread1() {
    std::unique_ptr<LinkThread> t;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        t = std::move(m_pReadThread);
    }
    if (!t) return 0;
    port().cancelWait();
    t->stopAndJoin();
    return 1;
}

void CMyProtocl::Terminate() {
    thread = 0;
    stopReadThread1();
    stopWriteThread();
    delete this;
}

bool CMyProtocl::threadsStarted() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_pWriteThread || m_pReadThread;
}

bool CMyProtocl::running() const {
    if (thread.load() != 1) return false;
    LinkThread* self = LinkThread::current();
    return !self || !self->stopRequested();
}

unsigned char CMyProtocl::GetByteFromInt(int value, int digit) { return byteFromInt(value, digit); }

// ---- Host side ------------------------------------------------------------------------------

bool CMyProtocl::requestPending() const { return m_bRequested.load() != 0; }

int CMyProtocl::ConsoleDownLoad(const char* path, BYTE param, int operation) {
    if (!path) return 0;
    std::unique_lock<std::mutex> lock(m_requestMutex);
    if (operation == kWaitingOperation) {
        // Waits in 200 ms steps until the pending request has been served, as long as a
        // write thread is there to serve it.
        while (m_bRequested.load() != 0) {
            bool writerAlive = false;
            {
                std::lock_guard<std::mutex> threads(m_threadMutex);
                writerAlive = m_pWriteThread && !m_pWriteThread->finished();
            }
            if (!writerAlive) break;
            clock().waitOnce(lock, m_requestTaken, clock().now() + std::chrono::milliseconds(200));
        }
    }
    m_strPath = path;
    m_byParam = param;
    ++m_nGeneration;
    m_nOperation = operation;
    if (isParameterOperation(operation)) {
        m_nTransferLength = kBlockDataBytes;
        m_nAckBlocks = 1;
    } else {
        m_nAckBlocks = 0;
    }
    m_bRequested = 1;
    return 1;
}

bool CMyProtocl::takeRequest(Request& request) {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    if (m_bRequested.load() == 0) return false;
    request.path = m_strPath;
    request.param = m_byParam;
    request.operation = m_nOperation.load();
    request.generation = m_nGeneration;
    return true;
}

void CMyProtocl::clearRequest(const Request& request) {
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // A request stored while this one was served stays pending.
        if (m_nGeneration == request.generation) m_bRequested = 0;
    }
    clock().notifyAll(m_requestTaken);
}

std::string CMyProtocl::transferPath() {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    return m_strPath;
}

// ---- Notifications and trace ------------------------------------------------------------------

void CMyProtocl::notify(std::uintptr_t wParam, std::intptr_t lParam) {
    platform::postMessage(m_hMsgWnd.load(), kConsoleNotify, wParam, lParam);
}

// The console's few trace lines go to the file the generator link writes (one day's
// lines in one file, also after midnight); without a link, to the day's file itself.
void CMyProtocl::trace(const std::string& text) {
    try {
        if (TraceLog::writeToDayFile(text)) return;
        CPathConfig paths;
        // The generator link's rule: an absent or empty "TracePath" is the host directory.
        const std::string configured = paths.tracePath();
        const std::string directory = paths.hostDirectory() + (configured.empty() ? std::string("\\") : configured);
        TraceLog log(TraceLog::Sharing::Private);
        if (log.open(platform::nativePath(directory + TraceLog::fileNameFor(platform::localTimeNow()))))
            log.writeLine(text);
    } catch (...) {}
}

bool CMyProtocl::sendBytes(const std::uint8_t* data, std::size_t count) {
    capture::console(this, capture::Direction::Outbound, data, count);
    return port().write(data, static_cast<int>(count)) == static_cast<int>(count);
}

// ---- Write thread ---------------------------------------------------------------------------

unsigned CMyProtocl::DllMainThreadPro(void* param) {
    if (!param) return static_cast<unsigned>(-1);
    CMyProtocl& self = *static_cast<CMyProtocl*>(param);
    if (!self.pause(kStartDelayMs)) return 0;
    while (self.running()) {
        Request request;
        if (!self.takeRequest(request)) {
            if (!self.pause(kIdleMs)) break;
            continue;
        }
        self.serveRequest(request);
    }
    return 0;
}

void CMyProtocl::serveRequest(const Request& request) {
    if (isParameterOperation(request.operation)) {
        const auto frame = parameterFrame(request.operation, request.param);
        sendBytes(frame.data(), frame.size());
        clearRequest(request);
        return;
    }
    if (isUploadOperation(request.operation)) {
        serveUploadRequest(request);
        return;
    }
    serveDownload(request);
}

void CMyProtocl::serveUploadRequest(const Request& request) {
    port().purge();
    // Cleared before the header goes out: a start byte that answers at once is not lost.
    m_bUploadStarted = 0;
    const auto header = commandHeader(request.operation);
    sendBytes(header.data(), header.size());
    clearRequest(request);
    for (int poll = 0; poll < kUploadPolls; ++poll) {
        if (!pause(kUploadPollMs)) return;
        if (m_bUploadStarted.load() != 0) return;
    }
    if (m_bUploadStarted.load() != 0) return;
    int expected = request.operation;
    m_nOperation.compare_exchange_strong(expected, 0);
    notify(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_ABORTED);
}

// One download's progress on the write thread. One frame is outstanding at a time and
// an answer belongs to it, so a NAK always refers to the frame just sent. A header is the
// exception: some consoles answer it, others do not. An answer within the header window
// is the header's; without one, block 1 goes out when the window closes.
struct CMyProtocl::Download {
    DownloadReader file;
    std::array<std::uint8_t, 4> header{};
    std::vector<std::uint8_t> block;
    bool headerOutstanding = true;
    bool headerWindow = true;  // an unanswered header: block 1 follows when the window closes
    int windowPolls = 0;
    bool answered = false;  // the console answered anything during this download
    bool lastSent = false;  // the final block went out; its answer ends the download
    int polls = 0;
    int retries = 0;
};

void CMyProtocl::serveDownload(const Request& request) {
    Download run;
    if (!openDownload(request, run.file)) {
        clearRequest(request);
        return;
    }
    startDownload(run.file.length());
    run.header = commandHeader(request.operation);
    sendBytes(run.header.data(), run.header.size());
    while (running()) {
        if (!pause(kAnswerPollMs)) break;
        if (run.lastSent && m_bDownloadDone.load() != 0) break;
        const bool goOn = m_bAnswer.load() == 0 ? downloadSilence(run) : downloadAnswer(run);
        if (!goOn) break;
    }
    run.file.close();
    clearRequest(request);
}

bool CMyProtocl::openDownload(const Request& request, DownloadReader& file) {
    if (!file.open(platform::nativePath(request.path))) {
        trace("Console download: cannot open the file " + request.path);
        notify(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_DOWNLOAD_GIVEN_UP);
        return false;
    }
    if (file.length() <= 0) {
        trace("Console download: the file is empty: " + request.path);
        notify(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_DOWNLOAD_GIVEN_UP);
        return false;
    }
    return true;
}

// Bytes left on the line from before are not answers to this download, and do not count
// as acknowledged blocks. A byte the read thread took before the purge and still has in
// hand is dropped (its line epoch is an old one).
void CMyProtocl::startDownload(long long length) {
    std::lock_guard<std::mutex> lock(m_answerMutex);
    port().purge();
    ++m_nLineEpoch;
    m_nTransferLength = static_cast<int>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length);
    m_nAckBlocks = 0;
    m_bAnswer = 0;
    m_bNak = 0;
    m_bDownloadDone = 0;
    m_bWaitFirstAnswer = 1;
}

// Block 1, built once (and sent again after a resent header). false when the file held
// nothing to send.
bool CMyProtocl::sendFirstBlock(Download& run) {
    if (run.block.empty() && !run.file.nextBlock(run.block, m_byChecksum)) return false;
    run.headerOutstanding = false;
    sendBytes(run.block.data(), run.block.size());
    if (run.file.finished()) run.lastSent = true;
    return true;
}

// A poll without an answer. false: the download ends.
bool CMyProtocl::downloadSilence(Download& run) {
    ++run.polls;
    if (run.headerWindow && ++run.windowPolls * kAnswerPollMs >= kHeaderAnswerWindowMs) {
        // No answer to the header: block 1 goes out. The first time it has the whole
        // retry period for its answer; after a resent header the retries stay 2 s apart.
        run.headerWindow = false;
        if (run.retries == 0) run.polls = 0;
        return sendFirstBlock(run);
    }
    if (run.polls < kPollsPerRetry) return true;
    run.polls = 0;
    if (++run.retries >= kGiveUpRetry) {
        notify(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_DOWNLOAD_GIVEN_UP);
        return false;
    }
    if (run.headerOutstanding || (!run.answered && m_bWaitFirstAnswer.load() != 0)) {
        // Nothing answered yet: the download starts again with the header, and block 1
        // follows it as after the first one.
        run.headerOutstanding = true;
        run.headerWindow = true;
        run.windowPolls = 0;
        sendBytes(run.header.data(), run.header.size());
    } else {
        sendBytes(run.block.data(), run.block.size());
    }
    return true;
}

// An ACK or NAK of the frame just sent. false: the download ends.
bool CMyProtocl::downloadAnswer(Download& run) {
    run.polls = 0;
    run.retries = 0;
    run.headerWindow = false;
    run.answered = true;
    m_bAnswer = 0;
    const bool nak = m_bNak.exchange(0) != 0;
    if (run.headerOutstanding) {
        if (nak) {  // the header itself was refused: send it again
            sendBytes(run.header.data(), run.header.size());
            return true;
        }
        return sendFirstBlock(run);
    }
    if (!nak) {
        if (run.lastSent) return false;  // the final block was acknowledged
        run.block.clear();
        if (!run.file.nextBlock(run.block, m_byChecksum)) return false;
        if (run.file.finished()) run.lastSent = true;
    }
    sendBytes(run.block.data(), run.block.size());
    return true;
}

// ---- Read thread ----------------------------------------------------------------------------

unsigned CMyProtocl::readThreadPro1(void* param) {
    if (!param) return static_cast<unsigned>(-1);
    CMyProtocl& self = *static_cast<CMyProtocl*>(param);
    while (self.running()) {
        if (!LinkThread::pausePoint()) break;
        if (!self.port().isOpen()) {
            if (!self.pause(kClosedRetryMs)) break;
            continue;
        }
        if (self.port().bytesInQueue() <= 0) {
            // Clears a pending line error as it looks; waits for the next byte.
            if (!self.waitForInput(250)) continue;
        }
        self.ReceiveAndProcess1();
        if (!self.pause(1)) break;
    }
    return 0;
}

unsigned char CMyProtocl::ReceiveOneByte1() {
    for (int turn = 1;; ++turn) {
        if (!running()) return 0;
        if (port().bytesInQueue() > 0) {
            std::uint8_t byte = 0;
            m_nByteEpoch = m_nLineEpoch.load();
            if (port().read(&byte, 1) == 1) {
                capture::console(this, capture::Direction::Inbound, &byte, 1);
                return byte;
            }
        }
        if (turn >= kUploadGiveUpTurn && isUploadOperation(m_nOperation.load())) {
            m_bUploadAbort = 1;
            return 0;
        }
        if (waitForInput(kByteTurnMs)) continue;
    }
}

void CMyProtocl::ReceiveAndProcess1() {
    while (running()) {
        // The pause before a control byte is skipped while bytes are queued: a backlog
        // of stray bytes is taken at once instead of one byte per pause (100 bytes of
        // noise would otherwise keep every answer from the write thread for 30 s).
        if (port().bytesInQueue() <= 0 && !pause(kControlPauseMs)) return;
        const std::uint8_t byte = ReceiveOneByte1();
        if (!running()) return;
        const int operation = m_nOperation.load();
        // Answers are applied under the lock the write thread purges under; a byte read
        // before that purge was left on the line and answers nothing.
        std::unique_lock<std::mutex> answerLock(m_answerMutex, std::defer_lock);
        if (byte == kAck || byte == kNak || byte == kDownloadDone || byte == kSoh) {
            answerLock.lock();
            if (m_nByteEpoch != m_nLineEpoch.load()) continue;
        }
        switch (byte) {
            case kStartStruct:
                if (operation != kUploadStructOperation) return;
                receiveUpload("AprStruct.bin", KESTRO_APR_STRUCT_BEGAN, KESTRO_APR_STRUCT_ENDED);
                break;
            case kStartData:
                if (operation != kUploadDataOperation) return;
                receiveUpload("AprData.bin", KESTRO_APR_DATA_BEGAN, KESTRO_APR_DATA_ENDED);
                break;
            case kAck:
                m_bWaitFirstAnswer = 0;
                notify(static_cast<std::uintptr_t>(m_nTransferLength.load()),
                       static_cast<std::intptr_t>(++m_nAckBlocks) * kBlockDataBytes);
                m_bAnswer = 1;
                break;
            case kEnq:
                if (!isUploadOperation(operation)) return;
                notify(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_GOT_ENQ);
                break;
            case kDownloadDone:
                m_bWaitFirstAnswer = 0;
                m_bDownloadDone = 1;
                notify(static_cast<std::uintptr_t>(m_nTransferLength.load()), m_nTransferLength.load());
                break;
            case kNak:
                m_bNak = 1;
                m_bAnswer = 1;
                break;
            case kSoh:
                m_bWaitFirstAnswer = 0;
                notify(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_GOT_SOH);
                break;
            default: break;
        }
    }
}

void CMyProtocl::receiveUpload(const char* fileName, std::intptr_t startCode, std::intptr_t endCode) {
    m_bUploadStarted = 1;
    // An abort left from a give-up outside an upload must not end this one.
    m_bUploadAbort = 0;
    m_strUploadFile = transferPath() + fileName;
    UploadWriter writer;
    const bool created = writer.create(platform::nativePath(m_strUploadFile));
    if (created) {
        notify(KESTRO_CONSOLE_APR_FILE, startCode);
    } else {
        trace("Console upload: cannot create the file " + m_strUploadFile);
    }
    // Without a file the bytes are still taken off the line, up to the terminator. A
    // console that never sends the terminator cannot fill the disk: beyond the limit
    // the upload is abandoned (what came so far stays in the file, as after silence).
    const long long limit = m_nUploadLimit.load();
    long long received = 0;
    bool overlong = false;
    while (!writer.terminated()) {
        const std::uint8_t byte = ReceiveOneByte1();
        if (m_bUploadAbort.load() != 0 || !running()) break;
        if (++received > limit) {
            overlong = true;
            break;
        }
        writer.put(byte);
    }
    const bool aborted = !writer.terminated();
    if (aborted && m_bUploadAbort.load() != 0)
        trace("Console upload abandoned, no byte for ms : " + std::to_string(kUploadSilenceMs) + " " + m_strUploadFile);
    if (overlong)
        trace("Console upload abandoned, longer than bytes : " + std::to_string(limit) + " " + m_strUploadFile);
    if (aborted) writer.flushPending();
    const bool written = writer.finish();
    m_bUploadAbort = 0;
    m_nOperation = 0;
    if (!created) {
        notify(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_ABORTED);
    } else if (aborted || !written) {
        if (!written) trace("Console upload: writing the file failed " + m_strUploadFile);
        notify(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_ABORTED);
    } else {
        notify(KESTRO_CONSOLE_APR_FILE, endCode);
    }
}

}  // namespace kestro
