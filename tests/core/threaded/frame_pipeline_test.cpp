// The ordered frame pipeline: serial stages see the frames in order
// whatever the threads, no more frames are in flight than allowed, and a
// failure in any stage reaches the caller only once no stage runs any more.
// Runs under ThreadSanitizer (this folder is labelled threaded).
#include "core/frame_pipeline.hpp"
#include "support/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <new>
#include <optional>
#include <string>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What a serial stage reports when it refuses a frame.
struct Refusal {
    std::string message;
    explicit Refusal(std::string m) : message(std::move(m)) {}
};
template <class Job>
using FramePipeline = workers::FramePipeline<Job, Refusal>;
using Result = std::expected<void, Refusal>;

struct Job {
    int frame = -1;
    std::uint64_t value = 0;
};

struct Record {
    std::vector<int> first_serial;   // frames as the first serial stage saw them
    std::vector<std::uint64_t> out;  // the last stage's values, in its order
    std::atomic<int> running{0};     // parallel stages running now
    std::atomic<int> most_running{0};
    int entered = 0;
    int most_in_flight = 0;
};

// A short, uneven pause, so that frames overtake one another on the pool.
void jitter(int frame) { std::this_thread::sleep_for(std::chrono::microseconds((frame * 7919) % 300)); }

std::uint64_t mix(std::uint64_t v) { return (v ^ (v >> 7)) * 0x9E3779B97F4A7C15ull + 1; }

// parallel, serial, parallel, serial: the values depend on the order of the
// serial stages, so any reordering changes them.
std::vector<FramePipeline<Job>::Stage> stages(Record& rec, std::uint64_t& chain, int fail_parallel = -1,
                                              int fail_serial = -1) {
    auto parallel = [&rec, fail_parallel](Job& j) {
        const int now = rec.running.fetch_add(1) + 1;
        int seen = rec.most_running.load();
        while (now > seen && !rec.most_running.compare_exchange_weak(seen, now)) {
        }
        jitter(j.frame);
        j.value = mix(j.value + static_cast<std::uint64_t>(j.frame));
        rec.running.fetch_sub(1);
        if (j.frame == fail_parallel) throw std::bad_alloc();
    };
    return {{parallel, {}},
            {{},
             [&rec, &chain, fail_serial](Job& j) -> Result {
                 rec.first_serial.push_back(j.frame);
                 if (j.frame == fail_serial) return std::unexpected(Refusal("frame refused"));
                 chain = mix(chain + j.value);
                 j.value = chain;
                 return {};
             }},
            {parallel, {}},
            {{},
             [&rec](Job& j) -> Result {
                 rec.out.push_back(j.value);
                 return {};
             }}};
}

Result feed(FramePipeline<Job>& p, Record& rec, int frames) {
    for (int f = 0; f < frames; ++f) {
        auto job = p.next();
        if (!job) return std::unexpected(std::move(job.error()));
        (*job)->frame = f;
        (*job)->value = 0;
        ++rec.entered;
        rec.most_in_flight = std::max(rec.most_in_flight, rec.entered - static_cast<int>(rec.out.size()));
        if (auto r = p.start(); !r) return r;
    }
    return p.finish();
}

struct Shape {
    unsigned threads;
    std::size_t in_flight;
};

class PipelineShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(PipelineShapes, SerialStagesSeeTheFramesInOrderAndTheResultsMatchOneThread) {
    constexpr int kFrames = 60;
    std::vector<std::uint64_t> expected;
    {
        workers::Pool one(1);
        Record rec;
        std::uint64_t chain = 0;
        FramePipeline<Job> p(one, stages(rec, chain), 1);
        ASSERT_TRUE(feed(p, rec, kFrames));
        expected = rec.out;
    }
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFrames));

    workers::Pool pool(GetParam().threads);
    Record rec;
    std::uint64_t chain = 0;
    {
        FramePipeline<Job> p(pool, stages(rec, chain), GetParam().in_flight);
        ASSERT_TRUE(feed(p, rec, kFrames));
    }
    std::vector<int> in_order(kFrames);
    for (int f = 0; f < kFrames; ++f) in_order[f] = f;
    EXPECT_EQ(rec.first_serial, in_order);
    EXPECT_EQ(rec.out, expected);
    EXPECT_LE(rec.most_in_flight, static_cast<int>(GetParam().in_flight));
    EXPECT_LE(rec.most_running.load(), static_cast<int>(GetParam().in_flight));
}

