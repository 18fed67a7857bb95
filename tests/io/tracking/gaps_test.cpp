// Gaps in the tracking: stretches between camera records longer than 3.5
// times the file's median sample interval, inside which no pose is blended.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/corvane_tracking.hpp"

namespace {

using corvane_tracking::RawCameraRecord;
using corvane_tracking::TrackingGaps;

constexpr std::int64_t kBase = 17'451'432'000'000'000;  // 2025-04-20 10:00 UTC in ticks
constexpr std::int64_t kStep = 400'000;                  // 25 samples a second

// Records at base + ticks[i], frame counters from 1000.
std::vector<RawCameraRecord> records(const std::vector<std::int64_t>& ticks) {
    std::vector<RawCameraRecord> out;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        RawCameraRecord r;
        r.frmcnt = 1000 + static_cast<std::int64_t>(i);
        r.tstamp = kBase + ticks[i];
        out.push_back(r);
    }
    return out;
}

// n samples a step apart, with the samples of each [from, to) of `drops`
// left out and `shift` added to every sample from `shift_from` on.
std::vector<std::int64_t> take(int n, const std::vector<std::pair<int, int>>& drops = {}, int shift_from = -1,
                               std::int64_t shift = 0) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) {
        bool dropped = false;
        for (const auto& [from, to] : drops) dropped = dropped || (i >= from && i < to);
        if (dropped) continue;
        out.push_back(i * kStep + (shift_from >= 0 && i >= shift_from ? shift : 0));
    }
    return out;
}

struct Expected {
    std::size_t before;
    std::int64_t frmcnt;
    double into;
    double seconds;
};

struct Case {
    const char* name;
    std::vector<std::int64_t> ticks;
    double median;
    std::vector<Expected> gaps;
};

TEST(TrackingGaps, FoundAgainstTheMedianInterval) {
    const std::vector<Case> cases = {
        {"no records", {}, 0, {}},
        {"one record", {0}, 0, {}},
        {"all at one instant", {0, 0, 0}, 0, {}},
        {"evenly spaced", take(60), 0.04, {}},
        // Two samples missing: three intervals, still bridged.
        {"two samples missing", take(60, {{20, 22}}), 0.04, {}},
        // Three missing: four intervals, a gap after the record with
        // counter 1019 (the 20th record), 0.76 s into the take.
        {"three samples missing", take(60, {{20, 23}}), 0.04, {{19, 1019, 0.76, 0.16}}},
        {"25 samples missing", take(60, {{20, 45}}), 0.04, {{19, 1019, 0.76, 1.04}}},
        {"the samples after 30 moved 5 s later", take(60, {}, 31, 50'000'000), 0.04, {{30, 1030, 1.2, 5.04}}},
        {"two gaps", take(60, {{10, 15}, {40, 50}}), 0.04, {{9, 1009, 0.36, 0.24}, {34, 1034, 1.56, 0.44}}},
        // Repeated instants are no intervals: the median stays 0.04 s.
        {"repeated instants", {0, 0, 0, 0, 0, kStep, 2 * kStep, 3 * kStep, 8 * kStep}, 0.04,
         {{7, 1007, 0.12, 0.2}}},
        // Exactly 3.5 intervals is no gap; a tick more is.
        {"3.5 intervals", {0, kStep, 2 * kStep, 2 * kStep + 7 * kStep / 2, 6 * kStep, 7 * kStep}, 0.04, {}},
        {"3.5 intervals and a tick", {0, kStep, 2 * kStep, 2 * kStep + 7 * kStep / 2 + 1, 6 * kStep, 7 * kStep},
         0.04, {{2, 1002, 0.08, 0.1400001}}},
        // An even number of intervals takes the lower median.
        {"lower median", {0, kStep, 2 * kStep, 12 * kStep, 22 * kStep}, 0.04,
         {{2, 1002, 0.08, 0.4}, {3, 1003, 0.48, 0.4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recs = records(c.ticks);
        const TrackingGaps g = TrackingGaps::find(recs);
        EXPECT_NEAR(g.median_interval, c.median, 1e-12);
        EXPECT_NEAR(g.bound, 3.5 * c.median, 1e-12);
        ASSERT_EQ(g.gaps.size(), c.gaps.size());
        for (std::size_t i = 0; i < c.gaps.size(); ++i) {
            const auto& got = g.gaps[i];
            const auto& want = c.gaps[i];
            EXPECT_EQ(got.before, want.before);
            EXPECT_EQ(got.frmcnt, want.frmcnt);
            EXPECT_EQ(got.from, recs[want.before].tstamp);
            EXPECT_EQ(got.to, recs[want.before + 1].tstamp);
            EXPECT_NEAR(got.into, want.into, 1e-9);
            EXPECT_NEAR(got.seconds, want.seconds, 1e-9);
        }
    }
}

// Only instants strictly between the two records of a gap are inside it:
// the records themselves have poses of their own.
TEST(TrackingGaps, InstantsInsideAGap) {
    const auto recs = records(take(60, {{20, 45}}));
    const TrackingGaps g = TrackingGaps::find(recs);
    ASSERT_EQ(g.gaps.size(), 1u);
    const std::int64_t from = recs[19].tstamp, to = recs[20].tstamp;
    struct At {
        std::int64_t t;
        std::optional<std::size_t> gap;
    };
    for (const At& a : std::vector<At>{{recs.front().tstamp - 1, std::nullopt},
                                       {recs.front().tstamp, std::nullopt},
                                       {recs[5].tstamp + kStep / 2, std::nullopt},
                                       {from - 1, std::nullopt},
                                       {from, std::nullopt},
                                       {from + 1, 0},
                                       {from + (to - from) / 2, 0},
                                       {to - 1, 0},
                                       {to, std::nullopt},
                                       {to + 1, std::nullopt},
                                       {recs.back().tstamp + 1, std::nullopt}}) {
        SCOPED_TRACE(a.t - kBase);
        EXPECT_EQ(g.at(a.t), a.gap);
    }
    // Two gaps: each instant finds its own.
    const auto two = records({0, kStep, 2 * kStep, 10 * kStep, 11 * kStep, 20 * kStep, 21 * kStep});
    const TrackingGaps g2 = TrackingGaps::find(two);
    ASSERT_EQ(g2.gaps.size(), 2u);
    EXPECT_EQ(g2.at(kBase + 5 * kStep), std::optional<std::size_t>(0));
    EXPECT_EQ(g2.at(kBase + 10 * kStep + kStep / 2), std::nullopt);
    EXPECT_EQ(g2.at(kBase + 15 * kStep), std::optional<std::size_t>(1));
}

// Timestamps from a hostile file, far apart, neither overflow nor make
// every instant a gap.
TEST(TrackingGaps, FarApartTimestamps) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    std::vector<RawCameraRecord> recs(4);
    recs[0].tstamp = lo;
    recs[1].tstamp = lo + 1;
    recs[2].tstamp = hi - 1;
    recs[3].tstamp = hi;
    const TrackingGaps g = TrackingGaps::find(recs);
    EXPECT_NEAR(g.median_interval, 1e-7, 1e-20);
    ASSERT_EQ(g.gaps.size(), 1u);
    EXPECT_EQ(g.gaps[0].before, 1u);
    EXPECT_GT(g.gaps[0].seconds, 1.8e12);
    EXPECT_EQ(g.at(0), std::optional<std::size_t>(0));
    EXPECT_EQ(g.at(lo), std::nullopt);
    EXPECT_EQ(g.at(hi), std::nullopt);
}

}  // namespace
