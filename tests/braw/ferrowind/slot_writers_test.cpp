// The run in-process: the main thread, six slot writers and their hand-over.

#include "braw/Errors.hpp"
#include "braw/ExrWriter.hpp"
#include "braw/ferrowind.hpp"
#include "core/workers.hpp"
#include "braw/ferrowind/frame_size.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <vector>

namespace {

using namespace fwtest;

class SlotWriters : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ferrowind::s_settings;
        ferrowind::s_settings = {};
        ferrowind::s_settings.quiet = true;
        ferrowind::s_settings.width = W;
        ferrowind::s_settings.height = H;
        ferrowind::ResetDecodeSlots();
    }
    void TearDown() override {
        ferrowind::s_settings = saved_;
        braw::ClearErrors();
    }
    ferrowind::Settings saved_;
};

// A stream shorter than the writers' start-up: every frame must still be
// written and the run must end, however the threads are scheduled.
TEST_F(SlotWriters, ShortStreamsLoseNoFrameAndEnd) {
    for (int run = 0; run < 20; ++run) {
        TempDir dir;
        const int frames = 1 + run % 8;
        write_file(dir / "in.raw", raw_stream(W, H, frames));
        ferrowind::s_settings.exrFolder = (dir / "out").string() + "/";
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ferrowind::ProcessRawVideoFile((dir / "in.raw").string(), W, H, 30.0f));
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(braw::HasError());
        EXPECT_EQ(ferrowind::s_framesDecodedCount.load(), static_cast<std::uint64_t>(frames));
        EXPECT_EQ(exr_names(dir / "out").size(), static_cast<std::size_t>(frames)) << "run " << run;
        for (const auto& slot : ferrowind::s_decodeBuffers)
            EXPECT_FALSE(slot.inUse.load());
    }
}

// Writers the system refuses to start: the run goes on with those that
// started, or with none (the reading thread writes every frame), says so
// once, and writes the same files as with all six, from a file and from a
// stream, with and without compression.
struct SlotRefusal {
    const char* name;
    unsigned failing_start; // the writer start that fails (0: every one)
    const char* warning;
};

class WriterRefusal : public SlotWriters, public ::testing::WithParamInterface<SlotRefusal> {
protected:
    void TearDown() override {
        workers::inject::refusing_every_thread_start.store(false);
        workers::inject::failing_thread_start.store(0);
        SlotWriters::TearDown();
    }
};

TEST_P(WriterRefusal, GoesOnWithFewerAndWritesTheSameFiles) {
    const SlotRefusal& c = GetParam();
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 15));
    for (const bool pipe : {false, true}) {
        for (const Imf::Compression compression : {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION}) {
            SCOPED_TRACE(std::string(pipe ? "pipe" : "file") + (compression == Imf::ZIP_COMPRESSION ? ", zip" : ""));
            ferrowind::s_settings.compression = compression;
            const auto run = [&](const std::string& out) {
                ferrowind::ResetDecodeSlots();
                ferrowind::s_settings.exrFolder = (dir / out).string() + "/";
                int saved_stdin = -1;
                if (pipe) {
                    saved_stdin = ::dup(0);
                    const int fd = ::open((dir / "in.raw").c_str(), O_RDONLY);
                    ::dup2(fd, 0);
                    ::close(fd);
                    std::cin.clear();
                }
                testing::internal::CaptureStderr();
                EXPECT_TRUE(ferrowind::ProcessRawVideoFile(pipe ? "pipe" : (dir / "in.raw").string(), W, H, 30.0f));
                const std::string err = testing::internal::GetCapturedStderr();
                if (pipe) {
                    ::dup2(saved_stdin, 0);
                    ::close(saved_stdin);
                    std::cin.clear();
                }
                return err;
            };
            const std::string ref_out = std::string("ref") + (pipe ? "p" : "f") + std::to_string(compression);
            const std::string out = std::string("out") + (pipe ? "p" : "f") + std::to_string(compression);
            (void)run(ref_out);
            ASSERT_FALSE(braw::HasError());
            if (c.failing_start == 0)
                workers::inject::refusing_every_thread_start.store(true);
            else
                workers::inject::failing_thread_start.store(c.failing_start);
            const std::string err = run(out);
            workers::inject::refusing_every_thread_start.store(false);
            workers::inject::failing_thread_start.store(0);
            EXPECT_FALSE(braw::HasError());
            // One warning, the first line; then only the input's own end.
            EXPECT_TRUE(err.starts_with(std::string(c.warning) + "\n")) << err;
            EXPECT_EQ(err.find("Warning", 1), std::string::npos) << err;
            const auto names = exr_names(dir / out);
            ASSERT_EQ(names, exr_names(dir / ref_out));
            ASSERT_EQ(names.size(), 15u);
            for (const auto& n : names)
                EXPECT_EQ(read_file(dir / out / n), read_file(dir / ref_out / n)) << n;
            for (const auto& slot : ferrowind::s_decodeBuffers)
                EXPECT_FALSE(slot.inUse.load());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterRefusal,
    ::testing::Values(SlotRefusal{"NoWriterAtAll", 0,
                                  "Warning: started 0 of 6 writer threads (Resource temporarily unavailable); going on "
                                  "with none: frames are written one at a time"},
                      SlotRefusal{"TheFirstWriter", 1,
                                  "Warning: started 0 of 6 writer threads (Resource temporarily unavailable); going on "
                                  "with none: frames are written one at a time"},
                      SlotRefusal{"TheThirdWriter", 3,
                                  "Warning: started 2 of 6 writer threads (Resource temporarily unavailable); going on "
                                  "with 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// More frames than slots: the reader waits for freed slots.
TEST_F(SlotWriters, LongerStreamsCycleThroughEverySlot) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 40));
    ferrowind::s_settings.exrFolder = (dir / "out").string() + "/";
    ferrowind::s_settings.exrFilePrefix = "s";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ferrowind::ProcessRawVideoFile((dir / "in.raw").string(), W, H, 30.0f));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(braw::HasError());
    const auto names = exr_names(dir / "out");
    ASSERT_EQ(names.size(), 40u);
    EXPECT_EQ(names.front(), "s_01001.exr");
    EXPECT_EQ(names.back(), "s_01040.exr");
}

