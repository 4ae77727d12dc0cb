#pragma once
// Two connected in-memory ends: whatever one end writes, the other end reads. The link
// gets one end as its transport (library()); the test plays the generator on the other
// (peer()): it reads what the link wrote frame by frame, sends bytes back, or sets an
// answer that replies to each frame as it arrives.
//
// Faults on demand, per end:
//   setChunkSize(n)   at most n bytes arrive at a time: the next n become readable only
//                     after the reader has taken these and waited for input again, the
//                     way bytes come off a serial line in pieces;
//   failAfter(op, n)  the end's reads or writes succeed n more times, then every one
//                     fails (a write delivers nothing and returns 0; a read takes nothing
//                     and returns 0) until failAfter(op, kNever);
//   close()           closes both ends: waits return, writes fail, isOpen() is false;
//   MemoryPair::open() opens them again, empty (what either end had queued is gone),
//                     the way a port closed and opened anew starts with nothing.
// waitForInput takes a time limit (negative: none) and returns early on input,
// cancelWait() and close(). The limit runs on the pair's clock (the system clock unless
// one is given): on a VirtualClock a reader waiting for input lets time move on.
// awaitEmptyWaits(n, limit) lets a test wait until a reader has run out of input n times
// on an end, to act while it is blocked there.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/byte_transport.h"
#include "platform/clock.h"

namespace kestro::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

class MemoryPair {
    struct Shared;

public:
    enum class Op { Read, Write };
    static constexpr int kNever = -1;

    class End : public ByteTransport {
    public:
        // Bytes -> the bytes this end sends back (nothing when empty).
        using Answer = std::function<Bytes(const Bytes& frame)>;

        // ByteTransport: the link's side of the end.
        bool isOpen() const override {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            return shared_->open;
        }
        // One frame to the other end; answered there (from the writing thread, before
        // this returns) when the other end has an answer set.
        int write(const std::uint8_t* data, int count) override {
            if (count < 0 || (count > 0 && !data)) return 0;
            Bytes frame(data, data + count);
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                if (!shared_->open || spend(writesLeft_)) return 0;
                End& to = other();
                to.inbox_.insert(to.inbox_.end(), frame.begin(), frame.end());
                to.frames_.push_back(frame);
                answer = to.answer_;
            }
            shared_->notify();
            if (answer) {
                const Bytes reply = answer(frame);
                if (!reply.empty()) other().send(reply);
            }
            return count;
        }
        int bytesInQueue() override {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            return shared_->open ? static_cast<int>(readable()) : 0;
        }
        int read(std::uint8_t* buffer, int count) override {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (count <= 0 || !buffer || readable() == 0 || spend(readsLeft_)) return 0;
            const std::size_t n = std::min(readable(), static_cast<std::size_t>(count));
            std::copy_n(inbox_.begin(), n, buffer);
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
            if (chunk_ > 0) window_ -= n;
            return static_cast<int>(n);
        }
        bool waitForInput(int timeoutMs) override {
            std::unique_lock<std::mutex> lock(shared_->mutex);
            if (inbox_.empty()) {
                ++emptyWaits_;
                shared_->changed.notify_all();
            }
            const auto ready = [&] { return !inbox_.empty() || cancelled_ || !shared_->open; };
            const Clock::TimePoint deadline =
                timeoutMs < 0 ? Clock::kNever : shared_->clock.deadlineIn(Clock::Duration(timeoutMs));
            shared_->clock.waitUntil(lock, shared_->changed, deadline, ready);
            cancelled_ = false;
            if (!shared_->open) return false;
            if (chunk_ > 0 && window_ == 0) window_ = std::min(inbox_.size(), chunk_);
            return readable() > 0;
        }
        void cancelWait() override {
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                cancelled_ = true;
            }
            shared_->notify();
        }

        // The test's side.
        // Sends bytes to the other end as one frame (no fault of this end applies).
        void send(const Bytes& bytes) {
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                if (!shared_->open) return;
                End& to = other();
                to.inbox_.insert(to.inbox_.end(), bytes.begin(), bytes.end());
                to.frames_.push_back(bytes);
            }
            shared_->notify();
        }
        void setAnswer(Answer answer) {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            answer_ = std::move(answer);
        }
        // Every frame written to this end so far, oldest first (read or not).
        std::vector<Bytes> frames() const {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            return frames_;
        }
        void clearFrames() {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            frames_.clear();
        }
        void setChunkSize(std::size_t bytes) {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            chunk_ = bytes;
            window_ = 0;
        }
        void failAfter(Op op, int operations) {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            (op == Op::Read ? readsLeft_ : writesLeft_) = operations;
        }
        void close() { shared_->close(); }
        // Waits until waitForInput has been called on this end with nothing queued at
        // least count times in all; false when the limit passed first.
        bool awaitEmptyWaits(int count, std::chrono::milliseconds limit) {
            std::unique_lock<std::mutex> lock(shared_->mutex);
            return shared_->changed.wait_for(lock, limit, [&] { return emptyWaits_ >= count; });
        }

    private:
        friend class MemoryPair;
        End(Shared* shared, int side) : shared_(shared), side_(side) {}

        End& other() const { return *shared_->ends[1 - side_]; }
        // Bytes a read may take now (the mutex held).
        std::size_t readable() const { return chunk_ > 0 ? std::min(window_, inbox_.size()) : inbox_.size(); }
        // Counts one operation against a budget; true when it must fail.
        static bool spend(int& left) {
            if (left == kNever) return false;
            if (left == 0) return true;
            --left;
            return false;
        }

        Shared* shared_;
        int side_;
        std::deque<std::uint8_t> inbox_;
        std::vector<Bytes> frames_;
        Answer answer_;
        bool cancelled_ = false;
        std::size_t chunk_ = 0;   // 0: everything queued is readable
        std::size_t window_ = 0;  // bytes of the current chunk not yet read
        int readsLeft_ = kNever;
        int writesLeft_ = kNever;
        int emptyWaits_ = 0;
    };

    explicit MemoryPair(Clock& clock = systemClock()) : shared_(std::make_unique<Shared>(clock)) {
        shared_->ends[0].reset(new End(shared_.get(), 0));
        shared_->ends[1].reset(new End(shared_.get(), 1));
    }
    MemoryPair(const MemoryPair&) = delete;
    MemoryPair& operator=(const MemoryPair&) = delete;

    End& library() { return *shared_->ends[0]; }
    End& peer() { return *shared_->ends[1]; }
    void close() { shared_->close(); }
    void open() { shared_->reopen(); }

