// tarnwick when the system says no, run as a user would meet it: a
// file-size limit ends the run with status 1 naming the file and leaves no
// temporary; a limit on the user's threads (the video decoder's and the
// pool's) leaves the run going with fewer, said in a warning, and the same
// output as without it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/limits.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/upward.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::LimitedRun;
using test_support::Outcome;

class TarnwickLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir("tarnwick_limits");
        const fs::path d = dir_->path();
        const Outcome made = test_support::run(std::string(TWK_TOOLS_DIR) + "/twk_synth",
                                               {"--out", (d / "cap").string(), "--frames", "24", "--size", "128x96"}, d);
        ASSERT_EQ(made.status, 0) << made.err;
        const Outcome built = test_support::run(TARNWICK_BIN, build_args(d / "ref.ply", d / "ref.xyz"), d);
        ASSERT_EQ(built.status, 0) << built.err;
        const Outcome checked = test_support::run(TARNWICK_BIN, validate_args(), d);
        ASSERT_EQ(checked.status, 0) << checked.err;
        validate_report_ = new std::string(checked.out);
        test_support::open_to_all(d);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete validate_report_;
    }

    static std::vector<std::string> build_args(const fs::path& ply, const fs::path& xyz) {
        const fs::path d = dir_->path();
        return {"build", "-q", "--tracking", (d / "cap/tracking.jsonl").string(), "--depth",
                (d / "cap/depth.mp4").string(), "-o", ply.string(), "--out-xyz", xyz.string()};
    }
    static std::vector<std::string> validate_args() {
        const fs::path d = dir_->path();
        return {"validate-depth", "--tracking", (d / "cap/tracking.jsonl").string(), "--depth",
                (d / "cap/depth.mp4").string()};
    }
    static fs::path fresh_folder(const std::string& name) {
        const fs::path out = dir_->path() / name;
        fs::remove_all(out);
        fs::create_directories(out);
        fs::permissions(out, fs::perms::all);
        return out;
    }
    static LimitedRun limited(std::vector<std::string> args, int resource, std::uint64_t limit) {
        LimitedRun run;
        run.args = {TARNWICK_BIN};
        run.args.insert(run.args.end(), args.begin(), args.end());
        run.cwd = dir_->path();
        run.resource = resource;
        run.limit = limit;
        return run;
    }

    static test_support::TempDir* dir_;
    static std::string* validate_report_;
};

test_support::TempDir* TarnwickLimits::dir_ = nullptr;
std::string* TarnwickLimits::validate_report_ = nullptr;

// Each output past the limit: the PLY, the XYZ beside a PLY that fits, and
// the preview's image.
TEST_F(TarnwickLimits, FileSizeLimitFailsTheWriteNamingTheFile) {
    const fs::path d = dir_->path();
    const auto ply_size = fs::file_size(d / "ref.ply");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::uint64_t limit;
        std::string file;
    };
    const fs::path out = d / "fsize";
    const Case cases[] = {
        {"the cloud", build_args(out / "c.ply", out / "c.xyz"), 65536, (out / "c.ply").string()},
        {"the XYZ", build_args(out / "c.ply", out / "c.xyz"), ply_size + 1, (out / "c.xyz").string()},
        {"the preview", {"preview", "--cloud", (d / "ref.ply").string(), "-o", (out / "p.ppm").string()}, 4096,
         (out / "p.ppm").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_folder("fsize");
        const Outcome r = test_support::run_under_limit(limited(c.args, RLIMIT_FSIZE, c.limit));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: " + c.file + ": File too large"), std::string::npos) << r.err;
        EXPECT_EQ(test_support::listing(out), std::vector<std::string>{});
    }
}

// From no thread beside the main one up: whole outputs, the same bytes,
// a warning when the decoder or the pool got fewer threads than asked, and
// never an error (the decoder's threads are no memory).
TEST_F(TarnwickLimits, ThreadLimitGoesOnWithFewerThreads) {
    const fs::path d = dir_->path();
    for (const unsigned nproc : {1u, 2u, 3u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(nproc) + " threads");
        const fs::path out = fresh_folder("nproc");
        LimitedRun build = limited(build_args(out / "c.ply", out / "c.xyz"), RLIMIT_NPROC, nproc);
        build.unprivileged = true;
        const Outcome b = test_support::run_under_limit(build);
        if (b.status == test_support::kCannotDropPrivileges) GTEST_SKIP() << "cannot run as another user here";
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.err.find("Error"), std::string::npos) << b.err;
        if (nproc <= 2) {
            EXPECT_NE(b.err.find("WARNING: " + (d / "cap/depth.mp4").string() +
                                 ": the system refused the video decoder the threads it asked for; it goes on with "),
                      std::string::npos)
                << b.err;
        }
        EXPECT_EQ(test_support::slurp(out / "c.ply"), test_support::slurp(d / "ref.ply"));
        EXPECT_EQ(test_support::slurp(out / "c.xyz"), test_support::slurp(d / "ref.xyz"));

        LimitedRun validate = limited(validate_args(), RLIMIT_NPROC, nproc);
        validate.unprivileged = true;
        const Outcome v = test_support::run_under_limit(validate);
        ASSERT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.err.find("Error"), std::string::npos) << v.err;
        EXPECT_EQ(v.out, *validate_report_);
    }
}

// Address-space limits hold upward: once a build fits, every larger limit
// gives the same cloud.
TEST_F(TarnwickLimits, AddressSpaceLimitsHoldUpward) {
    if (test_support::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    const fs::path d = dir_->path();
    const fs::path out = fresh_folder("upward");
    auto run = [&](std::uint64_t bytes) {
        fs::remove(out / "c.ply");
        fs::remove(out / "c.xyz");
        auto args = build_args(out / "c.ply", out / "c.xyz");
        return test_support::run_limited(TARNWICK_BIN, args, d, bytes);
    };
    const auto first = test_support::expect_limits_hold_upward("tarnwick build", {200, 300, 600, 1000}, run, [&] {
        return test_support::slurp(out / "c.ply") == test_support::slurp(d / "ref.ply") &&
               test_support::slurp(out / "c.xyz") == test_support::slurp(d / "ref.xyz");
    });
    EXPECT_TRUE(first.has_value());
}

}  // namespace
