// The worker pool under failure and nesting: an exception in a piece or a
// task reaches the caller instead of ending the program, no helper outlives
// the call it helps, and a task that waits inside the pool never starves it.
// Runs under ThreadSanitizer (this folder is labelled threaded) and under
// AddressSanitizer, which would see a helper touching a finished call.
#include "core/workers.hpp"
#include "support/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::Watchdog;

class PoolSizes : public ::testing::TestWithParam<unsigned> {};

TEST_P(PoolSizes, EveryIndexRunsOnce) {
    workers::Pool pool(GetParam());
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
        std::vector<std::atomic<int>> hits(n);
        pool.for_each_index(n, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n " << n << " index " << i;
    }
}

// A piece that throws: the call ends with that exception, no piece is still
// running when it does, and the pieces not yet handed out never start. The
// state the pieces use lives in this frame and is gone right after, so a
// late helper would show under AddressSanitizer.
TEST_P(PoolSizes, APieceThatThrowsReachesTheCallerWithNoHelperStillRunning) {
    workers::Pool pool(GetParam());
    Watchdog dog("a throwing piece");
    for (int round = 0; round < 50; ++round) {
        auto running = std::make_shared<std::atomic<int>>(0);
        std::atomic<std::size_t> started{0};
        std::atomic<bool> thrown{false};
        constexpr std::size_t n = 400;
        std::vector<int> seen(n, 0);  // written by the pieces, on this frame
        try {
            pool.for_each_index(n, [&](std::size_t i) {
                running->fetch_add(1);
                started.fetch_add(1);
                seen[i] = 1;
                if (i == 3) {
                    running->fetch_sub(1);
                    thrown.store(true);
                    throw std::runtime_error("piece 3 failed");
                }
                // Pieces are claimed in order, so piece 3 is always in hand
                // when a later one waits here. The later pieces are slow
                // enough that the few threads cannot use up the rest while
                // piece 3's exception unwinds, however the threads are
                // scheduled: any count near n means pieces went on being
                // handed out after the failure.
                if (i > 3) {
                    while (!thrown.load()) std::this_thread::yield();
                    std::this_thread::sleep_for(1ms);
                } else {
                    std::this_thread::sleep_for(50us);
                }
                running->fetch_sub(1);
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "piece 3 failed");
        }
        EXPECT_EQ(running->load(), 0) << "a piece still runs after the call ended";
        EXPECT_LT(started.load(), n) << "pieces were still handed out after the failure";
    }
}

// The exception may come from a helper's thread: it must not end the
// program there, but reach the caller.
TEST_P(PoolSizes, AThrowOnAHelperThreadReachesTheCaller) {
    workers::Pool pool(GetParam());
    Watchdog dog("a throw on a helper");
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> helper_threw{false};
    for (int round = 0; round < 20; ++round) {
        try {
            pool.for_each_index(64, [&](std::size_t) {
                if (std::this_thread::get_id() != caller) {
                    helper_threw.store(true);
                    throw std::bad_alloc();
                }
                std::this_thread::sleep_for(200us);
            });
        } catch (const std::bad_alloc&) {
        }
    }
    if (GetParam() > 1) {
        EXPECT_TRUE(helper_threw.load()) << "no helper ever took a piece";
    }
}

// A submitted task that throws: the next wait rethrows it, with one thread
// as with many, and the pool stays usable.
TEST_P(PoolSizes, ASubmittedTaskThatThrowsReachesTheNextWait) {
    workers::Pool pool(GetParam());
    Watchdog dog("a throwing task");
    std::atomic<int> after{0};
    pool.submit([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(pool.wait_until([] { return false; }), std::runtime_error);
    pool.submit([&] { after.fetch_add(1); });
    pool.wait_until([&] { return after.load() == 1; });
    EXPECT_EQ(after.load(), 1);
}

// wait_until returns once its condition holds, and not before, whoever
// makes it true: a thread outside the pool, or a task of another pool. It
// is made true only after the waiter has looked at it once and found it
// false, so the waiter must look again on its own: with one thread no
// task is ever queued, and with many none of this pool is queued or ends.
TEST_P(PoolSizes, WaitUntilReturnsOnceItsConditionHoldsWhoeverMakesItTrue) {
    workers::Pool pool(GetParam());
    Watchdog dog("a condition made true outside the pool");
    struct Source {
        const char* name;
        // Runs `set` elsewhere; returns once it has been handed over.
        std::function<void(std::function<void()>)> run;
    };
    std::thread outside;
    workers::Pool other(2);
    const Source sources[] = {
        {"another thread", [&](std::function<void()> set) { outside = std::thread(std::move(set)); }},
        {"a task of another pool", [&](std::function<void()> set) { other.submit(std::move(set)); }},
    };
    for (const auto& source : sources) {
        std::atomic<bool> holds{false}, looked{false}, returned{false};
        source.run([&] {
            while (!looked.load() && !returned.load()) std::this_thread::yield();
            holds.store(true);
        });
        pool.wait_until([&] {
            looked.store(true);
            return holds.load();
        });
        EXPECT_TRUE(holds.load()) << source.name << ": returned before its condition held";
        returned.store(true);
        if (outside.joinable()) outside.join();
        other.wait_until([&] { return holds.load(); });
    }
}

// wait_until called from outside the pool returns once its condition
// holds, even while a task is queued that no worker is free to run: the
// waiter does not take it, since it could not leave it once the condition
// holds. Every worker is held; the queued task notes the thread that runs
// it and waits to be let go (ten seconds at most, so that a waiter that
// took it fails the test instead of hanging it); another thread makes the
// condition true once the waiter has found it false.
TEST_P(PoolSizes, WaitUntilFromOutsideThePoolRunsNoTaskAndReturnsOnceItsConditionHolds) {
    workers::Pool pool(GetParam());
    if (pool.inline_only()) GTEST_SKIP() << "inline tasks are never queued";
    Watchdog dog("a wait beside a queued task");
    std::mutex m;
    std::condition_variable cv;
    unsigned held = 0;
    bool let_go = false;
    std::atomic<unsigned> ended{0};
    for (unsigned w = 0; w < pool.size(); ++w) {
        pool.submit([&] {
            std::unique_lock lock(m);
            ++held;
            cv.notify_all();
            cv.wait(lock, [&] { return let_go; });
            ended.fetch_add(1);
        });
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held == pool.size(); });
    }
    std::atomic<bool> queued_ran_here{false};
    const auto waiter = std::this_thread::get_id();
    pool.submit([&] {
        queued_ran_here.store(std::this_thread::get_id() == waiter);
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] { return let_go; });
        ended.fetch_add(1);
    });
    std::atomic<bool> looked{false}, holds{false};
    std::thread setter([&] {
        while (!looked.load()) std::this_thread::yield();
        holds.store(true);
    });
    pool.wait_until([&] {
        looked.store(true);
        return holds.load();
    });
    setter.join();
    EXPECT_FALSE(queued_ran_here.load()) << "the waiter ran a queued task after its condition held";
    {
        std::lock_guard lock(m);
        let_go = true;
    }
    cv.notify_all();
    pool.wait_until([&] { return ended.load() == pool.size() + 1; });
}

