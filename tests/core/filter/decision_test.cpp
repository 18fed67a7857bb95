// Vote map, occupancy votes, the static/moving decision, percentile
// summaries and sanity codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "core/filter.hpp"

namespace {

using filter::FilterParams;
using filter::OccupancyVotes;
using filter::VisibilityTable;

// Returns the voxel key of the point (x, y, z) for the given voxel size, dereferencing the
// optional from types::voxel_key without checking it, so callers must pass points that have a key;
// the default size of 0.05 matches the OccupancyVotes(0.05) used throughout.
std::uint64_t key_of(double x, double y, double z, double voxel = 0.05) {
    return *types::voxel_key({x, y, z}, voxel);
}

// --- VoteMap ----------------------------------------------------------------

TEST(VoteMap, AgreesWithAnOrderedMapUnderRandomUse) {
    // The fixed seed makes the random sequence, and so any failure, repeat on every run.
    std::mt19937_64 rng(7);
    // Keys from a small grid, so many repeat and the table grows often.
    std::uniform_int_distribution<int> idx(-40, 40);
    filter::VoteMap m;
    // A std::map is the reference: it counts each key's adds and iterates in ascending key order,
    // which is what sorted_keys and sorted_entries must reproduce.
    std::map<std::uint64_t, std::uint32_t> ref;
    for (int i = 0; i < 50000; ++i) {
        const std::uint64_t k = key_of(idx(rng) * 0.05, idx(rng) * 0.05, idx(rng) * 0.05 + 0.01);
        m.add(k);
        ref[k] += 1;
    }
    // Equal sizes show that repeated keys were merged into one entry rather than stored again.
    ASSERT_EQ(m.size(), ref.size());
    std::vector<std::uint64_t> ref_keys;
    for (const auto& [k, v] : ref) {
        ref_keys.push_back(k);
        ASSERT_EQ(m.get(k), v);
        ASSERT_TRUE(m.contains(k));
    }
    EXPECT_EQ(m.sorted_keys(), ref_keys);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> ref_entries(ref.begin(), ref.end());
    EXPECT_EQ(m.sorted_entries(), ref_entries);
    std::uint64_t sum = 0, n = 0;
    // for_each must visit each entry exactly once, so the counts sum to the 50000 adds and the
    // number of visits equals the number of distinct keys.
    m.for_each([&](std::uint64_t, std::uint32_t c) { sum += c; ++n; });
    EXPECT_EQ(sum, 50000u);
    EXPECT_EQ(n, ref.size());
    // The far point (100, 100, 100) lies outside the drawn grid, so its key was never added;
    // because contains is still false after get, get does not insert a missing key.
    EXPECT_EQ(m.get(key_of(100, 100, 100)), 0u);
    EXPECT_FALSE(m.contains(key_of(100, 100, 100)));
}

// Emptied with its table kept, the map holds nothing, counts and stamps
// start again from 0, and a second fill, also of the aside key, reads as a
// fresh map's.
TEST(VoteMap, EmptiedKeepingItsTableIsAsNew) {
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<std::uint64_t> k(0, 5000);
    // The all-ones key is checked on its own, apart from the random keys, both before and after
    // the map is emptied.
    const std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
    filter::VoteMap m;
    std::vector<std::uint64_t> first(3000);
    for (auto& key : first) key = k(rng) * 2654435761u;
    // The second argument of add_each is a frame stamp, not a count; if the clear left these
    // stamps behind, the sorted_stamps comparison below would fail.
    m.add_each(first, 7);
    // The second argument of add is a count, so the all-ones key holds 3 before the clear.
    m.add(all_ones, 3);
    m.clear_keeping_table();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(m.empty());
    for (const auto key : first) ASSERT_FALSE(m.contains(key)) << key;
    EXPECT_FALSE(m.contains(all_ones));
    filter::VoteMap fresh;
    for (int i = 0; i < 2000; ++i) {
        // Every 500th step adds the all-ones key (i = 0, 500, 1000, 1500), so it appears 4 times
        // among the 2000 adds.
        const std::uint64_t key = i % 500 == 0 ? all_ones : k(rng) * 2654435761u;
        m.add(key);
        fresh.add(key);
    }
    // Comparing against a map that was never filled shows that no count or stamp from the first
    // fill survives into the second.
    EXPECT_EQ(m.sorted_entries(), fresh.sorted_entries());
    EXPECT_EQ(m.sorted_stamps(), fresh.sorted_stamps());
}

TEST(VoteMap, EveryKeyValueIsStorable) {
    filter::VoteMap m;
    const std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
    // Neither extreme key, 0 nor all-ones, reads as present in an empty map, so neither can serve
    // as an empty-slot marker that shows up as an entry.
    EXPECT_EQ(m.find(all_ones), nullptr);
    EXPECT_EQ(m.find(0), nullptr);
    m.add(all_ones, 2);
    m.add(0);
    // operator[] gives a writable count, so assigning 9 sets the count directly rather than adding
    // to it.
    m[5] = 9;
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.get(all_ones), 2u);
    EXPECT_EQ(m.get(0), 1u);
    EXPECT_EQ(m.get(5), 9u);
    // The all-ones key sorts last and 0 sorts first, as with any other key.
    EXPECT_EQ(m.sorted_keys(), (std::vector<std::uint64_t>{0, 5, all_ones}));
    m.clear();
    EXPECT_TRUE(m.empty());
    // After clear, a key that had a count reads 0 again.
    EXPECT_EQ(m.get(all_ones), 0u);
    EXPECT_EQ(m.sorted_keys(), std::vector<std::uint64_t>{});
}

