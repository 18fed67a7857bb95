// Voxel occupancy and visibility filter: the evidence the static-cloud build
// gathers per voxel, the per-frame visibility test, the rule that turns the
// evidence into the set of static voxels, the percentile summaries and the
// sanity codes the build words as warnings.
//
// Nothing here reads files, keeps time, prints or fails. Voxels are named by
// the packed key of core/types.hpp; every operation that walks the voxels
// takes the keys in ascending order, so no hash order ever reaches a result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace filter {

// Open-addressing hash map from voxel key to a count of distinct frames, and
// the stamp of the last frame that counted (see add_each).
//
// Pass 1 updates it once per distinct voxel of every frame of the take, so it
// is a flat power-of-two table with linear probing, keys, counts and stamps
// in parallel arrays: probes scan only the dense key array, and nothing is
// allocated per entry. Voxel keys never have bit 63 set; the all-ones key
// marks an empty slot and, should anyone store it anyway, is kept aside so
// the map stays general.
class VoteMap {
public:
    VoteMap() = default;

    // Adds n to the key's count, inserting it at 0 first when missing.
    void add(std::uint64_t key, std::uint32_t n = 1);
    // Adds 1 for every key of the list (a repeated key counts each time).
    // Faster than add() one by one: the slots are fetched ahead.
    void add_each(const std::vector<std::uint64_t>& keys);
    // The same, and stamps every key of the list with `stamp`: the frames of
    // a take come in order, so a key's stamp names the last frame that hit it.
    void add_each(const std::vector<std::uint64_t>& keys, std::uint32_t stamp);
    // The key's stamp, or 0 when the key is missing or was never stamped.
    std::uint32_t stamp(std::uint64_t key) const;
    // The key's count, inserted at 0 when missing.
    std::uint32_t& operator[](std::uint64_t key);
    // The key's count, or 0 when the key is missing.
    std::uint32_t get(std::uint64_t key) const;
    // Pointer to the key's count, or null when the key is missing.
    const std::uint32_t* find(std::uint64_t key) const;
    bool contains(std::uint64_t key) const { return find(key) != nullptr; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();
    // Empties the map but keeps its table, for a fill about as large.
    void clear_keeping_table();
    // Makes room for n keys without rehashing.
    void reserve(std::size_t n);

    // The keys present, ascending.
    std::vector<std::uint64_t> sorted_keys() const;
    // The entries (key, count), ascending by key.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted_entries() const;
    // The keys ascending and their stamps in the same order.
    std::pair<std::vector<std::uint64_t>, std::vector<std::uint32_t>> sorted_stamps() const;

    // Calls f(key, count) for every entry in table order, which is arbitrary:
    // use it only for order-free work (sums, minima, maxima).
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] != kEmpty) f(keys_[i], counts_[i]);
        if (has_empty_key_) f(kEmpty, empty_key_count_);
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    // What entry() returns for the aside key.
    static constexpr std::size_t kAside = ~std::size_t{0};
    std::size_t slot_of(std::uint64_t key) const;
    // The key's slot, inserting it with count and stamp 0 when missing.
    std::size_t entry(std::uint64_t key);
    std::uint32_t& count_at(std::size_t slot) { return slot == kAside ? empty_key_count_ : counts_[slot]; }
    std::uint32_t& stamp_at(std::size_t slot) { return slot == kAside ? empty_key_stamp_ : stamps_[slot]; }
    template <bool Stamped>
    void add_each_impl(const std::vector<std::uint64_t>& keys, std::uint32_t stamp);
    // (key, slot) of every entry but the aside key, ascending by key.
    std::vector<std::pair<std::uint64_t, std::size_t>> sorted_slots() const;
    void grow();
    void rehash(std::size_t capacity);

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> counts_;
    std::vector<std::uint32_t> stamps_;
    std::size_t size_ = 0;  // entries, the aside key included
    std::size_t mask_ = 0;
    bool has_empty_key_ = false;
    std::uint32_t empty_key_count_ = 0;
    std::uint32_t empty_key_stamp_ = 0;
};

