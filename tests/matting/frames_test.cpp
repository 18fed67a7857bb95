// Finding and loading the numbered input frames.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers.hpp"
#include "matting/infer.hpp"

using namespace dovrath_test;

namespace {

// Every accepted pattern has exactly one integer conversion (d, i, x, X, o or u). It may carry the
// flags '-', '+', space, '\'' or '0', a width and a precision, and "%%" may appear around it as
// literal text.
TEST(FramePattern, AcceptsOneIntegerConversion) {
    for (const char* p : {"camo_%05d.png", "%d.png", "f%i.exr", "take_%%_%04d.png", "%-6d.png", "%+d.png",
                          "% 5d.png", "%.4d.png", "%x.png", "%08X.png", "%o", "%u.png", "%'d.png"}) {
        EXPECT_EQ(dovrath::patternProblem(p), std::nullopt) << p;
    }
}

TEST(FramePattern, RefusesEverythingElse) {
    // Refused here: no conversion, two conversions, non-integer conversions, %n, length modifiers,
    // a '*' width, a trailing lone '%', an incomplete "%05", and "%%d", which is a literal '%'
    // then 'd' and so has no conversion. Oversized widths or precisions such as 1000 or 9999 are
    // refused as well.
    for (const char* p : {"camo.png", "%d_%d.png", "%s.png", "%n%d", "%05ld.png", "%hd.png", "%*d.png",
                          "%f.png", "%p.png", "%", "frame%", "%05", "%%d.png", "%1000d.png", "%.9999d.png",
                          "%c.png"}) {
        EXPECT_NE(dovrath::patternProblem(p), std::nullopt) << p;
    }
}

TEST(FrameName, FormatsOnlyThePattern) {
    struct Case {
        const char* folder;
        const char* pattern;
        std::int32_t n;
        const char* name;
    };
    // frameName joins folder and pattern with '/' and formats only the pattern. With -3 and %05d
    // the sign takes one of the five places, giving "-0003". An empty folder still yields the
    // leading '/'.
    const Case cases[] = {
        {"shots", "camo_%05d.png", 7, "shots/camo_00007.png"},
        {"shots", "camo_%05d.png", 123456, "shots/camo_123456.png"},
        {"shots", "camo_%05d.png", -3, "shots/camo_-0003.png"},
        // A '%' in the folder is text, however it reads as a format.
        {"take%20", "%d.png", 5, "take%20/5.png"},
        {"a%s%n%d", "%03d.exr", 9, "a%s%n%d/009.exr"},
        {"shots", "100%%_%d.png", 1, "shots/100%_1.png"},
        {"shots", "%x.png", 255, "shots/ff.png"},
        {"", "f%d", 1, "/f1"},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrath::frameName(c.folder, c.pattern, c.n), c.name);
    // Long names are kept whole rather than cut to a different name.
    const std::string folder(2000, 'd');
    // A 2000-character folder and a 300-character prefix must come back whole, so no fixed-size
    // buffer may cut the name.
    EXPECT_EQ(dovrath::frameName(folder, "%05d.png", 1), folder + "/00001.png");
    EXPECT_EQ(dovrath::frameName("x", std::string(300, 'p') + "%d", 1), "x/" + std::string(300, 'p') + "1");
}

// start and end form the inclusive frame range given to probeFrames, and count is the total it
// must report.
struct ProbeCase {
    std::int32_t start, end;
    int present;  // frames 0 .. present-1 exist
    std::int32_t count;
};

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, CountsConsecutiveFramesEndIncluded) {
    const auto& c = GetParam();
    TempDir dir;
    // With an empty folder frameName returns "/camo_00000.png", and substr(1) drops the slash so
    // the file lands inside dir. The default Settings pattern must print these same names for the
    // expected counts to hold.
    for (int i = 0; i < c.present; ++i) writeFile(dir.path() / dovrath::frameName("", "camo_%05d.png", i).substr(1), "x");
    dovrath::Settings s;
    s.video = dir.str();
    s.startFrame = c.start;
    s.endFrame = c.end;
    testing::internal::CaptureStdout();
    // When not verbose, probeFrames writes exactly one line to stdout, "frameTotal N", and returns
    // that same N.
    const auto count = dovrath::probeFrames(s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(out, "frameTotal " + std::to_string(c.count) + "\n");
}

// Examples: {5,7,20} counts frames 5, 6 and 7, so the end frame is included and the total is 3.
// {0,100000,10} stops at the missing frame 10. A start near the int32 maximum with nothing present
// gives 0.
INSTANTIATE_TEST_SUITE_P(Frames, Probe,
                         testing::Values(ProbeCase{0, 100000, 10, 10},  // the eleventh fails
                                         ProbeCase{5, 7, 20, 3},       // the end frame counts
                                         ProbeCase{7, 5, 20, 0},       // start after end
                                         ProbeCase{0, 4, 5, 5},        // all present
                                         ProbeCase{3, 10, 0, 0},       // none present
                                         ProbeCase{2147483645, 2147483647, 0, 0}),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                             const auto& c = info.param;
                             // The lambda widens every value to int64 so the generated test name
                             // is built from plain decimal digits.
                             auto num = [](std::int64_t v) { return std::to_string(v); };
                             return "from_" + num(c.start) + "_to_" + num(c.end) + "_with_" + num(c.present);
                         });