TEST(VoteMap, AddEachCountsEveryOccurrence) {
    filter::VoteMap batch, single;
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::uint64_t> k(0, 5000);
    // Several batches, each big enough to make the table grow in between.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::uint64_t> keys(3000);
        for (auto& key : keys) key = k(rng) * 2654435761u;
        // add_each must count every occurrence, duplicates within one batch included, exactly as
        // one add per key does; the empty batch at the end must change nothing.
        batch.add_each(keys);
        for (auto key : keys) single.add(key);
    }
    EXPECT_EQ(batch.size(), single.size());
    EXPECT_EQ(batch.sorted_entries(), single.sorted_entries());
    batch.add_each({});
    EXPECT_EQ(batch.size(), single.size());
}

TEST(VoteMap, ReserveKeepsEntries) {
    filter::VoteMap m;
    for (std::uint64_t k = 0; k < 100; ++k) m.add(k * 977, static_cast<std::uint32_t>(k + 1));
    // Reserving far beyond the 100 entries forces a change of capacity, and every count set before
    // it must survive that change.
    m.reserve(100000);
    for (std::uint64_t k = 0; k < 100; ++k) ASSERT_EQ(m.get(k * 977), k + 1);
    EXPECT_EQ(m.size(), 100u);
}

TEST(VoteMap, CountsSaturateInsteadOfWrapping) {
    filter::VoteMap m;
    // Adding 1 to a count already at the uint32 maximum leaves it at the maximum instead of
    // wrapping it round to 0.
    m.add(1, std::numeric_limits<std::uint32_t>::max());
    m.add(1);
    EXPECT_EQ(m.get(1), std::numeric_limits<std::uint32_t>::max());
}

TEST(VoteMap, StampsNameTheLastFrameThatCountedAKey) {
    // Frames of keys from a small grid, stamped 1, 2, 3, ... in order; the
    // table grows in between. Each key's stamp is that of the last frame
    // holding it, whatever the table did meanwhile; unstamped batches and
    // plain adds leave stamps alone, and a new key starts at 0.
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::uint64_t> k(0, 3000);
    filter::VoteMap m;
    std::map<std::uint64_t, std::uint32_t> last;
    for (std::uint32_t frame = 1; frame <= 40; ++frame) {
        std::vector<std::uint64_t> keys(400);
        for (auto& key : keys) key = k(rng) * 2654435761u;
        std::sort(keys.begin(), keys.end());
        // Each frame's keys are made distinct before they are stamped, so that `last` records
        // exactly the frames that held each key.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        m.add_each(keys, frame);
        for (auto key : keys) last[key] = frame;
    }
    // The draw gives multiples 0 to 3000 of the multiplier, so 3001 times it is a key that no
    // frame added; after an add_each with no stamp it must read stamp 0.
    const std::uint64_t unstamped = 3001 * 2654435761ull;
    // The smallest key in `last` is added again without a stamp, and it must keep the frame stamp
    // recorded in `last`.
    m.add_each({unstamped, last.begin()->first});
    // A plain add of the second-smallest key must also leave its stamp alone.
    m.add(std::next(last.begin())->first);
    last[unstamped] = 0;
    for (const auto& [key, stamp] : last) ASSERT_EQ(m.stamp(key), stamp) << key;
    EXPECT_EQ(m.stamp(12345), 0u);  // missing
    const auto [keys, stamps] = m.sorted_stamps();
    std::vector<std::uint64_t> want_keys;
    std::vector<std::uint32_t> want_stamps;
    for (const auto& [key, stamp] : last) {
        want_keys.push_back(key);
        want_stamps.push_back(stamp);
    }
    EXPECT_EQ(keys, want_keys);
    EXPECT_EQ(stamps, want_stamps);
    // sorted_stamps returns its keys in the same ascending order as sorted_keys, so the two
    // vectors can be matched index by index.
    EXPECT_EQ(keys, m.sorted_keys());
    // The aside key keeps a stamp of its own and sorts last.
    const std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
    // A stamped batch holding only the all-ones key gives it one vote and stamp 77; as the largest
    // key, its stamp is the last one sorted_stamps returns.
    m.add_each({all_ones}, 77);
    EXPECT_EQ(m.stamp(all_ones), 77u);
    EXPECT_EQ(m.get(all_ones), 1u);
    EXPECT_EQ(m.sorted_stamps().second.back(), 77u);
    // clear drops stamps as well as counts, for the all-ones key and for ordinary keys alike.
    m.clear();
    EXPECT_EQ(m.stamp(all_ones), 0u);
    EXPECT_EQ(m.stamp(want_keys[0]), 0u);
}

