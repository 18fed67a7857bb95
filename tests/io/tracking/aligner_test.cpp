/*
 * Checks how the aligner turns a video time into a tracking tick and then a pose. A stub source
 * that echoes each asked tick pins the rounding and saturation of that conversion. A two-record
 * file parsed from text checks the poses returned before, between, at and past the records, and
 * that no lookup depends on an earlier one.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "io/align.hpp"
#include "io/corvane_tracking.hpp"
#include "support/param_name.hpp"

namespace {

// A source that answers every instant and remembers what was asked.
class RecordingSource final : public source::TrackingSource {
public:
    types::Intrinsics nominal_intrinsics() const override { return {}; }
    std::span<const types::CameraSample> samples() const override { return {}; }
    // Stamps the sample with the very tick asked, so the looked-up tick can be read back from the
    // result or from the recorded list.
    std::optional<types::CameraSample> sample_at(std::int64_t t) const override {
        asked.push_back(t);
        types::CameraSample s;
        s.tstamp = t;
        return s;
    }
    // Mutable because sample_at is const; one pose_for call appends exactly one entry.
    mutable std::vector<std::int64_t> asked;
};

// The expected ticks below follow from start plus the video time in 100 ns ticks.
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
                    RoundCase{std::numeric_limits<double>::infinity(), 0, kMax}),
    [](const auto& info) {
        return "t_" + test_support::param_name(info.param.t) + "_start_" +
               test_support::param_name(std::to_string(info.param.start));
    });

// 2.5e-7 s is 2.5 ticks and rounds to 3; negative zero gives plain 0.
TEST(VideoTicks, HalfTicksRoundAwayFromZero) {
    EXPECT_EQ(align::video_ticks(0.5e-7), 1);
    EXPECT_EQ(align::video_ticks(-0.5e-7), -1);
    EXPECT_EQ(align::video_ticks(2.5e-7), 3);
    EXPECT_EQ(align::video_ticks(-2.5e-7), -3);
    EXPECT_EQ(align::video_ticks(0.0), 0);
    EXPECT_EQ(align::video_ticks(-0.0), 0);
}

// Two records one second apart, at ticks 1e7 and 2e7, with x = 0 and x = 2.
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
    // With start 1e7, video time 0 is the first record and video time 1 s is the second.
    const align::Aligner a(tracking, pairing(10'000'000));
    // Before the first record: the first record's pose, not none.
    auto before = align::Aligner(tracking, pairing(0)).pose_for(0.5);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->position[0], 0.0);
    EXPECT_EQ(before->tstamp, 10'000'000);

    // 0.25 s is tick 12,500,000, a quarter of the way between the records, so x is 0.5 and the
    // sample carries the asked tick.
    auto mid = a.pose_for(0.25);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->position[0], 0.5);
    EXPECT_EQ(mid->tstamp, 12'500'000);

    auto last = a.pose_for(1.0);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->position[0], 2.0);

    // One tick past the last record gives no pose, unlike the clamp before the first.
    EXPECT_FALSE(a.pose_for(1.0000001).has_value());
}

// Two aligners walk the same times in opposite orders, including times outside the records. Equal
// results, and the repeated 0.1 s agreeing with itself, show that lookups carry no state.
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