// Frames 4 and 5 exist past the gap at 3, yet counting stops at 3. verbose=1 adds a line naming
// the first missing file before the total.
TEST(Probe, StopsAtAGapAndSaysWhereWhenVerbose) {
    TempDir dir;
    for (int i : {0, 1, 2, 4, 5}) writeFile(dir.path() / ("camo_0000" + std::to_string(i) + ".png"), "x");
    dovrath::Settings s;
    s.video = dir.str();
    s.verbose = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dovrath::probeFrames(s), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, dir.str() + "/camo_00003.png file doesn't exist\nframeTotal 3\n");
}

// laterFrame lists the folder and returns the smallest matching frame number after missing and no
// later than endFrame, or nullopt. A name counts only if it is exactly what the pattern prints for
// that number, so "camo_7.png" and "f_000A.png" under %04x are rejected. Only the last path
// component is matched: a number in a folder name is never found.
TEST(LaterFrame, FindsTheFirstFrameAfterAGapByListingTheFolder) {
    struct Case {
        const char* pattern;
        std::vector<std::string> files;  // names in the frame folder (a '/' makes a subfolder)
        std::int32_t missing, end;
        std::optional<std::int32_t> later;
    };
    const Case cases[] = {
        {"camo_%05d.png", {"camo_00007.png", "camo_01001.png"}, 3, 100000, 7},
        {"camo_%05d.png", {"camo_01001.png"}, 0, 100000, 1001},
        {"camo_%05d.png", {"camo_01001.png"}, 0, 1000, std::nullopt},  // past the end frame
        {"camo_%05d.png", {"camo_00002.png"}, 3, 100000, std::nullopt},  // before the gap
        // Names that only look like frames of this pattern do not count.
        {"camo_%05d.png", {"camo_7.png", "camo_00007.png.bak", "xcamo_00007.png", "camo_+0007.png"}, 3, 100000,
         std::nullopt},
        {"%d.exr", {"12.exr", "9.exr", "009.exr"}, 4, 100000, 9},
        {"f_%04x.png", {"f_000a.png", "f_00ff.png", "f_000A.png"}, 3, 100000, 10},
        {"f_%X.png", {"f_1F.png"}, 3, 100000, 31},
        {"% 4d.png", {"  12.png"}, 3, 100000, 12},
        {"%-4d|.png", {"12  |.png"}, 3, 100000, 12},
        {"100%%_%d.png", {"100%_8.png"}, 3, 100000, 8},
        {"sub/c_%d.png", {"sub/c_6.png"}, 3, 100000, 6},
        // The number in a folder's name: not looked for.
        {"%d/c.png", {"6/c.png"}, 3, 100000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        TempDir dir;
        for (const auto& f : c.files) {
            // Parent folders are created first so entries containing '/' become files inside
            // subfolders.
            fs::create_directories((dir.path() / f).parent_path());
            writeFile(dir.path() / f, "x");
        }
        dovrath::Settings s;
        s.video = dir.str();
        s.pattern = c.pattern;
        s.endFrame = c.end;
        EXPECT_EQ(dovrath::laterFrame(s, c.missing), c.later);
    }
    dovrath::Settings none;
    none.video = "/no/such/folder";
    // A folder that cannot be listed gives nullopt rather than an error.
    EXPECT_EQ(dovrath::laterFrame(none, 0), std::nullopt);
}

// matteClash returns a message when a matte path would be the same file on disk as a counted input
// frame, and nullopt otherwise. Different folders with the same names do not clash.
TEST(MatteClash, ComparesFilesNotNames) {
    TempDir dir;
    fs::create_directories(dir.path() / "in");
    fs::create_directories(dir.path() / "out");
    for (int i = 0; i < 3; ++i) writeFile(dir.path() / "in" / ("frame_0000" + std::to_string(i) + ".png"), "x");
    dovrath::Settings s;
    s.video = (dir.path() / "in").string();
    s.pattern = "frame_%05d.png";
    s.outputdir = (dir.path() / "out").string();
    // Separate in and out folders: no matte path resolves to an input file.
    EXPECT_EQ(dovrath::matteClash(s, 0, 3), std::nullopt);
    // Same folder, names that agree.
    s.outputdir = s.video;
    EXPECT_EQ(dovrath::matteClash(s, 0, 3),
              "The matte " + s.video + "/frame_00000.png is the same file as the input frame " + s.video +
                  "/frame_00000.png; writing it would destroy that input");
    // Frames beyond those counted are not inputs of this run.
    EXPECT_EQ(dovrath::matteClash(s, 5, 3), std::nullopt);
    // A matte name that is a link to a frame of another number.
    s.outputdir = (dir.path() / "out").string();
    // out/frame_00001.png becomes a link to in/frame_00002.png. Matte 1 is then the same file as
    // input 2, so each matte must be checked against every counted input, not only the input of
    // its own number.
    fs::create_symlink(dir.path() / "in" / "frame_00002.png", dir.path() / "out" / "frame_00001.png");
    EXPECT_EQ(dovrath::matteClash(s, 0, 3),
              "The matte " + s.outputdir + "/frame_00001.png is the same file as the input frame " + s.video +
                  "/frame_00002.png; writing it would destroy that input");
}

TEST(GammaTable, TellingEntries) {
    // Entries equal 255*(i/255)^(1/2.2) cut toward zero. Worked cases: 1 gives 20.54, so 20; 127
    // gives 185.75, so 185; 254 gives 254.55, so 254. Ends 0 and 255 stay fixed.
    dovrath::initializeGammaTable(2.2);
    const auto& t = dovrath::gammaTable();
    ASSERT_EQ(t.size(), 256u);
    const std::pair<int, int> entries[] = {{0, 0},     {1, 20},    {2, 28},    {16, 72},   {32, 99},
                                           {64, 136},  {128, 186}, {127, 185}, {192, 224}, {254, 254},
                                           {255, 255}};
    for (auto [i, v] : entries) EXPECT_EQ(t[static_cast<std::size_t>(i)], v) << i;
    // The table must never decrease from one entry to the next.
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i], t[i - 1]);
    // gammaCorrect raises x to 1/gamma: 0.25^(1/2) = 0.5.
    EXPECT_DOUBLE_EQ(dovrath::gammaCorrect(0.25, 2.0), 0.5);
}

