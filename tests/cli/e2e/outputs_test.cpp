// Outputs named the way shell users name them (standard output, a FIFO, a
// link made before its file) and the signals that stop a run, from the
// shell, on a small synthetic capture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "cli/e2e/captures.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::slurp;

using test_support::listing;

struct Ended {
    bool exited = false;  // ended by exit(), not killed by a signal
    int status = -1;      // the exit status, or 128 + the signal
    std::string out;      // what reached the pipe
    std::string err;
};

// Runs a program in `cwd` with standard output a pipe, as `program | reader`
// does; with `reader_gone` the reading end is closed before the program
// writes anything. Standard error goes to a file in `log_dir`.
Ended into_pipe(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
              const fs::path& log_dir, bool reader_gone = false) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int p[2];
    Ended r;
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    const fs::path err = log_dir / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (reader_gone) ::close(p[0]);
    if (!started) {
        if (!reader_gone) ::close(p[0]);
        return r;
    }
    if (!reader_gone) {
        char buf[65536];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
        ::close(p[0]);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.exited = WIFEXITED(ws);
    r.status = r.exited ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.err = slurp(err);
    fs::remove(err);
    return r;
}

// Starts a program in `cwd` (standard input a pipe nobody writes to, the
// output streams to a log), waits until `ready` holds, sends `sig` and
// returns how the program ended.
Ended signalled(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
              const fs::path& log, const std::function<bool()>& ready, int sig) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2];
    Ended r;
    if (::pipe2(in, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (!started) {
        ::close(in[1]);
        return r;
    }
    int ws = 0;
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &ws, WNOHANG) == pid) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!gone) {
        ::kill(pid, sig);
        ::waitpid(pid, &ws, 0);
    }
    ::close(in[1]);
    r.exited = WIFEXITED(ws);
    r.status = r.exited ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = slurp(log);
    fs::remove(log);
    return r;
}

bool has_temporary(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("." + name + ".", 0) == 0) return true;
    return false;
}

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = test_support::fixture("outputs", {"--no-mover", "--obj", "--frames", "20"}, {"--stride", "4"});
        ASSERT_TRUE(fs::exists(cap_ / "cloud.ply"));
        fs::create_directories(work_);
    }
    std::vector<std::string> build(const std::string& ply, const std::string& xyz) const {
        return {"-q",      "build", "--tracking", (cap_ / "tracking.jsonl").string(), "--depth",
                (cap_ / "depth.mp4").string(), "-o", ply, "--out-xyz", xyz};
    }
    // The run's folder, with the log kept outside it.
    fs::path at(const std::string& n) const { return work_ / n; }

    test_support::TempDir dir_{"twk_outputs_" +
                               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    fs::path work_ = dir_.path() / "work";
    fs::path cap_;
};

// `-o /dev/stdout` into a pipe writes there, for every output that can go
// to a pipe; the PLY, whose header is written last, is refused at set-up
// with the reason, before any pass.
TEST_F(Outputs, StandardOutputIntoAPipe) {
    const auto ref = test_support::run(TARNWICK_BIN, build("ref.ply", "ref.xyz"), work_);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string xyz = slurp(at("ref.xyz"));
    ASSERT_FALSE(xyz.empty());
    for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(name);
        const Ended r = into_pipe(TARNWICK_BIN, build("c.ply", name), work_, dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, xyz);
        EXPECT_EQ(slurp(at("c.ply")), slurp(at("ref.ply")));
        fs::remove(at("c.ply"));

        const Ended image = into_pipe(TARNWICK_BIN,
                                    {"preview", "--cloud", (cap_ / "cloud.ply").string(), "-o", name, "--width", "40"},
                                    work_, dir_.path());
        EXPECT_EQ(image.status, 0) << image.err;
        EXPECT_TRUE(image.out.starts_with("P6\n40 ")) << image.out.substr(0, 20);
        EXPECT_TRUE(image.err.ends_with(std::string(" points -> ") + name + "\n")) << image.err;

        const Ended json = into_pipe(TARNWICK_BIN,
                                   {"align", "--scan", (cap_ / "scan.obj").string(), "--cloud",
                                    (cap_ / "cloud.ply").string(), "--out-json", name, "--scan-samples", "2000",
                                    "--assume-identity"},
                                   work_, dir_.path());
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_NE(json.out.find("\"transform\""), std::string::npos) << json.out;

        const Ended ply = into_pipe(TARNWICK_BIN, build(name, "c.xyz"), work_, dir_.path());
        EXPECT_EQ(ply.status, 1);
        EXPECT_EQ(ply.out, "");
        EXPECT_EQ(ply.err, std::string("Error: ") + name +
                               ": cannot write a PLY file to a pipe or terminal: its header is written last, once "
                               "the point count is known, and that needs an output that can go back to its start\n");
        EXPECT_EQ(listing(work_), (std::vector<std::string>{"ref.ply", "ref.xyz"})) << "nothing left behind";
    }
}

