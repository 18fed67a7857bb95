// One clip through ProcessBrawFile in this process, for the paths that the
// command line cannot reach.
#include "braw/Errors.hpp"
#include "braw/quellmark_decode.hpp"
#include "braw/quellmark_options.hpp"
#include "braw/quellmark_ring.hpp"
#include "tests/braw/quellmark/helpers.hpp"
#include "core/workers.hpp"

#include <mutex>
#include <string_view>

namespace {

using namespace qm_test;

class QuellmarkProcess : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        quellmark::reset_settings();
        braw::ClearErrors();
        ::unsetenv("BRAW_SDK_FAULTS");
        factory_ = CreateBlackmagicRawFactoryInstance();
        ASSERT_NE(factory_, nullptr);
        ASSERT_EQ(factory_->CreateCodec(&codec_), S_OK);
        ASSERT_EQ(codec_->SetCallback(callback()), S_OK);
    }
    void TearDown() override {
        if (codec_) codec_->Release();
        if (factory_) factory_->Release();
        quellmark::reset_settings();
        braw::ClearErrors();
        ScratchTest::TearDown();
    }
    IBlackmagicRawCallback* callback() { return &callback_; }

    quellmark::CameraCodecCallback callback_;
    IBlackmagicRawFactory* factory_ = nullptr;
    IBlackmagicRaw* codec_ = nullptr;
};

TEST_F(QuellmarkProcess, OutputFolderThatCannotBeCreatedFailsTheClip) {
    synth(dir_ / "c.braw", {"--frames", "2"});
    std::ofstream(dir_ / "plain") << "a file";
    quellmark::s_brawFolder = dir_.string() + "/";
    quellmark::s_brawFiles = {"c.braw"};
    quellmark::s_exrFolder = (dir_ / "plain" / "out").string() + "/";
    quellmark::s_quiet = true;
    quellmark::WriterPool writers(quellmark::firstring);
    quellmark::ProcessBrawFile(codec_, "c.braw", writers);
    EXPECT_EQ(braw::QueuedErrors(),
              (std::vector<std::string>{"Failed to create folder '" + quellmark::s_exrFolder + "' for clip c.braw",
                                        "Cannot create folder '" + quellmark::s_exrFolder + "': Not a directory"}));
    EXPECT_EQ(quellmark::firstring.EmptyCount(), quellmark::kRingRecords);
}

TEST_F(QuellmarkProcess, MissingOutputFolderIsCreatedAtTheClip) {
    synth(dir_ / "c.braw", {"--frames", "2"});
    quellmark::s_brawFolder = dir_.string() + "/";
    quellmark::s_brawFiles = {"c.braw"};
    quellmark::s_exrFolder = (dir_ / "late").string() + "/";
    quellmark::s_quiet = true;
    const long objects = raw_sdk::live_objects(), strings = cf_string::live_count();
    quellmark::WriterPool writers(quellmark::firstring);
    quellmark::ProcessBrawFile(codec_, "c.braw", writers);
    EXPECT_FALSE(braw::HasError());
    // Clip, frames, jobs, attribute interfaces and strings are all given back.
    EXPECT_EQ(raw_sdk::live_objects(), objects);
    EXPECT_EQ(cf_string::live_count(), strings);
    EXPECT_EQ(files_in(dir_ / "late"), (std::vector<std::string>{"c_01001.exr", "c_01002.exr"}));
    EXPECT_EQ(quellmark::s_framesDecodedCount.load(), 2u);
    EXPECT_EQ(quellmark::s_framesDecodingCount.load(), 0);
}

// Only the default end frame stops a run with a warning when the clip goes
// on; an end frame the user gave, or a clip that ends there, is the whole
// range. (The default is lowered here to a clip's length; the program's
// own is 100000, run end to end by the e2e tests.)
struct EndCase {
    const char* name;
    int frames;
    bool end_given;
    bool whole;  // ProcessBrawFile's result
    std::size_t files;
};

class QuellmarkEnd : public QuellmarkProcess, public ::testing::WithParamInterface<EndCase> {};

