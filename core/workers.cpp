#include "core/workers.hpp"

#include "core/cpu_count.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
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
    return cpu_count::usable();
}

namespace {

std::atomic<void (*)(std::string_view)> shortfall_report{nullptr};

// The pool whose worker this thread is, if any: a task that waits in its
// own pool runs queued tasks meanwhile, a thread from outside only waits.
thread_local const Pool* worker_of = nullptr;

}  // namespace

void set_shortfall_report(void (*report)(std::string_view message)) { shortfall_report.store(report); }

void report_shortfall(std::string_view message) {
    if (const auto report = shortfall_report.load()) report(message);
}

Pool::Pool(unsigned threads) : requested_(threads == 0 ? 1 : threads), size_(requested_) {
    if (size_ <= 1) return;
    threads_.reserve(size_);  // may throw: no thread has started yet
    // Nothing from here on allocates or throws once a thread runs: leaving
    // the constructor by an exception would destroy running threads.
    // A thread that does not start leaves nothing behind; the ones already
    // started wait for work.
    const int refused = start_threads(threads_, requested_, [this](std::size_t i) {
        return [this, i] { work(static_cast<unsigned>(i)); };
    });  // the system's reason, an errno value
    const auto started = static_cast<unsigned>(threads_.size());
    if (started == requested_) return;
    // The system is at its limit: the work needs room too, so half the
    // threads that started go again (their stacks with them). One worker
    // beside the calling thread would only take turns with it.
    const unsigned keep = started / 2 < 2 ? 0 : started / 2;
    {
        std::lock_guard lock(mutex_);
        workers_kept_ = keep;
    }
    has_task_.notify_all();
    for (unsigned i = keep; i < started; ++i) threads_[i].join();
    threads_.resize(keep);
    size_ = keep < 2 ? 1 : keep;
    char line[192];
    const int n = std::snprintf(line, sizeof line,
                                "started %u of %u worker threads (%s); going on with %u to leave room for the work",
                                started, requested_, std::strerror(refused), size_);
    report_shortfall(std::string_view(line, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

Pool::~Pool() { stop_workers(); }

void Pool::stop_workers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    has_task_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void Pool::submit(std::function<void()> task) { enqueue(Task{std::move(task)}, false); }

void Pool::submit_first(std::function<void()> task) { enqueue(Task{std::move(task)}, true); }

void Pool::enqueue(Task task, bool first) {
    std::unique_lock lock(mutex_);
    if (inline_only()) {
        run_task(lock, std::move(task));
        return;
    }
    push(std::move(task), first);
    // A waiter may be the one to run it.
    if (waiting_ > 0) task_queued_or_ended_.notify_all();
    lock.unlock();
    has_task_.notify_one();
}

void Pool::push(Task task, bool first) {
    if (inject::fires(inject::failing_enqueue)) throw std::bad_alloc();
    if (first)
        tasks_.push_front(std::move(task));
    else
        tasks_.push_back(std::move(task));
}

Pool::Task Pool::take_front() {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

void Pool::run_task(std::unique_lock<std::mutex>& lock, Task task) {
    lock.unlock();
    std::exception_ptr thrown;
    try {
        task.run();
    } catch (...) {
        thrown = std::current_exception();
    }
    task.run = nullptr;  // its captures go before the waiters hear of it
    lock.lock();
    if (thrown && !failure_) failure_ = std::move(thrown);
    // Taking the lock orders the task's effects before the wake-up: a waiter
    // either saw them when it last checked, or is asleep and gets this.
    if (waiting_ > 0) task_queued_or_ended_.notify_all();
}

void Pool::help_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred, bool run_tasks) {
    // The waking rule: pred is looked at on entry and after each wake-up:
    // a task queued or ended, or the interval run out (for a condition that
    // no task of this pool makes true).
    ++waiting_;
    while (!pred()) {
        if (run_tasks && !tasks_.empty()) {
            run_task(lock, take_front());
            continue;
        }
        task_queued_or_ended_.wait_for(lock, kRecheck);
    }
    --waiting_;
}

void Pool::work(unsigned index) {
    worker_of = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        has_task_.wait(lock, [&] { return stopping_ || index >= workers_kept_ || !tasks_.empty(); });
        if (index >= workers_kept_ || tasks_.empty()) return;
        run_task(lock, take_front());
    }
}

void Pool::wait_until(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex_);
    // A task that waits runs queued tasks meanwhile, so that the queue never
    // stalls for want of a thread. A thread from outside takes none: it
    // could not leave a task it took once pred holds, and the workers run
    // them all. Inline, no task is ever queued: it only waits, for another
    // thread (or another pool) to make pred true.
    help_until(lock, [&] { return failure_ != nullptr || pred(); }, worker_of == this);
    if (failure_) {
        std::exception_ptr e = std::exchange(failure_, nullptr);
        lock.unlock();
        std::rethrow_exception(e);
    }
}

void Pool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    if (inline_only() || n == 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    // Pieces are claimed from a shared counter, so the calling thread works
    // too and a slow piece does not hold up the rest. This call returns only
    // once no helper runs any more: helpers still queued are taken back, the
    // others are waited for, so they may use this frame's state freely.
    struct Call {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> helpers{0};  // queued or running
        std::mutex failure_mutex;
        std::exception_ptr failure;  // the first piece's exception
    } call;
    auto run_pieces = [&call, &fn, n] {
        while (!call.stop.load(std::memory_order_relaxed)) {
            const std::size_t i = call.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            try {
                fn(i);
            } catch (...) {
                std::lock_guard lock(call.failure_mutex);
                if (!call.failure) call.failure = std::current_exception();
                call.stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    const std::size_t wanted = std::min<std::size_t>(n - 1, size_);
    std::size_t helpers = 0;
    {
        std::lock_guard lock(mutex_);
        // The caller waits for these pieces: they go ahead of queued work.
        // No worker takes one before the lock is released, so the count is
        // right before any helper ends; a helper that cannot be queued is
        // left to the caller, who claims its pieces below.
        try {
            for (; helpers < wanted; ++helpers) {
                push(Task{[&call, &run_pieces] {
                              run_pieces();
                              call.helpers.fetch_sub(1, std::memory_order_acq_rel);
                          },
                          &call},
                     true);
            }
        } catch (const std::bad_alloc&) {
        }
        call.helpers.store(helpers, std::memory_order_relaxed);
        if (waiting_ > 0 && helpers > 0) task_queued_or_ended_.notify_all();
    }
    for (std::size_t h = 0; h < helpers; ++h) has_task_.notify_one();
    run_pieces();
    {
        std::unique_lock lock(mutex_);
        const auto before = tasks_.size();
        std::erase_if(tasks_, [&call](const Task& t) { return t.owner == &call; });
        call.helpers.fetch_sub(before - tasks_.size(), std::memory_order_acq_rel);
        help_until(lock, [&call] { return call.helpers.load(std::memory_order_acquire) == 0; }, true);
    }
    if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace workers
