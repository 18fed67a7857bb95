// Outputs written to standard output while standard output is a file the
// shell opened (`> f.ply`, `>> log`): the output gets the stream to itself,
// whatever the run prints goes to standard error, and whatever the shell
// writes next through the same descriptor follows the output.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/e2e/captures.hpp"
#include "io/ply_writer.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::slurp;

constexpr const char* kTail = "TAIL";

class StandardOutput : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = test_support::fixture("outputs", {"--no-mover", "--obj", "--frames", "20"}, {"--stride", "4"});
        ASSERT_TRUE(fs::exists(cap_ / "cloud.ply"));
        fs::create_directories(work_);
    }

public:
    // A build that prints its notes (no -q).
    std::vector<std::string> build(const std::vector<std::string>& outputs) const {
        std::vector<std::string> a{"build", "--tracking", (cap_ / "tracking.jsonl").string(), "--depth",
                                   (cap_ / "depth.mp4").string(), "--stride", "4"};
        a.insert(a.end(), outputs.begin(), outputs.end());
        return a;
    }
    std::vector<std::string> align(const std::string& json) const {
        return {"align", "--scan", (cap_ / "scan.obj").string(), "--cloud", (cap_ / "cloud.ply").string(),
                "--out-json", json, "--scan-samples", "2000", "--assume-identity"};
    }
    std::vector<std::string> preview(const std::string& image) const {
        return {"preview", "--cloud", (cap_ / "cloud.ply").string(), "-o", image, "--width", "40"};
    }
    // Runs `args` as `( tarnwick args; printf TAIL ) > file` (or `>>` with
    // O_APPEND): the shell's next write goes through the same descriptor.
    test_support::Outcome then_tail(const std::vector<std::string>& args, const fs::path& file, int flags) const {
        std::vector<std::string> sh{"-c", std::string("\"$0\" \"$@\"; status=$?; printf ") + kTail + "; exit $status",
                                    TARNWICK_BIN};
        sh.insert(sh.end(), args.begin(), args.end());
        return test_support::run_with_output("/bin/sh", sh, work_, file, flags);
    }
    fs::path at(const std::string& n) const { return work_ / n; }

protected:
    test_support::TempDir dir_{"twk_stdout_" +
                               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    fs::path work_ = dir_.path() / "work";
    fs::path cap_;
};

// Every subcommand that writes a file, through every name of standard
// output, into a file opened as `>` would: the file holds exactly the bytes
// the same run writes to a named file, then what the shell wrote next; the
// lines the run prints went to standard error.
TEST_F(StandardOutput, OutputGetsTheStreamToItselfAndTheShellWritesAfterIt) {
    const auto ply = [](const StandardOutput& t, const std::string& n) { return t.build({"-o", n}); };
    const auto xyz = [](const StandardOutput& t, const std::string& n) {
        return t.build({"-o", "side.ply", "--out-xyz", n});
    };
    using Make = std::vector<std::string> (*)(const StandardOutput&, const std::string&);
    // What is written, how, and a line the run prints (on standard error
    // once standard output is taken).
    const std::vector<std::tuple<std::string, Make, std::string>> cases{
        {"PLY", +ply, "pass 3: "},
        {"XYZ", +xyz, "removal: "},
        {"align JSON", +[](const StandardOutput& t, const std::string& n) { return t.align(n); }, "=== result ==="},
        {"preview image", +[](const StandardOutput& t, const std::string& n) { return t.preview(n); }, " points -> "},
    };
    for (const auto& [what, make, printed] : cases) {
        SCOPED_TRACE(what);
        const auto ref = test_support::run(TARNWICK_BIN, make(*this, "ref.out"), work_);
        ASSERT_EQ(ref.status, 0) << ref.err;
        EXPECT_NE(ref.out.find(printed), std::string::npos) << "printed on standard output when it is free";
        const std::string want = slurp(at("ref.out"));
        ASSERT_FALSE(want.empty());
        for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
            SCOPED_TRACE(name);
            const fs::path file = dir_.path() / "f.out";
            const auto r = then_tail(make(*this, name), file, O_TRUNC);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string got = slurp(file);
            EXPECT_EQ(got.size(), want.size() + 4);
            EXPECT_TRUE(got == want + kTail) << "first difference at byte "
                                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first -
                                                    got.begin();
            EXPECT_NE(r.err.find(printed), std::string::npos) << r.err;
        }
    }
}

