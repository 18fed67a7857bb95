// The ordered frame pipeline: serial stages see the frames in order
// whatever the threads, no more frames are in flight than allowed, and a
// failure in any stage reaches the caller only once no stage runs any more.
// Runs under ThreadSanitizer (this folder is labelled threaded).
#include "core/frame_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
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

INSTANTIATE_TEST_SUITE_P(Shapes, PipelineShapes,
                         ::testing::Values(Shape{1, 1}, Shape{2, 1}, Shape{2, 4}, Shape{4, 6}, Shape{8, 3},
                                           Shape{8, 10}));

}  // namespace
