// The matting tool's frame pipeline: loading, inference and writing on
// three threads, with frames kept in order. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "../helpers.hpp"
#include "matting/frame_pipeline.hpp"
#include "matting/infer.hpp"
#include "matting/memory.hpp"

using namespace dovrath_test;

namespace {

struct Work {
    std::int64_t frame = -1;
    int stage = 0;  // 0 free, 1 loaded, 2 inferred
    std::vector<int> buffer;
};

void nap(std::int64_t i, int salt) {
    // Uneven step times, so that the threads run ahead of each other.
    std::this_thread::sleep_for(std::chrono::microseconds(((i * 7 + salt * 13) % 5) * 300));
}

std::vector<std::int64_t> upTo(std::int64_t n) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back(i);
    return v;
}

TEST(FramePipeline, EveryStepSeesTheFramesInOrderOnRecordsTakenInTurn) {
    for (const std::size_t records : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(records);
        dovrath::FramePipeline<Work> pipeline(records);
        std::vector<std::int64_t> loadedOrder, inferredOrder, finishedOrder;
        std::vector<const int*> bufferOf;  // the buffer each frame was loaded into
        std::atomic<int> inFlight{0}, mostInFlight{0};
        pipeline.run(
            40,
            [&](Work& w, std::int64_t i) {
                EXPECT_EQ(w.stage, 0) << "a record handed out before it was finished";
                const int now = ++inFlight;
                int seen = mostInFlight.load();
                while (now > seen && !mostInFlight.compare_exchange_weak(seen, now)) {
                }
                w.frame = i;
                w.stage = 1;
                w.buffer.resize(1000);
                bufferOf.push_back(w.buffer.data());
                loadedOrder.push_back(i);
                nap(i, 1);
                return true;
            },
            [&](Work& w) {
                EXPECT_EQ(w.stage, 1);
                w.stage = 2;
                inferredOrder.push_back(w.frame);
                nap(w.frame, 2);
            },
            [&](Work& w) {
                EXPECT_EQ(w.stage, 2);
                w.stage = 0;
                finishedOrder.push_back(w.frame);
                nap(w.frame, 3);
                --inFlight;
            });
        EXPECT_EQ(loadedOrder, upTo(40));
        EXPECT_EQ(inferredOrder, upTo(40));
        EXPECT_EQ(finishedOrder, upTo(40));
        EXPECT_LE(mostInFlight.load(), static_cast<int>(records));
        // The records go round: each buffer is allocated once and serves
        // every frame that record carries.
        EXPECT_EQ(std::set<const int*>(bufferOf.begin(), bufferOf.end()).size(), records);
        for (std::size_t i = records; i < bufferOf.size(); ++i) EXPECT_EQ(bufferOf[i], bufferOf[i - records]) << i;
    }
}

