// Frames in flight through the stages of a pass: the scheduling of the
// build's passes over the worker pool (core/workers.hpp).
//
// A pass pushes its frames in order; each frame goes through a fixed list
// of stages, some run on the pool (parallel), some on the calling thread
// (serial). `Error` is what a serial stage returns on failure; it must be
// constructible from a std::string (the pipeline's own "stopped" error).
//
// Its rules, which every step below keeps:
// 1. Frames enter in order (next, then start) and leave in the same order;
//    at most `most_in_flight` frames are between entering and leaving.
// 2. Every frame goes through the stages in their order, one stage at a
//    time. A parallel stage runs on the pool; a serial stage runs on the
//    calling thread and takes the frames in the order they entered. So every
//    serial stage sees the frames in the same order whatever the number of
//    threads, and the results come out the same.
//    The serial stage's turn (serial_turn): a frame may begin serial stage
//    s once the frame ahead of it has begun a later stage. A stage counter
//    counts stages begun, not ended; for a serial stage the two are the
//    same only because a serial stage runs to its end inside `advance`
//    before the counter of any other frame is looked at. A serial stage
//    that returned before its work was done (handed to the pool, say) would
//    let the next frame into it while the work still ran.
// 3. Only the calling thread touches the window and the slots' stage
//    counters. A worker running a parallel stage touches only that slot's
//    job, its `thrown` and the pipeline's `halted_by_any_` flag, and hands
//    the slot back by clearing `running` as its very last act, inside the
//    pool task, so that the pool's waking rule (core/workers.hpp) wakes a
//    caller waiting for it.
// 4. The first failure stops the pipeline: no stage begins after it. A
//    failure is an error of a serial stage, an exception of any stage, or
//    one of the pipeline's own (a task the pool cannot queue, a slot that
//    cannot be allocated, an exception the pool hands over while a stage is
//    awaited). A parallel stage queued before the failure is skipped when
//    its turn comes, and the calling thread looks for a failure before
//    every stage it starts, older frames' included. The failure is reported
//    only once no parallel stage runs any more, as an error returned or an
//    exception rethrown from next, start, push or finish. A stopped
//    pipeline takes no more frames.
//    Which failure is reported when several meet (the first one stopped
//    the pipeline; the others came up while it waited for the running
//    stages):
//    a. An exception that left a step on the calling thread (a serial
//       stage's, one of the pipeline's own, or the pool's handed over while
//       a stage was awaited) is reported; exceptions of parallel stages and
//       of the pool met while stopping are dropped.
//    b. Otherwise, when a parallel stage threw first, the exception of the
//       oldest frame in flight that holds one is reported (not necessarily
//       the first thrown: the order frames entered decides, as for every
//       result); without one, an exception the pool handed over, else the
//       "stopped" error.
//    c. A serial stage's error is reported unless the pool handed over an
//       exception while the running stages finished: an exception is never
//       turned into an error value. Exceptions of parallel stages that
//       began before the error are dropped.
//    "The pool's exception" is one a submitted task threw that the pool
//    hands to whoever waits next; the pipeline's own tasks never throw, so
//    it comes from another user of the same pool.
//    Two flags say that the pipeline stopped, named by who sets them:
//    `stopped_by_caller_`, set only by the calling thread (in stop) once it
//    has begun reporting a failure: every later step returns the "stopped"
//    error at once; and `halted_by_any_`, set by a worker whose stage threw
//    or by the calling thread in stop: no stage begins after it, and the
//    calling thread, seeing it before a stage, reports the failure.
// 5. The pipeline is not left, not even by an exception, while a parallel
//    stage runs: the destructor waits for them.
// Jobs are recycled and keep their buffers.
#pragma once

#include "core/workers.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace workers {

template <class Job, class Error>
class FramePipeline {
public:
    template <class T>
    using Result = std::expected<T, Error>;

    struct Stage {
        std::function<void(Job&)> parallel;                   // or
        std::function<Result<void>(Job&)> serial;
    };

