// The frame ring and the writer pool.
#include <ImfRgbaFile.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "braw/Errors.hpp"
#include "braw/quellmark_decode.hpp"
#include "braw/quellmark_options.hpp"
#include "braw/quellmark_ring.hpp"
#include "tests/braw/quellmark/helpers.hpp"

namespace {

using namespace qm_test;
using quellmark::MyRaw;
using quellmark::RingBuffer;

// Both the empty list and the filled list are last in, first out: three takes empty the ring, and
// after a then b are filled, b comes off first.
TEST(QuellmarkRing, BothListsAreStacksAndTheLastRecordComesFirst) {
    RingBuffer<int> ring(3);
    int* a = ring.GetEmpty();
    int* b = ring.GetEmpty();
    int* c = ring.GetEmpty();
    EXPECT_EQ(ring.EmptyCount(), 0u);
    // Record n - 1 is handed out first.
    EXPECT_TRUE(a > b && b > c);
    ring.PutFilled(a);
    ring.PutFilled(b);
    EXPECT_EQ(ring.GetFilled(), b);
    ring.PutEmpty(c);
    // c then b go back empty, so b, the last returned, is the next handed out.
    ring.PutEmpty(b);
    EXPECT_EQ(ring.GetEmpty(), b);
}

TEST(QuellmarkRing, StopWakesWaitersWithNothingEvenWhenRecordsAreFree) {
    RingBuffer<int> ring(1);
    std::atomic<bool> got_null{false};
    // The waiter blocks in GetFilled, since nothing was ever filled, until Stop wakes it with
    // nullptr.
    std::thread waiter([&] { got_null = ring.GetFilled() == nullptr; });
    ring.Stop();
    waiter.join();
    EXPECT_TRUE(got_null);
    // While stopped, GetEmpty gives nullptr even though the ring's one record is still free.
    EXPECT_EQ(ring.GetEmpty(), nullptr);
    // Restart clears the stop, so the same free record is handed out again.
    ring.Restart();
    EXPECT_NE(ring.GetEmpty(), nullptr);
}

TEST(QuellmarkRing, ProducerWaitsForAFreeRecord) {
    RingBuffer<int> ring(1);
    int* only = ring.GetEmpty();
    std::atomic<int*> got{nullptr};
    // With the only record out, this GetEmpty blocks until the PutEmpty below returns it; a call
    // that gave up early would leave got at nullptr.
    std::thread producer([&] { got = ring.GetEmpty(); });
    ring.PutEmpty(only);
    producer.join();
    EXPECT_EQ(got.load(), only);
}

// A record holds a line's 8-byte prefix and four halves a pixel per line.
TEST(QuellmarkRing, PixelBufferGrowsButNeverShrinks) {
    braw::ScanLineFrameBuffer buffer;
    ASSERT_TRUE(quellmark::resizePixelBuffer(buffer, 4, 3));
    // 4 pixels wide and 3 lines: 3 × (8 + 8 × 4) = 120 bytes.
    EXPECT_EQ(buffer.capacity, 3u * (8 + 8 * 4));
    const char* first = buffer.data.get();
    // 2 × 2 needs 2 × (8 + 16) = 48 bytes, under the 120 held, so neither the capacity nor the
    // allocation changes.
    ASSERT_TRUE(quellmark::resizePixelBuffer(buffer, 2, 2));
    EXPECT_EQ(buffer.capacity, 3u * (8 + 8 * 4));
    EXPECT_EQ(buffer.data.get(), first);
    // 5 × 3 needs 3 × (8 + 40) = 144 bytes, over 120, so the capacity grows to exactly that.
    ASSERT_TRUE(quellmark::resizePixelBuffer(buffer, 5, 3));
    EXPECT_EQ(buffer.capacity, 3u * (8 + 8 * 5));
    EXPECT_FALSE(quellmark::resizePixelBuffer(buffer, 0x7FFFFFFF, 0x7FFFFFFF)); // no such memory
    // A zero width is refused even though its 24 bytes would fit in what is held.
    EXPECT_FALSE(quellmark::resizePixelBuffer(buffer, 0, 3));
}

// A frame larger than one conversion band (three bands here, the last a
// few rows): every line lands in its own chunk, as converted alone.
TEST(QuellmarkRing, RecordLinesAreTheFramesLinesAcrossBands) {
    const int w = 1000, h = 2100;
    std::vector<float> rgb(std::size_t(w) * h * 3);
    // The values cycle from -100 up to 411.5 (4092 × 0.125 − 100), so neighbouring lines differ
    // and negatives are included.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = float(i % 4093) * 0.125f - 100.0f;
    MyRaw record;
    ASSERT_TRUE(quellmark::fill_record(record, rgb.data(), w, h));
    EXPECT_EQ(record.width, w);
    EXPECT_EQ(record.height, h);
    // chunk is the byte stride of one record line; the converted pixels of line y start 8 bytes
    // into it, after the prefix.
    const std::size_t chunk = braw::scan_line_chunk_bytes(w);
    std::vector<char> line(8 * std::size_t(w));
    for (int y = 0; y < h; ++y) {
        // Each reference line is converted alone from row y of the interleaved floats, so a row
        // lost or shifted at a band edge shows as a mismatch.
        braw::scan_line_from_interleaved_rgb(rgb.data() + 3 * std::size_t(y) * w, line.data(), w);
        ASSERT_EQ(std::memcmp(record.lines.data.get() + y * chunk + 8, line.data(), line.size()), 0) << "line " << y;
    }
}

TEST(QuellmarkRing, FrameNumberCountsFrom1001AtTheStartFrame) {
    EXPECT_EQ(quellmark::frame_number(0, 0), 1001u);
    EXPECT_EQ(quellmark::frame_number(10, 10), 1001u);
    // Frame numbers are 1001 plus the index's distance from the start frame: 11 − 10 + 1001 =
    // 1002.
    EXPECT_EQ(quellmark::frame_number(11, 10), 1002u);
    EXPECT_EQ(quellmark::frame_number(99, 10), 1090u);
}

TEST(QuellmarkRing, PercentageOfNothingIsZero) {
    EXPECT_EQ(quellmark::percent_done(0, 0), 0u);
    // A zero total yields 0 even with 5 done.
    EXPECT_EQ(quellmark::percent_done(5, 0), 0u);
    // One of three is 33.3 percent, truncated to 33.
    EXPECT_EQ(quellmark::percent_done(1, 3), 33u);
    EXPECT_EQ(quellmark::percent_done(90, 90), 100u);
}

class QuellmarkWriters : public ScratchTest {
protected:
    // Queued errors are process-wide, so each test starts and ends with an empty queue and sees
    // only its own.
    void SetUp() override {
        ScratchTest::SetUp();
        braw::ClearErrors();
    }
    void TearDown() override {
        braw::ClearErrors();
        ScratchTest::TearDown();
    }
    // The floats run 0, 0.25, … 1.5 and repeat every 7; metadata is reset so only the 25 fps frame
    // rate is set.
    static void fill(MyRaw& r, int w, int h, std::uint32_t index, const std::string& stem) {
        std::vector<float> rgb(std::size_t(w) * h * 3);
        for (int i = 0; i < w * h * 3; ++i) rgb[std::size_t(i)] = 0.25f * float(i % 7);
        ASSERT_TRUE(quellmark::fill_record(r, rgb.data(), w, h));
        r.frame_index = index;
        r.file_stem = stem;
        r.metadata = {};
        r.metadata.frame_rate = 25.0f;
    }
};

TEST_F(QuellmarkWriters, PoolWritesEveryFilledRecordAndStops) {
    RingBuffer<MyRaw> ring(3);
    quellmark::WriterPool pool(ring);
    pool.start();
    const std::string stem = (dir_ / "w").string();
    for (std::uint32_t i = 0; i < 10; ++i) {
        MyRaw* r = ring.GetEmpty();
        ASSERT_NE(r, nullptr);
        // Widths cycle 3, 4, 5, 6 through the three records, so a record is reused at a different
        // size.
        fill(*r, 3 + int(i % 4), 2, i, stem);
        ring.PutFilled(r);
    }
    pool.stop();
    // After stop all three records are back on the empty list: each one written was returned.
    EXPECT_EQ(ring.EmptyCount(), 3u);
    EXPECT_FALSE(braw::HasError());
    std::vector<std::string> expected;
    // Names are the stem, "_", the frame number zero-padded to five digits (1001 becomes 01001),
    // then ".exr".
    for (int i = 0; i < 10; ++i) expected.push_back("w_" + std::to_string(1001 + i).insert(0, 5 - 4, '0') + ".exr");
    EXPECT_EQ(files_in(dir_), expected);
    Imf::RgbaInputFile in((dir_ / "w_01006.exr").c_str());
    // Index 5 became w_01006 and was filled 3 + 5 % 4 = 4 pixels wide, so its data window ends at
    // x = 3.
    EXPECT_EQ(in.dataWindow().max.x, 3 + 5 % 4 - 1);
}

TEST_F(QuellmarkWriters, StopEndsWritersWaitingForWorkAndTheyRestart) {
    RingBuffer<MyRaw> ring(3);
    quellmark::WriterPool pool(ring);
    pool.start();
    // Stopping writers that only wait on an empty ring must end them, and a second start must give
    // working writers again.
    pool.stop();
    pool.start();
    MyRaw* r = ring.GetEmpty();
    fill(*r, 2, 2, 0, (dir_ / "again").string());
    ring.PutFilled(r);
    pool.stop();
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"again_01001.exr"});
}

