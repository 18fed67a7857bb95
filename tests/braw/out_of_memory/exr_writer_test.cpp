// The EXR writer with one allocation failing, at each allocation of a frame
// in turn (OpenEXR's, the compressors' and the writer's own): the frame is
// written whole, or it fails naming memory and no file is there at all.
#include "braw/Errors.hpp"
#include "braw/ExrWriter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.hpp"
#include "oom.hpp"
#include "support/watchdog.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 72, kHeight = 40;

// Pixels that no compression leaves alone.
std::vector<Imf::Rgba> pixels() {
    std::vector<Imf::Rgba> px(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            auto& p = px[static_cast<std::size_t>(y) * kWidth + x];
            p.r = half(0.01f * static_cast<float>((x * 7 + y * 13) % 97));
            p.g = half(0.5f * static_cast<float>(y));
            p.b = half(static_cast<float>((x ^ y) % 11));
            p.a = half(1.0f);
        }
    return px;
}

// The same pixels as the scan-line chunks quellmark's ring holds.
std::vector<char> chunks(const std::vector<Imf::Rgba>& px) {
    const std::size_t line = braw::scan_line_chunk_bytes(kWidth);
    std::vector<char> out(line * kHeight);
    for (int y = 0; y < kHeight; ++y)
        braw::scan_line_from_rgba(px.data() + static_cast<std::size_t>(y) * kWidth, out.data() + y * line + 8,
                                  kWidth);
    return out;
}

struct Form {
    const char* name;
    bool chunked; // WriteScanLineFrame (quellmark) rather than WriteRawFrame
};

struct WriterCase {
    Imf::Compression compression;
    Form form;
};