    FramePipeline(Pool& pool, std::vector<Stage> stages, std::size_t most_in_flight)
        : pool_(pool), stages_(std::move(stages)), most_in_flight_(std::max<std::size_t>(most_in_flight, 1)) {}
    ~FramePipeline() { (void)wait_idle(); }
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // A job for the next frame, once there is room: fill it, then start().
    Result<Job*> next() {
        return guarded([&]() -> Result<Job*> {
            while (window_.size() >= most_in_flight_) {
                if (auto r = step(true); !r) return std::unexpected(std::move(r.error()));
            }
            if (stopped_by_caller_) return std::unexpected(stopped());
            return admit().job.get();
        });
    }

    // Starts the stages the new frame, and any other, may run now.
    Result<void> start() {
        return guarded([&] { return step(false); });
    }

    // next() and start() for a job that needs nothing but its frame.
    template <class Frame>
    Result<void> push(Frame&& frame) {
        return guarded([&]() -> Result<void> {
            auto job = next();
            if (!job) return std::unexpected(std::move(job.error()));
            (*job)->frame = std::forward<Frame>(frame);
            return start();
        });
    }

    // Runs every frame through every stage.
    Result<void> finish() {
        return guarded([&]() -> Result<void> {
            while (!window_.empty()) {
                if (auto r = step(true); !r) return r;
            }
            return {};
        });
    }

private:
    struct Slot {
        std::unique_ptr<Job> job = std::make_unique<Job>();
        std::size_t stage = 0;          // stages begun; the last one may still run
        bool awaited = false;           // a parallel stage was started and not yet seen to end
        std::atomic<bool> running{false};
        std::exception_ptr thrown;      // by its parallel stage; read once `running` is clear
    };

    static Error stopped() { return Error(std::string("the frame pipeline stopped after an earlier failure")); }

