// Frame timing and status as a function of the wrapper's frame records.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "io/ffmpeg/decoder.hpp"

namespace {

using ffmpeg::frame_timing;
using ffmpeg::FrameTiming;
using ffmpeg::kNoTimestamp;
using ffmpeg::VideoInfo;

// Builds a frame record with every other field zeroed by memset, so only the index, the timestamp
// (given as pkt_dts as well) and the repeat mark differ between records.
twk_frame_info_t record(std::int64_t index, std::int64_t pts, int repeat = 0) {
    twk_frame_info_t r;
    std::memset(&r, 0, sizeof r);
    r.index = index;
    r.pts = pts;
    r.pkt_dts = pts;
    r.repeat_pict = repeat;
    return r;
}

// A 4x4 stream description: the time base and the start decide how a pts becomes seconds, and the
// rate (25/1 unless given) is what frames without timestamps fall back on.
VideoInfo info_with(int tb_num, int tb_den, std::optional<std::int64_t> start, int rate_num = 25,
                    int rate_den = 1) {
    VideoInfo info;
    info.width = 4;
    info.height = 4;
    info.time_base_num = tb_num;
    info.time_base_den = tb_den;
    info.start_time = start;
    info.rate_num = rate_num;
    info.rate_den = rate_den;
    return info;
}

struct Expect {
    double time;
    int status;
};

// Feeds the records through frame_timing in order with one shared prev, so each status depends on
// the timestamps before it; the two lists must be the same length or the test stops before any
// call.
void run(const VideoInfo& info, const std::vector<twk_frame_info_t>& recs,
         const std::vector<Expect>& expected) {
    // Starts empty: the first frame has nothing to compare with, so no first frame here is ever
    // "not advancing".
    std::optional<std::int64_t> prev;
    ASSERT_EQ(recs.size(), expected.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const FrameTiming t = frame_timing(recs[i], info, prev);
        EXPECT_EQ(t.index, recs[i].index) << i;
        EXPECT_DOUBLE_EQ(t.time, expected[i].time) << i;
        EXPECT_EQ(t.status, expected[i].status) << i;
    }
}

TEST(FrameTiming, RepeatedTimestampIsNotAdvancing) {
    // With a time base of 1/12800, pts 512 is 512/12800 = 0.04 s; the third frame repeats 512 and
    // so gets status 1.
    run(info_with(1, 12800, 0), {record(0, 0), record(1, 512), record(2, 512), record(3, 1024)},
        {{0, 0}, {0.04, 0}, {0.04, 1}, {0.08, 0}});
}

TEST(FrameTiming, BackwardStepComparesWithTheLowerTimestamp) {
    // After 1024, the step back to 0 gives status 1; 512 then advances because it is compared with
    // 0, the lower of the two, not with 1024.
    run(info_with(1, 12800, 0), {record(0, 1024), record(1, 0), record(2, 512)},
        {{0.08, 0}, {0, 1}, {0.04, 0}});
}

TEST(FrameTiming, RepeatMarkGivesRepeatedUnlessNotAdvancing) {
    // Any nonzero repeat_pict (1 or 2 alike) gives status 2, but frame 2 repeats pts 40, so "not
    // advancing" (1) takes precedence over its repeat mark.
    run(info_with(1, 1000, 0), {record(0, 0, 1), record(1, 40, 0), record(2, 40, 1), record(3, 80, 2)},
        {{0, 2}, {0.04, 0}, {0.04, 1}, {0.08, 2}});
}

TEST(FrameTiming, StartTimeIsTimeZero) {
    // The start is subtracted: pts 1040 in a 1/1000 base with start 1000 is (1040 - 1000) / 1000 =
    // 0.04 s.
    run(info_with(1, 1000, 1000), {record(0, 1000), record(1, 1040)}, {{0, 0}, {0.04, 0}});
    // Without a known start the timestamps count from 0.
    run(info_with(1, 1000, std::nullopt), {record(0, 1000)}, {{1.0, 0}});
}

TEST(FrameTiming, NoTimestampsUseIndexOverRate) {
    // Without timestamps the time is index over rate, so frame 2 at 30/1 is 2/30 s; the time base
    // plays no part.
    run(info_with(1, 1200000, std::nullopt, 30, 1),
        {record(0, kNoTimestamp), record(1, kNoTimestamp), record(2, kNoTimestamp)},
        {{0, 0}, {1.0 / 30, 0}, {2.0 / 30, 0}});
    // A rate of 0/0 gives time 0 even for index 5, not a division by zero.
    run(info_with(1, 1200000, std::nullopt, 0, 0), {record(0, kNoTimestamp), record(5, kNoTimestamp)},
        {{0, 0}, {0, 0}});
    // A negative rate numerator is unusable too: index 3 still gets 0.
    run(info_with(1, 1200000, std::nullopt, -30, 1), {record(3, kNoTimestamp)}, {{0, 0}});
    // A frame without a timestamp is never "not advancing", and leaves the
    // previous timestamp in place for the next frame.
    run(info_with(1, 1000, 0, 25, 1), {record(0, 40), record(1, kNoTimestamp), record(2, 40)},
        {{0.04, 0}, {0.04, 0}, {0.04, 1}});
}

TEST(FrameTiming, ZeroTimeBaseGivesTimeZero) {
    // A time base denominator of 0 makes every time 0 instead of infinite.
    run(info_with(1, 0, 0), {record(0, 100), record(1, 200)}, {{0, 0}, {0, 0}});
}

TEST(FrameTiming, HostileTimestampsSaturate) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min_valid = std::numeric_limits<std::int64_t>::min() + 1;
    std::optional<std::int64_t> prev;
    // A jump from the lowest to the highest timestamp advances, and the time
    // from a start at the other end stays finite instead of wrapping.
    const auto a = frame_timing(record(0, min_valid), info_with(1, 1, max), prev);
    EXPECT_EQ(a.status, 0);
    EXPECT_LT(a.time, 0);
    // max minus a start of min_valid would overflow int64, yet the time must come out positive,
    // and the jump from a's timestamp still counts as advancing.
    const auto b = frame_timing(record(1, max), info_with(1, 1, min_valid), prev);
    EXPECT_EQ(b.status, 0);
    EXPECT_GT(b.time, 0);
    // min_valid is below b's max, so this frame steps back and is not advancing.
    const auto c = frame_timing(record(2, min_valid), info_with(1, 1, 0), prev);
    EXPECT_EQ(c.status, 1);
}

