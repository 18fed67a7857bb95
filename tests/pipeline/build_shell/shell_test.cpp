// `tarnwick build` from the shell: streams, verbosity, exit statuses and the
// file it writes, checked also by an independent reader.
#include "pipeline/build/fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using testing_build::CaptureSpec;
using testing_build::quote;
using testing_build::TempDir;

// The run's exit code, or -1 when the shell's status does not show a normal exit (for example a
// run ended by a signal), together with everything the run wrote to standard output and standard
// error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes. A missing file gives an empty string, because the stream inserts
// no characters.
std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the binary through the shell with both streams sent to files in `tmp` and standard input
// from /dev/null. Standard error is therefore never a terminal, which the no-progress-line check
// relies on. Each call overwrites the same two files, so both are read back here before the next
// call can replace them.
Outcome tarnwick(const TempDir& tmp, const std::string& args) {
    const std::string cmd = std::string(quote(TARNWICK_BIN)) + " " + args + " >" + quote(tmp / "stdout") + " 2>" +
                            quote(tmp / "stderr") + " </dev/null";
    const int rc = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = read_whole(tmp / "stdout");
    o.err = read_whole(tmp / "stderr");
    return o;
}

// Substring test. An empty `part` always matches.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One capture is shared by the whole suite: 20 frames with the object present from frame 4 to
// frame 12. It is built once in static set-up, so every test reads the same inputs and must leave
// them unchanged.
class BuildShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        CaptureSpec shape;
        shape.frames = 20;
        shape.object = true;
        shape.object_from = 4;
        shape.object_to = 12;
        cap_ = new testing_build::Capture(testing_build::make_capture(tmp_->path(), shape));
    }
    static void TearDownTestSuite() {
        delete cap_;
        delete tmp_;
    }
    // Both paths are quoted so that a temporary directory with spaces still reaches the binary as
    // single arguments.
    static std::string inputs() { return "--tracking " + quote(cap_->tracking) + " --depth " + quote(cap_->depth); }

    static TempDir* tmp_;
    static testing_build::Capture* cap_;
};

TempDir* BuildShell::tmp_ = nullptr;
testing_build::Capture* BuildShell::cap_ = nullptr;

TEST_F(BuildShell, NotesByVerbosityAndWarningsAlways) {
    struct Case {
        const char* flags;
        bool notes;
        bool distributions;
    };
    // Notes go to standard output unless -q is given. Only -vv adds the distributions table. -q
    // wins over -vv, so "-q -vv" prints nothing at all.
    const std::vector<Case> cases = {
        {"-q", false, false}, {"", true, false}, {"-v", true, false}, {"-vv", true, true}, {"-q -vv", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Every case writes to the same output, so each run overwrites the one before.
        const fs::path out = *tmp_ / "v.ply";
        const auto o = tarnwick(*tmp_, std::string(c.flags) + " build " + inputs() + " -o " + quote(out));
        EXPECT_EQ(o.status, 0) << o.err;
        // The timecode warning appears at every verbosity, -q included.
        EXPECT_TRUE(has(o.err, "WARNING: depth video has no timecode; pinning frame 0 to sample 0\n")) << o.err;
        EXPECT_EQ(has(o.out, "tracking: 20 samples over 0.8 s at 25.000 fps\n"), c.notes) << o.out;
        EXPECT_EQ(has(o.out, "\n\nverdict: "), c.notes) << o.out;
        EXPECT_EQ(has(o.out, "\n\ndistributions        "), c.distributions) << o.out;
        // When quiet, standard output must be completely empty, not merely lacking the two notes
        // checked above.
        if (!c.notes) {
            EXPECT_EQ(o.out, "");
        }
        // Nothing but warnings on standard error: no progress line off a
        // terminal.
        std::istringstream lines(o.err);
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.rfind("WARNING: ", 0) == 0) << line;
    }
}

