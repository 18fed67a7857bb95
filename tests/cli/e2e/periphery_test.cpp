// info, preview, align and validate-depth run from the shell on synthetic
// captures whose geometry and encoding are known.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <tuple>

#include "captures.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Outcome;

// Built once, during static initialisation, from the tools directory the build passes in as
// TWK_TOOLS_DIR.
const std::string kSynth = std::string(TWK_TOOLS_DIR) + "/twk_synth";

using test_support::fixture;

// Each test gets a fresh fixture: its own temporary folder, two synthetic captures set up in
// SetUp, and tarnwick() running the binary from that folder so relative output names land where
// at() looks.
class Periphery : public ::testing::Test {
protected:
    // fixture() returns a capture folder; the tests only read the files named in it
    // (tracking.jsonl, depth.mp4, scan.obj, cloud.ply). Only the still capture is given a second
    // argument list.
    void SetUp() override {
        // A room without the moving object, so the scan explains every depth
        // pixel, seen from an orbit; its scan moved by a known yaw and offset.
        still_ = fixture("still", {"--no-mover", "--obj", "--frames", "60", "--timecode", "10:00:00:00", "--obj-yaw",
                                   "25", "--obj-offset", "0.6,0,-0.4"},
                         {"--stride", "4"});
        // Full-range codes over a 4 m full scale, its scan where the room is.
        full_ = fixture("full", {"--no-mover", "--obj", "--full-range", "--full-scale", "4", "--frames", "60"});
        // A fatal failure in SetUp stops the test body from running, so a capture that failed to
        // build is reported here rather than as a parse error later. Each check covers one file
        // the tests depend on.
        ASSERT_TRUE(fs::exists(still_ / "cloud.ply"));
        ASSERT_TRUE(fs::exists(full_ / "depth.mp4"));
    }
    // The working folder is dir_, so relative outputs such as "top.ppm" or "a.json" are created in
    // the test's temporary folder and relative inputs are looked up there.
    Outcome tarnwick(const std::vector<std::string>& args) { return test_support::run(TARNWICK_BIN, args, dir_.path()); }
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    std::string still(const std::string& f) const { return (still_ / f).string(); }
    std::string full(const std::string& f) const { return (full_ / f).string(); }