private:
    struct Shared {
        explicit Shared(Clock& c) : clock(c) {}
        Clock& clock;
        std::mutex mutex;
        std::condition_variable changed;
        bool open = true;
        std::unique_ptr<End> ends[2];

        void close() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                open = false;
            }
            notify();
        }
        void reopen() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                open = true;
                for (auto& end : ends) {
                    end->inbox_.clear();
                    end->window_ = 0;
                    end->cancelled_ = false;
                }
            }
            notify();
        }
        void notify() { clock.notifyAll(changed); }
    };
    std::unique_ptr<Shared> shared_;
};

// Generator framing, for the peer's answers and for expected frames.
inline std::uint8_t sum8(const Bytes& bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum & 0xFF);
}

// An ASCII message or command frame: text, ETX, the 8-bit sum of both.
inline Bytes message(std::string_view text) {
    Bytes f(text.begin(), text.end());
    f.push_back(0x03);
    f.push_back(sum8(f));
    return f;
}

// The command text of a well-formed message frame; false for anything else.
inline bool messageText(const Bytes& frame, std::string* text) {
    if (frame.size() < 2) return false;
    const std::string t(frame.begin(), frame.end() - 2);
    if (message(t) != frame) return false;
    *text = t;
    return true;
}

// A data-bag frame with its checksum: 01, index, length (2 bytes), data, sum.
inline Bytes bagFrame(std::uint8_t index, const Bytes& data) {
    Bytes f;
    f.reserve(data.size() + 5);
    f.push_back(0x01);
    f.push_back(index);
    f.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
    for (std::uint8_t b : data) f.push_back(b);
    f.push_back(sum8(f));
    return f;
}

}  // namespace kestro::test