TEST(InfoFromRecord, OptionalFieldsAndTexts) {
    twk_video_info_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.width = 48;
    rec.height = 64;
    rec.rotation = 90;
    std::strcpy(rec.codec_name, "h264");
    rec.nb_frames = 0;
    rec.start_time = kNoTimestamp;
    rec.timecode_seconds = -1.0;
    rec.color_range = 1;
    auto info = ffmpeg::info_from_record(rec);
    EXPECT_EQ(info.width, 48u);
    EXPECT_EQ(info.height, 64u);
    EXPECT_EQ(info.rotation, 90);
    EXPECT_EQ(info.codec, "h264");
    EXPECT_FALSE(info.frame_count);
    EXPECT_FALSE(info.start_time);
    EXPECT_FALSE(info.timecode_seconds);
    EXPECT_FALSE(info.timecode);
    EXPECT_FALSE(info.full_range);

    rec.nb_frames = 7;
    rec.start_time = 0;
    rec.timecode_seconds = 0.0;
    // 0xff is not valid UTF-8; info_from_record replaces it with U+FFFD, the bytes EF BF BD.
    std::strcpy(rec.timecode, "bad\xff");
    rec.color_range = 2;
    // A name filling its whole field without a NUL is read to the field's end.
    std::memset(rec.codec_name, 'x', sizeof rec.codec_name);
    info = ffmpeg::info_from_record(rec);
    EXPECT_EQ(info.frame_count, 7u);
    EXPECT_EQ(info.start_time, 0);
    // 0.0 is a real time of day and is kept, unlike -1.0.
    EXPECT_EQ(info.timecode_seconds, 0.0);
    EXPECT_EQ(info.timecode, "bad\xEF\xBF\xBD");
    EXPECT_TRUE(info.full_range);
    EXPECT_EQ(info.codec, std::string(32, 'x'));
}

}  // namespace