// The filter's parameters, built once by the build from its options.
struct FilterParams {
    std::optional<std::uint32_t> min_frames;  // fixed vote threshold; none = automatic
    double voxel = 0.05;                      // voxel edge, metres
    double auto_fraction = 0.05;              // share of the used frames the automatic threshold asks for
    double auto_cap_seconds = 1.0;            // the automatic threshold's ceiling, in seconds of video
    double fps = 30.0;                        // frame rate of the take
    double ratio_min = 0.5;                   // smallest observed/expected ratio that keeps a voxel
    double occlusion_tau = 0.1;               // occlusion tolerance, metres
    double observation_tau = 0.05;            // observation tolerance, metres
    std::uint32_t min_frames_floor = 3;       // the automatic threshold's floor
    std::uint32_t k_min = 5;                  // expectations a voxel needs before its ratio is trusted
    std::uint32_t through_min = 3;            // later frames that must see through a voxel for it to be gone
    std::uint32_t wide_min = 2;               // fewer suffice when each saw far past it (see VisibilityTable)
    double wide_factor = 3.0;                 // how many times its margin a see-through must clear it by for that
    bool visibility = true;                   // the visibility pass ran
};

// The occupied voxels in ascending key order with their centres and the
// stamps of the last frames that hit them, same order.
struct VoxelCentres {
    std::vector<std::uint64_t> keys;
    std::vector<std::array<double, 3>> centres;
    std::vector<std::uint32_t> last_hit;
};

// Pass-1 evidence: per voxel, the number of distinct frames that hit it.
struct OccupancyVotes {
    std::vector<std::uint64_t> keys;  // scratch: the current frame's keys
    VoteMap votes;                    // voxel key -> distinct frames (each >= 1)
    double voxel = 0.05;              // voxel edge, metres
    std::uint64_t points = 0;         // back-projected points offered
    std::uint64_t outside = 0;        // points that had no voxel key
    std::uint32_t frames = 0;         // frames that contributed
    std::vector<std::uint64_t> sort_scratch;  // reused by count_frame_keys

    OccupancyVotes() = default;
    explicit OccupancyVotes(double voxel_edge) : voxel(voxel_edge) {}

    // Counts one frame: sorts and de-duplicates `keys` and adds one vote to
    // each distinct key; does not touch points, outside or frames. With a
    // stamp (the frame's, see FrameView::stamp) the keys also remember it as
    // the last frame that hit them.
    void count_frame_keys();
    void count_frame_keys(std::uint32_t stamp);

    // Sorts a frame's keys ascending and drops repeats (scratch is reused
    // memory); count_frame_keys is this followed by votes.add_each(keys).
    static void sort_unique(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch);

    // The occupied keys ascending, their voxel centres and last stamps.
    VoxelCentres centres() const;
};

// One depth frame as the visibility test sees it, lent for one call.
struct FrameView {
    const types::CameraSample& sample;    // pose of the frame
    const types::Intrinsics& intrinsics;  // already scaled to the depth image
    const types::DepthFrame& frame;
    double near = 0.0;  // depth window, metres, both ends inclusive
    double far = 0.0;
    // The frame's place in the take, the stamp pass 1 gave the voxels it
    // hit: frames later in the take have larger stamps. 0 leaves the frame's
    // place unknown: it then counts no see-through (VisibilityTable::through).
    std::uint32_t stamp = 0;
    // The largest depth a pixel rejected only for lying beyond `far` can
    // hold: a pixel without valid depth whose depth lies in (far, far_reading]
    // measured a surface past the window, which says the ray met nothing
    // before it (a see-through), though not where. Depths of pixels that
    // carry no measurement at all must lie outside that interval: above it
    // for the code at the far end of the scale, where a surface past the
    // full scale lands as well as a hole, at or below `far` for any other.
    // Not above `far`: no such readings, and no far-end pixel either.
    double far_reading = 0.0;
};