// Tasks that submit work and wait for it, more of them than there are
// workers: the waiting threads run the queued work themselves.
TEST_P(PoolSizes, TasksThatSubmitAndWaitComplete) {
    workers::Pool pool(GetParam());
    Watchdog dog("tasks that submit and wait");
    constexpr int kOuter = 16, kInner = 8;
    std::atomic<int> outer_done{0};
    std::vector<std::atomic<int>> inner_done(kOuter);
    for (int o = 0; o < kOuter; ++o) {
        pool.submit([&, o] {
            for (int k = 0; k < kInner; ++k) pool.submit([&, o] { inner_done[o].fetch_add(1); });
            pool.wait_until([&, o] { return inner_done[o].load() == kInner; });
            outer_done.fetch_add(1);
        });
    }
    pool.wait_until([&] { return outer_done.load() == kOuter; });
    for (int o = 0; o < kOuter; ++o) EXPECT_EQ(inner_done[o].load(), kInner);
}

// for_each_index inside tasks that occupy every worker, and inside its own
// pieces.
TEST_P(PoolSizes, NestedForEachIndexCompletes) {
    workers::Pool pool(GetParam());
    Watchdog dog("nested for_each_index");
    constexpr std::size_t kOuter = 12, kInner = 50;
    std::vector<std::uint64_t> sums(kOuter, 0);
    std::atomic<int> tasks_done{0};
    for (std::size_t o = 0; o < kOuter; ++o) {
        pool.submit([&, o] {
            std::vector<std::uint64_t> part(kInner, 0);
            pool.for_each_index(kInner, [&](std::size_t i) {
                std::vector<std::uint64_t> leaf(4, 0);
                pool.for_each_index(4, [&](std::size_t k) { leaf[k] = i * 4 + k; });
                part[i] = std::accumulate(leaf.begin(), leaf.end(), std::uint64_t{0});
            });
            sums[o] = std::accumulate(part.begin(), part.end(), std::uint64_t{0});
            tasks_done.fetch_add(1);
        });
    }
    pool.wait_until([&] { return tasks_done.load() == static_cast<int>(kOuter); });
    const std::uint64_t leaves = kInner * 4;
    for (std::size_t o = 0; o < kOuter; ++o) EXPECT_EQ(sums[o], leaves * (leaves - 1) / 2) << o;
}

