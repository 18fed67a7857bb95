// End-to-end runs of the built program: streams and exit status.
#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/args.hpp"
#include "core/memory_step.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Outcome;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("twk_cli_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the program in the test's own folder as working directory.
    Outcome run(const std::vector<std::string>& words) { return test_support::run(TARNWICK_BIN, words, dir_); }

    fs::path dir_;
};

TEST_F(Program, NoArgumentsPrintsTheShortHelpOnStandardErrorWithStatus2) {
    const Outcome r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cli::short_help(nullptr));
}

TEST_F(Program, HelpAndVersionGoToStandardOutputWithStatus0) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    for (const auto& c :
         {Case{{"--help"}, cli::long_help(nullptr)}, Case{{"-h"}, cli::short_help(nullptr)},
          Case{{"-V"}, "tarnwick 0.1.0\n"}, Case{{"help", "build"}, cli::long_help(cli::find_subcommand("build"))},
          Case{{"validate-depth", "--help"}, cli::long_help(cli::find_subcommand("validate-depth"))}}) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.want) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

TEST_F(Program, UsageErrorsGoToStandardErrorWithStatus2AndTouchNothing) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"build", "--tracking", "t.jsonl", "--depth", "d.mp4"},
             {"-q"},
             {"preview", "--cloud", "c.ply", "-o", "p.ppm", "--view", "Top"},
             {"build", "-V"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("For more information, try '--help'.\n")) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no styling into a file";
    }
    EXPECT_TRUE(fs::is_empty(dir_)) << "a usage error reads and writes nothing";
}

TEST_F(Program, ASubcommandErrorIsReportedWithStatus1) {
    // A tracking file that does not exist: whatever serves `info`, the
    // failure comes back as a printed error and status 1.
    const Outcome r = run({"-q", "info", "--tracking", "missing.jsonl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos);
}

}  // namespace

namespace {

// A sample count no memory could hold is a usage error naming the option,
// before anything is read; and whatever still asks for more elements than a
// container can hold (std::length_error) ends like any allocation failure:
// "Error: out of memory" with its step, status 1, not an abort.
TEST_F(Program, HugeCountsAreRefusedOrEndAsOutOfMemory) {
    const Outcome r = run({"align", "--scan", "s.obj", "--cloud", "c.ply", "--scan-samples=2305843009213693952"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: invalid value '2305843009213693952' for '--scan-samples <SCAN_SAMPLES>': "
                                  "must be at most 50000000\n"))
        << r.err;
    EXPECT_TRUE(fs::is_empty(dir_));

    struct Case {
        const char* name;
        std::function<int()> body;
    };
    const std::vector<Case> cases = {
        {"length error",
         [] {
             const memory_step::Scope step("align");
             std::vector<double> v;
             v.reserve(v.max_size() + 1);
             return 0;
         }},
        {"bad_alloc", [] () -> int {
             const memory_step::Scope step("align");
             throw std::bad_alloc();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const int status = cli::guarded(c.body);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "Error: out of memory (align)\n");
    }
    EXPECT_EQ(cli::guarded([] { return 3; }), 3);
}

}  // namespace
