// Message windows for hosts on POSIX, and the link statistics and the capture beside them.

#if !defined(_WIN32)

#include "api/export.h"
#include "capture/capture.h"
#include "platform/posix/message_window_posix.h"

using namespace kestro;

KESTRO_EXPORT(HWND) KestroCreateMessageWindow(void) {
    return guarded<HWND>(nullptr, [] { return platform::createMessageWindow(); });
}

// -1 is guarded's fallback; otherwise the call returns platform::getMessage's own result.
KESTRO_EXPORT(int) KestroGetMessage(HWND window, KestroMessage* out, int timeoutMs) {
    return guarded(-1, [&] { return platform::getMessage(window, out, timeoutMs); });
}

KESTRO_EXPORT(int) KestroGetMessageFd(HWND window) {
    return guarded(-1, [&] { return platform::messageFd(window); });
}

KESTRO_EXPORT(void) KestroDestroyMessageWindow(HWND window) {
    guardedVoid([&] { platform::destroyMessageWindow(window); });
}

KESTRO_EXPORT(int) KestroGetLinkStatistics(KestroLinkStatistics* out) {
    return guarded(0, [&] {
        CCommProtocol* link = activeLink();
        if (!link || !out) return 0;
        // The snapshot combines the link's counters with the late answers absorbed by the exchange
        // ledger and the reconnection count.
        link->statistics().snapshot(*out, link->exchange().ledger().lateAnswersAbsorbed(), link->reconnections());
        return 1;
    });
}

KESTRO_EXPORT(int) KestroCapture(const char* path) {
    return guarded(0, [&] {
        // A null path stops the capture and reports 1; otherwise start's outcome becomes 1 or 0.
        if (!path) {
            capture::stop();
            return 1;
        }
        return capture::start(path) ? 1 : 0;
    });
}

#endif
