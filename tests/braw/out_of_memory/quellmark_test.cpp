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
#include <vector>

#include "failing_new.hpp"
#include "oom.hpp"
#include "support/sanitized.hpp"
#include "support/watchdog.hpp"
#include "tests/braw/quellmark/helpers.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kClipFrames = 4;

struct ClipCase {
    const char* name;
    Imf::Compression compression;
};

class QuellmarkOutOfMemory : public qm_test::ScratchTest, public ::testing::WithParamInterface<ClipCase> {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        quellmark::reset_settings();
        braw::ClearErrors();
        factory_ = CreateBlackmagicRawFactoryInstance();
        ASSERT_NE(factory_, nullptr);
        ASSERT_EQ(factory_->CreateCodec(&codec_), S_OK);
        ASSERT_EQ(codec_->SetCallback(&callback_), S_OK);
        synth(dir_ / "c.braw", {"--frames", std::to_string(kClipFrames), "--width", "24", "--height", "20"});
        quellmark::s_brawFolder = dir_.string() + "/";
        quellmark::s_brawFiles = {"c.braw"};
        quellmark::s_quiet = true;
        quellmark::s_compression = GetParam().compression;
    }
    void TearDown() override {
        failing_new::fail_nth(0);
        failing_new::count_malloc(false);
        large_buffer::inject::failing_allocation.store(0);
        if (codec_) codec_->Release();
        if (factory_) factory_->Release();
        quellmark::reset_settings();
        braw::ClearErrors();
        ScratchTest::TearDown();
    }

    // The clip into `out`, `arm` called just before it starts; every
    // injection is off again when it returns. With `fresh`, through a codec
    // of its own that has decoded nothing yet, as a program's first clip:
    // whatever the decoder makes at its first frames is made in the run.
    template <typename Arm>
    void run(const fs::path& out, Arm&& arm, bool fresh = false) {
        braw::ClearErrors();
        fs::remove_all(out);
        quellmark::s_exrFolder = out.string() + "/";
        IBlackmagicRaw* codec = codec_;
        if (fresh) {
            ASSERT_EQ(factory_->CreateCodec(&codec), S_OK);
            ASSERT_EQ(codec->SetCallback(&callback_), S_OK);
        }
        testing::internal::CaptureStderr();
        {
            quellmark::WriterPool writers(quellmark::firstring);
            arm();
            try {
                (void)quellmark::ProcessBrawFile(codec, "c.braw", writers);
            } catch (const std::bad_alloc&) {
                // Past the clip's frames: the program's entry says so and
                // ends with status 1.
                braw::SetError("out of memory");
            }
            failing_new::fail_nth(0);
            large_buffer::inject::failing_allocation.store(0);
        }
        testing::internal::GetCapturedStderr();
        if (fresh) codec->Release();
    }

    void expect_sound_clip(const fs::path& out, const fs::path& ref) {
        const std::size_t files = oom::expect_whole_files(out, ref);
        if (braw::HasError())
            EXPECT_TRUE(oom::names_memory(oom::queued())) << oom::queued();
        else
            EXPECT_EQ(files, static_cast<std::size_t>(kClipFrames)) << "a frame went missing without a failure";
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
    ASSERT_EQ(oom::listing_of(ref).size(), static_cast<std::size_t>(kClipFrames));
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
    if (GetParam().compression != Imf::NO_COMPRESSION) {
        EXPECT_GT(failed, 0u);
    }
}

// A program's first clip, with one allocation failing and, as when memory
// runs out, one of the few after it as well (through malloc too, where the
// build lets this program count it): the decoder's first buffers, its
// threads, the writers' first files. The clip ends (a watchdog ends the
// program if it hangs), with whole files or failing on memory.
TEST_P(QuellmarkOutOfMemory, FailuresInAFirstClipEndItWithWholeFramesOrNameMemory) {
    const fs::path ref = dir_ / "ref", out = dir_ / "out";
    failing_new::count_malloc(true);
    std::uint64_t allocations = 0;
    {
        const failing_new::Count count;
        run(ref, [] {}, true);
        allocations = count.allocations();
    }
    ASSERT_FALSE(braw::HasError()) << oom::queued();
    ASSERT_EQ(oom::listing_of(ref).size(), static_cast<std::size_t>(kClipFrames));
    const std::uint64_t step = test_support::kSanitized ? 3 : 1;
    for (std::uint64_t k = 1; k <= allocations; k += step) {
        for (const unsigned then : {0u, 2u}) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations) + ", then " +
                         std::to_string(then) + " after");
            {
                const test_support::Watchdog watchdog("a first clip with allocations failing");
                run(out, [k, then] { failing_new::fail_nth(static_cast<unsigned>(k), then); }, true);
            }
            expect_sound_clip(out, ref);
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) break;
    }
    failing_new::count_malloc(false);
}

// Handing a record between the decoder's threads and the writers never
// allocates, not even the first time: a hand-over that failed would leave
// the record in neither list, and the clip's end would wait for it.
TEST(QuellmarkRing, HandsRecordsOverWithoutAllocating) {
    quellmark::RingBuffer<int> ring(3);
    std::vector<int*> taken;
    const failing_new::Count count;
    failing_new::fail_nth(1);
    for (int round = 0; round < 2; ++round) {
        int* a = ring.GetEmpty();
        int* b = ring.GetEmpty();
        ring.PutFilled(a);
        ring.PutFilled(b);
        ring.PutEmpty(ring.GetFilled());
        ring.PutEmpty(ring.GetFilled());
    }
    failing_new::fail_nth(0);
    EXPECT_EQ(count.allocations(), 0u);
    EXPECT_FALSE(failing_new::fired());
    EXPECT_TRUE(ring.AllEmpty());
}

INSTANTIATE_TEST_SUITE_P(Compressions, QuellmarkOutOfMemory,
                         ::testing::Values(ClipCase{"none", Imf::NO_COMPRESSION}, ClipCase{"zip", Imf::ZIP_COMPRESSION}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
