// Pure helpers of the matting tool: names, times, progress, mattes.
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "matting/infer.hpp"
#include "matting/memory.hpp"

using fastdeploy::vision::MattingResult;

namespace {

// Each case is checked through both the allocating and the buffer-filling forms, so the two must
// agree on every name, including negative and overflowing widths.
TEST(Numbername, PadsToFiveAndKeepsLongerNumbersWhole) {
    struct Case {
        std::int32_t n;
        const char* name;
    };
    // The number field is at least five characters wide. For -3 that is "-3" with three zeros in
    // front, giving "000-3". INT32_MIN needs eleven characters and is kept whole.
    const Case cases[] = {
        {0, "frame_00000.png"},     {42, "frame_00042.png"},   {100, "frame_00100.png"},
        {99999, "frame_99999.png"}, {123456, "frame_123456.png"},
        // The fill goes before the sign: the field is padded, not the number.
        {-3, "frame_000-3.png"},    {-12345, "frame_-12345.png"},
        {INT32_MIN, "frame_-2147483648.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dovrath::numbername(c.n), c.name) << c.n;
        // The form that allocates nothing, for the line that ends a run
        // whose memory ran out, gives the same names.
        char buf[32];
        // buf holds 32 bytes, and the longest name here, "frame_-2147483648.png", needs 22 with
        // its terminator.
        dovrath::numbernameInto(buf, c.n);
        EXPECT_STREQ(buf, c.name) << c.n;
    }
}

TEST(Timestring, MinutesAndSeconds) {
    struct Case {
        long seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "Elapsed: 00:00"}, {7, "Elapsed: 00:07"}, {59, "Elapsed: 00:59"},
        {60, "Elapsed: 01:00"}, {61, "Elapsed: 01:01"}, {3599, "Elapsed: 59:59"},
        {6000, "Elapsed: 100:00"},
    };
    // The minutes are not capped at two digits or carried into hours: 6000 s is 100 minutes and
    // shows as "100:00".
    for (const auto& c : cases) EXPECT_EQ(dovrath::timestring("Elapsed", c.seconds), c.text) << c.seconds;
    EXPECT_EQ(dovrath::timestring("Remaining", 16), "Remaining: 00:16");
}

TEST(ProgressLine, Fields) {
    struct Case {
        std::int32_t done, count;
        long elapsed;
        const char* line;
    };
    // The percentage and the time remaining are both cut, not rounded. Remaining is
    // elapsed/done*(count-done): for 1/3 at 3 s it is 3/1*2 = 6.
    const Case cases[] = {
        {12, 40, 7, "12/40 30% Elapsed: 00:07 Remaining: 00:16"},  // 7/12*28 = 16.33
        {1, 1, 3, "1/1 100% Elapsed: 00:03 Remaining: 00:00"},
        // A count of 0 or 1 is shown as a total of 1.
        {1, 0, 4, "1/1 100% Elapsed: 00:04 Remaining: 00:00"},
        {1, 3, 3, "1/3 33% Elapsed: 00:03 Remaining: 00:06"},
        {2, 3, 5, "2/3 66% Elapsed: 00:05 Remaining: 00:02"},  // 66.67 and 2.5 cut
        {100, 100, 125, "100/100 100% Elapsed: 02:05 Remaining: 00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrath::progressLine(c.done, c.count, c.elapsed), c.line);
}

// The gate opens at the first time of 3 s or more. After that it opens only 3 s or more past the
// last time it opened: 3, then 6 (5 is only 2 past 3), then 20, but not 22.
TEST(ProgressGate, FirstLineAfterThreeSecondsThenEveryThreeOrMore) {
    dovrath::ProgressGate gate;
    EXPECT_FALSE(gate.due(0));
    EXPECT_FALSE(gate.due(2));
    EXPECT_TRUE(gate.due(3));
    EXPECT_FALSE(gate.due(3));
    EXPECT_FALSE(gate.due(5));
    EXPECT_TRUE(gate.due(6));
    EXPECT_TRUE(gate.due(20));
    EXPECT_FALSE(gate.due(22));
}

// Builds a result of the given shape filled with one value. The element count is multiplied in
// size_t rather than int.
MattingResult resultOf(int rows, int cols, float value) {
    MattingResult r;
    r.shape = {rows, cols};
    r.alpha.assign(static_cast<std::size_t>(rows) * cols, value);
    return r;
}

TEST(VisMattingJustAlpha, ValuesRoundAndSaturate) {
    struct Case {
        float alpha;
        int byte;
    };
    // Each value is scaled by 255, rounded to nearest and clamped to 0..255. For example 0.25
    // gives 63.75 and becomes 64, 0.1 gives 25.5 and becomes 26, and 1.5 gives 382.5 and saturates
    // to 255.
    const Case cases[] = {
        {0.0f, 0},   {1.0f, 255},  {0.5f, 128},  // 127.5 rounds up
        {0.25f, 64}, {1.5f, 255},  {-0.3f, 0},   {0.1f, 26},
    };
    const cv::Mat frame(4, 6, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const auto& c : cases) {
        const cv::Mat m = dovrath::VisMattingJustAlpha(frame, resultOf(4, 6, c.alpha));
        ASSERT_EQ(m.type(), CV_8UC1);
        ASSERT_EQ(m.rows, 4);
        ASSERT_EQ(m.cols, 6);
        // Every byte of the matte must equal the expected one; the count of differing bytes must
        // be zero.
        EXPECT_EQ(cv::countNonZero(m != c.byte), 0) << c.alpha;
    }
}

// The frame's pixels are left unset, so the expected bytes depend only on its size and the alpha
// values.
TEST(VisMattingJustAlpha, SameSizeIsCopiedAsIs) {
    MattingResult r;
    r.shape = {2, 3};
    r.alpha = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    const cv::Mat frame(2, 3, CV_8UC3);
    const cv::Mat m = dovrath::VisMattingJustAlpha(frame, r);
    ASSERT_EQ(m.size(), cv::Size(3, 2));
    // Each value is alpha*255: 0.2 gives 51, 0.4 gives 102, and so on. Index i is read row-major
    // at (i/3, i%3).
    const int expect[] = {0, 51, 102, 153, 204, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.at<uchar>(i / 3, i % 3), expect[i]) << i;
}

TEST(VisMattingJustAlpha, OtherSizeIsResizedToTheFrame) {
    const cv::Mat frame(1080, 1920, CV_8UC3);
    const cv::Mat m = dovrath::VisMattingJustAlpha(frame, resultOf(512, 512, 0.5f));
    ASSERT_EQ(m.rows, 1080);
    ASSERT_EQ(m.cols, 1920);
    // A constant 0.5 matte stays 128 everywhere after scaling from 512x512 to 1080x1920.
    EXPECT_EQ(cv::countNonZero(m != 128), 0);

    // A left-to-right step keeps its side after bilinear scaling.
    MattingResult step;
    step.shape = {2, 2};
    step.alpha = {0.0f, 1.0f, 0.0f, 1.0f};
    const cv::Mat s = dovrath::VisMattingJustAlpha(cv::Mat(10, 40, CV_8UC3), step);
    // cv::Size takes width first, so (40, 10) matches the 10-row, 40-column frame.
    ASSERT_EQ(s.size(), cv::Size(40, 10));
    EXPECT_EQ(s.at<uchar>(5, 0), 0);
    EXPECT_EQ(s.at<uchar>(5, 39), 255);
    EXPECT_LT(s.at<uchar>(5, 15), s.at<uchar>(5, 25));
}

// Each of these results must give an empty matte rather than a partial or misread one. The cases
// are a count that differs from rows*cols, fewer than two dimensions, negative dimensions, a 2^40
// by 2^40 shape whose product overflows, zero rows, and an empty frame.
TEST(VisMattingJustAlpha, InconsistentResultsGiveNoMatte) {
    const cv::Mat frame(4, 4, CV_8UC3);
    MattingResult shortAlpha = resultOf(4, 4, 0.5f);
    shortAlpha.alpha.pop_back();  // one value fewer than the shape promises
    MattingResult longAlpha = resultOf(4, 4, 0.5f);
    longAlpha.alpha.push_back(0.5f);
    MattingResult noShape;
    noShape.alpha = {0.5f};
    MattingResult oneDim;
    oneDim.shape = {4};
    oneDim.alpha.assign(4, 0.5f);
    MattingResult negative;
    negative.shape = {-2, -8};
    negative.alpha.assign(16, 0.5f);
    MattingResult huge;
    huge.shape = {std::int64_t{1} << 40, std::int64_t{1} << 40};
    MattingResult zero;
    zero.shape = {0, 4};
    for (const MattingResult* r : {&shortAlpha, &longAlpha, &noShape, &oneDim, &negative, &huge, &zero}) {
        EXPECT_TRUE(dovrath::VisMattingJustAlpha(frame, *r).empty());
    }
    EXPECT_TRUE(dovrath::VisMattingJustAlpha(cv::Mat(), resultOf(4, 4, 0.5f)).empty());
}

// The matte of each frame is built in buffers kept from frame to frame:
// the bytes must be those of a fresh build, whatever the buffers held
// before, and a result that gives no matte must not leave the last one.
TEST(MatteInto, ReusedBuffersGiveTheSameMatteAsFreshOnes) {
    cv::Mat resized, matte;
    MattingResult ramp;
    ramp.shape = {16, 16};
    // A 16x16 ramp whose values i/255 map to the bytes 0..255, so any misplaced byte shows.
    for (int i = 0; i < 256; ++i) ramp.alpha.push_back(static_cast<float>(i) / 255.0f);
    struct Step {
        cv::Size frame;
        const MattingResult* result;
    };
    const MattingResult half = resultOf(512, 512, 0.5f);
    // The sizes alternate between large, small and odd shapes, so the kept buffers must be grown
    // and shrunk between calls.
    const Step steps[] = {
        {{1920, 1080}, &ramp}, {{1920, 1080}, &half}, {{16, 16}, &ramp}, {{33, 7}, &ramp}, {{1920, 1080}, &ramp},
    };
    for (const auto& st : steps) {
        ASSERT_TRUE(dovrath::matteInto(st.frame, *st.result, resized, matte));
        // The fresh matte from VisMattingJustAlpha is the reference that each reused-buffer result
        // must match byte for byte.
        const cv::Mat fresh = dovrath::VisMattingJustAlpha(cv::Mat(st.frame, CV_8UC3), *st.result);
        ASSERT_EQ(matte.size(), st.frame);
        EXPECT_EQ(cv::countNonZero(matte != fresh), 0) << st.frame;
    }
    // The same size twice in a row reuses both buffers.
    ASSERT_TRUE(dovrath::matteInto({1920, 1080}, half, resized, matte));
    const uchar* kept = matte.data;
    const uchar* keptResized = resized.data;
    ASSERT_TRUE(dovrath::matteInto({1920, 1080}, ramp, resized, matte));
    // When the size is the same twice in a row, neither buffer is reallocated, so their data
    // pointers stay put.
    EXPECT_EQ(matte.data, kept);
    EXPECT_EQ(resized.data, keptResized);

    // The broken result has 255 values for a 16x16 shape. matteInto must report failure and empty
    // the matte instead of leaving the previous frame's bytes.
    MattingResult broken = ramp;
    broken.alpha.pop_back();
    EXPECT_FALSE(dovrath::matteInto({1920, 1080}, broken, resized, matte));
    EXPECT_TRUE(matte.empty()) << "no earlier matte passed off as this one's";
    EXPECT_FALSE(dovrath::matteInto({0, 0}, ramp, resized, matte));
    EXPECT_TRUE(matte.empty());
}

// The folder ends at the later of the last '/' and the last '\\'. With no separator the input
// comes back whole. A separator in first place gives "".
TEST(SplitFilename, LastSeparatorOfEitherKind) {
    struct Case {
        const char* path;
        const char* folder;
    };
    const Case cases[] = {
        {"/opt/tools/dovrath", "/opt/tools"},
        {"C:\\tools\\dovrath.exe", "C:\\tools"},
        {"/a\\b/c", "/a\\b"},
        {"/a/b\\c", "/a/b"},
        {"dovrath", "dovrath"},
        {"Error: Buffer too small", "Error: Buffer too small"},
        {"/dovrath", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrath::SplitFilename(c.path), c.folder) << c.path;
}

TEST(HasExrExtension, OnlyAllSmallOrAllCapitals) {
    struct Case {
        const char* name;
        bool exr;
    };
    // Only an exact ".exr" or ".EXR" ending counts. ".exr" alone counts, but "exr" with no dot
    // does not.
    const Case cases[] = {
        {"a.exr", true},  {"a.EXR", true},    {".exr", true},  {"a.Exr", false}, {"a.eXR", false},
        {"exr", false},   {"a.png", false},   {"", false},     {"a.exr.png", false},
        {"dir.exr/a.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrath::hasExrExtension(c.name), c.exr) << c.name;
}

}  // namespace

namespace {

// What counts as memory running out, wherever it was thrown.
TEST(OutOfMemory, TellsMemoryFromOtherFailures) {
    // Runs the callable and captures whatever it throws as an exception_ptr, or a null one if
    // nothing is thrown. Both returns yield std::exception_ptr, so the lambda's return type is
    // deduced consistently.
    auto thrown = [](auto make) {
        try {
            make();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    EXPECT_TRUE(dovrath::isOutOfMemory(thrown([] { throw std::bad_alloc(); })));
    EXPECT_TRUE(dovrath::isOutOfMemory(thrown([] { throw dovrath::OutOfMemory("reading", "f.png"); })));
    EXPECT_TRUE(dovrath::isOutOfMemory(thrown([] { CV_Error(cv::Error::StsNoMem, "no room"); })));
    EXPECT_FALSE(dovrath::isOutOfMemory(thrown([] { CV_Error(cv::Error::StsBadArg, "bad"); })));
    // A runtime_error whose message says "memory" is not counted, so the type of the exception
    // decides, not its text.
    EXPECT_FALSE(dovrath::isOutOfMemory(thrown([] { throw std::runtime_error("memory"); })));
    EXPECT_FALSE(dovrath::isOutOfMemory(thrown([] { throw 7; })));
    EXPECT_FALSE(dovrath::isOutOfMemory(nullptr));

    // The step text is the action and the file name joined by one space.
    EXPECT_STREQ(dovrath::OutOfMemory("writing", "frame_00003.png").step(), "writing frame_00003.png");
    // A step longer than its room is cut, never overrun.
    const std::string longName(1000, 'x');
    const std::string step = dovrath::OutOfMemory("reading", longName.c_str()).step();
    EXPECT_EQ(step.rfind("reading xxx", 0), 0u);
    // A 1000-character name is cut so the whole step stays under 400 characters while keeping its
    // start.
    EXPECT_LT(step.size(), 400u);
}

}  // namespace
