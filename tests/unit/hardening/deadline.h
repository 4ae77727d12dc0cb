#pragma once
// Runs a call that must not block on a thread of its own and waits for it with a
// deadline: a regression fails the test instead of hanging it. `release` is run when the
// deadline passed, to free the stuck call (open a FIFO's other end, close a server).

#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace kestro::test {

template <typename T>
std::optional<T> callWithin(std::chrono::milliseconds limit, std::function<T()> call,
                            const std::function<void()>& release) {
    auto result = std::async(std::launch::async, std::move(call));
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    // Stuck: free it so the thread can be joined, and report the hang.
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) release();
    result.get();
    return std::nullopt;
}

}  // namespace kestro::test
