// quellmark never loses or fakes a frame file: refusals before the first
// frame, whole files only on a full disk or an interrupt, and no output that
// replaces a clip.
#include <ImfRgbaFile.h>
#include <Imath/half.h>

#include <sys/stat.h>

#include <csignal>

#include "tests/braw/ferrowind/helpers.hpp"
#include "tests/braw/quellmark/helpers.hpp"
#include "tests/braw/scratch_mount.hpp"
#include "support/small_disk.hpp"
#include "tools/braw_synth/pattern.hpp"

namespace {

using namespace qm_test;

// Every .exr in `dir` (clip prefix "c") reads back whole with the pattern of
// its frame, except files that still hold `keep`.
void expect_whole_frames(const fs::path& dir, std::uint32_t w, std::uint32_t h, const std::string& keep) {
    // An interrupted or failed write must not leave a temporary behind.
    EXPECT_TRUE(braw_test::temporaries_in(dir).empty()) << "a temporary was left in " << dir;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // A file that still holds keep was never replaced and is skipped; any other .exr must be a
        // whole frame.
        if (!name.ends_with(".exr") || read_file(e.path()) == keep) continue;
        // The five digits before ".exr" give the frame: c_01004.exr is 1004 − 1001 = 3.
        const std::uint64_t frame = std::stoull(name.substr(name.size() - 9, 5)) - 1001;
        std::vector<Imf::Rgba> px(std::size_t(w) * h);
        try {
            Imf::RgbaInputFile in(e.path().c_str());
            const auto dw = in.dataWindow();
            ASSERT_EQ(dw.max.x + 1, int(w));
            ASSERT_EQ(dw.max.y + 1, int(h));
            in.setFrameBuffer(px.data(), 1, w);
            // Reading every line throws on a truncated file, which is reported below instead of
            // ending the loop.
            in.readPixels(0, int(h) - 1);
        } catch (const std::exception& ex) {
            ADD_FAILURE() << name << " is not a whole EXR file: " << ex.what();
            continue;
        }
        // Checks the green channel of every 101st pixel against braw_synth::sample for that pixel
        // and frame, rounded to half.
        for (std::uint32_t i = 0; i < w * h; i += 101)
            ASSERT_EQ(px[i].g.bits(), half(braw_synth::sample(i % w, i / w, 1, frame)).bits()) << name << " " << i;
    }
}

struct OutputRefusal {
    const char* name;
    // Lays out the scene in the scratch folder d (holding c.braw), returns
    // the arguments.
    std::vector<std::string> (*scene)(const fs::path& d);
    const char* message;  // the first queued error; "@" is the scratch folder
    const char* untouched;
};

const OutputRefusal kOutputRefusals[] = {
    {"output_folder_is_the_clip",
     [](const fs::path& d) { return std::vector<std::string>{"c.braw", (d / "c.braw").string()}; },
     "exrfolder '@/c.braw' is the Blackmagic RAW file '@/c.braw'", "c.braw"},
    {"output_folder_links_to_the_clip",
     [](const fs::path& d) {
         // The link's name differs from the clip's, so only the file it resolves to shows it is
         // the input.
         fs::create_symlink(d / "c.braw", d / "link");
         return std::vector<std::string>{"c.braw", "link"};
     },
     "exrfolder '@/link' is the Blackmagic RAW file '@/c.braw'", "c.braw"},
    {"clip_named_as_a_frame_of_the_run",
     [](const fs::path& d) {
         // With no output folder given, the first frame of prefix x would land on the clip itself,
         // as the message's path shows.
         fs::rename(d / "c.braw", d / "x_01001.exr");
         return std::vector<std::string>{"-p", "x", "x_01001.exr"};
     },
     "EXR file '@/x_01001.exr' is the input '@/x_01001.exr' and would be overwritten", "x_01001.exr"},
    {"hard_link_to_the_clip_under_a_frame_name",
     [](const fs::path& d) {
         fs::create_directory(d / "out");
         // A hard link is the clip's own file under the second frame's name; no path resolves it,
         // only the file's identity.
         fs::create_hard_link(d / "c.braw", d / "out" / "c_01002.exr");
         return std::vector<std::string>{"c.braw", "out"};
     },
     "EXR file '@/out/c_01002.exr' is the input '@/c.braw' and would be overwritten", "c.braw"},
    {"symbolic_link_to_the_clip_under_a_frame_name",
     [](const fs::path& d) {
         fs::create_directory(d / "out");
         // The relative target is resolved from out/, so it reaches the clip in the scratch
         // folder.
         fs::create_symlink("../c.braw", d / "out" / "c_01001.exr");
         return std::vector<std::string>{"c.braw", "out"};
     },
     "EXR file '@/out/c_01001.exr' is the input '@/c.braw' and would be overwritten", "c.braw"},
};