// Usage errors exit with 2. Errors found while running exit with 1 and print "Error: " followed by
// a chain of causes.
TEST_F(BuildShell, ExitStatuses) {
    // Usage error: no output given.
    auto o = tarnwick(*tmp_, "build " + inputs());
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(has(o.err, "--out")) << o.err;

    // A missing tracking file: "Error: " with the cause.
    o = tarnwick(*tmp_, "build --tracking " + quote(*tmp_ / "none.jsonl") + " --depth " + quote(cap_->depth) +
                            " -o " + quote(*tmp_ / "n.ply"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + (*tmp_ / "none.jsonl").string() +
                         ": No such file or directory (os error 2)\n\nCaused by:\n    No such file or directory (os "
                         "error 2)\n");
    // A failed input leaves no output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(*tmp_ / "n.ply"));

    // An output that names the depth video is refused, and the video kept.
    const auto before = read_whole(cap_->depth);
    o = tarnwick(*tmp_, "build " + inputs() + " -o " + quote(cap_->depth));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "is the same file as the depth video")) << o.err;
    EXPECT_EQ(read_whole(cap_->depth), before);
    // The same refusal applies when the XYZ output names the tracking file. The PLY output is not
    // created either, which shows the check runs before any output is opened.
    o = tarnwick(*tmp_, "build " + inputs() + " -o " + quote(*tmp_ / "ok.ply") + " --out-xyz " + quote(cap_->tracking));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "the XYZ output")) << o.err;
    EXPECT_FALSE(fs::exists(*tmp_ / "ok.ply"));

}

