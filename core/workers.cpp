#include "core/workers.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace workers {

unsigned thread_count() {
    if (const char* env = std::getenv("TWK_THREADS")) {
        const std::string_view s(env);
        unsigned v = 0;
        bool ok = !s.empty() && s.size() <= 4;
        for (const char c : s) {
            if (c < '0' || c > '9') ok = false;
            else v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok && v >= 1 && v <= 1024) return v;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

Pool::Pool(unsigned threads) : size_(threads == 0 ? 1 : threads) {
    if (size_ <= 1) return;
    threads_.reserve(size_);
    for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    has_task_.notify_all();
    for (auto& t : threads_) t.join();
}

void Pool::submit(std::function<void()> task) { enqueue(std::move(task), false); }

void Pool::submit_first(std::function<void()> task) { enqueue(std::move(task), true); }

void Pool::enqueue(std::function<void()> task, bool first) {
    if (inline_only()) {
        task();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (first)
            tasks_.push_front(std::move(task));
        else
            tasks_.push_back(std::move(task));
    }
    has_task_.notify_one();
}

void Pool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            has_task_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        {
            // Taking the lock orders the task's effects before the wake-up:
            // a waiter either saw them when it last checked, or is asleep and
            // gets this notification.
            std::lock_guard lock(mutex_);
        }
        finished_.notify_all();
    }
}

void Pool::wait_until(const std::function<bool()>& pred) {
    if (inline_only()) return;  // inline tasks are done when submit returns
    std::unique_lock lock(mutex_);
    finished_.wait(lock, pred);
}

void Pool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    if (inline_only() || n == 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    // Pieces are claimed from a shared counter, so the calling thread works
    // too and a slow piece does not hold up the rest. A helper that starts
    // late, after every piece is claimed, touches only the shared counters,
    // which it keeps alive itself: the caller does not wait for it.
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        const std::function<void(std::size_t)>* fn = nullptr;
        std::size_t n = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->fn = &fn;
    shared->n = n;
    auto run = [](Shared& sh) {
        for (;;) {
            const std::size_t i = sh.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= sh.n) return;
            (*sh.fn)(i);
            sh.done.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    const std::size_t helpers = std::min<std::size_t>(n - 1, size_);
    // The caller waits for these pieces: they go ahead of queued work.
    for (std::size_t h = 0; h < helpers; ++h) submit_first([shared, run] { run(*shared); });
    run(*shared);
    wait_until([&] { return shared->done.load(std::memory_order_acquire) == n; });
}

}  // namespace workers
