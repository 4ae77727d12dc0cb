// Message windows on POSIX: a handle names a bounded, ordered queue of posted messages.
// Posting to anything that is not a live window fails silently, as a post to a stale
// window does on Windows; a full queue refuses the post and counts it.
//
// A window can also show its queue as a file descriptor for event loops: an eventfd made
// on first request whose counter is non-zero exactly while the queue holds a message. The
// counter changes only under the window's mutex, together with the queue: a post to an
// empty queue adds one, a take that empties the queue reads it back to zero.

#include "platform/posix/message_window_posix.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace kestro::platform {
namespace {

struct Window {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<KestroMessage> queue;
    std::uint64_t dropped = 0;
    bool destroyed = false;
    int readyFd = -1;  // the eventfd, once asked for
};

// The eventfd's counter to one (the queue just got its first message) or to zero (the
// queue was just emptied). Non-blocking: a counter that is already there stays.
void raiseReady(Window& w) {
    if (w.readyFd < 0) return;
    const std::uint64_t one = 1;
    while (::write(w.readyFd, &one, sizeof one) < 0 && errno == EINTR) {}
}

void lowerReady(Window& w) {
    if (w.readyFd < 0) return;
    std::uint64_t count = 0;
    while (::read(w.readyFd, &count, sizeof count) < 0 && errno == EINTR) {}
}

struct Registry {
    std::mutex mutex;
    std::map<void*, std::shared_ptr<Window>> windows;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: posts may come during unload
    return *r;
}

std::shared_ptr<Window> find(HWND handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.windows.find(handle);
    return it == r.windows.end() ? nullptr : it->second;
}

}  // namespace

HWND createMessageWindow() {
    auto window = std::make_shared<Window>();
    HWND handle = window.get();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.windows.emplace(handle, std::move(window));
    return handle;
}

void destroyMessageWindow(HWND handle) {
    std::shared_ptr<Window> window;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.windows.find(handle);
        if (it == r.windows.end()) return;
        window = std::move(it->second);
        r.windows.erase(it);
    }
    std::lock_guard<std::mutex> lock(window->mutex);
    window->destroyed = true;
    window->arrived.notify_all();
    if (window->readyFd >= 0) {
        ::close(window->readyFd);
        window->readyFd = -1;
    }
}

int messageFd(HWND handle) {
    std::shared_ptr<Window> window = find(handle);
    if (!window) return -1;
    std::lock_guard<std::mutex> lock(window->mutex);
    if (window->destroyed) return -1;
    if (window->readyFd < 0) {
        window->readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (window->readyFd < 0) return -1;
        if (!window->queue.empty()) raiseReady(*window);
    }
    return window->readyFd;
}

int getMessage(HWND handle, KestroMessage* out, int timeoutMs) {
    std::shared_ptr<Window> window = find(handle);
    if (!window) return -1;
    std::unique_lock<std::mutex> lock(window->mutex);
    auto ready = [&] { return window->destroyed || !window->queue.empty(); };
    if (timeoutMs < 0) {
        window->arrived.wait(lock, ready);
    } else if (timeoutMs == 0) {
        if (!ready()) return 0;  // a look, not a wait
    } else if (!window->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return 0;
    }
    if (window->queue.empty()) return -1;  // destroyed while waiting
    if (out) *out = window->queue.front();
    window->queue.pop_front();
    if (window->queue.empty()) lowerReady(*window);
    return 1;
}

std::uint64_t droppedMessages(HWND handle) {
    std::shared_ptr<Window> window = find(handle);
    if (!window) return 0;
    std::lock_guard<std::mutex> lock(window->mutex);
    return window->dropped;
}

bool postMessage(HWND handle, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (!handle) return false;
    std::shared_ptr<Window> window = find(handle);
    if (!window) return false;
    std::lock_guard<std::mutex> lock(window->mutex);
    if (window->destroyed) return false;
    if (window->queue.size() >= kMessageQueueLimit) {
        ++window->dropped;
        return false;
    }
    window->queue.push_back(KestroMessage{message, wParam, lParam});
    if (window->queue.size() == 1) raiseReady(*window);
    window->arrived.notify_one();
    return true;
}

}  // namespace kestro::platform
