// `tarnwick build` stopped in the middle of writing its outputs, by the user
// or by a full disk: no file under an output's name is ever partial, an
// earlier file there is kept, and no temporary is left behind.
#include "pipeline/build/fixture.hpp"
#include "support/process.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_build::CaptureSpec;
using testing_build::TempDir;

using test_support::slurp;

using test_support::listing;

pid_t spawn(std::vector<std::string> words, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A temporary of `name` in `dir` that already holds more than `bytes`.
bool temporary_past(const fs::path& dir, const std::string& name, std::uintmax_t bytes) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string f = e.path().filename().string();
        if (f.rfind("." + name + ".", 0) != 0) continue;
        const auto size = fs::file_size(e.path(), ec);
        if (!ec && size > bytes) return true;
    }
    return false;
}

class BuildStopped : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        // Five million points of a flat wall: pass 3 writes some seventy
        // megabytes of PLY and more of XYZ, long enough to be caught at it.
        CaptureSpec shape;
        shape.width = 256;
        shape.height = 192;
        shape.frames = 100;
        cap_ = new testing_build::Capture(testing_build::make_capture(tmp_->path(), shape));
    }
    static void TearDownTestSuite() {
        delete cap_;
        delete tmp_;
    }
    static std::vector<std::string> build(const fs::path& out) {
        return {TARNWICK_BIN, "-q",        "build", "--tracking", cap_->tracking.string(), "--depth",
                cap_->depth.string(), "-o", (out / "c.ply").string(), "--out-xyz", (out / "c.xyz").string()};
    }
    static void earlier_files(const fs::path& out) {
        fs::create_directories(out);
        std::ofstream(out / "c.ply") << "an earlier cloud";
        std::ofstream(out / "c.xyz") << "earlier points";
    }
    static void expect_earlier_files_only(const fs::path& out, std::vector<std::string> also = {}) {
        also.push_back("c.ply");
        also.push_back("c.xyz");
        std::sort(also.begin(), also.end());
        EXPECT_EQ(listing(out), also) << "no temporary left";
        EXPECT_EQ(slurp(out / "c.ply"), "an earlier cloud");
        EXPECT_EQ(slurp(out / "c.xyz"), "earlier points");
    }

    static TempDir* tmp_;
    static testing_build::Capture* cap_;
};

TempDir* BuildStopped::tmp_ = nullptr;
testing_build::Capture* BuildStopped::cap_ = nullptr;

TEST_F(BuildStopped, InterruptInPassThreeRemovesTheTemporariesAndKeepsTheEarlierFiles) {
    for (const auto& [sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(sig);
        const fs::path out = *tmp_ / ("out" + std::to_string(sig));
        earlier_files(out);
        const pid_t pid = spawn(build(out), *tmp_ / "log");
        ASSERT_GT(pid, 0);
        // Wait until pass 3 has put more than its first megabyte into the
        // PLY file's temporary, then stop the run.
        bool caught = false;
        int ws = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (temporary_past(out, "c.ply", 1 << 20)) {
                caught = true;
                break;
            }
            if (::waitpid(pid, &ws, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(caught) << "the build ended before pass 3 could be interrupted: " << slurp(*tmp_ / "log");
        ASSERT_EQ(::kill(pid, sig), 0);
        ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
        EXPECT_EQ(WEXITSTATUS(ws), status);
        expect_earlier_files_only(out);
    }
}

TEST_F(BuildStopped, FullDiskFailsNamingTheFileAndKeepsTheEarlierFiles) {
    test_support::SmallDisk disk("2m");
    if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    earlier_files(disk.path());
    disk.fill();
    const pid_t pid = spawn(build(disk.path()), *tmp_ / "log");
    ASSERT_GT(pid, 0);
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 1);
    const std::string log = slurp(*tmp_ / "log");
    // Whichever output fills the disk first is named.
    const bool named = log.find("Error: " + (disk.path() / "c.ply").string() + ": No space left on device") !=
                           std::string::npos ||
                       log.find("Error: " + (disk.path() / "c.xyz").string() + ": No space left on device") !=
                           std::string::npos;
    EXPECT_TRUE(named) << log;
    EXPECT_NE(log.find(": No space left on device (os error 28)\n"), std::string::npos) << log;
    expect_earlier_files_only(disk.path(), {".filler"});
}

}  // namespace