// A chain of tasks, each submitting the next and waiting for it, as deep as
// the pool's rules allow callers to go: it completes on any number of
// threads.
TEST_P(PoolSizes, AShortChainOfWaitingTasksCompletes) {
    workers::Pool pool(GetParam());
    Watchdog dog("a chain of waiting tasks");
    constexpr int kDepth = 8;
    std::vector<std::atomic<bool>> done(kDepth + 1);
    std::function<void(int)> link = [&](int d) {
        if (d < kDepth) {
            pool.submit([&, d] { link(d + 1); });
            pool.wait_until([&, d] { return done[d + 1].load(); });
        }
        done[d].store(true);
    };
    pool.submit([&] { link(0); });
    pool.wait_until([&] { return done[0].load(); });
    for (int d = 0; d <= kDepth; ++d) EXPECT_TRUE(done[d].load()) << d;
}

// A helper that cannot be queued (the queue cannot grow) leaves its pieces
// to the caller: every index still runs once, and no helper queued before
// the failure outlives the call (AddressSanitizer would see it touch the
// call's state).
TEST_P(PoolSizes, AHelperThatCannotBeQueuedLeavesItsPiecesToTheCaller) {
    workers::Pool pool(GetParam());
    Watchdog dog("a helper that cannot be queued");
    for (const unsigned k : {1u, 2u, 3u, 5u}) {
        constexpr std::size_t n = 200;
        std::vector<std::atomic<int>> hits(n);
        workers::inject::failing_enqueue.store(k);
        pool.for_each_index(n, [&](std::size_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(i % 7));
            hits[i].fetch_add(1);
        });
        workers::inject::failing_enqueue.store(0);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "k " << k << " index " << i;
    }
}

