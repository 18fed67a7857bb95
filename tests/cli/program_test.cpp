// End-to-end runs of the built program: streams and exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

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

    // Runs the program with its standard streams redirected to files, in
    // the test's own folder as working directory.
    Outcome run(const std::vector<std::string>& words) {
        std::vector<std::string> argv_s{TARNWICK_BIN};
        argv_s.insert(argv_s.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);

        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        pid_t pid = 0;
        Outcome r;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
            int ws = 0;
            ::waitpid(pid, &ws, 0);
            r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
        posix_spawn_file_actions_destroy(&fa);
        r.out = slurp(out);
        r.err = slurp(err);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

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