// --- OccupancyVotes -----------------------------------------------------------

TEST(OccupancyVotes, OneVotePerFramePerVoxel) {
    // count_frame_keys turns the keys of one frame, held in v.keys, into at most one vote per
    // distinct key, however many pixels fell in that voxel.
    OccupancyVotes v(0.05);
    const std::uint64_t wall = key_of(1.0, 1.0, 1.0);
    const std::uint64_t other = key_of(-1.0, 1.0, 1.0);
    // A hundred pixels of one frame in one voxel: one vote.
    v.keys.assign(100, wall);
    v.keys.push_back(other);
    v.count_frame_keys();
    EXPECT_EQ(v.votes.get(wall), 1u);
    // One pixel in each of two more frames.
    for (int f = 0; f < 2; ++f) {
        v.keys.assign(1, wall);
        v.count_frame_keys();
    }
    // The first frame and the two one-pixel frames give wall 1 + 1 + 1 = 3 votes, while other
    // stays at its single vote.
    EXPECT_EQ(v.votes.get(wall), 3u);
    EXPECT_EQ(v.votes.get(other), 1u);
}

TEST(OccupancyVotes, FrameKeysEndSortedAndDistinct) {
    std::mt19937_64 rng(99);
    // The sizes 63, 64 and 65 sit around a power of two and 20000 is large, so sorting and
    // deduplication are checked on either side of any size threshold; size 0 checks the empty
    // frame.
    for (const std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 1000u, 20000u}) {
        for (const int spread : {0, 1, 2}) {
            std::vector<std::uint64_t> keys(n);
            for (auto& k : keys) {
                if (spread == 0) k = rng();                           // any 64-bit value
                else if (spread == 1) k = key_of(0.05 * (rng() % 40), 0.05 * (rng() % 40), 0.05 * (rng() % 40));
                else k = rng() % 7;                                   // heavy repeats
            }
            std::vector<std::uint64_t> want = keys;
            std::sort(want.begin(), want.end());
            want.erase(std::unique(want.begin(), want.end()), want.end());
            OccupancyVotes v(0.05);
            v.keys = keys;
            v.count_frame_keys();
            // After counting, v.keys itself must be left sorted with its duplicates removed, and
            // the vote map must hold exactly those keys.
            ASSERT_EQ(v.keys, want) << n << " keys, spread " << spread;
            ASSERT_EQ(v.votes.size(), want.size());
            ASSERT_EQ(v.votes.sorted_keys(), want);
        }
    }
}

TEST(OccupancyVotes, CentresComeInAscendingKeyOrder) {
    OccupancyVotes v(0.05);
    // With no votes, centres gives empty key and centre lists.
    EXPECT_TRUE(v.centres().keys.empty());
    EXPECT_TRUE(v.centres().centres.empty());
    const std::uint64_t a = key_of(0.01, 0.01, 0.01);  // origin voxel
    const std::uint64_t b = key_of(-0.01, 0.31, 0.01);  // x index -1 sorts first
    const std::uint64_t c = key_of(0.01, 0.01, 0.07);  // z index 1 after the origin
    v.votes.add(a);
    v.votes.add(b);
    v.votes.add(c);
    const filter::VoxelCentres vc = v.centres();
    ASSERT_EQ(vc.keys, (std::vector<std::uint64_t>{b, a, c}));
    ASSERT_EQ(vc.centres.size(), 3u);
    // Centres lie at (index + 0.5) × voxel: x = -0.01 falls in index -1, giving -0.025, and y =
    // 0.31 / 0.05 = 6.2 falls in index 6, giving 6.5 × 0.05 = 0.325.
    EXPECT_DOUBLE_EQ(vc.centres[0][0], -0.025);
    EXPECT_DOUBLE_EQ(vc.centres[0][1], 0.325);
    EXPECT_EQ(vc.centres[1], (std::array<double, 3>{0.025, 0.025, 0.025}));
    // z = 0.07 falls in index 1, whose centre is 1.5 × 0.05 = 0.075.
    EXPECT_DOUBLE_EQ(vc.centres[2][2], 0.075);
}

