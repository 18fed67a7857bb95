// A fixed pool of worker threads for the per-frame and per-pose work of the
// build and the alignment.
//
// Results never depend on the number of threads: callers split work into
// pieces whose results are combined in a fixed order, so a run on one thread
// and a run on many give the same bytes. With one thread the pool starts no
// thread at all and runs every task inline, in submission order.
//
// The pool's rules:
// - A task that waits inside its own pool (wait_until, for_each_index) runs
//   queued tasks while it waits, so a task may submit work and wait for it
//   even when every worker is doing the same: the queue never stalls for
//   want of a thread. Its wait_until therefore looks at its condition
//   between tasks, and returns once the condition holds and the task it is
//   running, if any, has ended. A thread from outside the pool runs no
//   queued task in wait_until (the workers run them all): it could not
//   leave a task it took once its condition holds. A caller of
//   for_each_index runs its own pieces, and queued tasks while it waits for
//   its helpers.
// - An exception never ends the program from inside the pool. One thrown by
//   a piece of for_each_index reaches that call's caller; one thrown by a
//   submitted task is kept and rethrown by the next wait_until, on whichever
//   thread calls it (with one thread, too).
// - A thread the system refuses to start (no memory for its stack, too many
//   threads) does not end the run: the pool goes on with half the threads
//   that did start, leaving the rest of the room to the work (inline when
//   that is fewer than two), and reports the shortfall once through the
//   hook set by set_shortfall_report.
// - Helpers of a for_each_index that cannot be queued (the queue cannot
//   grow) are not needed: the calling thread runs the pieces they would
//   have run. A submit whose task cannot be queued throws std::bad_alloc and
//   leaves nothing queued.
// - The waking rule of wait_until: its predicate is looked at on entry,
//   whenever a task of this pool is queued or ends (`task_queued_or_ended_`),
//   and, while the waiter has no queued task to run, again every
//   millisecond (kRecheck). A condition a task of this pool makes true
//   before it ends is seen as the task ends (the frame pipeline clears a
//   stage's `running` flag as the last act of the stage's own task); one
//   that something else makes true (another thread setting a flag, a task
//   of another pool) is seen within the interval. So wait_until called from
//   outside the pool returns once its condition holds, with one thread as
//   with many (inside a task, once the task it runs meanwhile has ended
//   too), and waits for ever for a condition nothing makes true.
// - Nesting is the callers' to bound. Waiting inside a task runs other
//   queued tasks on the waiting thread's own stack, so every such wait may add a task's
//   frames to that stack, and a chain of tasks that each wait for the next
//   one nests as deep as the chain is long. Callers keep such chains short
//   (a few levels): today no task waits at all, since the build's and the
//   alignment's waits are made on the thread that owns the work (the frame
//   pipeline's serial stages run there too).
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace workers {

// Failure injection, so that tests can take the paths the system takes when
// it refuses a thread or memory. A counter set to k > 0 makes the k-th event
// of its kind from then on fail, once; 0 (the default) injects nothing.
namespace inject {
// A thread start (start_thread, and so Pool's constructor) fails as when
// the system has no room for another thread (EAGAIN).
inline std::atomic<unsigned> failing_thread_start{0};
// While set, every thread start fails so: a process that may not start a
// single thread more (a limit on the user's processes already reached).
inline std::atomic<bool> refusing_every_thread_start{false};
// Queuing a task fails as when the queue cannot grow (std::bad_alloc).
inline std::atomic<unsigned> failing_enqueue{0};
// Whether this event is the one to fail.
inline bool fires(std::atomic<unsigned>& counter) {
    unsigned k = counter.load(std::memory_order_relaxed);
    while (k > 0 && !counter.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
    }
    return k == 1;
}
}  // namespace inject

// Where a pool that started fewer threads than asked says so: a line
// without final line feed, e.g. "started 7 of 64 worker threads (...)". By
// default nothing is said. Set it once at start-up, before any pool.
void set_shortfall_report(void (*report)(std::string_view message));

// Says, through the hook above, that a part of the program goes on with
// fewer threads than it asked for. Any thread may call it.
void report_shortfall(std::string_view message);

// Starts `t` running `fn`. Returns 0, or the system's reason as an errno
// value (EAGAIN: no room for another thread; ENOMEM: none for its stack)
// when the thread could not start; `t` is then left as it was and nothing
// runs. Every thread the programs start goes through here, so that a test
// can refuse any of them (see inject).
template <class Fn>
int start_thread(std::thread& t, Fn&& fn) noexcept;

// Starts up to `n` more threads into `threads`, the i-th running make(i),
// and stops at the first the system refuses; those already started stay.
// Room for all of them is reserved first, so that keeping a started thread
// cannot fail (with no room to keep them, none starts: ENOMEM). Returns 0,
// or the refusal's errno value.
template <class Make>
int start_threads(std::vector<std::thread>& threads, std::size_t n, Make&& make) noexcept {
    try {
        threads.reserve(threads.size() + n);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::thread t;
        if (const int refused = start_thread(t, make(i)); refused != 0) return refused;
        threads.push_back(std::move(t));
    }
    return 0;
}

template <class Fn>
int start_thread(std::thread& t, Fn&& fn) noexcept {
    try {
        if (inject::refusing_every_thread_start.load(std::memory_order_relaxed) ||
            inject::fires(inject::failing_thread_start))
            return EAGAIN;
        t = std::thread(std::forward<Fn>(fn));
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// The number of threads to use: the CPUs this process may use (its
// affinity mask and CPU quota, see cpu_count::usable), or the value of the
// environment variable TWK_THREADS when it holds a whole number from 1 to
// 1024 (tests set it to 1 to compare against a one-thread run).
unsigned thread_count();

class Pool {
public:
    // `threads` workers (at least 1); 1 runs everything inline. Fewer when
    // the system refuses to start them all (see the rules above).
    explicit Pool(unsigned threads = thread_count());
    // Runs the tasks still queued, then stops the workers; an exception
    // nobody waited for is dropped.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The workers running; 1 when inline.
    unsigned size() const { return size_; }
    // The workers asked for.
    unsigned requested() const { return requested_; }
    bool inline_only() const { return size_ <= 1; }

    // Queues a task (runs it at once when inline).
    void submit(std::function<void()> task);
    // Queues a task ahead of every waiting one.
    void submit_first(std::function<void()> task);

    // Returns once pred() holds. Called by a task of this pool, it runs
    // queued tasks meanwhile and looks at pred between them; called from
    // any other thread it only waits (with one thread there are no queued
    // tasks: they ran when submitted). pred is checked at the call, when a
    // task is queued or ends, and at intervals between (the waking rule
    // above), with the pool's lock held: it reads state that tasks or other
    // threads set (atomics). Instead of returning, rethrows a submitted
    // task's exception once one is kept.
    void wait_until(const std::function<bool()>& pred);

    // Calls fn(i) for every i in [0, n), spread over the workers and the
    // calling thread, and returns when all are done. When a piece throws, no
    // further piece starts, the pieces already running finish, and the first
    // exception is rethrown here; no thread touches fn after the return.
    void for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn);

private:
    struct Task {
        std::function<void()> run;
        const void* owner = nullptr;  // the for_each_index call it helps, if any
    };

    void enqueue(Task task, bool first);
    // Puts a task in the queue; the lock is held. Throws std::bad_alloc and
    // queues nothing when the queue cannot grow.
    void push(Task task, bool first);
    // Stops and joins the workers started so far.
    void stop_workers();
    // Runs one task taken from the queue, with the lock released meanwhile,
    // and wakes the waiters; a task's exception is kept.
    void run_task(std::unique_lock<std::mutex>& lock, Task task);
    // Takes the front task; the queue must not be empty.
    Task take_front();
    // Returns once pred() holds, running queued tasks meanwhile when
    // `run_tasks`. Called and returns with the lock held.
    void help_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred, bool run_tasks);
    void work(unsigned index);

    // How often a waiter with nothing to run looks at its condition again.
    static constexpr std::chrono::milliseconds kRecheck{1};

    unsigned requested_;
    unsigned size_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable has_task_;  // workers: a task was queued, or stop
    // Waiters (help_until) sleep on this, for kRecheck at most; it is
    // notified when a task is queued or ends: the waking rule.
    std::condition_variable task_queued_or_ended_;
    std::deque<Task> tasks_;
    std::exception_ptr failure_;        // the first exception of a submitted task
    unsigned waiting_ = 0;              // threads in help_until
    bool stopping_ = false;
    unsigned workers_kept_ = ~0u;       // workers from this index on leave
};

}  // namespace workers
