// A message window's file descriptor: readable exactly while the queue holds a message,
// for poll/epoll loops, and gone with its window.

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <kestro/kestro.h>

#include "platform/platform.h"
#include "platform/posix/message_window_posix.h"

namespace kestro {
namespace {

bool readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    return n == 1 && (p.revents & POLLIN);
}

TEST(MessageFd, ReadableExactlyWhileMessagesQueue) {
    int notWindow = 0;
    EXPECT_EQ(KestroGetMessageFd(nullptr), -1);
    EXPECT_EQ(KestroGetMessageFd(&notWindow), -1);

    HWND window = KestroCreateMessageWindow();
    const int fd = KestroGetMessageFd(window);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KestroGetMessageFd(window), fd);  // one descriptor per window
    EXPECT_FALSE(readable(fd));

    KestroMessage m{};
    for (int i = 1; i <= 3; ++i) platform::postMessage(window, WM_GEN_NOTIFY, static_cast<std::uintptr_t>(i), 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(readable(fd)) << "before taking message " << i;
        ASSERT_EQ(KestroGetMessage(window, &m, 0), 1);
        EXPECT_EQ(m.wParam, static_cast<std::uintptr_t>(i));
    }
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(KestroGetMessage(window, &m, 0), 0);

    // Emptied and filled again, also by the blocking form of the read.
    platform::postMessage(window, WM_GEN_NOTIFY, 7, 7);
    EXPECT_TRUE(readable(fd));
    ASSERT_EQ(KestroGetMessage(window, &m, 1000), 1);
    EXPECT_FALSE(readable(fd));

    // A full queue refuses posts; draining it still leaves the descriptor quiet.
    for (std::size_t i = 0; i < platform::kMessageQueueLimit + 3; ++i) platform::postMessage(window, 1, i, 0);
    std::size_t taken = 0;
    while (readable(fd)) {
        ASSERT_EQ(KestroGetMessage(window, &m, 0), 1);
        ++taken;
    }
    EXPECT_EQ(taken, platform::kMessageQueueLimit);
    EXPECT_EQ(KestroGetMessage(window, &m, 0), 0);

    // Destroying the window closes its descriptor.
    KestroDestroyMessageWindow(window);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(KestroGetMessageFd(window), -1);
}

TEST(MessageFd, AskedForAfterMessagesArrivedIsReadableAtOnce) {
    HWND window = KestroCreateMessageWindow();
    platform::postMessage(window, WM_GEN_NOTIFY, 2, 2);
    const int fd = KestroGetMessageFd(window);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd));
    KestroMessage m{};
    ASSERT_EQ(KestroGetMessage(window, &m, 0), 1);
    EXPECT_FALSE(readable(fd));
    KestroDestroyMessageWindow(window);
}

// An epoll loop is woken by a post from another thread (as the library's link threads post).
TEST(MessageFd, EpollWakesOnPostFromAnotherThread) {
    HWND window = KestroCreateMessageWindow();
    const int fd = KestroGetMessageFd(window);
    ASSERT_GE(fd, 0);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);

    std::thread poster([&] {
        for (int i = 1; i <= 50; ++i) platform::postMessage(window, WM_GEN_NOTIFY, 6, i);
    });
    int got = 0;
    KestroMessage m{};
    while (got < 50) {
        epoll_event out{};
        ASSERT_EQ(::epoll_wait(ep, &out, 1, 10000), 1) << "after " << got << " messages";
        ASSERT_EQ(out.data.fd, fd);
        // Level-triggered: take what is there, the loop comes back for the rest.
        while (KestroGetMessage(window, &m, 0) == 1) EXPECT_EQ(m.lParam, ++got);
    }
    poster.join();
    EXPECT_FALSE(readable(fd));
    ::close(ep);
    KestroDestroyMessageWindow(window);
}

}  // namespace
}  // namespace kestro
