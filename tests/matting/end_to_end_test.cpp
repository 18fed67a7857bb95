// The dovrath program as a user runs it: copied beside its model files,
// with frames made by the test and mattes read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helpers.hpp"
#include "support/sanitized.hpp"
#include "support/small_disk.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace dovrath_test;

namespace {

class DovrathRun : public testing::Test {
protected:
    TempDir tmp;
    fs::path frames() const { return tmp.path() / "frames"; }
    fs::path out() const { return tmp.path() / "out"; }

    // PNG frames first..last of the default pattern, each of uniform red.
    void pngFrames(int first, int last, int cols = 64, int rows = 36, const char* pattern = "camo_%05d.png") {
        fs::create_directories(frames());
        // Counted in 64 bits: a last frame of 2^31 - 1 ends the loop too.
        for (long long n = first; n <= last; ++n) {
            char name[256];
            std::snprintf(name, sizeof name, pattern, static_cast<int>(n));
            ASSERT_TRUE(cv::imwrite((frames() / name).string(), uniformFrame(cols, rows, static_cast<int>(100 + n % 100))));
        }
    }
    cv::Mat matte(const std::string& name) const {
        return cv::imread((out() / name).string(), cv::IMREAD_UNCHANGED);
    }
    std::vector<std::string> outputs() const {
        std::vector<std::string> v;
        if (!fs::exists(out())) return v;
        for (const auto& e : fs::directory_iterator(out())) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(DovrathRun, NoArgumentsPrintsTheHelp) {
    Install inst(tmp.path());
    const auto r = inst.run({});
    EXPECT_EQ(r.status, 0);
    const auto l = lines(r.out);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "toolsversion:0.0.1");
    EXPECT_EQ(l[1], " - example command line options");
    for (const char* opt : {"--video", "--pattern", "--network", "--startFrame", "--endFrame", "--outputdir",
                            "--verbose", "--gpu", "camo_%05d.png"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
    // The end frame is matted too, and the help says so.
    std::string endLine;
    for (const auto& line : l) {
        if (line.find("--endFrame") != std::string::npos) endLine = line;
    }
    EXPECT_NE(endLine.find("Finish processing at frame (inclusive)"), std::string::npos) << endLine;
    EXPECT_EQ(r.out.find("exclusive"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(DovrathRun, HelpNeedsBothFolders) {
    Install inst(tmp.path());
    pngFrames(0, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--video", "frames"}, std::vector<std::string>{"-o", "out"}}) {
        const auto r = inst.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
        EXPECT_FALSE(fs::exists(out()));
    }
}

TEST_F(DovrathRun, ParseErrorsEndWithStatusOne) {
    Install inst(tmp.path());
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"-v", "frames", "-o", "out", "-s", "seven"}, {"-v"},
        {"-v", "frames", "-o", "out", "-e", "1.5"}, {"--gpu", "99999999999"}, {"--nonsense", "1"},
    };
    for (const auto& args : cases) {
        const auto r = inst.run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        const auto l = lines(r.out);
        ASSERT_EQ(l.size(), 2u) << r.out;
        EXPECT_EQ(l[0], "toolsversion:0.0.1");
        EXPECT_EQ(l[1].rfind("error parsing options: ", 0), 0u) << l[1];
    }
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(DovrathRun, ModelFolderMustBeBesideTheExecutable) {
    Install inst(tmp.path(), "red_alpha.onnx", /*withModelFolder=*/false);
    const auto folder = fs::canonical(inst.bin()).string();
    auto r = inst.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "toolsversion:0.0.1\nCurrent location must be wrong " + folder + "\n");

    // A plain file of that name is no model folder either.
    writeFile(inst.bin() / "PP-Matting-512", "");
    r = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "toolsversion:0.0.1\nCurrent location must be wrong " + folder + "\n");

    // A link to the executable finds the models beside the real file.
    fs::remove(inst.bin() / "PP-Matting-512");
    fs::create_directory(inst.bin() / "PP-Matting-512");
    fs::create_symlink(inst.exe(), tmp.path() / "linked");
    r = inst.runAt(tmp.path() / "linked", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
}

TEST_F(DovrathRun, ExecutablePathTooLongForItsBuffer) {
    // A folder path past 1024 bytes: the tool cannot place itself.
    fs::path deep = tmp.path();
    while (deep.string().size() < 1100) deep /= std::string(200, 'd');
    fs::create_directories(deep);
    Install inst(deep);
    const auto r = inst.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "toolsversion:0.0.1\nCurrent location must be wrong Error: Buffer too small\n");
}

TEST_F(DovrathRun, OutputFolderCreatedExistingOrMissing) {
    Install inst(tmp.path());
    pngFrames(0, 0);
    auto r = inst.run({"-v", "frames", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(2), "out created");
    r = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out).at(2), "out exists");

    // The frames are counted first; a folder that cannot be made says why.
    const std::pair<const char*, const char*> bad[] = {{"no/such/parent", "No such file or directory"},
                                                       {"plainfile", "File exists"}};
    for (const auto& [folder, reason] : bad) {
        writeFile(tmp.path() / "plainfile", "x");
        r = inst.run({"-v", "frames", "-o", folder});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("toolsversion:0.0.1\nframeTotal 1\n") + folder + " missing\n");
        EXPECT_EQ(r.err, std::string("Cannot create the output folder ") + folder + ": " + reason + "\n");
    }
}

TEST_F(DovrathRun, MattesOfEveryFrameWithDefaults) {
    Install inst(tmp.path());
    pngFrames(0, 2, 192, 108);
    const auto r = inst.run({"-v", "frames", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "toolsversion:0.0.1\nframeTotal 3\nout created\nDone\n");
    EXPECT_EQ(r.err, "");
    // However slow the machine, a progress line counts against the three frames.
    for (const auto& l : r.progress) EXPECT_NE(l.find("/3 "), std::string::npos) << l;
    EXPECT_EQ(outputs(), (std::vector<std::string>{"frame_00000.png", "frame_00001.png", "frame_00002.png"}));
    for (int n = 0; n < 3; ++n) {
        const cv::Mat m = matte("frame_0000" + std::to_string(n) + ".png");
        ASSERT_EQ(m.type(), CV_8UC1);
        ASSERT_EQ(m.size(), cv::Size(192, 108));
        // The fixture network's alpha is the red byte / 255.
        double lo = 0, hi = 0;
        cv::minMaxLoc(m, &lo, &hi);
        EXPECT_EQ(lo, 100 + n);
        EXPECT_EQ(hi, 100 + n);
    }
}

TEST_F(DovrathRun, MatteFollowsTheFrameAcrossTheResize) {
    Install inst(tmp.path());
    fs::create_directories(frames());
    ASSERT_TRUE(cv::imwrite((frames() / "camo_00000.png").string(), splitFrame(1920, 1080, 0, 255)));
    const auto r = inst.run({"-v", "frames", "-o", "out", "-q", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "toolsversion:0.0.1\n" + frames().string().substr(tmp.str().size() + 1) +
                         "/camo_00001.png file doesn't exist\nframeTotal 1\nbefore matting init\n"
                         "after matting init\nout created\n1920 1080\nDone\n");
    const cv::Mat m = matte("frame_00000.png");
    ASSERT_EQ(m.size(), cv::Size(1920, 1080));
    EXPECT_EQ(m.at<uchar>(540, 10), 0);
    EXPECT_EQ(m.at<uchar>(540, 1910), 255);
}

TEST_F(DovrathRun, NumberedNames) {
    struct Case {
        int start, end;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {100, 102, {"frame_00100.png", "frame_00101.png", "frame_00102.png"}},
        {123456, 123456, {"frame_123456.png"}},
        {-3, -3, {"frame_000-3.png"}},
    };
    for (const auto& c : cases) {
        TempDir t;
        Install inst(t.path());
        fs::create_directories(t.path() / "frames");
        for (int n = c.start; n <= c.end; ++n) {
            ASSERT_TRUE(cv::imwrite((t.path() / "frames" / ("f" + std::to_string(n) + ".png")).string(),
                                    uniformFrame(8, 8, 50)));
        }
        const auto r = inst.run({"-v", "frames", "-o", "out", "-p", "f%d.png", "-s", std::to_string(c.start), "-e",
                                 std::to_string(c.end + 5)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        for (const auto& e : fs::directory_iterator(t.path() / "out")) got.push_back(e.path().filename().string());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names);
    }
}

TEST_F(DovrathRun, StartAndEndFramesAreBothIncluded) {
    Install inst(tmp.path());
    pngFrames(0, 9, 8, 8);
    const auto r = inst.run({"-v", "frames", "-o", "out", "-s", "5", "-e", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frameTotal 3\n"), std::string::npos);
    EXPECT_EQ(outputs(), (std::vector<std::string>{"frame_00005.png", "frame_00006.png", "frame_00007.png"}));
}

TEST_F(DovrathRun, FindingNoFrameIsAnError) {
    Install inst(tmp.path());
    struct Case {
        const char* what;
        std::vector<int> present;  // frame numbers of the default pattern that exist
        std::vector<std::string> extra;
        std::string err;
    };
    const Case cases[] = {
        {"empty folder", {}, {}, "No frame found: frames/camo_00000.png: No such file or directory\n"},
        {"wrong pattern", {0, 1}, {"-p", "img_%04d.png"}, "No frame found: frames/img_0000.png: No such file or directory\n"},
        {"numbered from 1001", {1001, 1002}, {},
         "WARNING: frames/camo_00000.png is missing, so the sequence stops there; later frames exist, the first "
         "being frames/camo_01001.png\nNo frame found: frames/camo_00000.png: No such file or directory\n"},
        {"start past the frames", {0, 1}, {"-s", "5"}, "No frame found: frames/camo_00005.png: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(frames());
        fs::create_directories(frames());
        for (int n : c.present) {
            char name[64];
            std::snprintf(name, sizeof name, "camo_%05d.png", n);
            ASSERT_TRUE(cv::imwrite((frames() / name).string(), uniformFrame(8, 8, 90)));
        }
        std::vector<std::string> args{"-v", "frames", "-o", "out"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = inst.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "toolsversion:0.0.1\nframeTotal 0\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(out())) << "no output folder for a run with nothing to do";
    }
    // A frame folder that is not there is named the same way.
    const auto r = inst.run({"-v", "nowhere", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No frame found: nowhere/camo_00000.png: No such file or directory\n");
}

TEST_F(DovrathRun, StartAfterEndIsAnOptionError) {
    Install inst(tmp.path());
    pngFrames(0, 3, 8, 8);
    const auto r = inst.run({"-v", "frames", "-o", "out", "-s", "3", "-e", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "toolsversion:0.0.1\nerror parsing options: --startFrame 3 is greater than --endFrame 2\n");
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(DovrathRun, AGapWithLaterFramesIsAWarning) {
    Install inst(tmp.path());
    pngFrames(0, 2, 8, 8);
    pngFrames(7, 8, 8, 8);
    auto r = inst.run({"-v", "frames", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "WARNING: frames/camo_00003.png is missing, so the sequence stops there; later frames exist, "
                     "the first being frames/camo_00007.png\n");
    EXPECT_NE(r.out.find("frameTotal 3\n"), std::string::npos);
    EXPECT_EQ(outputs(), (std::vector<std::string>{"frame_00000.png", "frame_00001.png", "frame_00002.png"}));
    // Later frames past the end frame do not count; neither do names that
    // only look like frames.
    writeFile(frames() / "camo_7.png", "x");
    writeFile(frames() / "camo_00005.png.bak", "x");
    r = inst.run({"-v", "frames", "-o", "out", "-e", "6"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// The model is loaded after the frame count and before the output folder
// is made: a model that cannot be loaded leaves no folder behind, and an
// existing folder as it was.
TEST_F(DovrathRun, ModelFailuresAfterTheFrameCountMakeNoOutputFolder) {
    Install inst(tmp.path());
    pngFrames(0, 0, 8, 8);
    fs::remove(inst.bin() / "modnet_photographic_portrait_matting-512x512.onnx");
    auto r = inst.run({"-v", "frames", "-o", "out", "-q", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "toolsversion:0.0.1\nframes/camo_00001.png file doesn't exist\nframeTotal 1\nbefore matting init\n");
    const auto model = fs::canonical(inst.bin()) / "modnet_photographic_portrait_matting-512x512.onnx";
    EXPECT_EQ(r.err, model.string() + ": model file not found\nFailed to initialize.\n");
    EXPECT_FALSE(fs::exists(out()));

    // So is a model that is not a network.
    writeFile(model, "not a network");
    r = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "toolsversion:0.0.1\nframeTotal 1\n");
    EXPECT_EQ(r.err.rfind(model.string() + ": cannot load the network: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 22), "Failed to initialize.\n");
    EXPECT_FALSE(fs::exists(out()));

    // An output folder that is already there is left as it was: no
    // temporary, nothing replaced.
    fs::create_directories(out());
    writeFile(out() / "frame_00000.png", "an earlier matte");
    r = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "toolsversion:0.0.1\nframeTotal 1\n");
    EXPECT_EQ(outputs(), std::vector<std::string>{"frame_00000.png"});
    EXPECT_EQ(readFile(out() / "frame_00000.png"), "an earlier matte");
}

TEST_F(DovrathRun, ExrFramesGoThroughTheGammaTable) {
    Install inst(tmp.path());
    fs::create_directories(frames());
    // Red 0.5 → byte 127 → table 185; matte = 185 (alpha = red / 255).
    writeExr((frames() / "shot_0001.exr").string(), 40, 30, 0.5f, 0.0f, 0.0f);
    writeExr((frames() / "shot_0002.exr").string(), 40, 30, 4.0f, 0.0f, 0.0f);
    writeExr((frames() / "shot_0003.exr").string(), 40, 30, -0.2f, 1.0f, 1.0f);
    const auto r = inst.run({"-v", "frames", "-o", "out", "-p", "shot_%04d.exr", "-s", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frameTotal 3\n"), std::string::npos);
    const int expect[] = {185, 255, 0};
    for (int n = 1; n <= 3; ++n) {
        const cv::Mat m = matte("frame_0000" + std::to_string(n) + ".png");
        ASSERT_EQ(m.size(), cv::Size(40, 30));
        double lo = 0, hi = 0;
        cv::minMaxLoc(m, &lo, &hi);
        EXPECT_EQ(lo, expect[n - 1]) << n;
        EXPECT_EQ(hi, expect[n - 1]) << n;
    }
}

// An unknown network is refused after the frame count and before the
// output folder is made, so no empty folder is left behind.
TEST_F(DovrathRun, UnknownNetworkAfterTheFrameCountMakesNoOutputFolder) {
    Install inst(tmp.path());
    pngFrames(0, 1);
    for (const char* name : {"modnet", "PP-MATTING", "FOO", ""}) {
        SCOPED_TRACE(name);
        const auto r = inst.run({"-v", "frames", "-o", "out", "-n", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "toolsversion:0.0.1\nframeTotal 2\n");
        EXPECT_EQ(r.err, std::string("Unknown network type ") + name + "\n");
        EXPECT_FALSE(fs::exists(out()));
    }
}

TEST_F(DovrathRun, PaddleNetworkIsNotAvailableInThisBuild) {
    Install inst(tmp.path());
    pngFrames(0, 0);
    for (const char* f : {"model.pdmodel", "model.pdiparams", "deploy.yaml"}) {
        writeFile(inst.bin() / "PP-Matting-512" / f, "x");
    }
    const auto r = inst.run({"-v", "frames", "-o", "out", "-n", "PPMATTING"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Paddle models are not supported by this build\nFailed to initialize.\n");
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(DovrathRun, GpuSwitchValuesAllRun) {
    Install inst(tmp.path());
    pngFrames(0, 0, 8, 8);
    for (const char* g : {"1", "0", "2", "-1"}) {
        const auto r = inst.run({"-v", "frames", "-o", "out", "-g", g});
        EXPECT_EQ(r.status, 0) << g << r.err;
    }
}

// --- the faults the tool guards against ---------------------------------

TEST_F(DovrathRun, PercentInTheFolderIsPlainText) {
    Install inst(tmp.path());
    const fs::path folder = tmp.path() / "take%20%s%n";
    fs::create_directories(folder);
    ASSERT_TRUE(cv::imwrite((folder / "camo_00000.png").string(), uniformFrame(8, 8, 90)));
    const auto r = inst.run({"-v", "take%20%s%n", "-o", "out%s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frameTotal 1\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(tmp.path() / "out%s" / "frame_00000.png"));
}

TEST_F(DovrathRun, PatternsWithoutExactlyOneNumberAreRefused) {
    Install inst(tmp.path());
    pngFrames(0, 0);
    for (const char* p : {"%s.png", "%n%05d.png", "camo.png", "%d_%d.png", "%05ld.png"}) {
        const auto r = inst.run({"-v", "frames", "-o", "out", "-p", p});
        EXPECT_EQ(r.status, 1) << p;
        EXPECT_EQ(r.err.rfind(std::string("Invalid frame pattern ") + p + ": ", 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("frameTotal"), std::string::npos);
    }
}

TEST_F(DovrathRun, FailedPredictionWritesNoMatte) {
    Install inst(tmp.path(), "two_channel.onnx");
    pngFrames(0, 2, 16, 16);
    const auto r = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to predict.\nFailed to predict.\nFailed to predict.\n");
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    EXPECT_TRUE(outputs().empty());  // no colour frame passed off as a matte
}

TEST_F(DovrathRun, FailedWriteIsReported) {
    Install inst(tmp.path());
    pngFrames(0, 2, 16, 16);
    fs::create_directories(out());
    // A folder where the second matte should go makes that write fail.
    fs::create_directories(out() / "frame_00001.png");
    const auto r = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Failed to write out/frame_00001.png", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    // The run went on with the frames after it.
    EXPECT_TRUE(fs::is_regular_file(out() / "frame_00000.png"));
    EXPECT_TRUE(fs::is_regular_file(out() / "frame_00002.png"));
}

TEST_F(DovrathRun, CorruptExrStopsWithTheFileAndReason) {
    Install inst(tmp.path());
    fs::create_directories(frames());
    writeExr((frames() / "s_0.exr").string(), 8, 8, 0.5f, 0.5f, 0.5f);
    writeFile(frames() / "s_1.exr", "garbage where an EXR should be");
    writeExr((frames() / "s_2.exr").string(), 8, 8, 0.5f, 0.5f, 0.5f);
    const auto r = inst.run({"-v", "frames", "-o", "out", "-p", "s_%d.exr"});
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "Cannot read frame frames/s_1.exr: ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), prefix.size() + 1);  // a reason follows
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    EXPECT_EQ(outputs(), std::vector<std::string>{"frame_00000.png"});
}

// Mattes that would be written over input frames are refused before any
// work: the same folder with agreeing names, a link to the input folder, and
// a matte name that is a second name of a frame.
TEST_F(DovrathRun, MattesThatWouldReplaceFramesAreRefused) {
    Install inst(tmp.path());
    pngFrames(0, 2, 8, 8, "frame_%05d.png");
    pngFrames(0, 2, 8, 8);
    fs::create_directory_symlink("frames", tmp.path() / "linked");
    fs::create_directories(tmp.path() / "hard");
    fs::create_hard_link(frames() / "camo_00001.png", tmp.path() / "hard" / "frame_00001.png");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-v", "frames", "-o", "frames", "-p", "frame_%05d.png"},
         "The matte frames/frame_00000.png is the same file as the input frame frames/frame_00000.png"},
        {{"-v", "frames", "-o", "linked", "-p", "frame_%05d.png"},
         "The matte linked/frame_00000.png is the same file as the input frame frames/frame_00000.png"},
        {{"-v", "frames", "-o", "hard"},
         "The matte hard/frame_00001.png is the same file as the input frame frames/camo_00001.png"},
    };
    std::map<fs::path, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "frames")) before[e.path()] = readFile(e.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[3]);
        const auto r = inst.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "; writing it would destroy that input\n");
        EXPECT_EQ(r.out.find(" exists"), std::string::npos) << "refused before the output folder: " << r.out;
        std::map<fs::path, std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "frames")) after[e.path()] = readFile(e.path());
        EXPECT_EQ(after, before);
    }
    // Other names in the same folder are fine.
    const auto r = inst.run({"-v", "frames", "-o", "frames"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A matte is renamed into place only once whole: a disk that fills up
// fails the write, names the file with the reason, and keeps what was there.
TEST_F(DovrathRun, FullDiskLeavesNoPartialMatte) {
    test_support::SmallDisk disk("2m");
    if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    Install inst(tmp.path());
    pngFrames(0, 1, 64, 36);
    writeFile(disk.path() / "frame_00001.png", "an earlier matte");
    disk.fill();
    const auto r = inst.run({"-v", "frames", "-o", disk.path().string()});
    EXPECT_EQ(r.status, 1);
    const std::string reason = ": No space left on device\n";
    EXPECT_EQ(r.err, "Failed to write " + disk.path().string() + "/frame_00000.png" + reason + "Failed to write " +
                         disk.path().string() + "/frame_00001.png" + reason);
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(disk.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".filler", "frame_00001.png"}));
    EXPECT_EQ(readFile(disk.path() / "frame_00001.png"), "an earlier matte");
}

// Ctrl-C in the middle of a long run: the status says so, the mattes
// already written are whole, no temporary is left, and a matte not reached
// yet keeps its earlier content.
TEST_F(DovrathRun, InterruptLeavesWholeMattesOnly) {
    Install inst(tmp.path());
    pngFrames(0, 399, 96, 54);
    fs::create_directories(out());
    writeFile(out() / "frame_00399.png", "an earlier matte");
    const std::string cmd = "cd " + quote(tmp.str()) + " && exec " + quote(inst.exe().string()) +
                            " -v frames -o out >/dev/null 2>&1 </dev/null";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stop it once a few mattes are out.
    int ws = 0;
    bool running = true;
    for (int i = 0; i < 60000 && running; ++i) {
        if (fs::exists(out() / "frame_00005.png")) break;
        if (::waitpid(pid, &ws, WNOHANG) == pid) running = false;
        ::usleep(1000);
    }
    ASSERT_TRUE(running) << "the run ended before it could be interrupted";
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 130);
    int whole = 0;
    for (const auto& name : outputs()) {
        ASSERT_NE(name[0], '.') << "temporary left: " << name;
        if (name == "frame_00399.png") continue;
        const cv::Mat m = matte(name);
        EXPECT_EQ(m.size(), cv::Size(96, 54)) << name;
        ++whole;
    }
    EXPECT_GE(whole, 6);
    EXPECT_LT(whole, 399) << "interrupted before the end";
    EXPECT_EQ(readFile(out() / "frame_00399.png"), "an earlier matte");
}

TEST_F(DovrathRun, FrameThatLoadsEmptyIsAFailure) {
    Install inst(tmp.path());
    pngFrames(0, 3, 8, 8);
    writeFile(frames() / "camo_00002.png", "not an image");
    const auto r = inst.run({"-v", "frames", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    // The frames from it on are not tried, and counted as not written.
    EXPECT_EQ(r.err,
              "Cannot read frame frames/camo_00002.png: not a PNG file\n"
              "Error: stopped at frame frames/camo_00002.png, which cannot be read: 2 of 4 mattes written; 2 frames "
              "not written, frame_00002.png to frame_00003.png\n");
    EXPECT_NE(r.out.find("frameTotal 4\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    EXPECT_EQ(outputs(), (std::vector<std::string>{"frame_00000.png", "frame_00001.png"}));
}

// With four descriptors (the three standard streams and the first matte's
// temporary) no frame can be opened: the cause given is the system's, and
// the frames not written are counted. Descriptors inherited from the test
// runner are closed first, so that the limit is what the program has.
TEST_F(DovrathRun, TooFewDescriptorsNamesTheCauseAndCountsTheFramesLeft) {
    // The sanitizers' own checks need spare descriptors, which this run takes
    // away (the frame loader's part is tested in a child under them).
    if (test_support::kSanitized) GTEST_SKIP() << "not under the sanitizers";
    Install inst(tmp.path());
    pngFrames(0, 3, 8, 8);
    const std::string prefix =
        "bash -c 'for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; fi; done; "
        "exec prlimit --nofile=4 \"$@\"' closefds";
    const auto r = inst.run({"--video", "frames", "--outputdir", "out"}, prefix);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string reason = std::strerror(EMFILE);
    EXPECT_EQ(r.err, "Cannot read frame frames/camo_00000.png: " + reason +
                         "\nError: stopped at frame frames/camo_00000.png, which cannot be read: 0 of 4 mattes "
                         "written; 4 frames not written, frame_00000.png to frame_00003.png\n");
    EXPECT_EQ(r.err.find("check file path"), std::string::npos);
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    EXPECT_TRUE(outputs().empty()) << "no temporary left";
}

// An output folder in which no file can be made stops the run before the
// first frame, saying how many frames got no matte. Permissions do not bind
// root, so root runs the program as the user nobody.
TEST_F(DovrathRun, OutputFolderThatCannotBeWrittenCountsTheFramesNotWritten) {
    Install inst(tmp.path());
    pngFrames(5, 7, 8, 8);
    fs::create_directories(out());
    fs::permissions(out(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    std::string prefix;
    if (::geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs setpriv to drop root";
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        ASSERT_EQ(std::system(("chmod -R a+rX " + quote(tmp.str()) + " && chmod a-w " + quote(out().string())).c_str()),
                  0);
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    }
    const auto r = inst.run({"-v", "frames", "-o", "out", "-s", "5"}, prefix);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Failed to write out/frame_00005.png: " + std::string(std::strerror(EACCES)) +
                         "\nError: stopped before the first frame, as no matte can be written in out: 0 of 3 mattes "
                         "written; 3 frames not written, frame_00005.png to frame_00007.png\n");
    EXPECT_NE(r.out.find("frameTotal 3\n"), std::string::npos);
    EXPECT_TRUE(outputs().empty());
}

// Frame numbers at the ends of their 32-bit range are read, named and
// matted like any other; a range that spans all of it finds nothing.
TEST_F(DovrathRun, FrameNumbersAtTheEndsOfTheirRange) {
    Install inst(tmp.path());
    pngFrames(2147483646, 2147483647, 8, 8);
    const auto r = inst.run({"-v", "frames", "-o", "out", "-s", "2147483646", "-e", "2147483647"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("frameTotal 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(outputs(), (std::vector<std::string>{"frame_2147483646.png", "frame_2147483647.png"}));

    const auto all = inst.run({"-v", "frames", "-o", "out", "-s", "-2147483648", "-e", "2147483647"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.err, "WARNING: frames/camo_-2147483648.png is missing, so the sequence stops there; later frames "
                       "exist, the first being frames/camo_2147483646.png\nNo frame found: "
                       "frames/camo_-2147483648.png: " +
                           std::string(std::strerror(ENOENT)) + "\n");
}

}  // namespace
