#include "matting/cv_threads.hpp"

#include <atomic>
#include <cstddef>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include "core/workers.hpp"

namespace dovrath {

namespace {

// Which call of parallel_for the current thread last ran a piece of, and its
// number in that call (0 .. the workers), for getThreadNum.
struct PieceThread {
    const void* call = nullptr;
    int index = 0;
};
thread_local PieceThread tl_piece;

class PoolBackend final : public cv::parallel::ParallelForAPI {
public:
    explicit PoolBackend(unsigned threads) : pool_(threads) {}

    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        if (tasks <= 0) return;
        // OpenCV's loop body catches what its pieces throw and rethrows it
        // once the loop is done, so no exception crosses the pool here.
        std::atomic<int> threads{0};
        const void* call = &threads;
        pool_.for_each_index(static_cast<std::size_t>(tasks), [&](std::size_t i) {
            if (tl_piece.call != call) tl_piece = {call, threads.fetch_add(1, std::memory_order_relaxed)};
            body(static_cast<int>(i), static_cast<int>(i) + 1, data);
        });
        tl_piece = {};
    }
    int getThreadNum() const override { return tl_piece.call != nullptr ? tl_piece.index : 0; }
    int getNumThreads() const override { return static_cast<int>(pool_.size()); }
    // The pool is sized once, at set-up; OpenCV's own count (cv::setNumThreads)
    // still decides whether a loop is split at all.
    int setNumThreads(int) override { return static_cast<int>(pool_.size()); }
    const char* getName() const override { return "dovrath"; }

private:
    workers::Pool pool_;
};

}  // namespace

unsigned useOwnThreadsForOpenCV(unsigned threads) {
    // The network and the image steps run on the CPU. With OpenCL off before
    // OpenCV first asks for it, its runtime is never loaded: no devices are
    // probed and no library joins the process after start-up.
    cv::ocl::setUseOpenCL(false);
    auto backend = std::make_shared<PoolBackend>(threads);
    const auto started = static_cast<unsigned>(backend->getNumThreads());
    // OpenCV's own thread count is left as it is: setting it would set up
    // oneTBB's scheduler, which is what this replaces. With no worker in
    // the pool, every loop runs whole on its caller.
    cv::parallel::setParallelForBackend(backend, /*propagateNumThreads=*/false);
    return started;
}

}  // namespace dovrath