// A parallel stage that throws: the exception leaves the pipeline once no
// stage runs, and no later frame passed the serial stage.
TEST_P(PipelineShapes, AnExceptionInAParallelStageReachesTheCallerAfterEveryStageEnded) {
    workers::Pool pool(GetParam().threads);
    Record rec;
    std::uint64_t chain = 0;
    FramePipeline<Job> p(pool, stages(rec, chain, 5), GetParam().in_flight);
    EXPECT_THROW((void)feed(p, rec, 40), std::bad_alloc);
    EXPECT_EQ(rec.running.load(), 0) << "a stage still ran when the exception arrived";
    // Frames before the failing one may or may not have got there; none after.
    ASSERT_LE(rec.first_serial.size(), 5u);
    for (std::size_t i = 0; i < rec.first_serial.size(); ++i) EXPECT_EQ(rec.first_serial[i], static_cast<int>(i));
    // Stopped for good.
    EXPECT_FALSE(p.finish());
}

// A serial stage that refuses a frame: its error comes back, no stage runs
// any more, and no frame passes that stage after it.
TEST_P(PipelineShapes, ASerialErrorStopsThePipeline) {
    workers::Pool pool(GetParam().threads);
    Record rec;
    std::uint64_t chain = 0;
    FramePipeline<Job> p(pool, stages(rec, chain, -1, 7), GetParam().in_flight);
    auto r = feed(p, rec, 40);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "frame refused");
    EXPECT_EQ(rec.running.load(), 0);
    EXPECT_EQ(rec.first_serial, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(p.next());
}

// A stage the pool cannot queue (the queue cannot grow): the allocation
// failure leaves the pipeline once no stage runs, and the pipeline is
// stopped, so its destructor returns instead of waiting for a stage that
// was never queued.
TEST_P(PipelineShapes, AStageThatCannotBeQueuedStopsThePipeline) {
    if (GetParam().threads == 1) GTEST_SKIP() << "inline stages are never queued";
    for (const unsigned k : {1u, 2u, 5u, 11u}) {
        test_support::Watchdog dog("a stage that cannot be queued");
        workers::Pool pool(GetParam().threads);
        Record rec;
        std::uint64_t chain = 0;
        {
            FramePipeline<Job> p(pool, stages(rec, chain), GetParam().in_flight);
            workers::inject::failing_enqueue.store(k);
            EXPECT_THROW((void)feed(p, rec, 40), std::bad_alloc) << k;
            workers::inject::failing_enqueue.store(0);
            EXPECT_EQ(rec.running.load(), 0) << k;
            EXPECT_FALSE(p.next()) << k;
        }
        for (std::size_t i = 0; i < rec.first_serial.size(); ++i) EXPECT_EQ(rec.first_serial[i], static_cast<int>(i));
    }
}

// An exception the pool hands over while the pipeline waits for a stage
// (here: another task on the same pool that threw) stops the pipeline
// like a stage's own.
TEST_P(PipelineShapes, AnExceptionFromThePoolWhileAStageIsAwaitedStopsThePipeline) {
    if (GetParam().threads == 1) GTEST_SKIP() << "inline stages are never awaited";
    test_support::Watchdog dog("an exception while a stage is awaited");
    workers::Pool pool(GetParam().threads);
    Record rec;
    std::uint64_t chain = 0;
    FramePipeline<Job> p(pool, stages(rec, chain), GetParam().in_flight);
    pool.submit([] { throw std::runtime_error("another task failed"); });
    EXPECT_THROW((void)feed(p, rec, 40), std::runtime_error);
    EXPECT_EQ(rec.running.load(), 0) << "a stage still ran when the exception arrived";
    EXPECT_FALSE(p.next()) << "the pipeline was not stopped";
}