    // This is evaluated as gtest constructs the fixture for each test, while current_test_info()
    // names the running test. Each test therefore gets its own folder, and runs of different tests
    // never share files.
    test_support::TempDir dir_{"twk_periphery_" +
                               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    // These stay empty until SetUp assigns them.
    fs::path still_, full_;
};

TEST_F(Periphery, InfoPrintsTheSameUnderQuietAndVerbose) {
    // Run with no verbosity flag; this output is the reference for the quiet and verbose runs
    // below.
    const Outcome plain = tarnwick({"info", "--tracking", still("tracking.jsonl")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(plain.out.starts_with("file            " + still("tracking.jsonl") + "\ndevice          "))
        << plain.out;
    // With --frames 60 the capture has 61 camera samples, matching the 61 samples named in the
    // preview warning below.
    EXPECT_NE(plain.out.find("\ncamera samples  61\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\nforward sense   CameraPlusZ\n"), std::string::npos);
    // -q is given before the subcommand and -vv after it. Only standard output is compared,
    // because these flags may change what goes to standard error.
    EXPECT_EQ(tarnwick({"-q", "info", "--tracking", still("tracking.jsonl")}).out, plain.out);
    EXPECT_EQ(tarnwick({"info", "-vv", "--tracking", still("tracking.jsonl")}).out, plain.out);

    const Outcome missing = tarnwick({"info", "--tracking", "nope.jsonl"});
    EXPECT_EQ(missing.status, 1);
    // The top line names the path and the second repeats the OS reason under "Caused by:", the
    // same shape checked for other commands in ErrorsNameThePathAndTheSystemsReason.
    EXPECT_EQ(missing.err, "Error: nope.jsonl: No such file or directory (os error 2)\n\nCaused by:\n"
                           "    No such file or directory (os error 2)\n");
}

TEST_F(Periphery, PreviewShowsTheRoomFromAboveAndFromATrackedCamera) {
    const Outcome top = tarnwick({"preview", "--cloud", still("cloud.ply"), "-o", "top.ppm", "--width", "200"});
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_TRUE(top.out.ends_with(" points -> top.ppm\n")) << top.out;
    // The PPM header is whitespace-separated tokens (magic, width, height, maxval), so stream
    // extraction reads them in order and leaves the pixel bytes unread.
    std::ifstream in(at("top.ppm"), std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    in >> magic >> w >> h >> maxv;
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(w, 200);
    // The cloud is +Z-up; the top view still looks down the gravity axis
    // at the room's 4 x 3 m floor plan.
    EXPECT_NEAR(h, 200 * 3.0 / 4.0, 3);

    const Outcome cam = tarnwick({"preview", "--cloud", still("cloud.ply"), "-o", "cam.ppm", "--tracking",
                                  still("tracking.jsonl"), "--frame", "500"});
    ASSERT_EQ(cam.status, 0) << cam.err;
    // Frame 500 is clamped to the last sample rather than refused; the run still exits 0 and says
    // so on standard error.
    EXPECT_EQ(cam.err, "WARNING: frame 500 is past the end; using the last of 61 samples\n");
    // Samples are counted from zero here: "60 of 61" is the last of the 61 samples.
    EXPECT_NE(cam.out.find("(camera pose 60 of 61, tracking frame "), std::string::npos) << cam.out;
    EXPECT_TRUE(cam.out.ends_with(", cloud is +Z-up, rotated back to project)\n")) << cam.out;

    // The parent folder does not exist, so opening the output fails with the OS's "No such file"
    // reason.
    const Outcome bad = tarnwick({"preview", "--cloud", still("cloud.ply"), "-o", "no/such/dir/p.ppm"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: no/such/dir/p.ppm: No such file or directory (os error 2)\n\nCaused by:"))
        << bad.err;
}

TEST_F(Periphery, AlignRecoversTheScanOffset) {
    // The expected yaw (25) and offset (0.6, 0, -0.4) are the --obj-yaw and --obj-offset given to
    // the still capture in SetUp.
    const Outcome r = tarnwick({"align", "--scan", still("scan.obj"), "--cloud", still("cloud.ply"), "--out-json", "a.json",
                                "--search-range", "2", "--scan-samples", "40000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::ifstream in(at("a.json"));
    const auto j = nlohmann::json::parse(in);
    // Tolerances are half a degree and 3 cm on each axis.
    EXPECT_NEAR(j["transform"]["yaw_degrees"].get<double>(), 25.0, 0.5);
    EXPECT_NEAR(j["transform"]["tx"].get<double>(), 0.6, 0.03);
    EXPECT_NEAR(j["transform"]["ty"].get<double>(), 0.0, 0.03);
    EXPECT_NEAR(j["transform"]["tz"].get<double>(), -0.4, 0.03);
    EXPECT_EQ(j["inputs"]["cloud_up_axis"], "z");
    EXPECT_TRUE(r.out.ends_with("wrote a.json\n")) << r.out;
}

// The line validate-depth fitted against the scan: (a, b).
std::pair<double, double> fitted_line(const std::string& out) {
    // The search starts at the leading newline, which the whitespace at the start of the sscanf
    // format consumes. If the line is missing, (0, 0) is returned, so the caller's EXPECT_NEAR
    // checks fail instead of reading out of range.
    const auto at = out.find("\nfit: metres = ");
    EXPECT_NE(at, std::string::npos) << out;
    double a = 0, b = 0;
    if (at != std::string::npos) {
        // EXPECT rather than ASSERT, because ASSERT_* can only be used in functions returning
        // void; a count other than 2 means a or b stayed 0.
        EXPECT_EQ(std::sscanf(out.c_str() + at, "\nfit: metres = %lf * code + %lf", &a, &b), 2);
    }
    return {a, b};
}

TEST_F(Periphery, ValidateDepthNamesTheEncodingAndFitsTheScan) {
    const Outcome r = tarnwick({"validate-depth", "--tracking", still("tracking.jsonl"), "--depth", still("depth.mp4"),
                                "--scan", still("scan.obj"), "--frames", "12", "--align-range", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // video-range is expected to win for this capture, unlike the full capture checked in
    // ValidateDepthLocksFullRangeAndFindsTheFullScale.
    EXPECT_NE(r.out.find("\nbest: video-range + forward=camera+Z  ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nlocked encoding: video-range, full scale 5.0 m"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nlocked pose convention: forward = CameraPlusZ\n"), std::string::npos);
    const auto [a, b] = fitted_line(r.out);
    // The scan is placed by the coarse search and refined by ICP.
    EXPECT_NE(r.out.find("\nICP refinement ("), std::string::npos) << r.out;
    // The slope should be -5/219 metres per code, about -0.02283. With the intercept below it maps
    // code 16 to 5 m and code 235 to 0 m: -0.02283 * 235 + 5.3653 ≈ 0. That is the video-range
    // span over the 5 m full scale.
    EXPECT_NEAR(a / (-5.0 / 219.0), 1.0, 0.02);
    // 5 + 80/219 ≈ 5.3653, the intercept that puts code 16 at 5 m.
    EXPECT_NEAR(b, 5.0 + 80.0 / 219.0, 0.05);
}

TEST_F(Periphery, ValidateDepthFitsTheScanPastALargeWalker) {
    // A person-sized box, wider than a walker, crosses the room for most of
    // the take: about half of the rays through its pixels hit the wall
    // behind it in the scan, which holds only the room.
    const std::vector<std::string> walker{"--obj", "--frames", "60", "--mover-size", "1.0,1.9,0.6", "--mover-leave",
                                          "0.8"};
    // Placed by the search: the scan turned by 160 degrees, where the room's
    // near symmetry makes 340 degrees score almost as well.
    auto turned = walker;
    // These are added only to the turned capture; walker-here below uses the walker arguments
    // alone, with no yaw or offset.
    for (const char* w : {"--timecode", "10:00:00:00", "--obj-yaw", "160", "--obj-offset", "0.6,0,-0.4"})
        turned.push_back(w);
    const fs::path placed = fixture("walker-turned", turned);
    const Outcome searched = tarnwick({"validate-depth", "--tracking", (placed / "tracking.jsonl").string(), "--depth",
                                       (placed / "depth.mp4").string(), "--scan", (placed / "scan.obj").string(),
                                       "--frames", "12", "--align-range", "2"});
    ASSERT_EQ(searched.status, 0) << searched.err;
    // The chosen refinement is marked; it carries the scan's true placement.
    const auto star = searched.out.find("\n  *", searched.out.find("\nICP refinement ("));
    ASSERT_NE(star, std::string::npos) << searched.out;
    int index = 0;
    double yaw = 0, tx = 0, ty = 0, tz = 0;
    // All five fields must parse: the candidate index, the yaw and the three translation
    // components.
    ASSERT_EQ(std::sscanf(searched.out.c_str() + star, "\n  *%d: yaw %lf deg  t [%lf %lf %lf]", &index, &yaw, &tx, &ty,
                          &tz),
              5)
        << searched.out;
    // A one-degree band around 160 rules out the near-symmetric 340-degree placement.
    EXPECT_NEAR(yaw, 160.0, 1.0) << searched.out;
    EXPECT_NEAR(tx, 0.6, 0.05);
    EXPECT_NEAR(ty, 0.0, 0.05);
    EXPECT_NEAR(tz, -0.4, 0.05);
    // Declared without const so that std::tie below can assign the second fit through the same
    // names.
    auto [a, b] = fitted_line(searched.out);
    EXPECT_NEAR(a / (-5.0 / 219.0), 1.0, 0.02) << searched.out;
    EXPECT_NEAR(b, 5.0 + 80.0 / 219.0, 0.05) << searched.out;

    // The scan where the room is, taken as it is.
    const fs::path here = fixture("walker-here", walker);
    const Outcome assumed = tarnwick({"validate-depth", "--tracking", (here / "tracking.jsonl").string(), "--depth",
                                      (here / "depth.mp4").string(), "--scan", (here / "scan.obj").string(),
                                      "--frames", "12", "--assume-identity"});
    ASSERT_EQ(assumed.status, 0) << assumed.err;
    std::tie(a, b) = fitted_line(assumed.out);
    EXPECT_NEAR(a / (-5.0 / 219.0), 1.0, 0.02) << assumed.out;
    EXPECT_NEAR(b, 5.0 + 80.0 / 219.0, 0.05) << assumed.out;
    // Most rays are kept, but not those through the walker.
    unsigned kept = 0, hits = 0;
    const auto at = assumed.out.find("\nfit: metres = ");
    // The kept and hit counts are read from the first "   (" after the fit line.
    ASSERT_EQ(std::sscanf(assumed.out.c_str() + assumed.out.find("   (", at), "   (%u of %u samples within 3 cm", &kept,
                          &hits),
              2)
        << assumed.out;
    // Between 30% and 90% of the hits are kept: the walker's pixels are rejected, yet most of the
    // room still fits within 3 cm.
    EXPECT_LT(kept, hits * 0.9);
    EXPECT_GT(kept, hits * 0.3);
}

TEST_F(Periphery, ValidateDepthRegressionRecoversAnotherFullScale) {
    const Outcome r = tarnwick({"validate-depth", "--tracking", full("tracking.jsonl"), "--depth", full("depth.mp4"),
                                "--scan", full("scan.obj"), "--assume-identity", "--frames", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    // --assume-identity must both announce the skip and leave no trace of the coarse search in the
    // report.
    EXPECT_NE(r.out.find("\n--assume-identity: skipping the coarse search\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("coarse 4DOF search"), std::string::npos);
    const auto [a, b] = fitted_line(r.out);
    // The slope is -4/255 ≈ -0.015686 and the intercept 4: code 0 maps to 4 m and code 255 to 0 m,
    // the full-range span over the capture's 4 m full scale.
    EXPECT_NEAR(a / (-4.0 / 255.0), 1.0, 0.005);
    EXPECT_NEAR(b, 4.0, 0.01);
    // The printed reference line is for a 5 m full scale (-5/255 ≈ -0.019608, b = 5), while the
    // fit above recovers 4 m.
    EXPECT_NE(r.out.find("\nexpected for full-range : a = -0.019608, b = 5.0000\n"), std::string::npos) << r.out;
}

// A scan face with a NaN vertex is left out of the ray-cast tree and the
// samples, with a note; the regression comes out as without it.
TEST_F(Periphery, ValidateDepthSkipsNonFiniteScanFaces) {
    // The shared capture's scan is copied first so that appending to it leaves other tests' input
    // unchanged.
    fs::copy_file(full_ / "scan.obj", at("scan.obj"));
    // OBJ negative indices count back from the latest vertex, so the face uses exactly the three
    // vertices appended here, one of them NaN.
    std::ofstream(at("scan.obj"), std::ios::app) << "v nan 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n";
    const Outcome r = tarnwick({"validate-depth", "--tracking", full("tracking.jsonl"), "--depth", full("depth.mp4"),
                                "--scan", at("scan.obj").string(), "--assume-identity", "--frames", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nnote: 1 scan triangles with non-finite coordinates or beyond 1000 km skipped\n"), std::string::npos)
        << r.out;
    const auto [a, b] = fitted_line(r.out);
    // The same bounds as in ValidateDepthRegressionRecoversAnotherFullScale: skipping the face
    // must not move the fit.
    EXPECT_NEAR(a / (-4.0 / 255.0), 1.0, 0.005);
    EXPECT_NEAR(b, 4.0, 0.01);
}

// A depth video whose frames hold one bit per pixel is refused by name, not
// read past its rows.
TEST_F(Periphery, OneBitDepthVideoIsRefused) {
    // A 1024 x 16 gray clip of 0.2 s, stored as raw monob (one bit per pixel) in a NUT container
    // in the test folder.
    const Outcome made = test_support::run("/usr/bin/ffmpeg",
                                           {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "color=c=gray:s=1024x16:d=0.2", "-pix_fmt", "monob", "-c:v", "rawvideo",
                                            "depth.nut"},
                                           dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* command : {"build", "validate-depth"}) {
        std::vector<std::string> args{command, "--tracking", full("tracking.jsonl"), "--depth", at("depth.nut").string()};
        // Only build needs an output; validate-depth takes the same two inputs without it.
        if (std::string(command) == "build") args.insert(args.end(), {"-o", at("c.ply").string()});
        const Outcome r = tarnwick(args);
        EXPECT_EQ(r.status, 1) << command << ": " << r.err;
        EXPECT_NE(r.err.find(at("depth.nut").string() + ": unsupported pixel format monob"), std::string::npos)
            << command << ": " << r.err;
        // Checked after each command: neither may create the PLY before refusing the video.
        EXPECT_FALSE(fs::exists(at("c.ply")));
    }
}

TEST_F(Periphery, ValidateDepthLocksFullRangeAndFindsTheFullScale) {
    const Outcome r = tarnwick({"validate-depth", "--tracking", full("tracking.jsonl"), "--depth", full("depth.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
    // With no timecode in the video, frame 0 is tied to sample 0; this warning is the whole of
    // standard error.
    EXPECT_EQ(r.err, "WARNING: depth video has no timecode; pinning frame 0 to sample 0\n");
    EXPECT_NE(r.out.find("alignment: utc offset +0 s, residual +0.0000 s, trustworthy=true\n"), std::string::npos);
    // The locked full scale stays 5.0 m even though the sweep peaks near 4 m, as checked below.
    EXPECT_NE(r.out.find("\nlocked encoding: full-range, full scale 5.0 m (sweep peaked at "), std::string::npos)
        << r.out;
    const auto at = r.out.find("full-range   peak at range_m = ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 31 is the length of "full-range   peak at range_m = "; the next four characters, such as
    // "4.00", are the peak value.
    const double peak = std::stod(r.out.substr(at + 31, 4));
    EXPECT_NEAR(peak, 4.0, 0.05) << r.out;
    // Without --scan the report ends by saying the regression was skipped.
    EXPECT_TRUE(r.out.ends_with("\nno --scan given; skipping the raycast regression\n"));
}

TEST_F(Periphery, ValidateDepthRefusals) {
    const Outcome none = tarnwick({"validate-depth", "--tracking", still("tracking.jsonl"), "--depth",
                                   still("depth.mp4"), "--frames", "0"});
    // Too few frames to compare is a usage error, found before the files are read.
    EXPECT_EQ(none.status, 2);
    // Status 2 and a lowercase "error:" mark a command-line usage error, unlike the status 1 and
    // "Error:" of a failed run.
    EXPECT_TRUE(none.err.starts_with("error: invalid value '0' for '--frames <FRAMES>': must be at least 2\n"))
        << none.err;
    EXPECT_EQ(none.out, "");
    // "--path still" makes a capture whose camera does not move, giving the single-frame case
    // below.
    const fs::path fixed = fixture("static", {"--no-mover", "--path", "still", "--frames", "20"});
    const Outcome one = tarnwick({"validate-depth", "--tracking", (fixed / "tracking.jsonl").string(), "--depth",
                                  (fixed / "depth.mp4").string()});
    // One frame proves nothing: the check says so, locks nothing and fails.
    EXPECT_EQ(one.status, 1) << one.err;
    EXPECT_EQ(one.err, "WARNING: depth video has no timecode; pinning frame 0 to sample 0\n"
                       "Error: the depth check is inconclusive (see the report); nothing was locked\n");
    EXPECT_NE(one.out.find("sampled 1 frames (indices 0..0), camera baseline span 0.00 m\n"), std::string::npos)
        << one.out;
    // Both candidates score 0.0%, so "best" is still printed but decides nothing.
    EXPECT_NE(one.out.find("\nbest: video-range + forward=camera+Z  (0.0% vs 0.0% for the runner-up)\n"),
              std::string::npos)
        << one.out;
    EXPECT_NE(one.out.find("\ncheck inconclusive: only 1 frame could be sampled"), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("locked encoding"), std::string::npos) << one.out;
}

}  // namespace

namespace {

using test_support::listing;

}  // namespace

// An output that is one of the inputs, by its name or through a link, is
// refused before anything is read, and the input stays as it was.
TEST_F(Periphery, OutputsNamingAnInputAreRefusedBeforeAnyWork) {
    // All inputs are copies in the test folder, so a command that did write over one would not
    // damage the shared captures.
    fs::copy_file(still("cloud.ply"), at("c.ply"));
    fs::copy_file(still("scan.obj"), at("s.obj"));
    fs::copy_file(still("tracking.jsonl"), at("t.jsonl"));
    // Each link reaches an input under another name: a hard link to the cloud, symbolic links to
    // the scan and the tracking file, and "here" pointing to the folder itself, so here/c.ply is
    // c.ply.
    fs::create_hard_link(at("c.ply"), at("hard.ply"));
    fs::create_symlink("s.obj", at("sym.obj"));
    fs::create_symlink("t.jsonl", at("sym.jsonl"));
    fs::create_symlink(".", at("here"));
    const std::string cloud = test_support::slurp(at("c.ply")), scan = test_support::slurp(at("s.obj")),
                      tracking = test_support::slurp(at("t.jsonl"));
    // The listing taken before any run; every case must leave exactly these names.
    const auto before = listing(dir_.path());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // This reason ends every refusal; each case supplies only the part naming the two paths.
    const std::string tail = "; writing it would destroy that input\n";
    const Case cases[] = {
        {{"preview", "--cloud", "c.ply", "-o", "c.ply"}, "the output c.ply is the same file as the cloud c.ply"},
        {{"preview", "--cloud", "c.ply", "-o", "hard.ply"}, "the output hard.ply is the same file as the cloud c.ply"},
        {{"preview", "--cloud", "c.ply", "-o", "here/c.ply"},
         "the output here/c.ply is the same file as the cloud c.ply"},
        {{"preview", "--cloud", "c.ply", "--tracking", "t.jsonl", "-o", "sym.jsonl"},
         "the output sym.jsonl is the same file as the tracking file t.jsonl"},
        {{"align", "--scan", "s.obj", "--cloud", "c.ply", "--out-json", "hard.ply"},
         "the JSON output hard.ply is the same file as the cloud c.ply"},
        {{"align", "--scan", "s.obj", "--cloud", "c.ply", "--out-json", "sym.obj"},
         "the JSON output sym.obj is the same file as the scan s.obj"},
        {{"align", "--scan", "sym.obj", "--cloud", "c.ply", "--out-json", "s.obj"},
         "the JSON output s.obj is the same file as the scan sym.obj"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const Outcome r = tarnwick(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + c.message + tail);
        // The contents of all three inputs are compared after every case, not only those of the
        // input the case names.
        EXPECT_EQ(test_support::slurp(at("c.ply")), cloud);
        EXPECT_EQ(test_support::slurp(at("s.obj")), scan);
        EXPECT_EQ(test_support::slurp(at("t.jsonl")), tracking);
        EXPECT_EQ(listing(dir_.path()), before) << "no temporary left";
    }
}

// A failed read or write names the file and keeps the system's reason, and
// an output that cannot be written fails before the cloud is read.
TEST_F(Periphery, ErrorsNameThePathAndTheSystemsReason) {
    fs::create_directories(at("folder"));
    // The EISDIR reason, expected when a directory is given where a file is read or written.
    const std::string dir_reason = "Is a directory (os error 21)";
    const std::string gone = "No such file or directory (os error 2)";
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {{"info", "--tracking", "folder/"}, "folder/", dir_reason},
        {{"preview", "--cloud", still("cloud.ply"), "--tracking", "folder", "-o", "p.ppm"}, "folder", dir_reason},
        {{"preview", "--cloud", still("cloud.ply"), "-o", "missing/p.ppm"}, "missing/p.ppm", gone},
        {{"preview", "--cloud", still("cloud.ply"), "-o", "folder"}, "folder", "Is a directory (os error 21)"},
        {{"align", "--scan", still("scan.obj"), "--cloud", still("cloud.ply"), "--out-json", "missing/x.json"},
         "missing/x.json", gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.path);
        const Outcome r = tarnwick(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "nothing done before the error";
        // Each case expects the same shape: the path and the reason on the top line, then the
        // reason again under "Caused by:".
        EXPECT_EQ(r.err, "Error: " + c.path + ": " + c.reason + "\n\nCaused by:\n    " + c.reason + "\n");
    }
    // No failed run left an output, a temporary or a created parent folder beside "folder".
    EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"folder"});
    // Giving "folder" as the output did not create anything inside it.
    EXPECT_TRUE(fs::is_empty(at("folder")));
}