std::string case_name(const ::testing::TestParamInfo<WriterCase>& info) {
    static const char* const names[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
    return std::string(names[info.param.compression]) + "_" + info.param.form.name;
}

class ExrWriterOutOfMemory : public ::testing::TestWithParam<WriterCase> {
protected:
    void TearDown() override {
        failing_new::fail_nth(0);
        failing_new::count_malloc(false);
        braw::ClearErrors();
    }

    // One write on a thread of its own (so that whatever a thread makes
    // at its first write is made afresh too), the k-th allocation in it
    // failing (and the then-th after that).
    bool write(const fs::path& file, unsigned k, unsigned then = 0) {
        const WriterCase& c = GetParam();
        const auto px = pixels();
        auto lines = chunks(px);
        braw::ExrMetadata md;
        md.frame_rate = 24.0f;
        md.timecode = "01:02:03:04";
        md.shutter_value = "180\xC2\xB0";
        const std::string name = file.string();
        bool ok = false;
        std::thread t([&] {
            failing_new::fail_nth(k, then);
            ok = c.form.chunked
                     ? braw::WriteScanLineFrame(lines.data(), kWidth, kHeight, md, name, c.compression)
                     : braw::WriteRawFrame(px.data(), kWidth, kHeight, md, name, c.compression);
            failing_new::fail_nth(0);
        });
        t.join();
        return ok;
    }

    // The file is the reference or is not there, and a write that failed
    // said so naming memory, having met a failing allocation. With one
    // failure the messages are whole; with more, one of them may be lost
    // (and counted as such).
    static void expect_sound_write(const fs::path& out, const fs::path& ref, const std::string& name, bool ok,
                                   bool fired, bool one_failure = true) {
        oom::expect_whole_files(out, ref);
        if (ok) {
            EXPECT_FALSE(braw::HasError()) << oom::queued();
            EXPECT_TRUE(fs::exists(out / name));
        } else {
            EXPECT_TRUE(fired) << "failed with no allocation failing: " << oom::queued();
            EXPECT_FALSE(fs::exists(out / name));
            EXPECT_TRUE(oom::names_memory(oom::queued())) << oom::queued();
            if (one_failure) {
                const auto errors = braw::QueuedErrors();
                ASSERT_EQ(errors.size(), 2u) << oom::queued();
                EXPECT_EQ(errors[0], "Failed to write OpenEXR file for frame");
                EXPECT_TRUE(errors[1].starts_with("Out of memory while writing")) << errors[1];
            }
        }
        if (!fired) {
            EXPECT_TRUE(ok);
        }
    }
};

TEST_P(ExrWriterOutOfMemory, EachAllocationFailsTheFrameWholeOrNamesMemory) {
    test_support::TempDir dir("exr_oom");
    const fs::path ref = dir.path() / "ref", out = dir.path() / "out";
    fs::create_directories(ref);
    fs::create_directories(out);
    const std::string name = "frame_01001.exr";
    std::uint64_t allocations = 0;
    {
        const failing_new::Count count;
        ASSERT_TRUE(write(ref / name, 0)) << oom::queued();
        allocations = count.allocations();
    }
    ASSERT_GT(allocations, 0u);
    unsigned failed = 0;
    for (unsigned k = 1; k <= allocations + 1; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        braw::ClearErrors();
        fs::remove(out / name);
        const bool ok = write(out / name, k);
        if (!ok) ++failed;
        expect_sound_write(out, ref, name, ok, failing_new::fired());
        if (::testing::Test::HasFailure()) break;
    }
    // Most allocations of a frame are its own: nearly every one fails it.
    EXPECT_GT(failed, 0u);
}

// Memory that runs out fails more than one allocation: a large one (zlib's
// work space inside a compression, a writer's buffer) and then one of the
// small ones that handling that failure makes (its message, the copy
// OpenEXR keeps of it). Every allocation of a frame, through operator new
// or through malloc beneath, fails together with one of the three after
// it: the write ends (a watchdog ends the program if it hangs), with the
// whole frame or failing on memory.
TEST_P(ExrWriterOutOfMemory, AFailureAndOneOfTheNextEndTheFrameWholeOrNameMemory) {
    if (!failing_new::kCanFailMalloc) GTEST_SKIP() << "malloc cannot be replaced under the sanitizers";
    test_support::TempDir dir("exr_oom2");
    const fs::path ref = dir.path() / "ref", out = dir.path() / "out";
    fs::create_directories(ref);
    fs::create_directories(out);
    const std::string name = "frame_01001.exr";
    failing_new::count_malloc(true);
    std::uint64_t allocations = 0;
    {
        const failing_new::Count count;
        ASSERT_TRUE(write(ref / name, 0)) << oom::queued();
        allocations = count.allocations();
    }
    for (unsigned k = 1; k <= allocations; ++k) {
        for (const unsigned then : {1u, 2u, 3u}) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations) + ", then " +
                         std::to_string(then) + " after");
            braw::ClearErrors();
            fs::remove(out / name);
            bool ok = false;
            {
                const test_support::Watchdog watchdog("a write with two allocations failing");
                ok = write(out / name, k, then);
            }
            expect_sound_write(out, ref, name, ok, failing_new::fired(), false);
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) break;
    }
    failing_new::count_malloc(false);
}

constexpr Form kRaw{"raw", false}, kChunked{"chunked", true};

INSTANTIATE_TEST_SUITE_P(
    Compressions, ExrWriterOutOfMemory,
    ::testing::Values(WriterCase{Imf::NO_COMPRESSION, kRaw}, WriterCase{Imf::ZIP_COMPRESSION, kRaw},
                      WriterCase{Imf::ZIPS_COMPRESSION, kRaw}, WriterCase{Imf::PIZ_COMPRESSION, kRaw},
                      WriterCase{Imf::PXR24_COMPRESSION, kRaw}, WriterCase{Imf::B44_COMPRESSION, kRaw},
                      WriterCase{Imf::DWAA_COMPRESSION, kRaw}, WriterCase{Imf::DWAB_COMPRESSION, kRaw},
                      WriterCase{Imf::NO_COMPRESSION, kChunked}, WriterCase{Imf::ZIP_COMPRESSION, kChunked},
                      WriterCase{Imf::DWAA_COMPRESSION, kChunked}),
    case_name);

}  // namespace