TEST(OccupancyVotes, CentresCarryTheLastFrameThatHitEachVoxel) {
    OccupancyVotes v(0.05);
    const std::uint64_t a = key_of(0.01, 0.01, 0.01);
    const std::uint64_t b = key_of(-0.01, 0.31, 0.01);  // sorts first
    v.keys = {a, b, a};
    // The number passed to count_frame_keys stamps that frame's keys; a appears twice here but
    // still gets a single vote.
    v.count_frame_keys(3);
    v.keys = {a};
    v.count_frame_keys(9);
    EXPECT_EQ(v.votes.get(a), 2u);
    const filter::VoxelCentres vc = v.centres();
    EXPECT_EQ(vc.keys, (std::vector<std::uint64_t>{b, a}));
    // last_hit follows the order of the keys: b was last hit in frame 3 and a in frame 9, after
    // its second vote.
    EXPECT_EQ(vc.last_hit, (std::vector<std::uint32_t>{3, 9}));
    EXPECT_EQ(VisibilityTable(vc.last_hit).last_hit, vc.last_hit);
    // A VisibilityTable built from last_hit copies it and starts every see-through count at 0.
    EXPECT_EQ(VisibilityTable(vc.last_hit).through, (std::vector<std::uint16_t>{0, 0}));
}

// --- vote threshold ----------------------------------------------------------

struct ThresholdCase {
    const char* name;
    std::uint32_t frames;
    double fps;
    double cap_seconds;
    // When set, this count is the threshold as it stands, even 0, and fps, fraction and floor are
    // ignored.
    std::optional<std::uint32_t> fixed;
    std::uint32_t floor;
    std::uint32_t want;
};

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdTest, Threshold) {
    const ThresholdCase& c = GetParam();
    OccupancyVotes v(0.05);
    v.frames = c.frames;
    FilterParams p;
    p.fps = c.fps;
    p.auto_cap_seconds = c.cap_seconds;
    p.auto_fraction = 0.05;
    p.min_frames = c.fixed;
    p.min_frames_floor = c.floor;
    EXPECT_EQ(filter::vote_threshold(v, p), c.want);
    // decide must report the same threshold that vote_threshold computes.
    EXPECT_EQ(filter::decide(v, nullptr, p).counts.min_frames, c.want);
}

