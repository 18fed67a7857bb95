#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "io/align.hpp"
#include "io/corvane_tracking.hpp"

namespace {

// A source that answers every instant and remembers what was asked.
class RecordingSource final : public source::TrackingSource {
public:
    types::Intrinsics nominal_intrinsics() const override { return {}; }
    std::span<const types::CameraSample> samples() const override { return {}; }
    std::optional<types::CameraSample> sample_at(std::int64_t t) const override {
        asked.push_back(t);
        types::CameraSample s;
        s.tstamp = t;
        return s;
    }
    mutable std::vector<std::int64_t> asked;
};

align::ClockPairing pairing(std::int64_t start) {
    align::ClockPairing c;
    c.start = start;
    c.interval = 1.0 / 30.0;
    return c;
}

struct RoundCase {
    double t;
    std::int64_t start;
    std::int64_t looked_up;
    friend void PrintTo(const RoundCase& c, std::ostream* os) {
        *os << "t=" << c.t << " start=" << c.start;
    }
};

class AlignerRounding : public testing::TestWithParam<RoundCase> {};

TEST_P(AlignerRounding, LooksUpTheRoundedTick) {
    const RoundCase& c = GetParam();
    RecordingSource src;
    const align::Aligner a(src, pairing(c.start));
    auto s = a.pose_for(c.t);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(src.asked.size(), 1u);
    EXPECT_EQ(src.asked[0], c.looked_up);
    EXPECT_EQ(align::tracking_time(a.clock(), c.t), c.looked_up);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Cases, AlignerRounding,
    testing::Values(RoundCase{0.0, 1000, 1000}, RoundCase{0.00000005, 1000, 1001}, RoundCase{-0.00000005, 1000, 999},
                    RoundCase{0.00000004, 1000, 1000}, RoundCase{-0.00000004, 1000, 1000},
                    RoundCase{0.00000015, 0, 2}, RoundCase{1.0, 16'000'000'000'000'000, 16'000'000'010'000'000},
                    RoundCase{1.0 / 30.0, 0, 333'333},
                    // Times from a broken or hostile file saturate instead of
                    // overflowing.
                    RoundCase{1e300, 0, kMax}, RoundCase{-1e300, 0, kMin}, RoundCase{1.0, kMax - 5, kMax},
                    RoundCase{-1.0, kMin + 5, kMin}, RoundCase{std::numeric_limits<double>::quiet_NaN(), 42, 42},
                    RoundCase{std::numeric_limits<double>::infinity(), 0, kMax}));

TEST(VideoTicks, HalfTicksRoundAwayFromZero) {
    EXPECT_EQ(align::video_ticks(0.5e-7), 1);
    EXPECT_EQ(align::video_ticks(-0.5e-7), -1);
    EXPECT_EQ(align::video_ticks(2.5e-7), 3);
    EXPECT_EQ(align::video_ticks(-2.5e-7), -3);
    EXPECT_EQ(align::video_ticks(0.0), 0);
    EXPECT_EQ(align::video_ticks(-0.0), 0);
}

corvane_tracking::CorvaneTrackingJsonl two_records() {
    std::istringstream in(
        R"({"com":"meta","camerawidth":1920,"cameraheight":1440})"
        "\n"
        R"({"com":"render","frmcnt":1,"td":[{"tag":"camera","tstamp":10000000,"pose":[0,0,0],"forward":[0,0,1],"up":[0,1,0],"xFovDegrees":60}]})"
        "\n"
        R"({"com":"render","frmcnt":2,"td":[{"tag":"camera","tstamp":20000000,"pose":[2,0,0],"forward":[0,0,1],"up":[0,1,0],"xFovDegrees":60}]})"
        "\n");
    auto r = corvane_tracking::CorvaneTrackingJsonl::parse("t.jsonl", in);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

TEST(Aligner, PosesFromTheTrackingReader) {
    const auto tracking = two_records();
    const align::Aligner a(tracking, pairing(10'000'000));
    // Before the first record: the first record's pose, not none.
    auto before = align::Aligner(tracking, pairing(0)).pose_for(0.5);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->position[0], 0.0);
    EXPECT_EQ(before->tstamp, 10'000'000);

    auto mid = a.pose_for(0.25);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->position[0], 0.5);
    EXPECT_EQ(mid->tstamp, 12'500'000);

    auto last = a.pose_for(1.0);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->position[0], 2.0);

