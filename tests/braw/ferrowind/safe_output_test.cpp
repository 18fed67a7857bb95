// ferrowind never loses or fakes a frame file: refusals before the first
// frame, whole files only on a full disk or an interrupt, and no output that
// replaces the input.

#include "helpers.hpp"
#include "braw/ferrowind/frame_size.hpp"

#include "braw/scratch_mount.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>

namespace {

using namespace fwtest;

// Every .exr in `dir` reads back whole as frame (number − 1001) of the
// generated stream of w × h frames, except files that still hold `keep`.
void expect_whole_frames(const fs::path& dir, int w, int h, const std::string& keep = "") {
    // The temporaries check comes before the file loop, so a run that left a half-written
    // temporary fails even when every file under a final name reads back whole.
    EXPECT_TRUE(braw_test::temporaries_in(dir).empty()) << "a temporary was left in " << dir;
    for (const auto& name : exr_names(dir)) {
        // Only a non-empty `keep` skips files. With the default, an .exr that does not parse fails
        // the check, whatever it holds.
        if (!keep.empty() && read_file(dir / name) == keep)
            continue;
        // The frame number is the five digits just before ".exr", nine characters from the end.
        // For example, "frame__01003.exr" gives "01003", and 1003 − 1001 = 2.
        const int f = std::stoi(name.substr(name.size() - 9, 5)) - 1001;
        Image img;
        ASSERT_NO_THROW(img = read_exr(dir / name)) << name << " is not a whole EXR file";
        ASSERT_EQ(img.width, w);
        ASSERT_EQ(img.height, h);
        // Every 97th pixel is checked. The expected value goes through `half`, so it is compared
        // at the precision the file stores rather than as the raw float.
        for (int i = 0; i < w * h; i += 97)
            ASSERT_EQ(static_cast<float>(img.pixels[static_cast<std::size_t>(i)].r),
                      static_cast<float>(half(sample(f, 2, i))))
                << name << " pixel " << i;
    }
}

// Each case builds a scene that ferrowind must refuse before writing any frame. `name` becomes the
// test's reported name at the instantiation below, so it must be usable there.
struct OutputRefusal {
    const char* name;
    // Lays out the scene in `d`, returns the arguments; "@" is d.
    std::vector<std::string> (*scene)(const fs::path& d);
    // The queued error, with "@" standing for d.
    std::string message;
    // A file that must be left exactly as it was.
    const char* untouched;
};

// Replaces the '@' placeholders with the test's directory, so the table's messages can be written
// before the directory exists.
std::string with_dir(std::string text, const fs::path& d) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at))
        text.replace(at, 1, d.string());
    return text;
}

