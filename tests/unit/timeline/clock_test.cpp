// The virtual clock: time stands still while an attached thread runs, jumps to the
// earliest deadline once every attached thread waits, and a thread woken through
// notifyAll runs before time moves on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// A thread attached to the clock for its whole life, as a link thread is.
class Attached {
public:
    Attached(VirtualClock& clock, std::function<void()> body) : m_clock(clock) {
        m_clock.attach();
        m_thread = std::thread([this, body = std::move(body)] {
            m_clock.bindCurrentThread();
            body();
            m_clock.detach();
        });
    }
    ~Attached() { m_thread.join(); }

private:
    VirtualClock& m_clock;
    std::thread m_thread;
};

TEST(VirtualClock, WithNoThreadAttachedEverySleepIsOverAtOnce) {
    VirtualClock clock;
    const auto before = std::chrono::steady_clock::now();
    clock.sleepFor(1h);
    clock.sleepMs(250);
    clock.sleepMs(0);  // no sleep at all
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(clock.nowMs(), 3'600'250);
    EXPECT_EQ(clock.sleptMs(), 3'600'250);
    EXPECT_EQ(clock.sleeps(), 2);
    clock.advance(50ms);
    EXPECT_EQ(clock.nowMs(), 3'600'300);
    EXPECT_EQ(clock.sleptMs(), 3'600'250);  // advancing is not sleeping
}

TEST(VirtualClock, TimeWaitsForARunningThreadAndWakesSleepersInDeadlineOrder) {
    VirtualClock clock;
    std::mutex mutex;
    std::vector<std::pair<char, long long>> wakes;
    auto note = [&](char who) {
        std::lock_guard<std::mutex> lock(mutex);
        wakes.emplace_back(who, clock.nowMs());
    };
    {
        auto hold = std::make_unique<VirtualClock::Hold>(clock);  // both start at 0
        Attached slow(clock, [&] {
            clock.sleepMs(300);
            note('A');
        });
        Attached busy(clock, [&] {
            for (int i = 0; i < 3; ++i) {
                clock.sleepMs(100);
                // Real work between two sleeps: A's deadline must not come meanwhile.
                std::this_thread::sleep_for(5ms);
                note('B');
            }
        });
        hold.reset();
    }
    ASSERT_EQ(wakes.size(), 4u);
    EXPECT_EQ(wakes[0], std::make_pair('B', 100LL));
    EXPECT_EQ(wakes[1], std::make_pair('B', 200LL));
    // At 300 both run; either may note first.
    EXPECT_EQ(wakes[2].second, 300);
    EXPECT_EQ(wakes[3].second, 300);
    EXPECT_EQ(clock.attachedThreads(), 0);
}

TEST(VirtualClock, ANotifiedWaiterRunsBeforeTimeMovesOn) {
    VirtualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    int sent = 0;
    std::vector<long long> received;
    constexpr int kRounds = 50;
    {
        auto hold = std::make_unique<VirtualClock::Hold>(clock);
        Attached waiter(clock, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            for (int i = 1; i <= kRounds; ++i) {
                const bool got = clock.waitFor(lock, cv, 1000ms, [&] { return sent >= i; });
                received.push_back(got ? clock.nowMs() : -1);
            }
        });
        Attached sender(clock, [&] {
            for (int i = 1; i <= kRounds; ++i) {
                clock.sleepMs(10);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++sent;
                }
                clock.notifyAll(cv);
                // Waits at once again: time must not jump to its next deadline before
                // the waiter has taken the news.
            }
        });
        hold.reset();
    }
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], 10 * (i + 1)) << i;
}

TEST(VirtualClock, AWaitNobodyAnswersEndsExactlyAtItsDeadline) {
    VirtualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    bool result = true;
    long long endedAt = -1;
    {
        Attached waiter(clock, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            result = clock.waitFor(lock, cv, 750ms, [] { return false; });
            endedAt = clock.nowMs();
        });
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(endedAt, 750);
}

TEST(VirtualClock, AHoldKeepsTimeStillUntilItIsReleased) {
    VirtualClock clock;
    std::atomic<long long> wokeAt{-1};
    {
        std::unique_ptr<VirtualClock::Hold> hold = std::make_unique<VirtualClock::Hold>(clock);
        Attached sleeper(clock, [&] {
            clock.sleepMs(40);
            wokeAt = clock.nowMs();
        });
        // Once the sleeper waits, only the hold keeps time from jumping to its deadline.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (clock.waiting() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_EQ(clock.waiting(), 1);
        EXPECT_EQ(wokeAt.load(), -1);
        EXPECT_EQ(clock.nowMs(), 0);
        hold.reset();
    }
    EXPECT_EQ(wokeAt.load(), 40);
}

}  // namespace
}  // namespace kestro