// While frame 1 is in the network, frame 2 is being loaded and frame 0
// written: the three steps run at once.
TEST(FramePipeline, LoadingAndWritingOverlapTheNetwork) {
    dovrath::FramePipeline<Work> pipeline;
    std::atomic<bool> loadingTwo{false}, writingZero{false};
    bool overlapped = false;
    auto waitFor = [](const std::atomic<bool>& flag) {
        for (int i = 0; i < 10000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return flag.load();
    };
    pipeline.run(
        4,
        [&](Work& w, std::int64_t i) {
            w.frame = i;
            if (i == 2) loadingTwo = true;
            return true;
        },
        [&](Work& w) {
            if (w.frame == 1) overlapped = waitFor(loadingTwo) && waitFor(writingZero);
        },
        [&](Work& w) {
            if (w.frame == 0) writingZero = true;
        });
    EXPECT_TRUE(overlapped);
}

TEST(FramePipeline, ALoadThatFailsIsTheLastFrame) {
    dovrath::FramePipeline<Work> pipeline;
    int loads = 0;
    std::vector<std::int64_t> inferred, finished;
    pipeline.run(
        10,
        [&](Work& w, std::int64_t i) {
            ++loads;
            w.frame = i;
            return i != 4;
        },
        [&](Work& w) { inferred.push_back(w.frame); },
        [&](Work& w) { finished.push_back(w.frame); });
    EXPECT_EQ(loads, 5);
    EXPECT_EQ(inferred, upTo(5));
    EXPECT_EQ(finished, upTo(5)) << "the failed frame still reaches the last step, which reports it";
}

TEST(FramePipeline, NothingToDo) {
    dovrath::FramePipeline<Work> pipeline;
    int calls = 0;
    pipeline.run(
        0, [&](Work&, std::int64_t) { return ++calls, true; }, [&](Work&) { ++calls; }, [&](Work&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// An exception in any step (an allocation that fails, say) ends the run:
// the threads finish, no later frame is written, and the caller gets the
// exception.
TEST(FramePipeline, AnExceptionInAnyStepReachesTheCaller) {
    for (const int throwing : {0, 1, 2}) {
        SCOPED_TRACE(throwing);
        dovrath::FramePipeline<Work> pipeline;
        std::atomic<std::int64_t> lastLoaded{-1};
        std::vector<std::int64_t> finished;
        auto maybeThrow = [&](int step, std::int64_t frame) {
            if (step == throwing && frame == 5) throw std::runtime_error("step " + std::to_string(step));
        };
        try {
            pipeline.run(
                1000,
                [&](Work& w, std::int64_t i) {
                    maybeThrow(0, i);
                    w.frame = i;
                    lastLoaded = i;
                    return true;
                },
                [&](Work& w) { maybeThrow(1, w.frame); },
                [&](Work& w) {
                    maybeThrow(2, w.frame);
                    finished.push_back(w.frame);
                });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "step " + std::to_string(throwing));
        }
        // Finished frames are a prefix in order, never the failed frame or
        // one after it; loading stopped within the records in flight.
        EXPECT_EQ(finished, upTo(static_cast<std::int64_t>(finished.size())));
        EXPECT_LT(finished.size(), 6u);
        if (throwing == 2) {
            EXPECT_EQ(finished, upTo(5));
        }
        EXPECT_LE(lastLoaded.load(), 5 + 3);
    }
}

// A thread the system refuses to start: its step runs on the calling
// thread, the frames keep their order, the shortfall is said once, and an
// exception in any step still reaches the caller with nothing after it.
TEST(FramePipeline, ARefusedThreadLeavesItsStepToTheCallingThread) {
    struct Case {
        unsigned refused;  // which thread start fails: 1 the loader, 2 the finisher
        const char* said;
    };
    const Case cases[] = {
        {1, "could not start the thread that reads the frames (Resource temporarily unavailable); going on with "
            "fewer threads, reading, matting and writing each frame in turn"},
        {2, "could not start the thread that writes the mattes (Resource temporarily unavailable); going on with "
            "fewer threads, writing each after its network step"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        dovrath::FramePipeline<Work> pipeline;
        std::vector<std::string> said;
        pipeline.onShortfall([&](const std::string& line) { said.push_back(line); });
        std::vector<std::int64_t> loadedOrder, inferredOrder, finishedOrder;
        std::set<std::thread::id> finishers;
        dovrath::inject::failing_pipeline_thread = c.refused;
        pipeline.run(
            40,
            [&](Work& w, std::int64_t i) {
                EXPECT_EQ(w.stage, 0);
                w.frame = i;
                w.stage = 1;
                loadedOrder.push_back(i);
                nap(i, 1);
                return true;
            },
            [&](Work& w) {
                EXPECT_EQ(w.stage, 1);
                w.stage = 2;
                inferredOrder.push_back(w.frame);
            },
            [&](Work& w) {
                EXPECT_EQ(w.stage, 2);
                w.stage = 0;
                finishedOrder.push_back(w.frame);
                finishers.insert(std::this_thread::get_id());
            });
        EXPECT_EQ(dovrath::inject::failing_pipeline_thread.load(), 0u);
        EXPECT_EQ(said, std::vector<std::string>{c.said});
        EXPECT_EQ(loadedOrder, upTo(40));
        EXPECT_EQ(inferredOrder, upTo(40));
        EXPECT_EQ(finishedOrder, upTo(40));
        EXPECT_EQ(finishers, std::set<std::thread::id>{std::this_thread::get_id()});

        for (const int throwing : {0, 1, 2}) {
            SCOPED_TRACE(throwing);
            dovrath::FramePipeline<Work> failing;
            std::vector<std::int64_t> finished;
            dovrath::inject::failing_pipeline_thread = c.refused;
            auto maybeThrow = [&](int step, std::int64_t frame) {
                if (step == throwing && frame == 5) throw std::runtime_error("step " + std::to_string(step));
            };
            try {
                failing.run(
                    1000,
                    [&](Work& w, std::int64_t i) {
                        maybeThrow(0, i);
                        w.frame = i;
                        return true;
                    },
                    [&](Work& w) { maybeThrow(1, w.frame); },
                    [&](Work& w) {
                        maybeThrow(2, w.frame);
                        finished.push_back(w.frame);
                    });
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), "step " + std::to_string(throwing));
            }
            EXPECT_EQ(finished, upTo(static_cast<std::int64_t>(finished.size())));
            EXPECT_LT(finished.size(), 6u);
        }
    }
}

// ---- the matting loop on the pipeline ----------------------------------------

class MatteFrames : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(frames());
        fs::create_directories(out());
        fs::create_directories(bin());
        s.video = frames().string();
        s.outputdir = out().string();
        s.endFrame = 1000;
    }
    fs::path frames() const { return tmp.path() / "frames"; }
    fs::path out() const { return tmp.path() / "out"; }
    fs::path bin() const { return tmp.path() / "bin"; }

    void useModel(const char* onnx) {
        fs::copy_file(modelDir() / onnx, bin() / dovrath::kModnetFile, fs::copy_options::overwrite_existing);
        ASSERT_EQ(dovrath::MattingInit(context, bin().string(), "MODNET", false), 0);
    }
    // Frame n is (8 + n) x 6 pixels of red 100 + n, so its size line and its
    // matte both tell which frame it was.
    void makeFrames(int count) {
        for (int n = 0; n < count; ++n) {
            ASSERT_TRUE(cv::imwrite(dovrath::frameName(s.video, s.pattern, n), uniformFrame(8 + n, 6, 100 + n)));
        }
    }

    TempDir tmp;
    dovrath::Settings s;
    dovrath::MattingContext context;
};