const OutputRefusal kOutputRefusals[] = {
    {"size_no_whole_number_of_frames",
     [](const fs::path& d) {
         // Two 64 × 32 frames at 12 bytes a pixel make 49152 bytes. Read as 64 × 30 frames of
         // 23040 bytes, that is about 2.13 frames, so the size check refuses it.
         write_file(d / "in.raw", raw_stream(64, 32, 2));
         return std::vector<std::string>{"-w", "64", "-h", "30", (d / "in.raw").string(), (d / "out").string()};
     },
     "Video file '@/in.raw' holds 49152 bytes, no whole number of 64 x 30 frames of 23040 bytes", "in.raw"},
    {"output_folder_is_the_input",
     [](const fs::path& d) {
         write_file(d / "in.raw", raw_stream(W, H, 2));
         return std::vector<std::string>{"-w", "4", "-h", "2", (d / "in.raw").string(), (d / "in.raw").string()};
     },
     "exrfolder '@/in.raw' is the video file '@/in.raw'", "in.raw"},
    {"output_folder_links_to_the_input",
     [](const fs::path& d) {
         write_file(d / "in.raw", raw_stream(W, H, 2));
         // The output name differs from the input's, so only resolving the link reveals that it is
         // the same file.
         fs::create_symlink(d / "in.raw", d / "link");
         return std::vector<std::string>{"-w", "4", "-h", "2", (d / "in.raw").string(), (d / "link").string()};
     },
     "exrfolder '@/link' is the video file '@/in.raw'", "in.raw"},
    {"input_is_a_frame_file_of_the_run",
     [](const fs::path& d) {
         fs::create_directory(d / "out");
         // The input carries the name the first frame of this run would get in this folder, so
         // writing that frame would replace the input.
         write_file(d / "out" / "frame__01001.exr", raw_stream(W, H, 2));
         return std::vector<std::string>{"-w", "4", "-h", "2", (d / "out" / "frame__01001.exr").string(),
                                         (d / "out").string()};
     },
     "EXR file '@/out/frame__01001.exr' is the input '@/out/frame__01001.exr' and would be overwritten",
     "out/frame__01001.exr"},
    {"hard_link_to_the_input_under_a_frame_name",
     [](const fs::path& d) {
         write_file(d / "in.raw", raw_stream(W, H, 3));
         fs::create_directory(d / "out");
         // A hard link gives no path hint. The input has 3 frames, so frame 1002 under prefix "p"
         // would be written through the same file as in.raw.
         fs::create_hard_link(d / "in.raw", d / "out" / "p_01002.exr");
         return std::vector<std::string>{"-p", "p", "-w", "4", "-h", "2", (d / "in.raw").string(),
                                         (d / "out").string()};
     },
     "EXR file '@/out/p_01002.exr' is the input '@/in.raw' and would be overwritten", "in.raw"},
    {"symbolic_link_to_the_input_under_a_frame_name",
     [](const fs::path& d) {
         write_file(d / "in.raw", raw_stream(W, H, 3));
         fs::create_directory(d / "out");
         // The link target is relative, so it resolves from the output folder to the input one
         // level up.
         fs::create_symlink("../in.raw", d / "out" / "frame__01001.exr");
         return std::vector<std::string>{"-w", "4", "-h", "2", (d / "in.raw").string(), (d / "out").string()};
     },
     "EXR file '@/out/frame__01001.exr' is the input '@/in.raw' and would be overwritten", "in.raw"},
    {"output_folder_cannot_be_made",
     [](const fs::path& d) {
         write_file(d / "in.raw", raw_stream(W, H, 1));
         // "plain" is a regular file, so making a folder beneath it fails with "Not a directory".
         // The message carries two Error lines.
         write_file(d / "plain", "x");
         return std::vector<std::string>{"-w", "4", "-h", "2", (d / "in.raw").string(),
                                         (d / "plain" / "out").string()};
     },
     "exrfolder '@/plain/out' is not valid\nError: Cannot create folder '@/plain/out': Not a directory", "plain"},
};

class FerrowindRefusesBeforeAnyFrame : public ::testing::TestWithParam<OutputRefusal> {};

