#pragma once
// An ordered pipeline of three steps for a numbered sequence of frames:
// while frame i runs through the network on the calling thread, a loader
// thread decodes frame i + 1 and a finisher thread writes frame i - 1.
//
// The rules, which every part below keeps:
//  1. Each step sees the frames in order (0, 1, 2, ...), one at a time, and a
//     frame reaches a step only once the step before has finished with it.
//  2. The frames in flight share a fixed set of work records, handed round
//     in turn: a buffer kept in a record is allocated for the first frames
//     and reused by the ones after. No two steps touch one record at once.
//  3. A load that returns false is the last frame loaded. It still goes
//     through the other two steps (which report what went wrong), and no
//     later frame is started.
//  4. An exception in any step stops the run: no further frame is loaded or
//     worked on, both threads end, and `run` rethrows the first exception.
//  5. A thread the system refuses to start (too many threads, no memory for
//     its stack) does not end the run: its step runs on the calling thread
//     instead, between the frames it works on (the writing right after each
//     frame's network step; without the loader, all three steps frame by
//     frame), and the shortfall is reported once through the hook given.
//     The frames, the records and the order stay as in rules 1 to 4.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/workers.hpp"
#include "matting/memory.hpp"

namespace dovrath {

namespace inject {
// A counter set to k > 0 makes the k-th thread start of a FramePipeline
// from then on fail, once, as when the system has no room for a thread.
inline std::atomic<unsigned> failing_pipeline_thread{0};
}  // namespace inject

// Record numbers handed from one step to the next. Taking waits for a record
// until the giving side has closed the handoff and none is left. It holds
// at most the records there are, in room set aside at the start, so that
// handing a record on never allocates (and never throws) on the threads.
class Handoff {
public:
    explicit Handoff(std::size_t records) : ring_(records < 1 ? 1 : records) {}
    void give(std::size_t record) {
        {
            std::lock_guard lock(mutex_);
            ring_[(head_ + size_) % ring_.size()] = record;
            ++size_;
        }
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    std::optional<std::size_t> take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return size_ > 0 || closed_; });
        if (size_ == 0) return std::nullopt;
        const std::size_t r = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return r;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::size_t> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    bool closed_ = false;
};

template <class Work>
class FramePipeline {
public:
    // Three records: one being loaded, one in the network, one being written.
    explicit FramePipeline(std::size_t records = 3) : work_(records < 1 ? 1 : records) {}

    // Where a thread that could not start is reported (rule 5): a line
    // without final line feed. By default nothing is said.
    void onShortfall(std::function<void(const std::string&)> report) { report_ = std::move(report); }

    // Runs frames 0 .. count - 1 through load(work, i) -> bool, infer(work)
    // and finish(work); see the rules at the top.
    template <class Load, class Infer, class Finish>
    void run(std::int64_t count, Load&& load, Infer&& infer, Finish&& finish) {
        Handoff free(work_.size()), loaded(work_.size()), inferred(work_.size());
        for (std::size_t r = 0; r < work_.size(); ++r) free.give(r);
        stop_ = false;
        first_error_ = nullptr;

        std::optional<std::thread> loader = start([&] {
            try {
                for (std::int64_t i = 0; i < count && !stopped(); ++i) {
                    const auto r = free.take();
                    if (!r || stopped()) break;
                    const bool more = load(work_[*r], i);
                    loaded.give(*r);
                    if (!more) break;
                }
            } catch (...) {
                fail(std::current_exception(), free);
            }
            loaded.close();
        });
        if (!loader) {
            shortfall("the thread that reads the frames", "reading, matting and writing each frame in turn");
            runInTurn(count, load, infer, finish);
            return;
        }
        // Writes one record's matte and hands the record back; after a
        // failure the record is dropped.
        auto finishOne = [&](std::size_t r) {
            if (stopped()) return;
            try {
                finish(work_[r]);
            } catch (...) {
                fail(std::current_exception(), free);
                return;
            }
            free.give(r);
        };
        std::optional<std::thread> finisher = start([&] {
            while (const auto r = inferred.take()) finishOne(*r);
        });
        if (!finisher) shortfall("the thread that writes the mattes", "writing each after its network step");
        while (const auto r = loaded.take()) {
            if (!stopped()) {
                try {
                    infer(work_[*r]);
                } catch (...) {
                    fail(std::current_exception(), free);
                }
            }
            if (finisher) inferred.give(*r);
            else finishOne(*r);
        }
        inferred.close();
        loader->join();
        if (finisher) finisher->join();
        if (first_error_) std::rethrow_exception(first_error_);
    }

private:
    // A thread running `body`, or none when the system refuses to start one.
    template <class Body>
    std::optional<std::thread> start(Body&& body) {
        std::thread t;
        const int refused = inject::fires(inject::failing_pipeline_thread)
                                ? EAGAIN
                                : workers::start_thread(t, std::forward<Body>(body));
        if (refused == 0) return t;
        refused_ = refused;
        return std::nullopt;
    }

    // Says that a thread could not start. Saying so is not worth ending the
    // run over (a thread may be running that must be joined first): a
    // report that fails is dropped.
    void shortfall(const char* which, const char* instead) noexcept {
        if (!report_) return;
        try {
            std::string line = "could not start ";
            line += which;
            line += " (";
            line += std::strerror(refused_);
            line += "); going on with fewer threads, ";
            line += instead;
            report_(line);
        } catch (...) {
        }
    }

    // Every step on the calling thread, frame by frame (rules 1 to 4 hold
    // trivially: one thread, records taken in turn).
    template <class Load, class Infer, class Finish>
    void runInTurn(std::int64_t count, Load& load, Infer& infer, Finish& finish) {
        for (std::int64_t i = 0; i < count; ++i) {
            Work& w = work_[static_cast<std::size_t>(i) % work_.size()];
            const bool more = load(w, i);
            infer(w);
            finish(w);
            if (!more) break;
        }
    }

    bool stopped() {
        std::lock_guard lock(error_mutex_);
        return stop_;
    }
    // Keeps the first exception and stops the run; closing the free records
    // wakes a loader waiting for one.
    void fail(std::exception_ptr e, Handoff& free) {
        {
            std::lock_guard lock(error_mutex_);
            if (!first_error_) first_error_ = std::move(e);
            stop_ = true;
        }
        free.close();
    }

    std::vector<Work> work_;
    std::mutex error_mutex_;
    bool stop_ = false;
    std::exception_ptr first_error_;
    std::function<void(const std::string&)> report_;
    int refused_ = 0;  // why the last thread could not start, an errno value
};

}  // namespace dovrath
