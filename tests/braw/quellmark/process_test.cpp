// One clip through ProcessBrawFile in this process, for the paths that the
// command line cannot reach.
#include "braw/Errors.hpp"
#include "braw/quellmark_decode.hpp"
#include "braw/quellmark_options.hpp"
#include "braw/quellmark_ring.hpp"
#include "tests/braw/quellmark/helpers.hpp"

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

}  // namespace