// A frame begins a serial stage once the frame ahead has begun that stage
// (and so, a serial stage running to its end on the calling thread, ended
// it): stage lists that end in a serial stage, or hold serial stages in a
// row, complete, and every serial stage sees the frames in order with the
// values of a one-thread run.
TEST_P(PipelineShapes, SerialStagesLastOrInARowCompleteAndSeeTheFramesInOrder) {
    constexpr int kFrames = 40;
    // P: parallel, S: serial.
    for (const std::string kinds : {"S", "PS", "SS", "PSS", "SPS", "PPS", "SSPS"}) {
        test_support::Watchdog dog("serial stages last or in a row");
        struct Run {
            std::vector<std::vector<int>> seen;  // per serial stage, the frames in its order
            std::vector<std::uint64_t> out;      // the last stage's values
        };
        // Each serial stage folds the frames in its own order into its own
        // chain: any reordering within a stage changes the values.
        const auto run = [&](unsigned threads, std::size_t in_flight) {
            Run r;
            std::vector<std::uint64_t> chains(kinds.size(), 0);
            std::vector<FramePipeline<Job>::Stage> list;
            for (const char kind : kinds) {
                if (kind == 'P') {
                    list.push_back({[](Job& j) {
                                        jitter(j.frame);
                                        j.value = mix(j.value + static_cast<std::uint64_t>(j.frame));
                                    },
                                    {}});
                    continue;
                }
                const std::size_t index = r.seen.size();
                r.seen.emplace_back();
                list.push_back({{}, [&r, &chains, index](Job& j) -> Result {
                                    r.seen[index].push_back(j.frame);
                                    chains[index] = mix(chains[index] + j.value);
                                    j.value = chains[index];
                                    if (index + 1 == r.seen.size()) r.out.push_back(j.value);
                                    return {};
                                }});
            }
            workers::Pool pool(threads);
            FramePipeline<Job> p(pool, std::move(list), in_flight);
            for (int f = 0; f < kFrames; ++f) {
                auto job = p.next();
                EXPECT_TRUE(job) << kinds;
                if (!job) return r;
                (*job)->frame = f;
                (*job)->value = 0;
                EXPECT_TRUE(p.start()) << kinds;
            }
            EXPECT_TRUE(p.finish()) << kinds;
            return r;
        };
        const Run one = run(1, 1);
        const Run many = run(GetParam().threads, GetParam().in_flight);
        std::vector<int> in_order(kFrames);
        for (int f = 0; f < kFrames; ++f) in_order[f] = f;
        ASSERT_FALSE(many.seen.empty());
        for (std::size_t i = 0; i < many.seen.size(); ++i) EXPECT_EQ(many.seen[i], in_order) << kinds << " serial stage " << i;
        ASSERT_EQ(one.out.size(), static_cast<std::size_t>(kFrames)) << kinds;
        EXPECT_EQ(many.out, one.out) << kinds;
    }
}