TEST_P(QuellmarkEnd, WarnsOnlyWhenTheDefaultEndCutsTheClip) {
    const EndCase& c = GetParam();
    synth(dir_ / "c.braw", {"--frames", std::to_string(c.frames), "--width", "2", "--height", "2"});
    quellmark::s_brawFolder = dir_.string() + "/";
    quellmark::s_brawFiles = {"c.braw"};
    quellmark::s_exrFolder = (dir_ / "out").string() + "/";
    quellmark::s_quiet = false;
    quellmark::s_startFrameIndex = 1;
    quellmark::s_endFrameIndex = 4;
    quellmark::s_endFrameGiven = c.end_given;
    quellmark::WriterPool writers(quellmark::firstring);
    testing::internal::CaptureStderr();
    const bool whole = quellmark::ProcessBrawFile(codec_, "c.braw", writers);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(braw::HasError()) << err;
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(files_in(dir_ / "out").size(), c.files);
    const std::string warning =
        "Warning: " + (dir_ / "c.braw").string() +
        " holds 7 frames, more than this run writes: it stopped at frame 4 (the default end frame, -e 4) after "
        "writing 4 frames, c_01001.exr to c_01004.exr in " +
        (dir_ / "out").string() +
        "\nWarning: frames 5 to 6 were not written; to write them, run again with -s 5 -e 6 into another folder or "
        "with another prefix (-p): each run numbers its files from 01001, so the same folder and prefix would "
        "replace these files\n";
    // The summary line says no "OK" of a clip it did not write whole. (Its
    // count of clips runs on from one test to the next in this process.)
    const std::string summary = " of    1 c.braw  100% " + std::string(c.whole ? "OK\n" : "STOPPED\n");
    if (c.whole)
        EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
    else
        EXPECT_NE(err.find(summary + warning), std::string::npos) << err;
    EXPECT_NE(err.find(summary), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, QuellmarkEnd,
                         ::testing::Values(EndCase{"ClipGoesOnPastTheDefaultEnd", 7, false, false, 4},
                                           EndCase{"ClipEndsAtTheDefaultEnd", 5, false, true, 4},
                                           EndCase{"ClipShorterThanTheRange", 3, false, true, 2},
                                           EndCase{"EndGivenByTheUser", 7, true, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads the system refuses to start: the writers go on with those that
// started (none: each frame is written by the thread that delivers it), the
// RAW decoder likewise (none: jobs run on the thread that submits them),
// each says so once, and the files are the same bytes as with every thread.
struct ProcessRefusal {
    const char* name;
    unsigned failing_start;  // the thread start that fails (0: every one)
    std::vector<std::string> warnings;  // the start of each warning, in order
};

std::mutex g_reports_lock;
std::vector<std::string> g_reports;

void collect_report(std::string_view message) {
    std::lock_guard lock(g_reports_lock);
    g_reports.emplace_back(message);
}

class QuellmarkThreadRefusal : public QuellmarkProcess, public ::testing::WithParamInterface<ProcessRefusal> {
protected:
    void TearDown() override {
        workers::inject::refusing_every_thread_start.store(false);
        workers::inject::failing_thread_start.store(0);
        workers::set_shortfall_report(nullptr);
        QuellmarkProcess::TearDown();
    }
};

TEST_P(QuellmarkThreadRefusal, GoesOnWithFewerAndWritesTheSameFiles) {
    const ProcessRefusal& c = GetParam();
    synth(dir_ / "c.braw", {"--frames", "9", "--width", "64", "--height", "36"});
    quellmark::s_brawFolder = dir_.string() + "/";
    quellmark::s_brawFiles = {"c.braw"};
    quellmark::s_quiet = true;
    {
        quellmark::s_exrFolder = (dir_ / "ref").string() + "/";
        quellmark::WriterPool writers(quellmark::firstring);
        quellmark::ProcessBrawFile(codec_, "c.braw", writers);
        ASSERT_FALSE(braw::HasError());
    }
    {
        std::lock_guard lock(g_reports_lock);
        g_reports.clear();
    }
    workers::set_shortfall_report(collect_report);
    // A codec of its own: the decoder starts its threads at its first job.
    // It is given 16 threads, as quellmark gives it, so that the thread
    // start that fails is one of the decoder's however few CPUs this
    // process may use (by default it starts one per CPU).
    IBlackmagicRaw* codec = nullptr;
    ASSERT_EQ(factory_->CreateCodec(&codec), S_OK);
    IBlackmagicRawConfiguration* configuration = nullptr;
    ASSERT_EQ(codec->QueryInterface(IID_IBlackmagicRawConfiguration, reinterpret_cast<void**>(&configuration)), S_OK);
    ASSERT_EQ(configuration->SetCPUThreads(16), S_OK);
    configuration->Release();
    ASSERT_EQ(codec->SetCallback(callback()), S_OK);
    if (c.failing_start == 0)
        workers::inject::refusing_every_thread_start.store(true);
    else
        workers::inject::failing_thread_start.store(c.failing_start);
    {
        quellmark::s_exrFolder = (dir_ / "out").string() + "/";
        quellmark::WriterPool writers(quellmark::firstring);
        quellmark::ProcessBrawFile(codec, "c.braw", writers);
    }
    codec->Release();
    workers::inject::refusing_every_thread_start.store(false);
    workers::inject::failing_thread_start.store(0);
    EXPECT_FALSE(braw::HasError());
    const auto names = files_in(dir_ / "out");
    ASSERT_EQ(names, files_in(dir_ / "ref"));
    ASSERT_EQ(names.size(), 9u);
    for (const auto& n : names) EXPECT_EQ(read_file(dir_ / "out" / n), read_file(dir_ / "ref" / n)) << n;
    std::lock_guard lock(g_reports_lock);
    ASSERT_EQ(g_reports.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
        EXPECT_TRUE(g_reports[i].starts_with(c.warnings[i])) << g_reports[i];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuellmarkThreadRefusal,
    ::testing::Values(
        ProcessRefusal{"NothingStarts",
                    0,
                    {"started 0 of 6 EXR writer threads (Resource temporarily unavailable); each frame is written as "
                     "it is decoded",
                     "the RAW decoder started 0 of 16 threads"}},
        ProcessRefusal{"OneWriter", 2, {"started 1 of 6 EXR writer threads (Resource temporarily unavailable); going on with 1"}},
        ProcessRefusal{"TwoDecoderThreads", 9, {"the RAW decoder started 2 of 16 threads"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