TEST_F(MatteFrames, MattesAndLinesComeInFrameOrder) {
    useModel("red_alpha.onnx");
    makeFrames(12);
    s.verbose = 2;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = dovrath::matteFrames(s, context, 12, std::nullopt, std::time(nullptr));
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    std::string sizes;
    for (int n = 0; n < 12; ++n) sizes += std::to_string(8 + n) + " 6\n";
    RunResult r;
    r.out = printed;
    splitProgress(r);
    EXPECT_EQ(r.out, sizes);
    for (int n = 0; n < 12; ++n) {
        const cv::Mat m = cv::imread((out() / dovrath::numbername(n)).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(m.size(), cv::Size(8 + n, 6)) << n;
        EXPECT_EQ(cv::countNonZero(m != 100 + n), 0) << n;
    }
}

TEST_F(MatteFrames, AFrameThatCannotBeReadEndsTheRunAfterTheFramesBeforeIt) {
    useModel("red_alpha.onnx");
    makeFrames(8);
    writeFile(dovrath::frameName(s.video, s.pattern, 3), "not an image");
    testing::internal::CaptureStderr();
    const int status = dovrath::matteFrames(s, context, 8, std::nullopt, std::time(nullptr));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    const std::string third = dovrath::frameName(s.video, s.pattern, 3);
    EXPECT_EQ(errors, "Cannot read frame " + third + ": not a PNG file\nError: stopped at frame " + third +
                          ", which cannot be read: 3 of 8 mattes written; 5 frames not written, frame_00003.png to "
                          "frame_00007.png\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"frame_00000.png", "frame_00001.png", "frame_00002.png"}));
}

TEST_F(MatteFrames, FailedPredictionsAreCountedAndTheRunGoesOn) {
    useModel("two_channel.onnx");
    makeFrames(5);
    testing::internal::CaptureStderr();
    const int status = dovrath::matteFrames(s, context, 5, std::nullopt, std::time(nullptr));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    std::string expect;
    for (int n = 0; n < 5; ++n) expect += "Failed to predict.\n";
    EXPECT_EQ(errors, expect);
    EXPECT_TRUE(fs::is_empty(out()));
}

// Every injected failure back to none, whether or not it fired.
void clearInjections() {
    for (auto* c : {&dovrath::inject::frame_read_out_of_memory, &dovrath::inject::frame_read_fails,
                    &dovrath::inject::network_out_of_memory, &dovrath::inject::network_fails,
                    &dovrath::inject::matte_write_out_of_memory, &dovrath::inject::matte_write_fails,
                    &dovrath::inject::no_memory_to_spare, &dovrath::inject::failing_pipeline_thread})
        c->store(0);
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> mattesUpTo(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(dovrath::numbername(i));
    return names;
}

// Memory that runs out in any step, however it shows (an exception, or a
// plain failure when nothing is left to spare), ends the run at once with
// one line: the step and file, the mattes written and the frames that were
// not. The mattes written are whole, in order, and nothing else is left:
// not the first matte's temporary made at start-up, nor the failing one's.
TEST_F(MatteFrames, MemoryRunningOutInAnyStepEndsTheRunWithOneLine) {
    using namespace dovrath::inject;
    struct Case {
        const char* name;
        std::vector<std::atomic<unsigned>*> fail;  // each set to the fourth event: frame 3
        std::string step;
        bool exact;  // the frames before are written for certain (the writer failed)
    };
    const std::string frame3 = "frames/camo_00003.png";
    const Case cases[] = {
        {"reading throws", {&frame_read_out_of_memory}, "reading " + frame3, false},
        {"reading fails with nothing to spare", {&frame_read_fails}, "reading " + frame3, false},
        {"the network throws", {&network_out_of_memory}, "matting " + frame3, false},
        {"the network fails with nothing to spare", {&network_fails}, "matting " + frame3, false},
        {"encoding throws", {&matte_write_out_of_memory}, "writing frame_00003.png", true},
        {"the encoder refuses with nothing to spare", {&matte_write_fails}, "writing frame_00003.png", true},
    };
    useModel("red_alpha.onnx");
    makeFrames(6);
    // Relative names, as a user gives them, keep the lines short.
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    s.video = "frames";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        fs::create_directories(out());
        auto first = atomic_file::AtomicFile::create(out() / dovrath::numbername(0));
        ASSERT_TRUE(first.has_value());
        for (auto* counter : c.fail) *counter = 4;
        // The only probe is the one after the injected plain failure.
        no_memory_to_spare = 1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = dovrath::matteFrames(s, context, 6, std::move(*first), std::time(nullptr));
        const std::string errors = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        const bool silent = c.fail[0] == &frame_read_fails || c.fail[0] == &network_fails ||
                            c.fail[0] == &matte_write_fails;
        EXPECT_EQ(no_memory_to_spare.load(), silent ? 0u : 1u) << "probed only after a plain failure";
        clearInjections();
        EXPECT_EQ(status, 1);
        // The frames ahead of the failing one may or may not have been
        // written when it failed; the line tells which, and the folder agrees.
        const auto names = namesIn(out());
        const int written = static_cast<int>(names.size());
        EXPECT_EQ(names, mattesUpTo(written)) << "only whole mattes, from the first on, and no temporary";
        if (c.exact) {
            EXPECT_EQ(written, 3);
        }
        EXPECT_LE(written, 3);
        EXPECT_EQ(errors, "Error: out of memory (" + c.step + "): " + std::to_string(written) + " of 6 mattes written; " +
                              dovrath::numbername(written) + " to frame_00005.png not written\n");
        for (int n = 0; n < written; ++n) {
            const cv::Mat m = cv::imread((out() / dovrath::numbername(n)).string(), cv::IMREAD_UNCHANGED);
            EXPECT_EQ(cv::countNonZero(m != 100 + n), 0) << n;
        }
    }
    // The last frame alone is named as such.
    fs::remove_all(out());
    fs::create_directories(out());
    matte_write_out_of_memory = 6;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dovrath::matteFrames(s, context, 6, std::nullopt, std::time(nullptr)), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: out of memory (writing frame_00005.png): 5 of 6 mattes written; frame_00005.png not written\n");
    clearInjections();
    fs::current_path(cwd);
}

// The same plain failures with memory to spare are what they say: a frame
// that cannot be read ends the run after the frames before it, a failed
// prediction and a refused matte are reported and the run goes on.
TEST_F(MatteFrames, PlainFailuresWithMemoryToSpareAreNoShortageOfMemory) {
    using namespace dovrath::inject;
    struct Case {
        std::atomic<unsigned>* fail;
        std::string errors;
        std::vector<std::string> mattes;
    };
    const Case cases[] = {
        {&frame_read_fails,
         "Cannot read frame " + dovrath::frameName(s.video, s.pattern, 3) + "\nError: stopped at frame " +
             dovrath::frameName(s.video, s.pattern, 3) +
             ", which cannot be read: 3 of 6 mattes written; 3 frames not written, frame_00003.png to "
             "frame_00005.png\n",
         mattesUpTo(3)},
        {&network_fails, "Failed to predict.\n",
         {"frame_00000.png", "frame_00001.png", "frame_00002.png", "frame_00004.png", "frame_00005.png"}},
        {&matte_write_fails,
         "Failed to write " + (out() / "frame_00003.png").string() + ": the PNG encoder refused the matte\n",
         {"frame_00000.png", "frame_00001.png", "frame_00002.png", "frame_00004.png", "frame_00005.png"}},
    };
    useModel("red_alpha.onnx");
    makeFrames(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errors);
        fs::remove_all(out());
        fs::create_directories(out());
        *c.fail = 4;
        testing::internal::CaptureStderr();
        const int status = dovrath::matteFrames(s, context, 6, std::nullopt, std::time(nullptr));
        const std::string errors = testing::internal::GetCapturedStderr();
        clearInjections();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(namesIn(out()), c.mattes);
    }
}

// Threads of the pipeline that cannot start: the run goes on with fewer,
// says so once, and writes the same mattes as with all of them.
TEST_F(MatteFrames, RefusedThreadsGiveTheSameMattes) {
    useModel("red_alpha.onnx");
    makeFrames(6);
    testing::internal::CaptureStderr();
    ASSERT_EQ(dovrath::matteFrames(s, context, 6, std::nullopt, std::time(nullptr)), 0);
    ASSERT_EQ(testing::internal::GetCapturedStderr(), "");
    std::map<std::string, std::string> whole;
    for (const auto& name : namesIn(out())) whole[name] = readFile(out() / name);
    ASSERT_EQ(whole.size(), 6u);
    for (const unsigned refused : {1u, 2u}) {
        SCOPED_TRACE(refused);
        fs::remove_all(out());
        fs::create_directories(out());
        dovrath::inject::failing_pipeline_thread = refused;
        testing::internal::CaptureStderr();
        const int status = dovrath::matteFrames(s, context, 6, std::nullopt, std::time(nullptr));
        const std::string errors = testing::internal::GetCapturedStderr();
        clearInjections();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(lines(errors).size(), 1u) << errors;
        EXPECT_EQ(errors.rfind("WARNING: could not start the thread that ", 0), 0u) << errors;
        std::map<std::string, std::string> now;
        for (const auto& name : namesIn(out())) now[name] = readFile(out() / name);
        EXPECT_EQ(now, whole);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The image library hands its parallel work to oneTBB, whose packaged
    // build is not made for the thread checker and draws false reports:
    // keep that work on the calling threads, so that what is checked is the
    // pipeline's own.
    cv::setNumThreads(0);
    return RUN_ALL_TESTS();
}