TEST_F(QuellmarkWriters, OverlongNameIsQueuedAndNothingIsWritten) {
    MyRaw r;
    fill(r, 2, 2, 0, (dir_ / std::string(1100, 'n')).string());
    quellmark::write_record(r, 0);
    const auto queued = braw::QueuedErrors();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], "File name for frame 1001 is longer than 1023 bytes; frame not written");
}

TEST_F(QuellmarkWriters, NameOfExactly1023BytesIsWritten) {
    // Deep folders bring the name to the limit without any one part passing
    // the file system's 255-byte name limit.
    fs::path folder = dir_;
    while (folder.string().size() + 1 + 200 + 1 + 100 < 1023) folder /= std::string(200, 'd');
    fs::create_directories(folder);
    const std::string base = folder.string() + "/";
    // base plus the x's make 1013 bytes, and the 10-byte suffix brings the whole name to exactly
    // 1023.
    const std::string stem = base + std::string(1023 - base.size() - 10, 'x');  // "_01001.exr" is 10 bytes
    MyRaw r;
    fill(r, 1, 1, 0, stem);
    quellmark::write_record(r, 0);
    EXPECT_FALSE(braw::HasError());
    EXPECT_TRUE(fs::exists(stem + "_01001.exr"));
    EXPECT_EQ((stem + "_01001.exr").size(), 1023u);
}