// How the projections of voxels into frames came out.
struct ProjectionTallies {
    std::uint64_t off_image = 0;     // projected outside the image
    std::uint64_t behind = 0;        // behind the camera
    std::uint64_t out_of_range = 0;  // outside the depth window
    std::uint64_t occluded = 0;      // hidden behind nearer measured surface
    std::uint64_t oblique = 0;       // tolerance band widened for a slope (overlaps)
    std::uint64_t no_depth = 0;      // pixel without valid depth
    ProjectionTallies& operator+=(const ProjectionTallies& o);
};

// Pass-2 evidence, one entry per occupied voxel in ascending key order, and
// the projection tallies of every frame accumulated so far.
//
// Beside the ratio of observed to expected, a voxel is judged by what came
// after the last frame that put a point into it: `through` counts the frames
// since (stamp above `last_hit`, taken in stamp order) whose measured depth
// lies clearly beyond the voxel, as when the space something stood in is
// seen through once it has gone. Clearly: beyond the voxel's far side (half
// its space diagonal past the centre) by more than the occlusion tolerance
// times the steepest slope of the surface seen there, on the centre's ray
// and on eight rays around it as far out as the voxel's corners, so that a
// sloped or grazed surface, whose depth runs on past a voxel next to it, the
// rim of a thing the voxel holds, and depth noise never count; a nearer
// depth (the voxel hidden) is no see-through either. A reading past the
// depth window (FrameView::far_reading) counts as beyond. A far-end pixel
// (no measurement, depth above far_reading) counts as beyond the nearest
// reading past the window that its row and column meet, when every one they
// meet is past the window and two at least are; a pixel with no measurement
// otherwise never counts. Of these see-throughs, `wide` counts those whose
// depth on the centre's ray and on every one of the eight lies beyond the
// centre by more than wide_factor times the centre's margin: a place seen
// far past, as where a thing stood in open space, where the few frames of
// the end of a take that look at it again say as much as more frames that
// see just past it. A frame whose depth agrees with the voxel starts both
// counts again.
struct VisibilityTable : ProjectionTallies {
    std::vector<std::uint32_t> expected;  // frames that should have seen the voxel
    std::vector<std::uint32_t> observed;  // of those, frames whose depth agreed
    std::vector<std::uint32_t> last_hit;  // stamp of the last frame that hit the voxel
    std::vector<std::uint16_t> through;   // later frames that saw through it since (saturating)
    std::vector<std::uint16_t> wide;      // of those, frames that saw far past it (saturating)
    std::uint32_t frames = 0;             // frames accumulated

    VisibilityTable() = default;
    // A table for `voxels` occupied voxels, every count zero and no frame
    // known to have hit them.
    explicit VisibilityTable(std::size_t voxels)
        : expected(voxels, 0), observed(voxels, 0), last_hit(voxels, 0), through(voxels, 0), wide(voxels, 0) {}
    // A table for the voxels whose last stamps are given (VoxelCentres::last_hit).
    explicit VisibilityTable(std::vector<std::uint32_t> last)
        : expected(last.size(), 0),
          observed(last.size(), 0),
          last_hit(std::move(last)),
          through(last_hit.size(), 0),
          wide(last_hit.size(), 0) {}

    // Projects every centre into the frame and tallies the outcome. `centres`
    // must be those of OccupancyVotes::centres, one per table entry.
    void accumulate(const std::vector<std::array<double, 3>>& centres, const FrameView& view,
                    const FilterParams& params);

    // The projection tallies of one frame over some of the voxels.
    using Tallies = ProjectionTallies;
    // accumulate() for the voxels [begin, end) alone: updates their expected,
    // observed and see-through counts and returns the tallies, leaving the table's
    // counters and frame count to add(). Disjoint ranges of one frame may run
    // on different threads; accumulate() is one full range plus add().
    Tallies accumulate_range(const std::vector<std::array<double, 3>>& centres, const FrameView& view,
                             const FilterParams& params, std::size_t begin, std::size_t end);
    // Adds one frame's tallies and counts the frame.
    void add(const Tallies& t);
};