// Appended to a log (`>>`), the XYZ follows what the log held and nothing
// the build prints is mixed into it.
TEST_F(StandardOutput, AppendedXyzHoldsOnlyThePoints) {
    const auto ref = test_support::run(TARNWICK_BIN, build({"-o", "ref.ply", "--out-xyz", "ref.xyz"}), work_);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const fs::path log = dir_.path() / "log.txt";
    std::ofstream(log) << "earlier\n";
    const auto r = then_tail(build({"-o", "c.ply", "--out-xyz", "/dev/stdout"}), log, O_APPEND);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(log) == "earlier\n" + slurp(at("ref.xyz")) + kTail) << slurp(log).substr(0, 200);
    EXPECT_NE(r.err.find("pass 3: "), std::string::npos) << r.err;
}

// Standard output is the very file a named output replaces: the output is
// whole and the notes, which would have gone to the replaced file, are on
// standard error.
TEST_F(StandardOutput, NotesAsideWhenStandardOutputIsTheNamedFile) {
    const auto ref = test_support::run(TARNWICK_BIN, build({"-o", "ref.ply"}), work_);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const auto r = test_support::run_with_output(TARNWICK_BIN, build({"-o", "c.ply"}), work_, at("c.ply"), O_TRUNC);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(at("c.ply")) == slurp(at("ref.ply")));
    EXPECT_NE(r.err.find("pass 3: "), std::string::npos) << r.err;
}

// A build that fails after its PLY header went through the descriptor (the
// XYZ cannot be written: the device is full) leaves a PLY that announces no
// vertices, whatever reached the file after the header, and the shell's
// next write follows all of it.
TEST_F(StandardOutput, FailedBuildLeavesAPlyOfNoVertices) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const fs::path file = dir_.path() / "f.ply";
    const auto r = then_tail(build({"-o", "/dev/stdout", "--out-xyz", "/dev/full"}), file, O_TRUNC);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: /dev/full: No space left on device"), std::string::npos) << r.err;
    const std::string got = slurp(file);
    ASSERT_GT(got.size(), ply_writer::kHeaderSize + 4);
    EXPECT_TRUE(got.starts_with("ply\n")) << got.substr(0, 16);
    EXPECT_NE(got.substr(0, ply_writer::kHeaderSize).find("\nelement vertex 0\n"), std::string::npos);
    EXPECT_TRUE(got.ends_with(kTail));
    EXPECT_EQ((got.size() - 4 - ply_writer::kHeaderSize) % ply_writer::kVertexSize, 0u)
        << "the shell's write follows whole vertices";
    // A reader takes it for a cloud of no points, never for the whole take.
    fs::resize_file(file, got.size() - 4);
    const auto points = ply_writer::read_ply(file);
    ASSERT_TRUE(points) << points.error().message();
    EXPECT_TRUE(points->empty());
}

// Standard error leads to the output too (`> f.xyz 2>&1`): its warnings
// could not be kept out, so the run is refused before any work and the file
// holds only the refusal.
TEST_F(StandardOutput, OutputThatIsAlsoStandardErrorIsRefused) {
    const fs::path file = dir_.path() / "f.xyz";
    std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" 2>&1", TARNWICK_BIN};
    for (const auto& a : build({"-o", "c.ply", "--out-xyz", "/dev/stdout"})) sh.push_back(a);
    const auto r = test_support::run_with_output("/bin/sh", sh, work_, file, O_TRUNC);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(file), "Error: the XYZ output /dev/stdout is where standard error goes too; the run's warnings "
                           "and errors would be written into it: send standard error elsewhere\n");
    EXPECT_TRUE(fs::is_empty(work_)) << "refused before any output was made";
}

}  // namespace