// A FIFO is written in place and stays a FIFO; the PLY is refused without
// waiting for a reader.
TEST_F(Outputs, FifoIsWrittenInPlace) {
    ASSERT_EQ(::mkfifo(at("points").c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] {
        const int fd = ::open(at("points").c_str(), O_RDONLY);
        if (fd < 0) return;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) piped.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    });
    const auto r = test_support::run(TARNWICK_BIN, build("c.ply", "points"), work_);
    if (r.status != 0) {
        const int fd = ::open(at("points").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ref = test_support::run(TARNWICK_BIN, build("ref.ply", "ref.xyz"), work_);
    ASSERT_EQ(ref.status, 0);
    EXPECT_EQ(piped, slurp(at("ref.xyz")));
    struct stat st {};
    ASSERT_EQ(::lstat(at("points").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    const auto ply = test_support::run(TARNWICK_BIN, build("points", "c2.xyz"), work_);
    EXPECT_EQ(ply.status, 1);
    EXPECT_TRUE(ply.err.starts_with("Error: points: cannot write a PLY file to a pipe or terminal")) << ply.err;
    EXPECT_EQ(listing(work_), (std::vector<std::string>{"c.ply", "points", "ref.ply", "ref.xyz"}));
}

// Links made before their files, as a shell user sets up a store: the files
// appear where the links point and the links stay.
TEST_F(Outputs, DanglingLinksAreFollowed) {
    fs::create_directories(dir_.path() / "store");
    fs::create_symlink("../store/cloud.ply", at("cloud.ply"));
    fs::create_symlink("../store/points.xyz", at("points.xyz"));
    fs::create_symlink("../store/top.ppm", at("top.ppm"));
    const auto r = test_support::run(TARNWICK_BIN, build("cloud.ply", "points.xyz"), work_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto p = test_support::run(
        TARNWICK_BIN, {"preview", "--cloud", "cloud.ply", "-o", "top.ppm", "--width", "40"}, work_);
    ASSERT_EQ(p.status, 0) << p.err;
    for (const char* name : {"cloud.ply", "points.xyz", "top.ppm"}) {
        EXPECT_TRUE(fs::is_symlink(at(name))) << name;
        EXPECT_TRUE(fs::is_regular_file(dir_.path() / "store" / name)) << name;
    }
    EXPECT_EQ(listing(dir_.path() / "store"), (std::vector<std::string>{"cloud.ply", "points.xyz", "top.ppm"}));
}

// Output to a pipe whose reader went away ends the run as an interrupt
// does: status 141, no temporary and no PLY without its XYZ.
TEST_F(Outputs, BrokenPipeEndsTheRunAndRemovesTemporaries) {
    const Ended r = into_pipe(TARNWICK_BIN, build("c.ply", "/dev/stdout"), work_, dir_.path(), true);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.status - 128;
    EXPECT_EQ(r.status, 141) << r.err;
    EXPECT_TRUE(fs::is_empty(work_)) << listing(work_).size();
}

// Each signal that stops a run removes tarnwick's temporaries and ends it
// with 128 + the signal: here the build waits at set-up for a reader of its
// XYZ FIFO, its PLY temporary already made.
TEST_F(Outputs, EverySignalRemovesTemporariesAndEndsWithItsStatus) {
    ASSERT_EQ(::mkfifo(at("points").c_str(), 0600), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        const Ended r = signalled(TARNWICK_BIN, build("c.ply", "points"), work_, dir_.path() / "log",
                                [&] { return has_temporary(work_, "c.ply"); }, sig);
        EXPECT_TRUE(r.exited) << "ended by signal " << r.status - 128 << ": " << r.out;
        EXPECT_EQ(r.status, 128 + sig) << r.out;
        EXPECT_EQ(listing(work_), std::vector<std::string>{"points"});
    }
}

// The transcoders share that handling: ferrowind waiting for frames on its
// standard input, quellmark waiting for a writer to its clip (a FIFO), are
// stopped the same way.
TEST_F(Outputs, TranscodersStoppedWhileWaitingForInput) {
    ASSERT_EQ(::mkfifo(at("clip.braw").c_str(), 0600), 0);
    const fs::path out = at("exr");
    const std::vector<std::pair<std::string, std::vector<std::string>>> programs{
        {FERROWIND_BIN, {"-w", "4", "-h", "4", "pipe", out.string()}},
        {QUELLMARK_BIN, {at("clip.braw").string(), out.string()}},
    };
    for (const auto& [program, args] : programs) {
        for (const int sig : {SIGHUP, SIGQUIT, SIGPIPE}) {
            SCOPED_TRACE(program + " " + strsignal(sig));
            const Ended r = signalled(program, args, work_, dir_.path() / "log", [&] { return fs::exists(out); }, sig);
            EXPECT_TRUE(r.exited) << "ended by signal " << r.status - 128 << ": " << r.out;
            EXPECT_EQ(r.status, 128 + sig) << r.out;
            if (fs::exists(out)) {
                EXPECT_EQ(listing(out), std::vector<std::string>{}) << "no temporary left";
            }
            fs::remove_all(out);
        }
    }
}

}  // namespace