struct ExrCase {
    float value;
    int byte;
};

// Each float is clamped to [0,1], scaled by 255 and cut to an integer before the table lookup. NaN
// and -inf give 0 and +inf gives 255. The expected bytes are those of the 2.2 table.
TEST(ReadOpenEXR, QuantisesThenAppliesTheCurve) {
    const ExrCase cases[] = {
        {0.5f, 185},   // 127.5 cut to 127
        {1.0f, 255},   {4.0f, 255},  {-0.2f, 0},   {0.0f, 0},
        {0.003f, 0},   // below 1/255
        {0.004f, 20},  // 1.02 cut to 1
        {65504.0f, 255},
        {std::numeric_limits<float>::infinity(), 255},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string name = (dir.path() / "f.exr").string();
        writeExr(name, 3, 2, c.value, c.value, c.value);
        const cv::Mat m = dovrath::readOpenEXRToMat(name);
        ASSERT_EQ(m.type(), CV_8UC3);
        ASSERT_EQ(m.size(), cv::Size(3, 2));
        // (1,2) is row 1, column 2, the last pixel of the 3x2 image.
        EXPECT_EQ(m.at<cv::Vec3b>(1, 2), cv::Vec3b(c.byte, c.byte, c.byte)) << c.value;
    }
}

TEST(ReadOpenEXR, ChannelsComeOutBlueGreenRed) {
    TempDir dir;
    const std::string name = (dir.path() / "c.exr").string();
    writeExr(name, 2, 2, 1.0f, 0.5f, 0.0f);
    const cv::Mat m = dovrath::readOpenEXRToMat(name);
    // Red 1.0, green 0.5, blue 0.0 come out as (0,185,255) in OpenCV's blue-green-red order.
    EXPECT_EQ(m.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 185, 255));
}

TEST(ReadOpenEXR, DataWindowAwayFromTheOrigin) {
    TempDir dir;
    const std::string name = (dir.path() / "w.exr").string();
    // The trailing 10 and -4 offset the data window from the origin. The result must still be 5x3
    // and fully white.
    writeExr(name, 5, 3, 1.0f, 1.0f, 1.0f, 10, -4);
    const cv::Mat m = dovrath::readOpenEXRToMat(name);
    ASSERT_EQ(m.size(), cv::Size(5, 3));
    EXPECT_EQ(cv::countNonZero(m.reshape(1) != 255), 0);
}