struct FilterCounts {
    std::uint64_t total = 0;          // occupied voxels
    std::uint64_t is_static = 0;      // voxels kept
    std::uint64_t by_ratio = 0;       // judged by the visibility ratio
    std::uint64_t by_count = 0;       // judged by the vote threshold
    std::uint64_t rescued = 0;        // kept by ratio, the threshold would have removed
    std::uint64_t killed = 0;         // removed by ratio, the threshold would have kept
    std::uint64_t vacated = 0;        // removed as seen through since last hit, ratio or count would have kept
    std::uint64_t points_total = 0;   // filled by the build after pass 3
    std::uint64_t points_static = 0;  // filled by the build after pass 3
    std::uint32_t min_frames = 0;     // the vote threshold used
};

struct FilterDecision {
    std::vector<std::uint64_t> static_keys;  // ascending
    FilterCounts counts;

    // Whether the key is static (binary search in static_keys).
    bool contains(std::uint64_t key) const;
};

struct FilterDistributions {
    std::vector<std::uint32_t> frames;    // 7 percentiles of the votes, or empty
    std::vector<double> ratios;           // 7 percentiles of observed/expected, or empty
    std::vector<std::uint32_t> expected;  // 7 percentiles of the expectations, or empty
    std::uint64_t ratio_count = 0;        // voxels that had a ratio
};

// Sanity codes of sanity_check.
using SanityCode = std::uint8_t;
inline constexpr SanityCode kOverHalfRemoved = 0;      // over half of the points removed
inline constexpr SanityCode kAlmostNothingRemoved = 1; // almost nothing removed
inline constexpr SanityCode kRemovalOutsideBand = 2;   // removal outside the band real captures show

// The percentiles taken, in order.
inline constexpr std::array<double, 7> kPercentiles{0.01, 0.05, 0.25, 0.5, 0.75, 0.95, 0.99};

// Widening limit of the tolerance bands: occlusion_tau over half a voxel's
// space diagonal, at least 1 (also when the quotient is not a number).
double widening_limit(const FilterParams& params);

// Slope factor of the valid pixel (col, row): how much a sloped surface there
// widens the tolerance bands, from the smaller one-sided depth steps to the
// usable neighbours, capped at `limit`. 1 on a surface facing the camera,
// and for a pixel outside the frame.
double slope_factor(const types::DepthFrame& frame, std::size_t col, std::size_t row, double fx,
                    double fy, double limit);

// The vote threshold the decision uses for these votes.
std::uint32_t vote_threshold(const OccupancyVotes& votes, const FilterParams& params);

// Frames that must have seen through a voxel since the last frame that hit
// it before it counts as left: through_min, and at least 1.
std::uint32_t through_threshold(const FilterParams& params);
// The same for frames that saw far past it: wide_min, and at least 1.
std::uint32_t wide_threshold(const FilterParams& params);

// Which voxels are static. Without a table (or with params.visibility false)
// every voxel is judged by its vote count. With one, a voxel the ratio or the
// count keeps is still removed when through_threshold(params) frames or more
// saw through it since the last frame that hit it, or wide_threshold(params)
// frames or more saw far past it (counted as vacated).
FilterDecision decide(const OccupancyVotes& votes, const VisibilityTable* visibility,
                      const FilterParams& params);

FilterDistributions distributions(const OccupancyVotes& votes, const VisibilityTable* visibility,
                                  const FilterParams& params);

// Seven percentiles (kPercentiles) of the values, nearest-rank below; empty
// input gives an empty result.
std::vector<std::uint32_t> percentiles(std::vector<std::uint32_t> values);
// The same rule on doubles (sorted in the IEEE total order).
std::vector<double> percentiles(std::vector<double> values);

// Sanity codes for the completed counts and the used-frame count.
std::vector<SanityCode> sanity_check(const FilterCounts& counts, std::uint32_t frames);

}  // namespace filter
