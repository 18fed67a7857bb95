// OpenCV's parallel loops on the tool's own pool: every piece once, the
// loop's exception at its caller, results byte-identical to one thread,
// and a pool short of threads that goes on with fewer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "../helpers.hpp"
#include "core/workers.hpp"
#include "matting/cv_threads.hpp"
#include "matting/fastdeploy/vision.hpp"

using namespace dovrath_test;

namespace {

// OpenCV splits its loops only while its own thread count is above one;
// this test program keeps it at 0 otherwise (see main).
class OwnThreads : public testing::Test {
protected:
    void SetUp() override { cv::setNumThreads(8); }
    void TearDown() override {
        cv::setNumThreads(0);
        workers::set_shortfall_report(nullptr);
        workers::inject::failing_thread_start = 0;
    }
};

std::vector<std::string> g_said;
void keepShortfall(std::string_view line) { g_said.emplace_back(line); }

TEST_F(OwnThreads, EveryPieceRunsOnceAndAnExceptionReachesTheCaller) {
    ASSERT_EQ(dovrath::useOwnThreadsForOpenCV(4), 4u);
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<int> outOfRange{0};
    cv::parallel_for_(cv::Range(0, 1000), [&](const cv::Range& r) {
        const int t = cv::getThreadNum();
        if (t < 0 || t > 4) ++outOfRange;
        for (int i = r.start; i < r.end; ++i) ++runs[static_cast<std::size_t>(i)];
    });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(outOfRange.load(), 0);

    // The loop is shared out: each piece waits until a second thread has
    // run one, which never happens if OpenCV kept the loop to itself.
    std::mutex mutex;
    std::condition_variable seen;
    std::set<std::thread::id> threads;
    cv::parallel_for_(cv::Range(0, 16), [&](const cv::Range&) {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        seen.notify_all();
        seen.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= 2; });
    });
    EXPECT_GE(threads.size(), 2u);

    // Memory that runs out in a piece is still memory at the caller.
    try {
        cv::parallel_for_(cv::Range(0, 1000), [&](const cv::Range& r) {
            if (r.start <= 500 && 500 < r.end) CV_Error(cv::Error::StsNoMem, "no room for the piece");
        });
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsNoMem);
    }
    // The pool is whole after it.
    std::atomic<int> after{0};
    cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range& r) { after += r.end - r.start; });
    EXPECT_EQ(after.load(), 64);
}

TEST_F(OwnThreads, ResultsAreTheSameBytesWhateverTheThreads) {
    cv::Mat frame(1440, 1920, CV_8UC3);
    cv::randu(frame, 0, 256);
    fastdeploy::vision::matting::MODNet net((modelDir() / "red_alpha.onnx").string());
    ASSERT_TRUE(net.Initialized());
    auto work = [&](std::vector<float>& alpha, cv::Mat& resized) {
        fastdeploy::vision::MattingResult r;
        ASSERT_TRUE(net.Predict(frame, &r));
        alpha = r.alpha;
        const cv::Mat a(512, 512, CV_32FC1, r.alpha.data());
        cv::resize(a, resized, frame.size(), 0, 0, cv::INTER_LINEAR);
    };
    std::vector<float> alpha1, alphaN;
    cv::Mat resized1, resizedN;
    ASSERT_EQ(dovrath::useOwnThreadsForOpenCV(1), 1u);
    work(alpha1, resized1);
    ASSERT_EQ(dovrath::useOwnThreadsForOpenCV(6), 6u);
    work(alphaN, resizedN);
    EXPECT_EQ(alpha1, alphaN);
    ASSERT_EQ(resized1.size(), resizedN.size());
    EXPECT_EQ(std::memcmp(resized1.data, resizedN.data, resized1.total() * resized1.elemSize()), 0);
}

// The matting loop's three threads (reading, the network, writing) call
// OpenCV at once: loops from several threads share the pool, and each
// covers its own range exactly once.
TEST_F(OwnThreads, LoopsFromSeveralThreadsAtOnce) {
    ASSERT_EQ(dovrath::useOwnThreadsForOpenCV(3), 3u);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&wrong, c] {
            for (int round = 0; round < 50; ++round) {
                std::vector<int> hits(static_cast<std::size_t>(200 + c));
                cv::parallel_for_(cv::Range(0, static_cast<int>(hits.size())), [&](const cv::Range& r) {
                    for (int i = r.start; i < r.end; ++i) ++hits[static_cast<std::size_t>(i)];
                });
                for (const int h : hits) wrong += h != 1;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The system refuses the third thread: the pool keeps half of the two that
// started, which leaves none beside the caller, says so once, and every loop
// still runs whole.
TEST_F(OwnThreads, APoolShortOfThreadsGoesOnWithFewer) {
    g_said.clear();
    workers::set_shortfall_report(keepShortfall);
    workers::inject::failing_thread_start = 3;
    EXPECT_EQ(dovrath::useOwnThreadsForOpenCV(8), 1u);
    ASSERT_EQ(g_said.size(), 1u);
    EXPECT_EQ(g_said[0].rfind("started 2 of 8 worker threads (Resource temporarily unavailable)", 0), 0u) << g_said[0];
    std::atomic<int> sum{0};
    cv::parallel_for_(cv::Range(0, 100), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 4950);
}

}  // namespace
