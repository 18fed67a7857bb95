// The transcoders when the system says no, run as a user would meet it: a
// file-size limit, a limit on the threads the user may run, and an
// address-space limit. Every run writes whole files and ends
// with status 0, or ends with status 1 and the true cause; no run aborts,
// dies of a signal or hangs, and no temporary is left.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "support/limits.hpp"
#include "tests/braw/ferrowind/helpers.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::LimitedRun;
using test_support::Outcome;

using test_support::kSanitized;

constexpr int kWidth = 64, kHeight = 36, kFrames = 8;

// A clip, its pixels as raw frames, and the files each program writes from
// them without any limit, in a folder every user may use.
class Limits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir("transcoder_limits");
        const fs::path d = dir_->path();
        const auto made = test_support::run(std::string(TWK_TOOLS_DIR) + "/braw_synth",
                                            {(d / "clip.braw").string(), "--width", std::to_string(kWidth), "--height",
                                             std::to_string(kHeight), "--frames", std::to_string(kFrames),
                                             "--raw-planes", (d / "frames.raw").string()},
                                            d);
        ASSERT_EQ(made.status, 0) << made.err;
        for (const auto& [name, args] : programs()) {
            auto words = with_output(args, d / ("ref_" + name));
            const std::string program = words.front();
            words.erase(words.begin());
            std::vector<std::string> piped = {"-c", "exec \"$0\" \"$@\" < " + (d / "frames.raw").string(), program};
            piped.insert(piped.end(), words.begin(), words.end());
            const Outcome r = name == "ferrowind_pipe" ? test_support::run("/bin/sh", piped, d)
                                                       : test_support::run(program, words, d);
            ASSERT_EQ(r.status, 0) << name << ": " << r.out << r.err;
        }
        test_support::open_to_all(d);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Each program's command line, but for its output folder.
    static std::vector<std::pair<std::string, std::vector<std::string>>> programs() {
        const fs::path d = dir_->path();
        const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
        return {{"quellmark", {QUELLMARK_BIN, "-q", (d / "clip.braw").string()}},
                {"quellmark_zip", {QUELLMARK_BIN, "-q", "-c", "zip", (d / "clip.braw").string()}},
                {"ferrowind_file", {FERROWIND_BIN, "-q", "-w", w, "-h", h, (d / "frames.raw").string()}},
                {"ferrowind_pipe", {FERROWIND_BIN, "-q", "-w", w, "-h", h, "pipe"}}};
    }
    static std::vector<std::string> with_output(std::vector<std::string> args, const fs::path& out) {
        args.push_back(out.string() + "/");
        return args;
    }
    // A run of `name` into a fresh folder `out`, open to every user.
    static LimitedRun limited(const std::string& name, const std::vector<std::string>& args, const fs::path& out) {
        fs::remove_all(out);
        fs::create_directories(out);
        fs::permissions(out, fs::perms::all);
        LimitedRun run;
        run.args = with_output(args, out);
        run.cwd = dir_->path();
        if (name == "ferrowind_pipe") run.stdin_file = dir_->path() / "frames.raw";
        return run;
    }
    static void expect_same_files(const fs::path& out, const fs::path& ref) {
        const auto names = test_support::listing(out);
        ASSERT_EQ(names, test_support::listing(ref));
        for (const auto& n : names)
            EXPECT_EQ(test_support::slurp(out / n), test_support::slurp(ref / n)) << out / n;
    }

    static test_support::TempDir* dir_;
};

test_support::TempDir* Limits::dir_ = nullptr;

// A file-size limit below one frame file: the write fails with EFBIG
// instead of the signal ending the run; the run names the file and the
// cause, ends with status 1 and leaves no temporary.
TEST_F(Limits, FileSizeLimitFailsTheWriteNamingTheFile) {
    for (const auto& [name, args] : programs()) {
        SCOPED_TRACE(name);
        const fs::path out = dir_->path() / ("fsize_" + name);
        LimitedRun run = limited(name, args, out);
        run.resource = RLIMIT_FSIZE;
        run.limit = 4096;
        const Outcome r = test_support::run_under_limit(run);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // quellmark says its errors on standard error, ferrowind on standard output.
        const std::string said = r.out + r.err;
        EXPECT_NE(said.find("Error: Cannot write file '" + out.string() + "/"), std::string::npos) << said;
        EXPECT_NE(said.find(".exr': File too large"), std::string::npos) << said;
        EXPECT_EQ(test_support::temporaries(out), std::vector<std::string>{});
    }
}

