// A fixed pool of worker threads for the per-frame and per-pose work of the
// build and the alignment.
//
// Results never depend on the number of threads: callers split work into
// pieces whose results are combined in a fixed order, so a run on one thread
// and a run on many give the same bytes. With one thread the pool starts no
// thread at all and runs every task inline, in submission order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace workers {

// The number of threads to use: the hardware threads, or the value of the
// environment variable TWK_THREADS when it holds a whole number from 1 to
// 1024 (tests set it to 1 to compare against a one-thread run).
unsigned thread_count();

class Pool {
public:
    // `threads` workers (at least 1); 1 runs everything inline.
    explicit Pool(unsigned threads = thread_count());
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned size() const { return size_; }
    bool inline_only() const { return size_ <= 1; }

    // Queues a task (runs it at once when inline). Tasks must not throw.
    void submit(std::function<void()> task);
    // Queues a task ahead of every waiting one.
    void submit_first(std::function<void()> task);

    // Blocks until pred() holds; pred is checked after every finished task.
    // Tasks signal completion through state pred reads (atomics).
    void wait_until(const std::function<bool()>& pred);

    // Calls fn(i) for every i in [0, n), spread over the workers and the
    // calling thread, and returns when all are done.
    void for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn);

private:
    void enqueue(std::function<void()> task, bool first);
    void work();

    unsigned size_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable has_task_;
    std::condition_variable finished_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
};

}  // namespace workers
