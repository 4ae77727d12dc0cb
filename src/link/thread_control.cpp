// Creating, resuming, suspending and stopping the link's reader and worker threads.

#include "link/comm_protocol.h"

namespace kestro {

// The beforeReaderStart hook runs even when the reader already exists. In that case the function
// returns 1 without calling afterReaderStart. A throwing creation returns 0.
int CCommProtocol::startReadThread() {
    if (m_pUnitReader) m_pUnitReader->beforeReaderStart();
    if (m_pReadThread) return 1;
    try {
        m_pReadThread = std::make_unique<LinkThread>([this] { return readThreadPro(this); }, clock());
    } catch (...) {
        return 0;
    }
    if (m_pUnitReader) m_pUnitReader->afterReaderStart();
    return 1;
}

int CCommProtocol::startWriteThread() {
    if (m_pWriteThread) return 1;
    try {
        m_pWriteThread = std::make_unique<LinkThread>([this] { return DllMainThreadPro(this); }, clock());
    } catch (...) {
        return 0;
    }
    return 1;
}

// Success means resume() reported 0 or 1; any other value, including a negative one, gives 0.
int CCommProtocol::resumeThread(std::unique_ptr<LinkThread>& thread) {
    if (!thread) return 0;
    int previous = thread->resume();
    return (previous == 0 || previous == 1) ? 1 : 0;
}

int CCommProtocol::SuspendWorkThread() {
    // The reader is suspended first. If that fails, 0 is returned and the writer is left running.
    if (m_pReadThread && m_pReadThread->suspend() < 0) return 0;
    if (m_pWriteThread && m_pWriteThread->suspend() < 0) return 0;
    return 1;
}

namespace {

int stopThread(std::unique_ptr<LinkThread>& thread, ByteTransport* transport, CCommProtocol& link) {
    if (!thread) return 0;
    // Wake every blocking wait the thread may be in: the port wait, a byte receive and
    // a reply wait; then join.
    link.m_bStopReceive = 1;
    if (transport) transport->cancelWait();
    thread->stopAndJoin();
    thread.reset();
    return 1;
}

}  // namespace

int CCommProtocol::stopReadThread() { return stopThread(m_pReadThread, transport(), *this); }

int CCommProtocol::stopWriteThread() { return stopThread(m_pWriteThread, transport(), *this); }

int CCommProtocol::resumeWriteThread() { return resumeThread(m_pWriteThread); }

int CCommProtocol::resumeReadThread() { return resumeThread(m_pReadThread); }

// runFlag is cleared first so that loops checking it, such as the reopen loop, end. The object
// deletes itself, so neither it nor the caller's pointer may be used afterwards.
void CCommProtocol::TerminateThreads() {
    runFlag() = 0;
    stopReadThread();
    stopWriteThread();
    WriteTraceLine("TerminateThreads");
    delete this;
}

}  // namespace kestro