TEST_P(FerrowindRefusesBeforeAnyFrame, NamingTheFileAndTouchingNothing) {
    const auto& c = GetParam();
    TempDir dir;
    const auto args = c.scene(dir.path());
    // The untouched file is read after the scene is built but before the run, so the later
    // comparison catches any changed byte.
    const std::string before = read_file(dir / c.untouched);
    const auto r = run_ferrowind(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Error: " + with_dir(c.message, dir.path()) + "\n")) << r.out;
    EXPECT_NE(r.out.find("usage: ferrowind"), std::string::npos);
    // The run's own start line is absent, which shows the refusal came before transcoding began.
    EXPECT_EQ(r.out.find("Transcoding file"), std::string::npos) << "refused before the run";
    EXPECT_EQ(read_file(dir / c.untouched), before);
    // Every .exr in the output folder must be one the scene made: a symbolic link, a hard link, or
    // the untouched file itself. Anything else was written by the run.
    if (fs::is_directory(dir / "out")) {
        EXPECT_TRUE(braw_test::temporaries_in(dir / "out").empty());
        for (const auto& name : exr_names(dir / "out"))
            EXPECT_TRUE(fs::is_symlink(dir / "out" / name) || fs::hard_link_count(dir / "out" / name) > 1 ||
                        dir / "out" / name == dir / c.untouched)
                << name << " was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FerrowindRefusesBeforeAnyFrame, ::testing::ValuesIn(kOutputRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A start frame out of range is refused before waiting for a TCP client.
TEST(FerrowindEarlyChecks, StartFrameOutOfRangeDoesNotWaitForTheClient) {
    TempDir dir;
    const auto t0 = std::chrono::steady_clock::now();
    // 100000 is one past the range the message states. No client ever connects to the free port,
    // so a run that checked only after accepting a client would sit waiting.
    const auto r = run_ferrowind({"-q", "-s", "100000", "-x", std::to_string(free_port()), "-w", "4", "-h", "2",
                                  "tcp", (dir / "out").string()},
                                 dir.path());
    // The elapsed-time bound shows the run was refused at once rather than after a wait for a
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1);
    // The whole output is compared: with -q the run prints only the error and a blank line.
    EXPECT_EQ(r.out, "Error: Invalid frame 100000 specified to decode. Must be in range [0, 99999]\n\n");
}

TEST(FerrowindEarlyChecks, ReadOnlyOutputFolderIsRefused) {
    TempDir dir;
    // The true argument asks for a read-only mount of 1m; without the mount the test is skipped.
    test_support::SmallDisk ro(dir / "ro", "1m", true);
    if (!ro.ok())
        GTEST_SKIP() << "needs root to mount a read-only tmpfs";
    write_file(dir / "in.raw", raw_stream(W, H, 1));
    const auto r = run_ferrowind({"-w", "4", "-h", "2", (dir / "in.raw").string(), (dir / "ro").string()},
                                 dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Error: exrfolder '" + (dir / "ro").string() +
                                  "' is not valid\nError: Cannot create a file in folder '" +
                                  (dir / "ro").string() + "': Read-only file system\n"))
        << r.out;
}

// Standard input that ends inside a frame: the whole frames are written,
// then the run fails.
TEST(FerrowindEarlyChecks, StandardInputEndingInsideAFrameFailsAfterTheWholeFrames) {
    TempDir dir;
    // The stream holds two whole frames plus the first 40 of the third frame's bytes. Frames count
    // from 0, so the cut frame is frame 2, and 96 is the frame size the message reports.
    write_file(dir / "in.raw", raw_stream(W, H, 2) + raw_frame(W, H, 2).substr(0, 40));
    const auto r = run_ferrowind({"-q", "-w", "4", "-h", "2", "pipe", (dir / "out").string()}, dir.path(),
                                 (dir / "in.raw").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error: Stream ended inside frame 2: 40 of 96 bytes received, and that part of a frame was dropped\n\n");
    // Exactly the two whole frames are written, numbered from 1001.
    EXPECT_EQ(exr_names(dir / "out"), (std::vector<std::string>{"frame__01001.exr", "frame__01002.exr"}));
    expect_whole_frames(dir / "out", W, H);
}

// The closing line of such a run says that the whole frames were written
// and the input ended inside the next; the status is still 1, since a frame
// was lost.
TEST(FerrowindEarlyChecks, StandardInputEndingInsideAFrameSaysSoInItsClosingLine) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* line;
    } cases[] = {
        {"whole_frames_written", {}, "Transcoded  File: pipe  100% CUT SHORT (the input ended inside frame 2)\n"},
        {"from_a_start_frame", {"-s", "1"},
         "Transcoded  File: pipe  100% CUT SHORT (the input ended inside frame 2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in.raw", raw_stream(W, H, 2) + raw_frame(W, H, 2).substr(0, 40));
        std::vector<std::string> args{"-w", "4", "-h", "2"};
        // Extra options go before the input and output words.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("pipe");
        args.push_back((dir / "out").string());
        const auto r = run_ferrowind(args, dir.path(), (dir / "in.raw").string());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        // The status is 1, yet the closing line must not report a failed run at 0%.
        EXPECT_EQ(r.out.find("  0% FAIL"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Error: Stream ended inside frame 2: 40 of 96 bytes received, and that part of a frame "
                             "was dropped\n"),
                  std::string::npos)
            << r.out;
    }
}