// Whatever can be known before the first pass stops the run there: no note,
// no pass, no file, and any earlier file under the output's name kept.
TEST_F(BuildShell, RefusalsComeBeforeTheFirstPass) {
    // The directory starts with exactly two entries, "plain" and "earlier.ply". After each case
    // the count must still be two.
    const fs::path dir = *tmp_ / "refusals";
    fs::create_directories(dir);
    { std::ofstream(dir / "plain") << "x"; }
    { std::ofstream(dir / "earlier.ply") << "an earlier cloud"; }
    struct Case {
        std::string options;
        int status;
        std::string err_start;
    };
    const std::string earlier = quote(dir / "earlier.ply");
    // Option values rejected by argument parsing exit with 2. Checks that need the file system
    // exit with 1. For the path through the regular file "plain" and for the video directory, only
    // the path part of the message is compared.
    const std::vector<Case> cases = {
        {"-o " + earlier + " --voxel=-1", 2, "error: invalid value '-1' for '--voxel <VOXEL>': must be greater than 0\n"},
        {"-o " + earlier + " --voxel 0", 2, "error: invalid value '0' for '--voxel <VOXEL>': must be greater than 0\n"},
        {"-o " + earlier + " --min-depth 3 --max-depth 1", 2,
         "error: invalid value '3' for '--min-depth <MIN_DEPTH>': must be less than --max-depth (1)\n"},
        {"-o " + earlier + " --range-m 0", 2,
         "error: invalid value '0' for '--range-m <RANGE_M>': must be greater than 0\n"},
        {"-o " + earlier + " --color-by rgb", 1, "Error: --color-by rgb needs --video\n"},
        {"-o " + earlier + " --color-by rgb --video " + quote(dir), 1, "Error: " + dir.string() + ": "},
        {"-o " + quote(dir / "plain" / "sub" / "c.ply"), 1, "Error: " + (dir / "plain" / "sub" / "c.ply").string() + ": "},
        {"-o " + quote(dir), 1, "Error: " + dir.string() + ": Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto o = tarnwick(*tmp_, "build " + inputs() + " " + c.options);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, "") << "no note: nothing was started";
        EXPECT_TRUE(has(o.err, c.err_start)) << o.err;
        EXPECT_EQ(read_whole(dir / "earlier.ply"), "an earlier cloud");
        std::size_t entries = 0;
        // Counting entries catches any temporary file or any folder the refused run created.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
        EXPECT_EQ(entries, 2u) << "no temporary and no folder left behind";
    }
}

// Writes one +Z-up PLY and one +Y-up PLY with an XYZ file. The +Y-up PLY goes into a subfolder
// that does not exist yet, so the build must create it.
TEST_F(BuildShell, FileLayoutCommentsAndUpAxisReadIndependently) {
    const fs::path z = *tmp_ / "z.ply";
    const fs::path y = *tmp_ / "sub" / "y.ply";
    auto o = tarnwick(*tmp_, "-q build " + inputs() + " -o " + quote(z));
    ASSERT_EQ(o.status, 0) << o.err;
    o = tarnwick(*tmp_, "-q build " + inputs() + " -o " + quote(y) + " --y-up --out-xyz " + quote(*tmp_ / "y.xyz") +
                            " --xyz-format xyz-rgb-float");
    ASSERT_EQ(o.status, 0) << o.err;

    // A reader that shares nothing with ours: Python's struct module.
    const fs::path script = *tmp_ / "check.py";
    {
        std::ofstream py(script);
        // The script asserts a header of exactly 1024 bytes in binary little-endian form. It also
        // asserts a size of 1024 + 15 bytes per vertex: three 4-byte floats plus three colour
        // bytes. It prints the vertex count, then each non-empty comment prefixed "C", then the Y
        // and Z ranges.
        py << R"PY(import struct, sys
data = open(sys.argv[1], 'rb').read()
head = data[:1024].decode('ascii')
assert head.endswith('end_header\n'), 'header not 1024 bytes'
lines = head.split('\n')
assert lines[0] == 'ply' and lines[1] == 'format binary_little_endian 1.0'
count = int([l for l in lines if l.startswith('element vertex ')][0].split()[2])
assert len(data) == 1024 + 15 * count, (len(data), count)
comments = [l[8:] for l in lines if l.startswith('comment ') and l[8:].strip()]
print(count)
for c in comments:
    print('C', c)
ys = []; zs = []
for i in range(count):
    x, y, z, r, g, b = struct.unpack_from('<fffBBB', data, 1024 + 15 * i)
    ys.append(y); zs.append(z)
print('Y', min(ys), max(ys))
print('Z', min(zs), max(zs))
)PY";
    }
    // A failed Python assertion gives a non-zero exit. The output is returned either way so the
    // later checks can show it.
    auto check = [&](const fs::path& ply) {
        const int rc = std::system(("/usr/bin/python3 " + quote(script) + " " + quote(ply) + " >" +
                                    quote(*tmp_ / "py.out") + " 2>&1")
                                       .c_str());
        EXPECT_EQ(WEXITSTATUS(rc), 0) << read_whole(*tmp_ / "py.out");
        return read_whole(*tmp_ / "py.out");
    };
    const std::string zr = check(z);
    const std::string yr = check(y);
    // The comments record the inputs and every parameter. Matching stops at "occupied=" because
    // the counts follow it.
    EXPECT_TRUE(has(zr, "C generated by tarnwick 0.1.0\nC tracking=" + cap_->tracking.string() + "\nC depth=" +
                            cap_->depth.string() + "\nC voxel=0.05 min_frames=3 ratio_min=0.5 k_min=5 "
                                                   "occlusion_tau=0.1000 observation_tau=0.0629 visibility=true\n"
                                                   "C depth_window=0.3..4 range_m=5 video_range=true\nC up_axis=z\n"
                                                   "C frames=20 occupied="))
        << zr;
    EXPECT_TRUE(has(yr, "C up_axis=y\n")) << yr;
    // The wall 2 m in front of the camera: +Z-up puts it at y = +2, the
    // tracking frame at z = -2.
    std::istringstream zs(zr), ys(yr);
    double lo = 0, hi = 0;
    for (std::string l; std::getline(zs, l);) {
        // Only the line that starts with "Y " is parsed. In the +Z-up file the whole flat wall
        // must sit at y = 2 within 2 cm.
        if (l.rfind("Y ", 0) == 0) {
            std::istringstream(l.substr(2)) >> lo >> hi;
            EXPECT_NEAR(lo, 2.0, 0.02);
            EXPECT_NEAR(hi, 2.0, 0.02);
        }
    }
    for (std::string l; std::getline(ys, l);) {
        if (l.rfind("Z ", 0) == 0) {
            std::istringstream(l.substr(2)) >> lo >> hi;
            EXPECT_NEAR(lo, -2.0, 0.02);
            EXPECT_NEAR(hi, -2.0, 0.02);
        }
    }
    // The XYZ file holds the same points, one line each.
    const std::string xyz = read_whole(*tmp_ / "y.xyz");
    // The first line the script prints is the vertex count. The XYZ file must hold one
    // newline-terminated line per point of the +Y-up PLY.
    const auto count_line = yr.substr(0, yr.find('\n'));
    EXPECT_EQ(std::to_string(std::count(xyz.begin(), xyz.end(), '\n')), count_line);
}

}  // namespace
