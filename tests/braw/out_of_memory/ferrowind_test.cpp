// ferrowind's run in this process with one allocation failing, at each
// allocation of the run in turn (the reader's, each writer thread's, the
// EXR writer's and OpenEXR's), and with each whole-frame buffer failing in
// turn, from a file, from standard input and from a TCP client: the run
// ends, every file under a final name is the file of the run without a
// failure, no temporary is left, and a run that lost a frame failed naming
// memory.
#include "braw/Errors.hpp"
#include "braw/ferrowind.hpp"
#include "core/large_buffer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

#include "failing_new.hpp"
#include "oom.hpp"
#include "support/sanitized.hpp"
#include "tests/braw/ferrowind/helpers.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int W = 16, H = 8, kFrames = 4;

enum class Input { File, Pipe, Tcp };

struct Case {
    const char* name;
    Input input;
    Imf::Compression compression;
};

class FerrowindOutOfMemory : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        saved_ = ferrowind::s_settings;
        ferrowind::s_settings = {};
        ferrowind::s_settings.quiet = true;
        ferrowind::s_settings.width = W;
        ferrowind::s_settings.height = H;
        ferrowind::s_settings.compression = GetParam().compression;
        ferrowind::s_settings.connectWait = std::chrono::seconds(5);
        fwtest::write_file(dir_ / "in.raw", fwtest::raw_stream(W, H, kFrames));
    }
    void TearDown() override {
        failing_new::fail_nth(0);
        large_buffer::inject::failing_allocation.store(0);
        ferrowind::s_settings = saved_;
        braw::ClearErrors();
    }

    // One run into `out`, `arm` called just before it starts and disarmed
    // as it returns. Returns what the run returned.
    template <typename Arm>
    bool run(const fs::path& out, Arm&& arm) {
        const Input input = GetParam().input;
        ferrowind::ResetDecodeSlots();
        braw::ClearErrors();
        fs::remove_all(out);
        ferrowind::s_settings.exrFolder = out.string() + "/";
        const std::string in = (dir_ / "in.raw").string();
        int saved_stdin = -1;
        if (input == Input::Pipe) {
            saved_stdin = ::dup(0);
            const int fd = ::open(in.c_str(), O_RDONLY);
            ::dup2(fd, 0);
            ::close(fd);
            std::cin.clear();
        }
        std::atomic<bool> done{false};
        std::thread client;
        std::string video = input == Input::Pipe ? "pipe" : in;
        if (input == Input::Tcp) {
            const int port = fwtest::free_port();
            ferrowind::s_settings.port = port;
            video = "tcp";
            const std::string stream = fwtest::raw_stream(W, H, kFrames);
            client = std::thread([port, stream, &done] {
                // Until the run ends: a run that fails before it listens
                // has no client.
                while (!done.load()) {
                    const int fd = fwtest::connect_with_retry(port, std::chrono::milliseconds(100));
                    if (fd < 0) continue;
                    (void)fwtest::send_all(fd, stream);
                    ::close(fd);
                    return;
                }
            });
        }
        testing::internal::CaptureStderr();
        arm();
        bool ended = false;
        try {
            ended = ferrowind::ProcessRawVideoFile(video, W, H, 30.0f);
        } catch (const std::bad_alloc&) {
            // The program's entry says so and ends with status 1; only the
            // frames' own work must never throw (checked below).
            ended = true;
            braw::SetError("out of memory");
        }
        failing_new::fail_nth(0);
        large_buffer::inject::failing_allocation.store(0);
        testing::internal::GetCapturedStderr();
        done.store(true);
        if (client.joinable()) client.join();
        if (input == Input::Pipe) {
            // What the run left unread goes, so the next run starts afresh.
            std::cin.clear();
            std::cin.ignore(std::numeric_limits<std::streamsize>::max());
            ::dup2(saved_stdin, 0);
            ::close(saved_stdin);
            std::cin.clear();
        }
        return ended;
    }

    // What every run must leave, whatever failed in it.
    void expect_sound_run(const fs::path& out, const fs::path& ref, bool ended) {
        EXPECT_TRUE(ended);
        const std::size_t files = oom::expect_whole_files(out, ref);
        if (braw::HasError())
            EXPECT_TRUE(oom::names_memory(oom::queued())) << oom::queued();
        else
            EXPECT_EQ(files, static_cast<std::size_t>(kFrames)) << "a frame went missing without a failure";
        for (const auto& slot : ferrowind::s_decodeBuffers)
            EXPECT_FALSE(slot.inUse.load());
    }

    test_support::TempDir tmp_{"ferrowind_oom"};
    fs::path dir_ = tmp_.path();
    ferrowind::Settings saved_;
};

TEST_P(FerrowindOutOfMemory, EachAllocationOfTheRunFailsWholeFramesOrNamesMemory) {
    const fs::path ref = dir_ / "ref", out = dir_ / "out";
    std::uint64_t allocations = 0;
    {
        const failing_new::Count count;
        ASSERT_TRUE(run(ref, [] {}));
        allocations = count.allocations();
    }
    ASSERT_FALSE(braw::HasError()) << oom::queued();
    ASSERT_EQ(oom::listing_of(ref).size(), static_cast<std::size_t>(kFrames));
    // A TCP run waits up to half a second for its client: every allocation
    // of a file or a stream, a spread of them over TCP. The sanitizers'
    // builds take every third (each a different one from run to run, as
    // the threads interleave).
    const std::uint64_t step = GetParam().input == Input::Tcp ? std::max<std::uint64_t>(1, allocations / 12)
                               : test_support::kSanitized ? 3
                                                          : 1;
    unsigned failed = 0;
    for (std::uint64_t k = 1; k <= allocations; k += step) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        const bool ended = run(out, [k] { failing_new::fail_nth(static_cast<unsigned>(k)); });
        if (braw::HasError()) ++failed;
        expect_sound_run(out, ref, ended);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failed, 0u);
}

TEST_P(FerrowindOutOfMemory, EachFrameBufferFailsWholeFramesOrNamesMemory) {
    const fs::path ref = dir_ / "ref", out = dir_ / "out";
    ASSERT_TRUE(run(ref, [] {}));
    ASSERT_FALSE(braw::HasError()) << oom::queued();
    // Floats and halves of a slot per frame at most.
    for (unsigned j = 1; j <= 2 * kFrames + 1; ++j) {
        SCOPED_TRACE("frame buffer " + std::to_string(j));
        const bool ended = run(out, [j] { large_buffer::inject::failing_allocation.store(j); });
        expect_sound_run(out, ref, ended);
        if (::testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FerrowindOutOfMemory,
                         ::testing::Values(Case{"file", Input::File, Imf::NO_COMPRESSION},
                                           Case{"file_zip", Input::File, Imf::ZIP_COMPRESSION},
                                           Case{"pipe", Input::Pipe, Imf::NO_COMPRESSION},
                                           Case{"pipe_zip", Input::Pipe, Imf::ZIP_COMPRESSION},
                                           Case{"tcp", Input::Tcp, Imf::NO_COMPRESSION},
                                           Case{"tcp_zip", Input::Tcp, Imf::ZIP_COMPRESSION}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