// A slot that cannot be allocated for the first frame, with no frame in
// flight: the allocation failure leaves that step, and every later step
// returns the "stopped" error, finish included.
TEST_P(PipelineShapes, ASlotThatCannotBeAllocatedStopsEveryLaterStep) {
    test_support::Watchdog dog("a slot that cannot be allocated");
    workers::Pool pool(GetParam().threads);
    Record rec;
    std::uint64_t chain = 0;
    FramePipeline<Job> p(pool, stages(rec, chain), GetParam().in_flight);
    workers::inject::failing_slot.store(1);
    EXPECT_THROW((void)p.next(), std::bad_alloc);
    workers::inject::failing_slot.store(0);
    const std::string stopped = "the frame pipeline stopped after an earlier failure";
    struct Later {
        const char* name;
        std::function<Result()> step;
    } const later[] = {
        {"finish", [&] { return p.finish(); }},
        {"start", [&] { return p.start(); }},
        {"next", [&]() -> Result {
             auto job = p.next();
             if (!job) return std::unexpected(job.error());
             return {};
         }},
        {"push", [&] { return p.push(3); }},
        {"finish again", [&] { return p.finish(); }},
    };
    for (const auto& step : later) {
        const Result r = step.step();
        ASSERT_FALSE(r) << step.name << " succeeded after the pipeline stopped";
        EXPECT_EQ(r.error().message, stopped) << step.name;
    }
    EXPECT_TRUE(rec.first_serial.empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, PipelineShapes,
                         ::testing::Values(Shape{1, 1}, Shape{2, 1}, Shape{2, 4}, Shape{4, 6}, Shape{8, 3},
                                           Shape{8, 10}));


// Which failure is reported when a parallel stage and a serial stage both
// fail: the first in time, whichever it is. The stages are a serial one
// and then a parallel one. Frame 0's parallel stage throws; frame 1's
// serial stage, which may begin while frame 0's parallel stage runs,
// returns an error or throws. On several threads the two overlap, in an
// order set by latches: every worker but one is held by a blocking task,
// so the one left runs frame 0's stage and then, only once that stage has
// ended, whatever is queued after it.
// - Parallel first: the serial stage releases the parallel one, queues a
//   marker behind it, and fails only once the marker ran.
// - Serial first: the serial stage waits until the parallel one has begun
//   and fails; the parallel stage throws once the pipeline has halted, so
//   after the serial failure.
// On one thread stages run in turn: the failing stage that comes second in
// the run never begins (frame 0's parallel stage throws at once, or frame
// 1's parallel stage, after the serial one, is the one that would throw).
TEST(PipelineFailure, TheFirstFailureInTimeIsReported) {
    struct Meeting {
        bool parallel_first;
        bool serial_throws;  // or returns an error
    };
    for (const unsigned threads : {1u, 2u, 4u}) {
        for (const Meeting meeting : {Meeting{true, false}, Meeting{true, true}, Meeting{false, false},
                                      Meeting{false, true}}) {
            test_support::Watchdog dog("the first failure in time");
            const std::string what = std::to_string(threads) + " threads, " +
                                     (meeting.parallel_first ? "parallel first, " : "serial first, ") +
                                     (meeting.serial_throws ? "serial throws" : "serial error");
            std::mutex m;
            std::condition_variable cv;
            bool go = false, marker_ran = false, blockers_released = false;
            unsigned blockers_started = 0;
            bool parallel_began = false, parallel_threw = false, serial_failed = false;
            workers::Pool pool(threads);
            // Holds every worker but one; released before the pool goes.
            struct Release {
                std::mutex& m;
                std::condition_variable& cv;
                bool& released;
                ~Release() {
                    std::lock_guard lock(m);
                    released = true;
                    cv.notify_all();
                }
            } release{m, cv, blockers_released};
            if (!pool.inline_only()) {
                for (unsigned b = 0; b + 1 < pool.size(); ++b) {
                    pool.submit([&] {
                        std::unique_lock lock(m);
                        ++blockers_started;
                        cv.notify_all();
                        cv.wait(lock, [&] { return blockers_released; });
                    });
                }
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return blockers_started + 1 == pool.size(); });
            }
            const int thrower = !meeting.parallel_first && pool.inline_only() ? 1 : 0;
            const auto set_go = [&] {
                std::lock_guard lock(m);
                go = true;
                cv.notify_all();
            };
            auto serial = [&](Job& j) -> Result {
                if (j.frame != 1) return {};
                if (!pool.inline_only()) {
                    if (meeting.parallel_first) {
                        set_go();
                        pool.submit([&] {
                            std::lock_guard lock(m);
                            marker_ran = true;
                            cv.notify_all();
                        });
                        std::unique_lock lock(m);
                        cv.wait(lock, [&] { return marker_ran; });
                    } else {
                        // Begun, so it is not skipped: it fails after.
                        std::unique_lock lock(m);
                        cv.wait(lock, [&] { return parallel_began; });
                    }
                }
                {
                    std::lock_guard lock(m);
                    serial_failed = true;
                }
                if (meeting.serial_throws) throw std::runtime_error("serial stage failed");
                return std::unexpected(Refusal("frame refused"));
            };
            FramePipeline<Job>* pipeline = nullptr;
            auto parallel = [&](Job& j) {
                if (j.frame != thrower) return;
                std::unique_lock lock(m);
                parallel_began = true;
                cv.notify_all();
                if (!pool.inline_only()) {
                    if (meeting.parallel_first) {
                        cv.wait(lock, [&] { return go; });
                    } else {
                        lock.unlock();
                        while (!pipeline->halted()) std::this_thread::yield();
                        lock.lock();
                    }
                }
                parallel_threw = true;
                throw std::logic_error("parallel stage failed");
            };
            std::string reported;
            {
                FramePipeline<Job> p(pool, {{{}, serial}, {parallel, {}}}, 2);
                pipeline = &p;
                try {
                    Result r = p.push(0);
                    if (r) r = p.push(1);
                    if (r) r = p.finish();
                    reported = r ? std::string("success") : "error: " + r.error().message;
                } catch (const std::logic_error& e) {
                    reported = std::string("exception: ") + e.what();
                } catch (const std::runtime_error& e) {
                    reported = std::string("exception: ") + e.what();
                }
                EXPECT_FALSE(p.finish()) << what;
            }
            const std::string first = meeting.parallel_first ? "exception: parallel stage failed"
                                      : meeting.serial_throws ? "exception: serial stage failed"
                                                              : "error: frame refused";
            EXPECT_EQ(reported, first) << what;
            std::lock_guard lock(m);
            if (!pool.inline_only()) {
                // Both failed: the second was dropped, not missed.
                EXPECT_TRUE(parallel_threw && serial_failed) << what;
            } else {
                EXPECT_NE(parallel_threw, serial_failed) << what << ": the second failing stage began";
            }
        }
    }
}