// A limit on the user's threads, from none beside the main thread up: the
// run goes on with the threads that started, says so, and writes the same
// files as without the limit.
TEST_F(Limits, ThreadLimitGoesOnWithFewerThreads) {
    for (const unsigned nproc : {1u, 2u, 4u, 8u}) {
        for (const auto& [name, args] : programs()) {
            SCOPED_TRACE(name + " at " + std::to_string(nproc) + " threads");
            const fs::path out = dir_->path() / ("nproc_" + name);
            LimitedRun run = limited(name, args, out);
            run.resource = RLIMIT_NPROC;
            run.limit = nproc;
            run.unprivileged = true;
            const Outcome r = test_support::run_under_limit(run);
            if (r.status == test_support::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as another user here";
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            if (nproc <= 2) {
                EXPECT_NE(r.err.find("Warning: started "), std::string::npos) << r.err;
            }
            EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
            expect_same_files(out, dir_->path() / ("ref_" + name));
        }
    }
}

// quellmark under an address-space limit: whole files and status 0, or
// status 1 with the step that ran out of memory; never an abort.
class QuellmarkLimits : public Limits {
protected:
    void sweep(std::initializer_list<std::uint64_t> limits) {
    const auto all = programs();
    for (const std::uint64_t mib : limits) {
        for (const auto& [name, args] : all) {
            if (!name.starts_with("quellmark")) continue;
            SCOPED_TRACE(name + " at " + std::to_string(mib) + " MiB");
            const fs::path out = dir_->path() / ("as_" + name);
            LimitedRun run = limited(name, args, out);
            run.resource = RLIMIT_AS;
            run.limit = mib << 20;
            const Outcome r = test_support::run_under_limit(run);
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
            if (r.status == 0) {
                expect_same_files(out, dir_->path() / ("ref_" + name));
            } else {
                const bool memory = r.err.find("Out of memory") != std::string::npos ||
                                    r.err.find("out of memory") != std::string::npos ||
                                    r.err.find("No memory") != std::string::npos;
                EXPECT_TRUE(memory) << r.err;
            }
            EXPECT_EQ(test_support::temporaries(out), std::vector<std::string>{});
        }
    }
}
};

TEST_F(QuellmarkLimits, OutOfMemoryEndsCleanly) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit would leave";
    sweep({40u, 60u, 100u, 150u, 200u, 250u, 300u});
}

// ferrowind under an address-space limit, from a file, from standard input
// and from a TCP client on 127.0.0.1, with frames large enough that the
// limits fall among its frame buffers, its writer threads and OpenEXR's
// work: whole files and status 0, or status 1 with a message naming
// memory; never an abort, and never a frame under its name that is not the
// frame of the run without a limit.
TEST_F(Limits, FerrowindOutOfMemoryEndsCleanly) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit would leave";
    constexpr int kW = 640, kH = 360, kN = 6;
    const fs::path d = dir_->path();
    const fs::path input = d / "large.raw", ref = d / "as_ref";
    fwtest::write_file(input, fwtest::raw_stream(kW, kH, kN));
    test_support::open_to_all(d);
    const std::vector<std::string> args = {FERROWIND_BIN, "-q", "-c", "zip", "-w", std::to_string(kW), "-h",
                                           std::to_string(kH)};
    {
        std::vector<std::string> words(args.begin() + 1, args.end());
        words.insert(words.end(), {input.string(), ref.string() + "/"});
        const Outcome r = test_support::run(FERROWIND_BIN, words, d);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(test_support::listing(ref).size(), static_cast<std::size_t>(kN));
    }
    const std::string stream = fwtest::raw_stream(kW, kH, kN);
    int statuses[2] = {0, 0};
    for (const std::uint64_t mib : {40u, 70u, 100u, 130u, 160u}) {
        for (const std::string input_kind : {"file", "pipe", "tcp"}) {
            SCOPED_TRACE(input_kind + " at " + std::to_string(mib) + " MiB");
            const fs::path out = d / ("as_ferrowind_" + input_kind);
            fs::remove_all(out);
            LimitedRun run;
            run.args = args;
            run.cwd = d;
            run.resource = RLIMIT_AS;
            run.limit = mib << 20;
            run.timeout = std::chrono::seconds(60);
            std::atomic<bool> done{false};
            std::thread client;
            if (input_kind == "file") {
                run.args.push_back(input.string());
            } else if (input_kind == "pipe") {
                run.args.push_back("pipe");
                run.stdin_file = input;
            } else {
                const int port = fwtest::free_port();
                run.args.insert(run.args.end(), {"-x", std::to_string(port), "tcp"});
                // Until the run ends: a run that fails before it listens has
                // no client.
                client = std::thread([port, &stream, &done] {
                    while (!done.load()) {
                        const int fd = fwtest::connect_with_retry(port, std::chrono::milliseconds(100));
                        if (fd < 0) continue;
                        (void)fwtest::send_all(fd, stream);
                        ::close(fd);
                        return;
                    }
                });
            }
            run.args.push_back(out.string() + "/");
            const Outcome r = test_support::run_under_limit(run);
            done.store(true);
            if (client.joinable()) client.join();
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
            ++statuses[r.status];
            // ferrowind queues its errors on standard output.
            const std::string said = r.out + r.err;
            if (r.status == 1) {
                EXPECT_TRUE(said.find("out of memory") != std::string::npos ||
                            said.find("Out of memory") != std::string::npos)
                    << said;
            }
            const auto names = test_support::listing(out);
            if (r.status == 0) {
                EXPECT_EQ(names, test_support::listing(ref));
            }
            for (const auto& n : names) {
                EXPECT_FALSE(n.starts_with(".")) << "temporary left: " << n;
                if (n.starts_with(".")) continue;
                EXPECT_TRUE(test_support::slurp(out / n) == test_support::slurp(ref / n)) << "not the frame: " << n;
            }
        }
    }
    // The limits span both ends: runs that fail and runs that write it all.
    EXPECT_GT(statuses[0], 0);
    EXPECT_GT(statuses[1], 0);
}

}  // namespace