// A disk that fills up: the run fails naming the file and the reason, and
// every file under a final name is whole; an earlier file stays as it was.
TEST(FerrowindFullDisk, LeavesOnlyWholeFilesAndNamesTheReason) {
    TempDir dir;
    test_support::SmallDisk disk(dir / "disk", "2m");
    if (!disk.ok())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    constexpr int w = 256, h = 256; // 512 KiB per uncompressed frame: four fit at most
    // Twelve frames at 512 KiB each are far more than the 2m disk holds, so a write must fail
    // partway.
    write_file(dir / "in.raw", raw_stream(w, h, 12));
    const std::string old = "an earlier file";
    // This file sits under a name the run reaches. It must either still hold this text or hold the
    // whole frame 5.
    write_file(dir / "disk" / "frame__01006.exr", old);
    const auto r = run_ferrowind({"-q", "-w", "256", "-h", "256", (dir / "in.raw").string(), (dir / "disk").string()},
                                 dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Failed to write OpenEXR file for frame\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("': No space left on device\n"), std::string::npos) << r.out;
    // Only the common name prefix is matched, so the test does not depend on which frame met the
    // full disk.
    EXPECT_NE(r.out.find("Error: Cannot write file '" + (dir / "disk").string() + "/frame__0100"), std::string::npos)
        << r.out;
    EXPECT_LT(exr_names(dir / "disk").size(), 12u);
    expect_whole_frames(dir / "disk", w, h, old);
}

// Ctrl-C or a termination in the middle of writing: the temporaries go, the
// status says which signal, and earlier files stay.
struct SignalCase {
    // The signal sent to the running program.
    int signal;
    // The exit status expected after that signal: 128 plus the signal number, so 130 for SIGINT
    // and 143 for SIGTERM.
    int status;
};

class FerrowindInterrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FerrowindInterrupted, RemovesItsTemporariesAndKeepsEarlierFiles) {
    TempDir dir;
    constexpr int w = 256, h = 256;
    fs::create_directory(dir / "out");
    const std::string old = "an earlier file";
    // The feeder sends at most 2000 frames, numbered up to 3000, so the run never reaches number
    // 9999, and this file must survive unchanged.
    write_file(dir / "out" / "frame__09999.exr", old);
    // Frames come through a FIFO for as long as the program reads them, so
    // it is still writing whenever the signal arrives.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Ignoring SIGPIPE makes the feeder's write fail with an error once the program is gone,
    // instead of the signal killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // Opening a FIFO for writing blocks until the program opens it for reading.
        const int fd = ::open((dir / "fifo").c_str(), O_WRONLY);
        for (int f = 0; fd >= 0 && f < 2000 && !stop.load(); ++f) {
            const std::string frame = raw_frame(w, h, f);
            // A short or failed write, such as after the reader has exited, ends the feeding.
            if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
                break;
        }
        if (fd >= 0)
            ::close(fd);
    });
    Process p({FERROWIND_BIN, "-q", "-c", "zip", "-w", std::to_string(w), "-h", std::to_string(h), "pipe",
               (dir / "out").string()},
              dir.path(), (dir / "fifo").string());
    // Polls for up to 30 s until a temporary appears, so the signal lands while a frame is being
    // written.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = !braw_test::temporaries_in(dir / "out").empty();
        if (!seen)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(p.pid(), GetParam().signal);
    // The program is waited for before the feeder is joined: its exit breaks the pipe, which
    // unblocks a write stuck on a full FIFO.
    const auto r = p.wait();
    stop.store(true);
    feeder.join();
    // `seen` is asserted only after the join. An early return from ASSERT with the thread still
    // joinable would terminate the test binary.
    ASSERT_TRUE(seen) << "never saw a frame being written";
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(read_file(dir / "out" / "frame__09999.exr"), old);
    // Whatever frames the run finished must be whole, and no temporary may remain.
    expect_whole_frames(dir / "out", w, h, old);
}

// Each signal case is named "sigint" or "sigterm" in the test's reported name.
INSTANTIATE_TEST_SUITE_P(Signals, FerrowindInterrupted,
                         ::testing::Values(SignalCase{SIGINT, 130}, SignalCase{SIGTERM, 143}),
                         [](const auto& info) { return info.param.signal == SIGINT ? "sigint" : "sigterm"; });

} // namespace