// With fraction 0.05: 600 frames gives 30 and the cap 30 × 1 s = 30, so 30; 40 frames gives 2,
// raised to the floor of 3; 2000 frames gives 100, capped at 60 fps × 1 s; the cap of 2.4 becomes
// 2 and still applies below the floor; 2.5 rounds up to 3; 619 × 0.05 = 30.95 truncates to 30; a
// NaN or zero fps leaves a cap of 1; and 0 frames gives 0, raised to the floor.
INSTANTIATE_TEST_SUITE_P(
    Rules, ThresholdTest,
    ::testing::Values(ThresholdCase{"fraction", 600, 30, 1.0, {}, 3, 30},
                      ThresholdCase{"raised_to_floor", 40, 30, 1.0, {}, 3, 3},
                      ThresholdCase{"capped", 2000, 60, 1.0, {}, 3, 60},
                      ThresholdCase{"low_fps_cap_below_floor", 2000, 2.4, 1.0, {}, 3, 2},
                      ThresholdCase{"low_fps_cap_few_frames", 10, 2.4, 1.0, {}, 3, 2},
                      ThresholdCase{"cap_half_rounds_up", 2000, 2.5, 1.0, {}, 3, 3},
                      ThresholdCase{"fraction_truncates", 619, 60, 1.0, {}, 3, 30},
                      ThresholdCase{"nan_fps_gives_cap_1", 600, std::nan(""), 1.0, {}, 3, 1},
                      ThresholdCase{"zero_fps_gives_cap_1", 600, 0, 1.0, {}, 3, 1},
                      ThresholdCase{"fixed_wins", 600, 30, 1.0, 7u, 3, 7},
                      ThresholdCase{"fixed_zero", 600, 30, 1.0, 0u, 3, 0},
                      ThresholdCase{"no_frames", 0, 30, 1.0, {}, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// --- decide -------------------------------------------------------------------

// Votes for n voxels along x, with the given vote counts, and a table whose
// expected/observed entries follow the same ascending order.
struct Scene {
    // frames is set to 100 for every scene, and the voxel size of 0.05 matches key_of's default.
    OccupancyVotes votes{0.05};
    VisibilityTable table;
    std::vector<std::uint64_t> keys;
};

// Voxel i is centred on x index i, so keys ascend with i, and entry i of the table's expected and
// observed counts belongs to key i.
Scene scene(const std::vector<std::uint32_t>& vote_counts,
            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& exp_obs) {
    Scene s;
    s.votes.frames = 100;
    for (std::size_t i = 0; i < vote_counts.size(); ++i) {
        const std::uint64_t k = key_of(0.05 * static_cast<double>(i) + 0.01, 0.01, 0.01);
        s.keys.push_back(k);
        s.votes.votes.add(k, vote_counts[i]);
    }
    // The table is sized by the number of voxels, so a scene may pass fewer expected/observed
    // pairs than voxels, leaving the rest as the constructor set them.
    s.table = VisibilityTable(vote_counts.size());
    for (std::size_t i = 0; i < exp_obs.size(); ++i) {
        s.table.expected[i] = exp_obs[i].first;
        s.table.observed[i] = exp_obs[i].second;
    }
    return s;
}

// The count rule here keeps a voxel with at least 5 votes; the ratio rule applies once a voxel has
// at least 5 expectations and keeps it when observed / expected ≥ 0.6.
FilterParams ratio_params() {
    FilterParams p;
    p.min_frames = 5;
    p.ratio_min = 0.6;
    p.k_min = 5;
    p.visibility = true;
    return p;
}

TEST(Decide, RatioRuleNeedsKMinExpectations) {
    // Voxel 0: 4 expectations, judged by count (10 votes, kept).
    // Voxel 1: 5 expectations, 0 observed: judged by ratio, killed.
    Scene s = scene({10, 10}, {{4, 0}, {5, 0}});
    // killed counts a voxel that the count would have kept (10 votes ≥ 5) but the ratio removes
    // (0/5 < 0.6).
    const filter::FilterDecision d = filter::decide(s.votes, &s.table, ratio_params());
    EXPECT_EQ(d.static_keys, std::vector<std::uint64_t>{s.keys[0]});
    EXPECT_EQ(d.counts.by_count, 1u);
    EXPECT_EQ(d.counts.by_ratio, 1u);
    EXPECT_EQ(d.counts.killed, 1u);
    EXPECT_EQ(d.counts.rescued, 0u);
}

TEST(Decide, RatioBoundaryAndRescue) {
    // 3/5 = 0.6 meets ratio_min 0.6 and is kept although it has 2 votes
    // (rescued); 2/5 with 2 votes is removed, as the count would have done.
    Scene s = scene({2, 2, 9}, {{5, 3}, {5, 2}, {5, 5}});
    const filter::FilterDecision d = filter::decide(s.votes, &s.table, ratio_params());
    EXPECT_EQ(d.static_keys, (std::vector<std::uint64_t>{s.keys[0], s.keys[2]}));
    EXPECT_EQ(d.counts.rescued, 1u);
    EXPECT_EQ(d.counts.killed, 0u);
    EXPECT_EQ(d.counts.by_ratio, 3u);
    EXPECT_EQ(d.counts.total, 3u);
    EXPECT_EQ(d.counts.is_static, 2u);
    // decide is given votes only, no points, so the point totals stay at 0.
    EXPECT_EQ(d.counts.points_total, 0u);
    EXPECT_EQ(d.counts.points_static, 0u);
    EXPECT_TRUE(d.contains(s.keys[0]));
    EXPECT_FALSE(d.contains(s.keys[1]));
}

// With k_min 0, a voxel with 0 expectations is judged by its ratio, and that ratio is taken as 0.
TEST(Decide, ZeroExpectationsWithKMinZeroHasRatioZero) {
    Scene s = scene({9}, {{0, 0}});
    FilterParams p = ratio_params();
    p.k_min = 0;
    p.ratio_min = 0.0;  // 0 <= 0: kept
    EXPECT_EQ(filter::decide(s.votes, &s.table, p).counts.is_static, 1u);
    p.ratio_min = 0.01;  // killed despite its votes
    const auto d = filter::decide(s.votes, &s.table, p);
    EXPECT_EQ(d.counts.is_static, 0u);
    EXPECT_EQ(d.counts.killed, 1u);
}

TEST(Decide, WithoutVisibilityEverythingIsByCount) {
    Scene s = scene({4, 5, 6}, {{9, 0}, {9, 0}, {9, 0}});
    FilterParams p = ratio_params();
    for (const bool pass_table : {false, true}) {
        // The first pass turns visibility on but passes no table, and the second passes a table
        // with visibility off; both must fall back to the count rule, which keeps 5 and 6 votes
        // and drops 4.
        p.visibility = !pass_table;  // a table with visibility off is ignored too
        const VisibilityTable* t = pass_table ? &s.table : nullptr;
        const auto d = filter::decide(s.votes, t, p);
        EXPECT_EQ(d.static_keys, (std::vector<std::uint64_t>{s.keys[1], s.keys[2]}));
        EXPECT_EQ(d.counts.by_count, 3u);
        EXPECT_EQ(d.counts.by_ratio, 0u);
        EXPECT_EQ(d.counts.rescued + d.counts.killed, 0u);
    }
}

// A voxel that later frames saw through since its last hit is removed
// whatever the ratio or the count said; one the ratio already removes is
// not counted again. The threshold is through_min (at least 1), or wide_min
// (at least 1) of those frames that saw far past it, whatever k_min asks of
// the ratio.
TEST(Decide, SeenThroughSinceTheLastHitRemovesWhatRatioOrCountKept) {
    struct Case {
        const char* name;
        std::uint32_t votes;
        std::pair<std::uint32_t, std::uint32_t> exp_obs;
        std::uint16_t through;
        std::uint32_t through_min;
        bool visibility;
        bool kept;
        std::uint64_t vacated, killed;
        // The defaults give a k_min of 5, no far-past frames and a wide_min of 2, so the shorter
        // rows of cases test only the through count.
        std::uint32_t k_min = 5;
        std::uint16_t wide = 0;
        std::uint32_t wide_min = 2;
    };
    // Worked rows: through 3 ≥ through_min 3 vacates; 2 < 3 keeps; through_min 70000 cannot be
    // reached by a 16-bit count, but a wide count of 65535 ≥ 2 still vacates; with through 1 < 3,
    // a wide count of 1 meets max(0, 1) = 1.
    const Case cases[] = {
        {"ratio keeps, seen through through_min times", 40, {30, 25}, 3, 3, true, false, 1, 0},
        {"ratio keeps, seen through once too few", 40, {30, 25}, 2, 3, true, true, 0, 0},
        {"count keeps (too few expectations), seen through", 40, {4, 4}, 3, 3, true, false, 1, 0},
        {"count removes anyway", 2, {4, 0}, 9, 3, true, false, 0, 0},
        {"ratio removes anyway: killed, not vacated", 40, {30, 2}, 9, 3, true, false, 0, 1},
        {"never seen through", 40, {30, 25}, 0, 3, true, true, 0, 0},
        {"through_min 0 asks for one frame", 40, {30, 25}, 1, 0, true, false, 1, 0},
        {"through_min 0, not seen through", 40, {30, 25}, 0, 0, true, true, 0, 0},
        {"through_min 5", 40, {30, 25}, 4, 5, true, true, 0, 0},
        {"saturated count", 40, {30, 25}, 65535, 3, true, false, 1, 0},
        {"no visibility pass: votes alone", 40, {30, 25}, 9, 3, false, true, 0, 0},
        {"k_min larger than the count: still gone", 40, {30, 25}, 3, 3, true, false, 1, 0, 9},
        {"seen far past by wide_min frames", 40, {30, 25}, 2, 3, true, false, 1, 0, 5, 2},
        {"seen through twice, far past once", 40, {30, 25}, 2, 3, true, true, 0, 0, 5, 1},
        {"count keeps, seen far past twice", 40, {4, 4}, 2, 3, true, false, 1, 0, 5, 2},
        {"ratio removes anyway, seen far past", 40, {30, 2}, 2, 3, true, false, 0, 1, 5, 2},
        {"wide_min 0 asks for one frame", 40, {30, 25}, 1, 3, true, false, 1, 0, 5, 1, 0},
        {"wide_min 3", 40, {30, 25}, 2, 3, true, true, 0, 0, 5, 2, 3},
        {"saturated wide count", 40, {30, 25}, 65535, 70000, true, false, 1, 0, 5, 65535},
        {"no visibility pass, seen far past", 40, {30, 25}, 2, 3, false, true, 0, 0, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = scene({c.votes}, {c.exp_obs});
        // Only voxel 0 exists, so its see-through counts are written straight into index 0 of the
        // table.
        s.table.through[0] = c.through;
        s.table.wide[0] = c.wide;
        FilterParams p = ratio_params();
        p.through_min = c.through_min;
        p.wide_min = c.wide_min;
        p.k_min = c.k_min;
        p.visibility = c.visibility;
        const auto d = filter::decide(s.votes, &s.table, p);
        EXPECT_EQ(d.counts.is_static, c.kept ? 1u : 0u);
        EXPECT_EQ(d.contains(s.keys[0]), c.kept);
        EXPECT_EQ(d.counts.vacated, c.vacated);
        EXPECT_EQ(d.counts.killed, c.killed);
        // Each voxel is judged by exactly one of the two rules, whether or not it was vacated
        // afterwards.
        EXPECT_EQ(d.counts.by_ratio + d.counts.by_count, 1u);
        // Both thresholds lift a minimum of 0 to 1, so a voxel with no see-through frames is never
        // removed by them.
        EXPECT_EQ(filter::through_threshold(p), std::max(c.through_min, 1u));
        EXPECT_EQ(filter::wide_threshold(p), std::max(c.wide_min, 1u));
    }
    // Three later frames by default, or two that saw far past it.
    EXPECT_EQ(filter::through_threshold(FilterParams{}), 3u);
    EXPECT_EQ(filter::wide_threshold(FilterParams{}), 2u);
    // A table without see-through counts (made before they existed) removes
    // nothing by them.
    Scene s = scene({40}, {{30, 25}});
    s.table.through.clear();
    s.table.wide.clear();
    s.table.last_hit.clear();
    EXPECT_EQ(filter::decide(s.votes, &s.table, ratio_params()).counts.is_static, 1u);
    // Nor one with the one count and not the other, by the missing one.
    for (const bool wide_missing : {true, false}) {
        Scene t = scene({40}, {{30, 25}});
        t.table.through[0] = 2;
        t.table.wide[0] = 2;
        if (wide_missing) {
            t.table.wide.clear();
        } else {
            t.table.through.clear();
        }
        // With wide cleared, through 2 < 3 keeps the voxel; with through cleared, wide 2 ≥ 2
        // removes it, so only the list still present takes part.
        EXPECT_EQ(filter::decide(t.votes, &t.table, ratio_params()).counts.is_static, wide_missing ? 1u : 0u);
    }
}

TEST(Decide, EmptyVotes) {
    OccupancyVotes v(0.05);
    FilterParams p;
    p.fps = 30;
    // A table of size 0 matches the zero voxels.
    VisibilityTable t(0);
    const auto d = filter::decide(v, &t, p);
    EXPECT_TRUE(d.static_keys.empty());
    EXPECT_EQ(d.counts.total, 0u);
    EXPECT_EQ(d.counts.is_static, 0u);
    EXPECT_EQ(d.counts.by_count + d.counts.by_ratio, 0u);
    // With default parameters and 0 frames the threshold comes out as the floor of 3, as in the
    // no_frames threshold case.
    EXPECT_EQ(d.counts.min_frames, 3u);
    const auto dist = filter::distributions(v, &t, p);
    EXPECT_TRUE(dist.frames.empty());
    EXPECT_TRUE(dist.ratios.empty());
    EXPECT_TRUE(dist.expected.empty());
    EXPECT_EQ(dist.ratio_count, 0u);
}

TEST(Decide, StaticKeysAscendAndEveryVoxelIsJudgedOnce) {
    std::mt19937 rng(3);
    // Expectations from 0 to 12 put some voxels below k_min 5 and some at or above it, so both
    // rules must be used, as the last two checks require.
    std::uniform_int_distribution<std::uint32_t> vote(1, 20), e(0, 12);
    std::vector<std::uint32_t> counts(500);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> eo(500);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = vote(rng);
        const std::uint32_t ex = e(rng);
        eo[i] = {ex, std::uniform_int_distribution<std::uint32_t>(0, ex)(rng)};
    }
    Scene s = scene(counts, eo);
    const auto d = filter::decide(s.votes, &s.table, ratio_params());
    // static_keys comes out in ascending key order.
    EXPECT_TRUE(std::is_sorted(d.static_keys.begin(), d.static_keys.end()));
    EXPECT_EQ(d.counts.by_count + d.counts.by_ratio, d.counts.total);
    EXPECT_EQ(d.counts.total, 500u);
    EXPECT_GT(d.counts.by_ratio, 0u);
    EXPECT_GT(d.counts.by_count, 0u);
}

// --- distributions and percentiles ---------------------------------------------

TEST(Percentiles, Rule) {
    // Each summary has seven values; a single input is repeated seven times, and an empty input
    // gives an empty summary.
    EXPECT_EQ(filter::percentiles(std::vector<std::uint32_t>{}), std::vector<std::uint32_t>{});
    EXPECT_EQ(filter::percentiles(std::vector<std::uint32_t>{9}), std::vector<std::uint32_t>(7, 9));
    EXPECT_EQ(filter::percentiles(std::vector<std::uint32_t>{4, 2, 3, 1}),
              (std::vector<std::uint32_t>{1, 1, 1, 2, 3, 3, 3}));
    std::vector<std::uint32_t> hundred(101);
    for (std::uint32_t i = 0; i <= 100; ++i) hundred[i] = 100 - i;
    // 101 values, sorted to 0..100, return exactly 1, 5, 25, 50, 75, 95, 99, so these are the
    // percentiles taken, whatever order the input came in.
    EXPECT_EQ(filter::percentiles(hundred), (std::vector<std::uint32_t>{1, 5, 25, 50, 75, 95, 99}));
    EXPECT_EQ(filter::percentiles(std::vector<double>{0.5, 0.25, 1.0, 0.75}),
              (std::vector<double>{0.25, 0.25, 0.25, 0.5, 0.75, 0.75, 0.75}));
    EXPECT_EQ(filter::percentiles(std::vector<double>{}), std::vector<double>{});
}

TEST(Distributions, WithAndWithoutTable) {
    // Votes 1..5; expectations 4, 5, 6, 0, 10 with k_min 5: three ratios.
    Scene s = scene({1, 2, 3, 4, 5}, {{4, 4}, {5, 1}, {6, 3}, {0, 0}, {10, 10}});
    // Ratios here are 1/5 = 0.2, 3/6 = 0.5 and 10/10 = 1.0; the voxels with 4 and 0 expectations
    // are below k_min and give none.
    FilterParams p = ratio_params();
    auto d = filter::distributions(s.votes, &s.table, p);
    // Vote counts 1..5 give 1, 1, 2, 3, 4, 4, 4: each percentile takes one of the sorted values,
    // with no interpolation.
    EXPECT_EQ(d.frames, (std::vector<std::uint32_t>{1, 1, 2, 3, 4, 4, 4}));
    EXPECT_EQ(d.ratio_count, 3u);
    EXPECT_EQ(d.ratios, (std::vector<double>{0.2, 0.2, 0.2, 0.5, 0.5, 0.5, 0.5}));
    // The expected summary takes all five voxels, k_min aside: from sorted 0, 4, 5, 6, 10 it gives
    // 0, 0, 4, 5, 6, 6, 6.
    EXPECT_EQ(d.expected, (std::vector<std::uint32_t>{0, 0, 4, 5, 6, 6, 6}));

    // Without a table only the vote summary can be made.
    d = filter::distributions(s.votes, nullptr, p);
    EXPECT_EQ(d.frames.size(), 7u);
    EXPECT_TRUE(d.ratios.empty());
    EXPECT_TRUE(d.expected.empty());
    EXPECT_EQ(d.ratio_count, 0u);

    // Every voxel below k_min: no ratios, the expected list stays.
    p.k_min = 100;
    // Raising k_min to 100 leaves no ratio to summarise, but the expected summary still holds all
    // seven values.
    d = filter::distributions(s.votes, &s.table, p);
    EXPECT_EQ(d.ratio_count, 0u);
    EXPECT_TRUE(d.ratios.empty());
    EXPECT_EQ(d.expected.size(), 7u);
}

// --- sanity codes ---------------------------------------------------------------

struct SanityCase {
    // total and kept are point counts; the removed share is 1 - kept / total.
    const char* name;
    std::uint64_t total, kept;
    std::uint32_t frames;
    std::vector<filter::SanityCode> want;
};

class SanityTest : public ::testing::TestWithParam<SanityCase> {};

// Only the two point totals are set; every other count keeps its default.
TEST_P(SanityTest, Codes) {
    const SanityCase& c = GetParam();
    filter::FilterCounts n;
    n.points_total = c.total;
    n.points_static = c.kept;
    EXPECT_EQ(filter::sanity_check(n, c.frames), c.want);
}

// The removed share decides code 0: 65% and 55% removed give it, while exactly half does not; the
// frame count changes the result when no points exist (11 frames gives 1, 10 gives 2) and for
// 0.05% removed (8 frames gives 2, 20 gives 1); where two codes apply they come in ascending
// order.
INSTANTIATE_TEST_SUITE_P(
    Rules, SanityTest,
    ::testing::Values(SanityCase{"no_points_many_frames", 0, 0, 11, {1}},
                      SanityCase{"no_points_few_frames", 0, 0, 10, {2}},
                      SanityCase{"removed_65_percent", 100, 35, 50, {0, 2}},
                      SanityCase{"removed_55_percent", 100, 45, 50, {0}},
                      SanityCase{"removed_half_exactly", 100, 50, 50, {}},
                      SanityCase{"removed_20_percent", 100, 80, 50, {}},
                      SanityCase{"removed_5_percent_exactly", 100, 95, 50, {}},
                      SanityCase{"removed_4_percent", 100, 96, 50, {2}},
                      SanityCase{"removed_0_05_percent_8_frames", 10000, 9995, 8, {2}},
                      SanityCase{"removed_0_05_percent_20_frames", 10000, 9995, 20, {1}},
                      SanityCase{"removed_0_1_percent_20_frames", 1000, 999, 20, {2}},
                      SanityCase{"removed_all", 100, 0, 50, {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