    EXPECT_FALSE(a.pose_for(1.0000001).has_value());
}

TEST(Aligner, LookupHasNoMemory) {
    const auto tracking = two_records();
    const align::Aligner a(tracking, pairing(10'000'000));
    const align::Aligner b(tracking, pairing(10'000'000));
    const double times[] = {0.9, 0.1, 2.0, 0.5, -1.0, 0.1};
    std::vector<std::optional<double>> forward, backward;
    for (double t : times) {
        auto s = a.pose_for(t);
        forward.push_back(s ? std::optional<double>(s->position[0]) : std::nullopt);
    }
    for (int i = 5; i >= 0; --i) {
        auto s = b.pose_for(times[i]);
        backward.insert(backward.begin(), s ? std::optional<double>(s->position[0]) : std::nullopt);
    }
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward[1], forward[5]);
}

}  // namespace

namespace {

std::vector<types::CameraSample> samples_at(std::initializer_list<std::int64_t> ticks) {
    std::vector<types::CameraSample> out;
    for (std::int64_t t : ticks) {
        types::CameraSample s;
        s.tstamp = t;
        out.push_back(s);
    }
    return out;
}

// 16:30:05.25 UTC.
constexpr std::int64_t kFirst = 17'145'810'052'500'000;

struct PairCase {
    const char* name;
    std::int64_t first;
    std::optional<double> timecode;
    double utc_offset;
    double residual;
    std::int64_t start;
    friend void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }
};

class ClockPairingRule : public testing::TestWithParam<PairCase> {};

TEST_P(ClockPairingRule, Pairs) {
    const PairCase& c = GetParam();
    const auto samples = samples_at({c.first});
    const align::ClockPairing p = align::pair_clocks(samples, c.timecode);
    EXPECT_EQ(p.utc_offset, c.utc_offset);
    EXPECT_NEAR(p.residual, c.residual, 1e-6);
    EXPECT_EQ(p.start, c.start);
}

// Day 19,000 after the epoch at 23:53:20 UTC.
constexpr std::int64_t kLate = (19'000LL * 86'400 + 86'000) * 10'000'000;

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockPairingRule,
    testing::Values(
        PairCase{"NoTimecodePinsTheFirstSample", kFirst, std::nullopt, 0, 0, kFirst},
        PairCase{"TwoHoursAheadAndAQuarterSecond", kFirst, 66'605.5, 7'200, 0.25, 17'145'810'055'000'000},
        PairCase{"SevenHoursBehind", kFirst, 34'205.0, -25'200, -0.25, kFirst - 2'500'000},
        PairCase{"SameTimeOfDay", kFirst, 66'605.25, 7'200, 0, kFirst},
        PairCase{"ShortWayRoundMidnight", kLate, 100.0, 900, -400, kLate - 4'000'000'000},
        PairCase{"EpochFirstSample", 0, 3'600.0, 3'600, 0, 0},
        PairCase{"BeforeTheEpoch", -10'000'000, 86'399.0, 0, 0, -10'000'000},
        // A timecode far beyond a day still ends and pairs within the day.
        PairCase{"HugeTimecode", kFirst, 1e6 * 86'400.0 + 66'605.5, 7'200, 0.25, 17'145'810'055'000'000},
        PairCase{"NonFiniteTimecodeIsNone", kFirst, std::numeric_limits<double>::infinity(), 0, 0, kFirst},
        PairCase{"NaNTimecodeIsNone", kFirst, std::numeric_limits<double>::quiet_NaN(), 0, 0, kFirst}));

TEST(ClockPairingRule, SampleInterval) {
    EXPECT_DOUBLE_EQ(align::pair_clocks(samples_at({0}), std::nullopt).interval, 1.0 / 30.0);
    EXPECT_DOUBLE_EQ(align::pair_clocks(samples_at({5, 5, 5}), std::nullopt).interval, 1.0 / 30.0);
    EXPECT_DOUBLE_EQ(align::pair_clocks(samples_at({0, 5'000'000, 10'000'000}), std::nullopt).interval, 0.5);
    // Far-apart timestamps from a broken file do not overflow the difference.
    const auto wide = samples_at({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()});
    EXPECT_NEAR(align::pair_clocks(wide, std::nullopt).interval, 1844674407370.9551, 1e-3);
    EXPECT_DOUBLE_EQ(align::pair_clocks({}, std::nullopt).interval, 1.0 / 30.0);
}

}  // namespace