// A file is read by the writers themselves; a partial last frame (a file
// that was never checked, or changed after the check) still fails the run
// after the whole frames, as it does for a stream.
TEST_F(SlotWriters, FileWithAPartialLastFrameFailsAfterTheWholeFrames) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 9) + raw_frame(W, H, 9).substr(0, 20));
    ferrowind::s_settings.exrFolder = (dir / "out").string() + "/";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ferrowind::ProcessRawVideoFile((dir / "in.raw").string(), W, H, 30.0f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Reached end of stream\nDropped incomplete last frame: 20 of 96 bytes received\n");
    EXPECT_EQ(braw::QueuedErrors(),
              std::vector<std::string>{
                  "Stream ended inside frame 9: 20 of 96 bytes received, and that part of a frame was dropped"});
    const auto names = exr_names(dir / "out");
    ASSERT_EQ(names.size(), 9u);
    for (int f = 0; f < 9; ++f) {
        const Image img = read_exr(dir / "out" / names[static_cast<std::size_t>(f)]);
        for (int i = 0; i < W * H; ++i)
            ASSERT_EQ(static_cast<float>(img.pixels[static_cast<std::size_t>(i)].r), sample(f, 2, i));
    }
}

TEST_F(SlotWriters, OutputFolderIsCreatedOneLevelOnly) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 1));
    ferrowind::s_settings.exrFolder = (dir / "a" / "b").string() + "/";
    ASSERT_TRUE(ferrowind::ProcessRawVideoFile((dir / "in.raw").string(), W, H, 30.0f));
    const std::string folder = ferrowind::s_settings.exrFolder;
    EXPECT_EQ(braw::QueuedErrors(),
              (std::vector<std::string>{"Failed to create folder '" + folder + "' for clip " + (dir / "in.raw").string(),
                                        "Cannot create folder '" + folder + "': No such file or directory"}));
}

// Without compression a frame is made line by line: from a file in bands of
// rows (here three bands, the last one short), from a pipe out of the whole
// frame. Both give, byte for byte, the files of the pixels converted first,
// whatever the floats hold (NaN, infinities, denormals, overflow).
TEST(UncompressedFrames, FileAndPipeGiveTheFilesOfConvertedPixels) {
    TempDir dir;
    constexpr int w = 5000, h = 13, frames = 3;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<std::uint32_t> bits(3 * n * frames);
    std::uint32_t state = 1234567u;
    for (auto& b : bits) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = state;
    }
    std::string stream(bits.size() * sizeof(float), '\0');
    std::memcpy(stream.data(), bits.data(), stream.size());
    write_file(dir / "in.raw", stream);

    const auto file = run_ferrowind({"-q", "-w", std::to_string(w), "-h", std::to_string(h), "-r", "24",
                                     (dir / "in.raw").string(), (dir / "file").string()},
                                    dir.path());
    ASSERT_EQ(file.status, 0) << file.out << file.err;
    const auto pipe = run_ferrowind({"-q", "-w", std::to_string(w), "-h", std::to_string(h), "-r", "24", "pipe",
                                     (dir / "pipe").string()},
                                    dir.path(), (dir / "in.raw").string());
    ASSERT_EQ(pipe.status, 0) << pipe.out << pipe.err;

    braw::ExrMetadata md;
    md.frame_rate = 24.0f;
    std::vector<Imf::Rgba> px(n);
    for (int f = 0; f < frames; ++f) {
        const auto* planes = reinterpret_cast<const float*>(stream.data()) + 3 * n * f;
        braw::rgba_from_gbr_planes(planes, px.data(), n);
        const std::string name = "frame__0" + std::to_string(1001 + f) + ".exr";
        ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, md, (dir / "want.exr").string(), Imf::NO_COMPRESSION));
        const std::string want = read_file(dir / "want.exr");
        EXPECT_FALSE(want.empty());
        EXPECT_TRUE(read_file(dir / "file" / name) == want) << "from the file: " << name;
        EXPECT_TRUE(read_file(dir / "pipe" / name) == want) << "from the pipe: " << name;
    }
}

