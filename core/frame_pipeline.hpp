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
//    s once the frame ahead of it has begun stage s itself (or once it has
//    no frame ahead). A stage counter counts stages begun, not ended; for a
//    serial stage the two are the same only because a serial stage runs to
//    its end inside `advance` before the counter of any other frame is
//    looked at, so the frame ahead has ended s by then. Waiting for the
//    frame ahead to begin a later stage is not needed, and a serial last
//    stage has no later stage to wait for. A serial stage that returned
//    before its work was done (handed to the pool, say) would let the next
//    frame into it while the work still ran.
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
//    pipeline takes no more frames: every step after the one that reported
//    the failure returns the "stopped" error, finish too, with or without
//    frames in flight.
//    Which failure is reported when several meet: the first in time. They
//    meet when a stage that began before the first failure fails too, while
//    the pipeline waits for it: a parallel stage running on the pool, or the
//    serial stage the calling thread is in (it looks for a failure before a
//    stage, not during one). A failure counts from the moment it halts the
//    pipeline, and the first to set `halted_by_any_` is the first failure:
//    a parallel stage's exception once its worker has caught it; a failure
//    on the calling thread once that thread has it in hand (a serial
//    stage's error once the stage has returned it, an exception once it
//    has left the stage, the pool or the pipeline's own step).
//    a. When a parallel stage threw first, an exception of a parallel stage
//       is reported: the oldest frame's in flight that holds one (not
//       necessarily the first thrown: the order frames entered decides, as
//       for every result). A serial stage's error or an exception on the
//       calling thread that came later is dropped, so an exception thrown
//       first is never lost for a later error.
//    b. When the calling thread met the first failure, that one is
//       reported, error or exception; exceptions of parallel stages that
//       came later are dropped.
//    c. The pool's exception met while the pipeline waits for its running
//       stages is dropped, except in place of an error value (a serial
//       stage's error, or the "stopped" error when nothing else is left to
//       report): an exception is never turned into an error value. It comes
//       from another user of the pool, thrown at a time the pipeline cannot
//       know.
//    "The pool's exception" is one a submitted task threw that the pool
//    hands to whoever waits next; the pipeline's own tasks never throw, so
//    it comes from another user of the same pool.
//    Two flags say that the pipeline stopped, named by who sets them:
//    `stopped_by_caller_`, set only by the calling thread (in stop) once it
//    has begun reporting a failure: every later step returns the "stopped"
//    error at once; and `halted_by_any_`, set by a worker whose stage threw
//    or by the calling thread in stop, before it waits for the running
//    stages: no stage begins after it, the calling thread, seeing it before
//    a stage, reports the failure, and its first setter made the first
//    failure.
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
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace workers {

namespace inject {
// Allocating a new slot for a frame (next, push) fails as when memory runs
// out (std::bad_alloc); counted as the counters in core/workers.hpp.
inline std::atomic<unsigned> failing_slot{0};
}  // namespace inject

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

    // Whether a failure has stopped the pipeline (rule 4), from any thread:
    // a stage that has begun may end early once it holds.
    bool halted() const { return halted_by_any_.load(std::memory_order_acquire); }

    // Runs every frame through every stage.
    Result<void> finish() {
        return guarded([&]() -> Result<void> {
            if (stopped_by_caller_) return std::unexpected(stopped());  // even with no frame in flight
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
            if (inject::fires(inject::failing_slot)) throw std::bad_alloc();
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
        if (std::exception_ptr e = stop(nullptr)) std::rethrow_exception(e);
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
                    if (std::exception_ptr e = stop(nullptr)) std::rethrow_exception(e);
                    return r;
                }
            }
        }
        return {};
    }

    // Whether frame k may begin its next stage, a serial one (rule 2): the
    // frame ahead has begun that stage, and so, serial stages running to
    // their end inside advance, has ended it.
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

    // Step: stops the pipeline after a failure (rule 4) and waits for every
    // parallel stage. `failure` is the exception the calling thread has in
    // hand; null for a serial stage's error, or for a halt seen before a
    // stage. Returns the exception to report, or null to report the error.
    std::exception_ptr stop(std::exception_ptr failure) {
        // Stopped already: what leaves is the report, on its way out of an
        // outer step (push's next or start).
        if (stopped_by_caller_) return failure;
        // Whoever set the flag first made the first failure: a worker whose
        // stage threw, or this thread, now.
        const bool parallel_first = halted_by_any_.exchange(true, std::memory_order_acq_rel);
        stopped_by_caller_ = true;
        std::exception_ptr pool_failure = wait_idle();
        if (parallel_first) {
            for (auto& s : window_)
                if (s->thrown) return std::exchange(s->thrown, nullptr);
        }
        return failure ? failure : pool_failure;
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
    // begin, and its first setter decides what is reported.
    std::atomic<bool> halted_by_any_{false};
};

}  // namespace workers
