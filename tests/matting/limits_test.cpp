// dovrath under the system's limits, as a child process: a file-size limit
// (a write fails as "File too large"), an address-space limit (memory runs
// out while reading a frame) and a process limit (threads that cannot
// start). Every run ends with whole mattes, or with status 1 and the true
// cause; nothing partial or temporary is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "helpers.hpp"
#include "matting/infer.hpp"
#include "support/limits.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/upward.hpp"

using namespace dovrath_test;

namespace {

using test_support::kSanitized;

class Limits : public testing::Test {
protected:
    TempDir tmp;
    fs::path frames() const { return tmp.path() / "frames"; }
    fs::path out() const { return tmp.path() / "out"; }

    void frame(int n, const cv::Mat& image) {
        fs::create_directories(frames());
        ASSERT_TRUE(cv::imwrite(dovrath::frameName(frames().string(), "camo_%05d.png", n), image));
    }
    std::map<std::string, std::string> mattes() const {
        std::map<std::string, std::string> m;
        for (const auto& e : fs::directory_iterator(out())) m[e.path().filename().string()] = readFile(e.path());
        return m;
    }
};

// A frame whose red channel is noise: its matte compresses to little less
// than its pixels (some 12 KB here).
cv::Mat noisyFrame() {
    cv::Mat m = uniformFrame(128, 96, 0);
    cv::Mat red(96, 128, CV_8UC1);
    cv::randu(red, 0, 256);
    cv::Mat channels[3];
    cv::split(m, channels);
    channels[2] = red;
    cv::merge(channels, 3, m);
    return m;
}

// A matte larger than the file-size limit fails as a write does (named,
// with the reason, its temporary removed); the run goes on with the frames
// after it and ends with status 1, not killed by the limit's signal.
TEST_F(Limits, AFileSizeLimitFailsTheWriteThatPassesIt) {
    Install inst(tmp.path());
    frame(0, uniformFrame(128, 96, 40));
    frame(1, noisyFrame());
    frame(2, uniformFrame(128, 96, 90));
    const auto r = inst.run({"-v", "frames", "-o", "out"}, "prlimit --fsize=8192");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Failed to write out/frame_00001.png: File too large\n");
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    const auto written = mattes();
    ASSERT_EQ(written.size(), 2u) << "no temporary, no partial matte";
    EXPECT_TRUE(written.count("frame_00000.png") && written.count("frame_00002.png"));

    // Without the limit the same frames are matted whole.
    fs::remove_all(out());
    const auto whole = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_GT(fs::file_size(out() / "frame_00001.png"), 8192u);
}

// Memory that runs out while a frame is read (a frame of 6000 x 6000 does
// not fit the limit; small frames do) ends the run with one line naming the
// step and the frames not written, status 1, and nothing in the folder.
TEST_F(Limits, MemoryThatRunsOutEndsTheRunWithOneLine) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit would leave the run";
    Install inst(tmp.path());
    // Some 110 MiB go to the libraries alone; two threads in the pool.
    constexpr std::uint64_t kLimit = std::uint64_t{150} << 20;
    const std::vector<std::string> env{"TWK_THREADS=2"};
    ::unsetenv("MALLOC_ARENA_MAX");
    const std::vector<std::string> args{"-v", "frames", "-o", "out"};
    frame(0, uniformFrame(64, 36, 10));
    frame(1, uniformFrame(64, 36, 20));
    const auto ok = test_support::run_limited(inst.exe().string(), args, tmp.path(), kLimit, env);
    ASSERT_EQ(ok.status, 0) << "the limit leaves room for small frames\n" << ok.err;
    EXPECT_EQ(mattes().size(), 2u);

    fs::remove_all(out());
    frame(0, uniformFrame(6000, 6000, 10));
    frame(1, uniformFrame(6000, 6000, 20));
    const auto r = test_support::run_limited(inst.exe().string(), args, tmp.path(), kLimit, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "Error: out of memory (reading frames/camo_00000.png): 0 of 2 mattes written; frame_00000.png to "
              "frame_00001.png not written\n");
    EXPECT_TRUE(mattes().empty()) << "nothing left behind";
}

// Threads that cannot start (a process limit of one: the program's own
// thread only) leave the work to the threads there are: the same mattes,
// a WARNING for each kind of thread that could not start, status 0. The
// limit binds only an unprivileged user, so the run is made as nobody.
TEST_F(Limits, ThreadsThatCannotStartGiveTheSameMattes) {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and setpriv to run the program as an unprivileged user";
    Install inst(tmp.path());
    for (int n = 0; n < 4; ++n) frame(n, noisyFrame());
    const auto whole = inst.run({"-v", "frames", "-o", "out"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto expected = mattes();
    fs::remove_all(out());

    // The user nobody reads the program, its model and the frames, and
    // writes the output folder.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(out());
    ASSERT_EQ(std::system(("chmod -R a+rX " + quote(tmp.str()) + " && chown 65534 " + quote(out().string())).c_str()),
              0);
    // The leak checker stops the world with a thread of its own, which the
    // limit refuses too.
    const std::string prefix =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" setpriv --reuid=65534 --regid=65534 "
        "--clear-groups prlimit --nproc=1";
    const auto r = inst.run({"-v", "frames", "-o", "out"}, prefix);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Done"), std::string::npos);
    const auto warnings = lines(r.err);
    ASSERT_EQ(warnings.size(), 2u) << r.err;
    EXPECT_EQ(warnings[0].rfind("WARNING: started 0 of ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("WARNING: could not start the thread that reads the frames (", 0), 0u) << warnings[1];
    EXPECT_EQ(mattes(), expected);
}

// Address-space limits hold upward. 198 MiB is where the libraries that
// OpenCV's image codecs brought aborted in their static constructors
// before main, and crashed setting up a geodata driver just above; now the
// run ends with the mattes or names memory, at every limit.
TEST_F(Limits, AddressSpaceLimitsHoldUpward) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit would leave the run";
    Install inst(tmp.path());
    for (int n = 0; n < 3; ++n) frame(n, noisyFrame());
    const std::vector<std::string> args{"-v", "frames", "-o", "out"};
    const auto whole = inst.run(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto expected = mattes();
    ASSERT_EQ(expected.size(), 3u);
    auto run = [&](std::uint64_t bytes) {
        fs::remove_all(out());
        return test_support::run_limited(inst.exe().string(), args, tmp.path(), bytes);
    };
    const auto first = test_support::expect_limits_hold_upward("dovrath", {198, 250, 400, 1000}, run,
                                                                [&] { return mattes() == expected; });
    EXPECT_TRUE(first.has_value());
    // Nothing but the program's own failure at the smallest: its help.
    const auto help = test_support::run_limited(inst.exe().string(), {"--help"}, tmp.path(), std::uint64_t{198} << 20);
    EXPECT_TRUE(help.status == 0 || help.status == 1 || help.status == 127) << help.status << "\n" << help.err;
}

}  // namespace