    // Every exception that leaves a public step stops the pipeline first
    // (rules 4 and 5), wherever it came from.
    template <class F>
    auto guarded(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            std::rethrow_exception(stop(std::current_exception()));
        }
    }

    // Step: a frame enters, in a recycled slot when there is one.
    Slot& admit() {
        std::unique_ptr<Slot> slot;
        if (!free_.empty()) {
            slot = std::move(free_.back());
            free_.pop_back();
            slot->stage = 0;
        } else {
            slot = std::make_unique<Slot>();
        }
        window_.push_back(std::move(slot));
        return *window_.back();
    }

    // Step: one round of work. Runs every stage that may run now and lets
    // finished frames leave; with `block`, when nothing could be done, waits
    // for a parallel stage to end.
    Result<void> step(bool block) {
        if (stopped_by_caller_) return std::unexpected(stopped());
        for (;;) {
            bool moved = false;
            if (auto r = advance(moved); !r) return r;
            if (retire()) moved = true;
            if (moved) continue;
            if (block) await_a_stage();
            return {};
        }
    }

    // The pipeline has halted (rule 4): once no stage runs, the oldest
    // frame's exception leaves.
    Result<void> report_failure() {
        std::exception_ptr other = stop(nullptr);
        for (auto& s : window_)
            if (s->thrown) std::rethrow_exception(std::exchange(s->thrown, nullptr));
        if (other) std::rethrow_exception(other);
        return std::unexpected(stopped());
    }

    // Step: starts or runs, frame by frame from the oldest, every stage
    // whose turn it is (rule 2); looks for a failure before each (rule 4).
    Result<void> advance(bool& moved) {
        for (std::size_t k = 0; k < window_.size(); ++k) {
            Slot& slot = *window_[k];
            if (halted_by_any_.load(std::memory_order_acquire)) return report_failure();
            if (slot.running.load(std::memory_order_acquire)) continue;
            slot.awaited = false;
            while (slot.stage < stages_.size()) {
                if (halted_by_any_.load(std::memory_order_acquire)) return report_failure();
                const Stage& stage = stages_[slot.stage];
                if (stage.parallel) {
                    start_parallel(slot, stage.parallel);
                    moved = true;
                    break;
                }
                if (!serial_turn(k)) break;
                ++slot.stage;
                moved = true;
                Result<void> r = stage.serial(*slot.job);  // an exception stops the pipeline (guarded)
                if (!r) {
                    if (auto other = stop(nullptr)) std::rethrow_exception(other);
                    return r;
                }
            }
        }
        return {};
    }

    // Whether frame k may begin its next stage, a serial one (rule 2): the
    // frame ahead has begun a later stage, and so, serial stages running to
    // their end inside advance, has ended this one.
    bool serial_turn(std::size_t k) const { return k == 0 || window_[k - 1]->stage > window_[k]->stage; }

    // Step: hands a slot's parallel stage to the pool. A stage whose turn
    // comes after a failure does not run (rule 4).
    void start_parallel(Slot& slot, const std::function<void(Job&)>& fn) {
        slot.running.store(true, std::memory_order_relaxed);
        Slot* sp = &slot;
        try {
            pool_.submit([this, sp, &fn] {
                if (!halted_by_any_.load(std::memory_order_acquire)) {
                    try {
                        fn(*sp->job);
                    } catch (...) {
                        sp->thrown = std::current_exception();
                        halted_by_any_.store(true, std::memory_order_release);
                    }
                }
                sp->running.store(false, std::memory_order_release);  // the slot is the caller's again
            });
        } catch (...) {
            // Not queued: nothing will clear the flag but this.
            slot.running.store(false, std::memory_order_relaxed);
            throw;
        }
        ++slot.stage;
        slot.awaited = true;
    }

    // Step: the frames at the front that passed every stage leave (rule 1).
    bool retire() {
        bool left = false;
        while (!window_.empty() && window_.front()->stage == stages_.size() &&
               !window_.front()->running.load(std::memory_order_acquire)) {
            if (window_.front()->thrown) break;  // advance reports it
            free_.push_back(std::move(window_.front()));
            window_.pop_front();
            left = true;
        }
        return left;
    }

    // Step: waits until a parallel stage started earlier has ended.
    void await_a_stage() {
        const auto ended = [this] {
            for (const auto& s : window_)
                if (s->awaited && !s->running.load(std::memory_order_acquire)) return true;
            return false;
        };
        bool any = false;
        for (const auto& s : window_) any = any || s->awaited;
        if (any) pool_.wait_until(ended);
    }

    // Step: stops the pipeline after a failure (rule 4): waits for every
    // parallel stage, and returns the exception to report, `failure` or one
    // that came up meanwhile.
    std::exception_ptr stop(std::exception_ptr failure) {
        stopped_by_caller_ = true;
        halted_by_any_.store(true, std::memory_order_release);
        std::exception_ptr other = wait_idle();
        return failure ? failure : other;
    }

    // Waits until no parallel stage runs (rule 5). An exception the pool
    // hands over meanwhile is returned, not thrown, so that the wait
    // always completes.
    std::exception_ptr wait_idle() {
        const auto idle = [this] {
            for (const auto& s : window_)
                if (s->running.load(std::memory_order_acquire)) return false;
            return true;
        };
        std::exception_ptr first;
        for (;;) {
            try {
                pool_.wait_until(idle);
                return first;
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
    }

    Pool& pool_;
    std::vector<Stage> stages_;
    std::size_t most_in_flight_;
    std::deque<std::unique_ptr<Slot>> window_;  // frames in flight, oldest first
    std::vector<std::unique_ptr<Slot>> free_;   // slots to recycle
    // Rule 4's two flags. Set by the calling thread alone, in stop(): the
    // failure is being or has been reported; later steps fail at once.
    bool stopped_by_caller_ = false;
    // Set at the first failure, by a worker whose stage threw or by the
    // calling thread in stop(); a stage whose turn comes after it does not
    // begin.
    std::atomic<bool> halted_by_any_{false};
};

}  // namespace workers