// No stage begins after a failure, not even one queued before it. Every
// stage blocks until released; the first frame's stage is released alone
// and throws, while the later frames' stages wait in the queue and the
// threads that took earlier ones hold them. When the others are released,
// none of the queued stages may begin.
TEST(PipelineFailure, NoStageBeginsAfterAFailure) {
    for (const unsigned threads : {2u, 4u}) {
        test_support::Watchdog dog("no stage begins after a failure");
        workers::Pool pool(threads);
        std::mutex m;
        std::condition_variable cv;
        bool first_released = false, all_released = false;
        std::vector<int> begun, begun_before_release;
        auto parallel = [&](Job& j) {
            std::unique_lock lock(m);
            begun.push_back(j.frame);
            cv.notify_all();
            if (j.frame == 0) {
                cv.wait(lock, [&] { return first_released; });
                throw std::runtime_error("frame 0 failed");
            }
            cv.wait(lock, [&] { return all_released; });
        };
        FramePipeline<Job> p(pool, {{parallel, {}}, {{}, [](Job&) -> Result { return {}; }}}, 12);
        std::thread releaser([&] {
            std::unique_lock lock(m);
            // Every worker holds a stage; the caller runs none (it waits
            // from outside the pool).
            cv.wait(lock, [&] { return begun.size() == threads; });
            begun_before_release = begun;
            first_released = true;
            cv.notify_all();
            lock.unlock();
            // The failure is taken in by the thread that threw before it
            // looks for more work; the others are still held.
            std::this_thread::sleep_for(200ms);
            lock.lock();
            all_released = true;
            cv.notify_all();
        });
        Record rec;
        EXPECT_THROW((void)feed(p, rec, 40), std::runtime_error);
        releaser.join();
        EXPECT_EQ(begun, begun_before_release) << threads << " threads";
        EXPECT_FALSE(p.next());
    }
}

// Holds workers of a pool, so that a test decides which one is left free to
// run what is queued next; lets them go at the latest when it goes, before
// the pool does.
class Holders {
public:
    Holders(workers::Pool& pool, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            pool.submit([this] {
                std::unique_lock lock(m_);
                ++held_;
                cv_.notify_all();
                cv_.wait(lock, [this] { return released_; });
                ++left_;
                cv_.notify_all();
            });
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return held_ == count; });
    }
    ~Holders() {
        std::unique_lock lock(m_);
        released_ = true;
        cv_.notify_all();
        // The tasks use this object until they have seen the release.
        cv_.wait(lock, [this] { return left_ == held_; });
    }
    Holders(const Holders&) = delete;
    Holders& operator=(const Holders&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    unsigned held_ = 0;
    unsigned left_ = 0;
    bool released_ = false;
};

