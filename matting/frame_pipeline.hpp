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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dovrath {

// Record numbers handed from one step to the next. Taking waits for a record
// until the giving side has closed the handoff and none is left.
class Handoff {
public:
    void give(std::size_t record) {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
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
        ready_.wait(lock, [this] { return !records_.empty() || closed_; });
        if (records_.empty()) return std::nullopt;
        const std::size_t r = records_.front();
        records_.pop_front();
        return r;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::size_t> records_;
    bool closed_ = false;
};

template <class Work>
class FramePipeline {
public:
    // Three records: one being loaded, one in the network, one being written.
    explicit FramePipeline(std::size_t records = 3) : work_(records < 1 ? 1 : records) {}

    // Runs frames 0 .. count - 1 through load(work, i) -> bool, infer(work)
    // and finish(work); see the rules at the top.
    template <class Load, class Infer, class Finish>
    void run(std::int64_t count, Load&& load, Infer&& infer, Finish&& finish) {
        Handoff free, loaded, inferred;
        for (std::size_t r = 0; r < work_.size(); ++r) free.give(r);
        stop_ = false;
        first_error_ = nullptr;

        std::thread loader([&] {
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
        std::thread finisher([&] {
            while (const auto r = inferred.take()) {
                if (stopped()) continue;  // drop what is left after a failure
                try {
                    finish(work_[*r]);
                } catch (...) {
                    fail(std::current_exception(), free);
                    continue;
                }
                free.give(*r);
            }
        });
        while (const auto r = loaded.take()) {
            if (!stopped()) {
                try {
                    infer(work_[*r]);
                } catch (...) {
                    fail(std::current_exception(), free);
                }
            }
            inferred.give(*r);
        }
        inferred.close();
        loader.join();
        finisher.join();
        if (first_error_) std::rethrow_exception(first_error_);
    }

private:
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
};

}  // namespace dovrath