// At the run's limit the reading stops; when the input holds more, a
// warning says what was written and how to write the rest without replacing
// it, and the run is no success. A range that ends where it was asked to
// (the end frame, the input's end) says nothing. The limit is lowered here
// to five frames; the program's own 100000 is run end to end by the
// command-line tests.
struct LimitCase {
    const char* name;
    int frames;
    std::int64_t start, end, offset;
    int first_number, files;
    int next; // the first frame left unwritten; -1: nothing left over
};

class RunLimit : public SlotWriters, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RunLimit, StopsAndSaysHowToWriteTheRest) {
    const LimitCase& c = GetParam();
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, c.frames));
    auto& st = ferrowind::s_settings;
    st.exrFolder = (dir / "out").string() + "/";
    st.maxFramesPerRun = 5;
    st.startFrameIndex = c.start;
    st.endFrameIndex = c.end;
    st.offsetFrame = c.offset;
    st.quiet = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ferrowind::ProcessRawVideoFile((dir / "in.raw").string(), W, H, 30.0f));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // The summary line says no "OK" of a run that left input unwritten.
    EXPECT_TRUE(out.ends_with("Transcoded  File: " + (dir / "in.raw").string() + "  100% " +
                              (c.next >= 0 ? "STOPPED\n" : "OK\n")))
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);

    EXPECT_FALSE(braw::HasError());
    EXPECT_EQ(ferrowind::s_inputLeftOver, c.next >= 0);
    const auto names = exr_names(dir / "out");
    ASSERT_EQ(names.size(), static_cast<std::size_t>(c.files));
    const auto name = [](long long n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "frame__%05lld.exr", n);
        return std::string(buf);
    };
    EXPECT_EQ(names.front(), name(c.first_number));
    EXPECT_EQ(names.back(), name(c.first_number + c.files - 1));
    if (c.next < 0) {
        EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
        return;
    }
    // Without -q the slots are shown on standard error as they drain; the
    // warning is the last thing the run says.
    const long long byte = 96LL * c.next;
    ASSERT_NE(err.find("Warning"), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.find("Warning")), "Warning: stopped after frame " + std::to_string(c.next - 1) +
                       ", as one run writes at most 5 frames, and the input goes on: 5 frames written, " +
                       names.front() + " to " + names.back() + " in " + (dir / "out").string() +
                       "\nWarning: frames " + std::to_string(c.next) +
                       " on were not written; to write them without replacing these files, give another run the "
                       "input from byte " +
                       std::to_string(byte) + " on (frame " + std::to_string(c.next) +
                       "; a file can be cut with tail -c +" + std::to_string(byte + 1) + ") with -o " +
                       std::to_string(c.offset + c.next) + ", which numbers them from " +
                       name(c.first_number + c.files) +
                       " on, or write them into another folder or with another prefix (-p)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLimit,
    ::testing::Values(LimitCase{"InputGoesOn", 7, 0, 100000, 0, 1001, 5, 5},
                      LimitCase{"InputEndsAtTheLimit", 5, 0, 100000, 0, 1001, 5, -1},
                      LimitCase{"StartFrameMovesTheLimit", 9, 2, 100000, 0, 1003, 5, 7},
                      LimitCase{"InputEndsAtTheMovedLimit", 7, 2, 100000, 0, 1003, 5, -1},
                      LimitCase{"EndFrameBeforeTheLimit", 7, 0, 3, 0, 1001, 4, -1},
                      LimitCase{"EndFrameAtTheLimit", 7, 0, 4, 0, 1001, 5, -1},
                      LimitCase{"EndFrameBeyondTheLimit", 7, 0, 5, 0, 1001, 5, 5},
                      LimitCase{"OffsetCarriesOn", 7, 0, 100000, 100, 1101, 5, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Percent, ZeroTotalShowsZero) {
    EXPECT_EQ(ferrowind::percent_of(0, 0), 0.0);
    EXPECT_EQ(ferrowind::percent_of(5, 0), 0.0);
    EXPECT_EQ(ferrowind::percent_of(5, 10), 50.0);
    EXPECT_EQ(ferrowind::percent_of(10, 100000), 0.01);
}

} // namespace