// loadFrame sends ".EXR" to its own EXR reader, shown by the table value 185 for 0.5, while ".Exr"
// goes to the image library.
TEST(LoadFrame, PicksTheReaderByExactExtension) {
    TempDir dir;
    // An EXR file under a mixed-case name goes to the image library, which
    // cannot read it here: the frame comes back empty.
    const std::string upper = (dir.path() / "f.EXR").string();
    const std::string mixed = (dir.path() / "f.Exr").string();
    writeExr(upper, 2, 2, 0.5f, 0.5f, 0.5f);
    writeExr(mixed, 2, 2, 0.5f, 0.5f, 0.5f);
    std::string why;
    const cv::Mat a = dovrath::loadFrame(upper, &why);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.at<cv::Vec3b>(0, 0), cv::Vec3b(185, 185, 185));
    const cv::Mat b = dovrath::loadFrame(mixed, &why);
    // The image library may lack EXR support, so the mixed-case result is only checked when it is
    // not empty.
    if (!b.empty()) {
        // Where the image library reads EXR itself it does not use the table.
        EXPECT_NE(b.at<cv::Vec3b>(0, 0), cv::Vec3b(185, 185, 185));
    }

    const std::string png = (dir.path() / "p.png").string();
    ASSERT_TRUE(cv::imwrite(png, uniformFrame(4, 3, 77)));
    const cv::Mat p = dovrath::loadFrame(png, &why);
    ASSERT_EQ(p.type(), CV_8UC3);
    // A PNG written through OpenCV must come back 8-bit with three channels, each pixel keeping
    // its values.
    EXPECT_EQ(p.at<cv::Vec3b>(2, 3), cv::Vec3b(30, 60, 77));
}

TEST(LoadFrame, UnreadableFramesComeBackEmptyWithAReason) {
    TempDir dir;
    const std::string exr = (dir.path() / "bad.exr").string();
    writeFile(exr, "this is not an EXR file");
    std::string why;
    // loadFrame returns an empty frame and fills why, while readOpenEXRToMat itself throws, so
    // loadFrame must turn the exception into the reason text.
    EXPECT_TRUE(dovrath::loadFrame(exr, &why).empty());
    EXPECT_FALSE(why.empty());
    EXPECT_THROW(dovrath::readOpenEXRToMat(exr), std::exception);

    // A truncated EXR: a real header and no pixels.
    const std::string whole = (dir.path() / "whole.exr").string();
    writeExr(whole, 64, 64, 0.5f, 0.5f, 0.5f);
    const std::string cut = (dir.path() / "cut.exr").string();
    // Only the first 400 bytes of a 64x64 EXR are kept.
    writeFile(cut, readFile(whole).substr(0, 400));
    why.clear();
    EXPECT_TRUE(dovrath::loadFrame(cut, &why).empty());
    EXPECT_FALSE(why.empty());

    const std::string png = (dir.path() / "bad.png").string();
    writeFile(png, "not a png");
    why.clear();
    EXPECT_TRUE(dovrath::loadFrame(png, &why).empty());
    // A missing file also returns empty; its reason is not checked here.
    EXPECT_TRUE(dovrath::loadFrame((dir.path() / "missing.png").string(), &why).empty());
}

// With no descriptor left the frame cannot be opened, and the reason given
// is the system's, not the image library's guess at a bad path or file.
TEST(LoadFrame, TooManyOpenFilesIsTheReason) {
    TempDir dir;
    const std::string png = (dir.path() / "p.png").string();
    ASSERT_TRUE(cv::imwrite(png, uniformFrame(4, 3, 77)));
    const std::string exr = (dir.path() / "e.exr").string();
    writeExr(exr, 2, 2, 0.5f, 0.5f, 0.5f);
    // The descriptor limit is lowered in a child, because an unprivileged process cannot raise its
    // hard limit again and the rest of the tests need descriptors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lowest free descriptor becomes the limit: every open fails.
        const int lowest = ::dup(0);
        // Exit codes 10 and 11 mark setup failures, kept apart from failure counts, which are at
        // most 2.
        if (lowest < 0) ::_exit(10);
        ::close(lowest);
        const rlimit lim{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(11);
        int failures = 0;
        for (const std::string& name : {png, exr}) {
            std::string why;
            const cv::Mat m = dovrath::loadFrame(name, &why);
            // A frame fails if it loaded, or if its reason is not exactly the system text for
            // EMFILE.
            if (!m.empty() || why != std::strerror(EMFILE)) ++failures;
        }
        ::_exit(failures);
    }
    int status = 0;
    // A status of 0 means both frames came back empty with the EMFILE reason. Any other code is a
    // count of failing frames or a setup code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "frames whose reason was not \"" << std::strerror(EMFILE) << "\"";
}

}  // namespace