// A task that cannot be queued: submit throws std::bad_alloc, nothing of it
// runs, and the pool goes on working.
TEST_P(PoolSizes, ATaskThatCannotBeQueuedThrowsAndLeavesThePoolWorking) {
    workers::Pool pool(GetParam());
    Watchdog dog("a task that cannot be queued");
    if (pool.inline_only()) GTEST_SKIP() << "inline tasks are never queued";
    std::atomic<int> ran{0};
    workers::inject::failing_enqueue.store(2);
    pool.submit([&] { ran.fetch_add(1); });
    EXPECT_THROW(pool.submit([&] { ran.fetch_add(100); }), std::bad_alloc);
    pool.submit([&] { ran.fetch_add(1); });
    pool.wait_until([&] { return ran.load() >= 2; });
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(workers::inject::failing_enqueue.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolSizes, ::testing::Values(1u, 2u, 4u, 9u));

// The pool's shortfall report, kept for the test that reads it.
std::string shortfall;
void keep_shortfall(std::string_view message) { shortfall = message; }

// A thread the system refuses to start: the pool goes on with half the
// threads that started, says so, works, and its destructor returns (the
// workers are stopped, not left waiting on a destroyed condition).
TEST(PoolThreadStart, APoolGoesOnWithHalfTheThreadsThatStarted) {
    workers::set_shortfall_report(keep_shortfall);
    struct Case {
        unsigned threads;
        unsigned failing;  // the thread start that fails, from 1
        unsigned size;     // the workers it goes on with
        const char* report;
    } cases[] = {
        {4, 1, 1, "started 0 of 4 worker threads (Resource temporarily unavailable); going on with 1 to leave room for the work"},
        {4, 3, 1, "started 2 of 4 worker threads (Resource temporarily unavailable); going on with 1 to leave room for the work"},
        {8, 5, 2, "started 4 of 8 worker threads (Resource temporarily unavailable); going on with 2 to leave room for the work"},
        {64, 8, 3, "started 7 of 64 worker threads (Resource temporarily unavailable); going on with 3 to leave room for the work"},
        {64, 64, 31, "started 63 of 64 worker threads (Resource temporarily unavailable); going on with 31 to leave room for the work"},
        {4, 5, 4, ""},  // every thread started
    };
    for (const auto& c : cases) {
        Watchdog dog("a pool that started part of its threads");
        shortfall.clear();
        workers::inject::failing_thread_start.store(c.failing);
        {
            workers::Pool pool(c.threads);
            workers::inject::failing_thread_start.store(0);
            EXPECT_EQ(pool.size(), c.size) << c.threads << " " << c.failing;
            EXPECT_EQ(pool.requested(), c.threads);
            EXPECT_EQ(shortfall, c.report);
            std::vector<std::atomic<int>> hits(100);
            pool.for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
            std::atomic<int> ran{0};
            for (int t = 0; t < 10; ++t) pool.submit([&] { ran.fetch_add(1); });
            pool.wait_until([&] { return ran.load() == 10; });
            for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
        }
    }
    workers::set_shortfall_report(nullptr);
}

// The seam every thread of the programs starts through: a refused start
// leaves the thread empty and nothing running, and gives the system's
// reason; while every start is refused a pool runs inline, says so, and
// still does all its work.
TEST(PoolThreadStart, EveryStartRefusedLeavesAPoolInlineAndTheSeamEmpty) {
    workers::set_shortfall_report(keep_shortfall);
    shortfall.clear();
    std::atomic<int> ran{0};
    workers::inject::refusing_every_thread_start.store(true);
    {
        std::thread t;
        EXPECT_EQ(workers::start_thread(t, [&] { ran.fetch_add(1); }), EAGAIN);
        EXPECT_FALSE(t.joinable());
        Watchdog dog("a pool that started no thread");
        workers::Pool pool(8);
        EXPECT_EQ(pool.size(), 1u);
        EXPECT_TRUE(pool.inline_only());
        EXPECT_EQ(shortfall,
                  "started 0 of 8 worker threads (Resource temporarily unavailable); going on with 1 to leave room for "
                  "the work");
        std::vector<std::atomic<int>> hits(50);
        pool.for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
        for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
    workers::inject::refusing_every_thread_start.store(false);
    EXPECT_EQ(ran.load(), 0);
    // Allowed again, the seam starts the thread.
    std::thread t;
    ASSERT_EQ(workers::start_thread(t, [&] { ran.fetch_add(1); }), 0);
    t.join();
    EXPECT_EQ(ran.load(), 1);
    workers::set_shortfall_report(nullptr);
}

}  // namespace