class QuellmarkRefuses : public ScratchTest, public ::testing::WithParamInterface<OutputRefusal> {};

TEST_P(QuellmarkRefuses, BeforeAnyFrameNamingTheFile) {
    const auto& c = GetParam();
    synth(dir_ / "c.braw", {"--frames", "3"});
    const auto args = c.scene(dir_);
    const std::string before = read_file(dir_ / c.untouched);
    const Result r = quellmark(args);
    EXPECT_EQ(r.status, 1);
    std::string message = c.message;
    // Each "@" is replaced, and the search resumes where the inserted folder begins.
    for (auto at = message.find('@'); at != std::string::npos; at = message.find('@', at))
        message.replace(at, 1, dir_.string());
    EXPECT_TRUE(r.err.starts_with("Error: " + message + "\n")) << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: quellmark")) << r.out;
    // No "Transcoding" on stderr shows the refusal came before any clip was opened.
    EXPECT_EQ(r.err.find("Transcoding"), std::string::npos) << "refused before the run";
    EXPECT_EQ(read_file(dir_ / c.untouched), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuellmarkRefuses, ::testing::ValuesIn(kOutputRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

using QuellmarkSafeOutput = ScratchTest;

TEST_F(QuellmarkSafeOutput, ReadOnlyOutputFolderIsRefusedBeforeTheClip) {
    // The third argument mounts the folder read-only, so creating a file there fails with EROFS.
    test_support::SmallDisk ro(dir_ / "ro", "1m", true);
    if (!ro.ok()) GTEST_SKIP() << "needs root to mount a read-only tmpfs";
    synth(dir_ / "c.braw", {"--frames", "2"});
    const Result r = quellmark({"c.braw", "ro"});
    EXPECT_EQ(r.status, 1);
    const std::string ro_dir = (dir_ / "ro").string() + "/";
    EXPECT_TRUE(r.err.starts_with("Error: exrfolder '" + ro_dir + "' is not valid\nError: Cannot create a file in folder '" +
                                  ro_dir + "': Read-only file system\n"))
        << r.err;
}

TEST_F(QuellmarkSafeOutput, FullDiskLeavesOnlyWholeFilesAndNamesTheReason) {
    // 2 MB cannot hold twelve 256 × 256 frames, so the disk fills partway.
    test_support::SmallDisk disk(dir_ / "disk", "2m");
    if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    synth(dir_ / "c.braw", {"--frames", "12", "--width", "256", "--height", "256"});
    const std::string old = "an earlier file";
    // Frame 4's name is taken beforehand; it must end up either untouched or a whole frame.
    std::ofstream(dir_ / "disk" / "c_01004.exr") << old;
    const Result r = quellmark({"-q", "c.braw", "disk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Failed to write OpenEXR file for frame\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("': No space left on device\n"), std::string::npos) << r.err;
    // The "c_0100" prefix matches frames 1001 to 1009, whichever one hit the full disk.
    EXPECT_NE(r.err.find("Error: Cannot write file '" + (dir_ / "disk").string() + "/c_0100"), std::string::npos)
        << r.err;
    expect_whole_frames(dir_ / "disk", 256, 256, old);
}

struct SignalCase {
    int signal;
    int status;
};

class QuellmarkInterrupted : public ScratchTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(QuellmarkInterrupted, RemovesItsTemporariesAndKeepsEarlierFiles) {
    constexpr std::uint32_t w = 384, h = 384;
    synth(dir_ / "c.braw", {"--frames", "12", "--width", "384", "--height", "384"});
    fs::create_directory(dir_ / "out");
    const std::string old = "an earlier file";
    std::ofstream(dir_ / "out" / "c_01012.exr") << old;
    // The layer's workers are slowed so that the run lasts while we watch.
    ::setenv("BRAW_SDK_JITTER_US", "40000", 1);
    fwtest::Process p({QUELLMARK_BIN, "-q", "-c", "zip", (dir_ / "c.braw").string(), (dir_ / "out").string()}, dir_);
    ::unsetenv("BRAW_SDK_JITTER_US");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool seen = false;
    // Polls every 200 µs for up to 30 s until a temporary shows that a frame is in the middle of
    // being written.
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = !braw_test::temporaries_in(dir_ / "out").empty();
        if (!seen)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(p.pid(), GetParam().signal);
    const auto r = p.wait();
    ASSERT_TRUE(seen) << "never saw a frame being written";
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    // The last frame's file, never reached before the signal, must keep its earlier contents.
    EXPECT_EQ(read_file(dir_ / "out" / "c_01012.exr"), old);
    expect_whole_frames(dir_ / "out", w, h, old);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuellmarkInterrupted,
                         ::testing::Values(SignalCase{SIGINT, 130}, SignalCase{SIGTERM, 143}),
                         [](const auto& info) { return info.param.signal == SIGINT ? "sigint" : "sigterm"; });

}  // namespace
