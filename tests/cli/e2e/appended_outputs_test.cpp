// Outputs named by a descriptor whose file the shell opened for appending
// (`tarnwick … --out-xyz /dev/stdout >> log.txt`), on a small synthetic
// capture.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "cli/e2e/captures.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::listing;
using test_support::slurp;

// Runs tarnwick in `cwd` as `tarnwick args >> log` would.
test_support::Outcome appending_to(const fs::path& log, const std::vector<std::string>& args, const fs::path& cwd) {
    return test_support::run_with_output(TARNWICK_BIN, args, cwd, log, O_APPEND);
}

// What the log held stays and each output follows it, for every output
// that can be appended; the PLY, whose header is written last, is refused
// before any work and leaves the log as it was.
TEST(AppendedOutputs, StandardOutputAppendedToALogKeepsWhatItHeld) {
    const fs::path cap = test_support::fixture("outputs", {"--no-mover", "--obj", "--frames", "20"}, {"--stride", "4"});
    test_support::TempDir dir("twk_appended_outputs");
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    const fs::path log = dir.path() / "log.txt";
    const auto build = [&](const std::string& ply, const std::string& xyz) {
        return std::vector<std::string>{"-q", "build", "--tracking", (cap / "tracking.jsonl").string(), "--depth",
                                        (cap / "depth.mp4").string(), "-o", ply, "--out-xyz", xyz};
    };
    const auto ref = test_support::run(TARNWICK_BIN, build("ref.ply", "ref.xyz"), work);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string xyz = slurp(work / "ref.xyz");
    ASSERT_FALSE(xyz.empty());

    for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(name);
        test_support::Outcome r;

        std::ofstream(log) << "earlier\n";
        r = appending_to(log, build("c.ply", name), work);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(log), "earlier\n" + xyz);
        EXPECT_EQ(slurp(work / "c.ply"), slurp(work / "ref.ply"));

        std::ofstream(log) << "earlier\n";
        r = appending_to(log, {"preview", "--cloud", (cap / "cloud.ply").string(), "-o", name, "--width", "40"}, work);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string got = slurp(log);
        EXPECT_TRUE(got.starts_with("earlier\nP6\n40 ")) << got.substr(0, 20);
        EXPECT_TRUE(r.err.ends_with(std::string(" points -> ") + name + "\n")) << r.err;

        std::ofstream(log) << "earlier\n";
        r = appending_to(log,
                         {"align", "--scan", (cap / "scan.obj").string(), "--cloud", (cap / "cloud.ply").string(),
                          "--out-json", name, "--scan-samples", "2000", "--assume-identity"},
                         work);
        EXPECT_EQ(r.status, 0) << r.err;
        got = slurp(log);
        EXPECT_TRUE(got.starts_with("earlier\n")) << got.substr(0, 20);
        EXPECT_NE(got.find("\"transform\""), std::string::npos) << got;

        std::ofstream(log) << "earlier\n";
        r = appending_to(log, build(name, "c2.xyz"), work);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(log), "earlier\n");
        EXPECT_EQ(r.err, std::string("Error: ") + name +
                             ": cannot write a PLY file to an output opened for appending (>>): its header is written "
                             "last, once the point count is known, and that needs an output that can go back to its "
                             "start\n");
        EXPECT_EQ(listing(work), (std::vector<std::string>{"c.ply", "ref.ply", "ref.xyz"})) << "nothing left behind";
        fs::remove(work / "c.ply");
    }
}

}  // namespace
