// quellmark's clip in this process with one allocation failing, at each
// allocation of the clip in turn (the SDK stand-in's callbacks, the ring,
// each writer thread, the EXR writer and OpenEXR), and with each record
// buffer of the ring failing in turn: the clip ends, every file under a
// final name is the file of the clip without a failure, no temporary is
// left, and a clip that lost a frame failed naming memory.
#include "braw/Errors.hpp"
#include "braw/quellmark_decode.hpp"
#include "braw/quellmark_options.hpp"
#include "braw/quellmark_ring.hpp"
#include "core/large_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "failing_new.hpp"
#include "oom.hpp"
#include "support/sanitized.hpp"
#include "tests/braw/quellmark/helpers.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 4;

struct Case {
    const char* name;
    Imf::Compression compression;
};

class QuellmarkOutOfMemory : public qm_test::ScratchTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        quellmark::reset_settings();
        braw::ClearErrors();
        factory_ = CreateBlackmagicRawFactoryInstance();
        ASSERT_NE(factory_, nullptr);
        ASSERT_EQ(factory_->CreateCodec(&codec_), S_OK);
        ASSERT_EQ(codec_->SetCallback(&callback_), S_OK);
        synth(dir_ / "c.braw", {"--frames", std::to_string(kFrames), "--width", "24", "--height", "20"});
        quellmark::s_brawFolder = dir_.string() + "/";
        quellmark::s_brawFiles = {"c.braw"};
        quellmark::s_quiet = true;
        quellmark::s_compression = GetParam().compression;
    }
    void TearDown() override {
        failing_new::fail_nth(0);
        large_buffer::inject::failing_allocation.store(0);
        if (codec_) codec_->Release();
        if (factory_) factory_->Release();
        quellmark::reset_settings();
        braw::ClearErrors();
        ScratchTest::TearDown();
    }

    // The clip into `out`, `arm` called just before it starts; every
    // injection is off again when it returns.
    template <typename Arm>
    void run(const fs::path& out, Arm&& arm) {
        braw::ClearErrors();
        fs::remove_all(out);
        quellmark::s_exrFolder = out.string() + "/";
        testing::internal::CaptureStderr();
        {
            quellmark::WriterPool writers(quellmark::firstring);
            arm();
            try {
                (void)quellmark::ProcessBrawFile(codec_, "c.braw", writers);
            } catch (const std::bad_alloc&) {
                // Past the clip's frames: the program's entry says so and
                // ends with status 1.
                braw::SetError("out of memory");
            }
            failing_new::fail_nth(0);
            large_buffer::inject::failing_allocation.store(0);
        }
        testing::internal::GetCapturedStderr();
    }

    void expect_sound_clip(const fs::path& out, const fs::path& ref) {
        const std::size_t files = oom::expect_whole_files(out, ref);
        if (braw::HasError())
            EXPECT_TRUE(oom::names_memory(oom::queued())) << oom::queued();
        else
            EXPECT_EQ(files, static_cast<std::size_t>(kFrames)) << "a frame went missing without a failure";
        EXPECT_EQ(quellmark::firstring.EmptyCount(), quellmark::kRingRecords);
        EXPECT_EQ(quellmark::s_framesDecodingCount.load(), 0);
    }

    quellmark::CameraCodecCallback callback_;
    IBlackmagicRawFactory* factory_ = nullptr;
    IBlackmagicRaw* codec_ = nullptr;
};

TEST_P(QuellmarkOutOfMemory, EachAllocationOfTheClipFailsWholeFramesOrNamesMemory) {
    const fs::path ref = dir_ / "ref", out = dir_ / "out";
    std::uint64_t allocations = 0;
    {
        const failing_new::Count count;
        run(ref, [] {});
        allocations = count.allocations();
    }
    ASSERT_FALSE(braw::HasError()) << oom::queued();
    ASSERT_EQ(oom::listing_of(ref).size(), static_cast<std::size_t>(kFrames));
    unsigned failed = 0;
    for (std::uint64_t k = 1; k <= allocations; k += test_support::kSanitized ? 3 : 1) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        run(out, [k] { failing_new::fail_nth(static_cast<unsigned>(k)); });
        if (braw::HasError()) ++failed;
        expect_sound_clip(out, ref);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failed, 0u);
}

TEST_P(QuellmarkOutOfMemory, EachRecordBufferFailsWholeFramesOrNamesMemory) {
    const fs::path ref = dir_ / "ref", out = dir_ / "out";
    unsigned failed = 0;
    for (unsigned j = 1; j <= quellmark::kRingRecords + 1; ++j) {
        SCOPED_TRACE("record buffer " + std::to_string(j));
        // The records keep their buffers from clip to clip: each sweep step
        // starts from records that have none, as at the program's start.
        quellmark::firstring.Restart();  // a clip's end stops the ring
        std::vector<quellmark::MyRaw*> taken;
        while (taken.size() < quellmark::kRingRecords) taken.push_back(quellmark::firstring.GetEmpty());
        for (auto* t : taken) {
            t->lines.data.reset();
            t->lines.capacity = 0;
            quellmark::firstring.PutEmpty(t);
        }
        if (j == 1) {
            run(ref, [] {});
            ASSERT_FALSE(braw::HasError()) << oom::queued();
            continue;
        }
        run(out, [j] { large_buffer::inject::failing_allocation.store(j - 1); });
        if (braw::HasError()) ++failed;
        expect_sound_clip(out, ref);
        if (::testing::Test::HasFailure()) break;
    }
    // Without compression a record holds the SDK's own image: no buffer of
    // its own to fail.
    if (GetParam().compression != Imf::NO_COMPRESSION) EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Compressions, QuellmarkOutOfMemory,
                         ::testing::Values(Case{"none", Imf::NO_COMPRESSION}, Case{"zip", Imf::ZIP_COMPRESSION}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