// A flag one thread raises and others wait for.
class Signal {
public:
    void raise() {
        std::lock_guard lock(m_);
        raised_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return raised_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// Two frames' parallel stages both throw, each having begun before either
// threw: the oldest frame's exception is reported, whichever was thrown
// first in time. The stages wait for one another, so both run at once and
// the order in which they throw is set.
TEST(PipelineFailure, OfTwoParallelStagesThatThrewTheOldestFramesExceptionIsReported) {
    for (const unsigned threads : {2u, 4u}) {
        for (const bool newer_first : {true, false}) {
            test_support::Watchdog dog("two parallel stages that threw");
            const std::string what = std::to_string(threads) + " threads, " +
                                     (newer_first ? "the newer frame threw first" : "the older frame threw first");
            workers::Pool pool(threads);
            Signal began[2], throwing[2];
            auto parallel = [&](Job& j) {
                const int me = j.frame, other = 1 - j.frame;
                began[me].raise();
                began[other].wait();
                if ((me == 1) != newer_first) throwing[other].wait();
                throwing[me].raise();
                throw std::runtime_error("frame " + std::to_string(me) + " failed");
            };
            std::vector<int> passed;
            std::string reported;
            {
                FramePipeline<Job> p(pool,
                                     {{parallel, {}}, {{}, [&](Job& j) -> Result {
                                                           passed.push_back(j.frame);
                                                           return {};
                                                       }}},
                                     4);
                try {
                    Result r = p.push(0);
                    if (r) r = p.push(1);
                    if (r) r = p.finish();
                    reported = r ? std::string("success") : "error: " + r.error().message;
                } catch (const std::runtime_error& e) {
                    reported = e.what();
                }
                EXPECT_FALSE(p.finish()) << what;
            }
            EXPECT_EQ(reported, "frame 0 failed") << what;
            EXPECT_TRUE(passed.empty()) << what;
        }
    }
}

// A serial stage's error while the pool holds an exception of another of
// its users: the exception is reported in place of the error, never turned
// into an error value nor lost. The serial stage makes another task throw
// and returns its error only once the pool holds that exception: on
// several threads every worker but one is held, so the one left runs the
// throwing task and then, only once the pool has kept its exception, a
// marker queued behind it.
TEST(PipelineFailure, APoolExceptionIsReportedInPlaceOfASerialStagesError) {
    for (const unsigned threads : {1u, 2u, 4u}) {
        test_support::Watchdog dog("a pool exception and a serial error");
        const std::string what = std::to_string(threads) + " threads";
        workers::Pool pool(threads);
        std::vector<int> refused;
        auto serial = [&](Job& j) -> Result {
            if (j.frame != 2) return {};
            refused.push_back(j.frame);
            std::optional<Holders> holders;
            if (!pool.inline_only()) holders.emplace(pool, pool.size() - 1);
            Signal marker;
            pool.submit([] { throw std::runtime_error("another task failed"); });
            pool.submit([&marker] { marker.raise(); });
            marker.wait();
            return std::unexpected(Refusal("frame refused"));
        };
        std::string reported;
        {
            FramePipeline<Job> p(
                pool, {{[](Job& j) { j.value = mix(static_cast<std::uint64_t>(j.frame)); }, {}}, {{}, serial}}, 3);
            try {
                Result r;
                for (int f = 0; r && f < 10; ++f) r = p.push(f);
                if (r) r = p.finish();
                reported = r ? std::string("success") : "error: " + r.error().message;
            } catch (const std::runtime_error& e) {
                reported = std::string("exception: ") + e.what();
            }
            EXPECT_FALSE(p.finish()) << what;
        }
        EXPECT_EQ(reported, "exception: another task failed") << what;
        EXPECT_EQ(refused, std::vector<int>{2}) << what;
    }
}

// A frame whose serial stage runs when another frame's parallel stage
// throws goes no further: its next stage, serial too, does not begin.
// Frame 0's parallel stage ends once frame 1's has begun; frame 1's waits
// until frame 0's first serial stage releases it, and that serial stage
// returns only once the exception has halted the pipeline (every worker but
// the one running frame 1's stage is held, so a marker queued behind it
// runs only after that stage ended).
TEST(PipelineFailure, NoStageOfAFrameBeginsAfterAFailureMetDuringItsSerialStage) {
    for (const unsigned threads : {2u, 4u}) {
        test_support::Watchdog dog("a failure met during a serial stage");
        const std::string what = std::to_string(threads) + " threads";
        workers::Pool pool(threads);
        Signal began1, release1;
        auto parallel = [&](Job& j) {
            if (j.frame == 0) {
                began1.wait();
                return;
            }
            began1.raise();
            release1.wait();
            throw std::runtime_error("frame 1 failed");
        };
        FramePipeline<Job>* pipeline = nullptr;
        std::vector<int> first_serial, second_serial;
        bool halted_in_stage = false;
        auto first = [&](Job& j) -> Result {
            first_serial.push_back(j.frame);
            if (j.frame != 0) return {};
            // Frame 1's stage runs and frame 0's has ended: the other
            // workers are free, or soon will be.
            Holders holders(pool, pool.size() - 1);
            Signal marker;
            pool.submit([&marker] { marker.raise(); });
            release1.raise();
            marker.wait();
            halted_in_stage = pipeline->halted();
            return {};
        };
        auto second = [&](Job& j) -> Result {
            second_serial.push_back(j.frame);
            return {};
        };
        std::string reported;
        {
            FramePipeline<Job> p(pool, {{parallel, {}}, {{}, first}, {{}, second}}, 2);
            pipeline = &p;
            try {
                Result r = p.push(0);
                if (r) r = p.push(1);
                if (r) r = p.finish();
                reported = r ? std::string("success") : "error: " + r.error().message;
            } catch (const std::runtime_error& e) {
                reported = std::string("exception: ") + e.what();
            }
        }
        EXPECT_TRUE(halted_in_stage) << what << ": the failure came after the serial stage";
        EXPECT_EQ(reported, "exception: frame 1 failed") << what;
        EXPECT_EQ(first_serial, std::vector<int>{0}) << what;
        EXPECT_TRUE(second_serial.empty()) << what << ": a stage began after the failure";
    }
}

}  // namespace