TEST_F(QuellmarkWriters, NameTakesFolderAndPrefixLiterally) {
    MyRaw r;
    fill(r, 1, 1, 4, (dir_ / "100%_d").string());
    // Index 4 with start frame 2 is numbered 1001 + 4 − 2 = 1003; the "%" in the name is kept as
    // is.
    quellmark::write_record(r, 2);
    EXPECT_FALSE(braw::HasError());
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"100%_d_01003.exr"});
}

// An SDK image of our own floats that counts its references.
struct CountedImage final : IBlackmagicRawProcessedImage {
    // Starts at 1 for the test's own stack object; Release never frees it, so the count can still
    // be read after the writer lets go.
    std::atomic<ULONG> refs{1};
    // hold_image receives the pixels and size directly, so every query here only fails.
    HRESULT QueryInterface(REFIID, void**) override { return E_FAIL; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetWidth(std::uint32_t*) override { return E_FAIL; }
    HRESULT GetHeight(std::uint32_t*) override { return E_FAIL; }
    HRESULT GetResource(void**) override { return E_FAIL; }
    HRESULT GetResourceType(BlackmagicRawResourceType*) override { return E_FAIL; }
    HRESULT GetResourceFormat(BlackmagicRawResourceFormat*) override { return E_FAIL; }
    HRESULT GetResourceSizeBytes(std::uint32_t*) override { return E_FAIL; }
};

// Without compression the writer converts a held SDK image line by line
// into the file: byte for byte the file of the same floats converted into a
// record first, over random bit patterns (NaN, infinities, denormals) and a
// width that fills no whole conversion batch. The image goes back to the SDK
// before its record is free again.
TEST_F(QuellmarkWriters, HeldImageGivesTheFileOfItsConvertedRecordAndIsReleased) {
    const int w = 37, h = 11;
    std::vector<float> rgb(std::size_t(w) * h * 3);
    std::uint32_t state = 12345;
    for (float& v : rgb) {
        // One linear congruential step whose 32-bit state is copied in as raw float bits.
        state = state * 1664525u + 1013904223u;
        std::memcpy(&v, &state, sizeof v);
    }
    const std::string stem = (dir_ / "held").string();
    quellmark::s_compression = Imf::NO_COMPRESSION;
    MyRaw converted;
    fill(converted, 1, 1, 0, stem);  // metadata and name
    // The 1 × 1 fill only set the metadata and the stem; this refills the pixels with the 37 × 11
    // floats.
    ASSERT_TRUE(quellmark::fill_record(converted, rgb.data(), w, h));
    quellmark::write_record(converted, 0);
    ASSERT_FALSE(braw::HasError());
    const std::string expected = read_file(stem + "_01001.exr");
    // Removed so that the pool's file under the same name is a fresh write.
    fs::remove(stem + "_01001.exr");

    CountedImage image;
    RingBuffer<MyRaw> ring(2);
    quellmark::WriterPool pool(ring);
    pool.start();
    MyRaw* r = ring.GetEmpty();
    ASSERT_NE(r, nullptr);
    r->frame_index = 0;
    r->file_stem = stem;
    r->metadata = converted.metadata;
    // Holding the image takes a reference, raising the count from 1 to 2.
    quellmark::hold_image(*r, &image, rgb.data(), w, h);
    EXPECT_EQ(image.refs.load(), 2u);
    ring.PutFilled(r);
    pool.stop();
    EXPECT_FALSE(braw::HasError());
    // After stop the writer has released its reference and cleared the record's image.
    EXPECT_EQ(image.refs.load(), 1u);
    EXPECT_FALSE(r->image);
    const std::string held = read_file(stem + "_01001.exr");
    ASSERT_EQ(held.size(), expected.size());
    EXPECT_TRUE(held == expected);
}

}  // namespace
