// The `align` command: finds the yaw-and-translation offset that carries a
// static point cloud onto a room-scan mesh, prints a report and optionally
// writes the result as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <array>
#include <limits>

#include "core/bvh.hpp"
#include "core/icp.hpp"
#include "core/placement.hpp"
#include "core/scan_extent.hpp"
#include "core/workers.hpp"
#include "io/error.hpp"
#include "pipeline/align_judge.hpp"
#include "pipeline/progress.hpp"

namespace align {

struct Config {
    std::filesystem::path scan;
    std::filesystem::path cloud;
    std::optional<std::filesystem::path> out_json;
    std::uint64_t scan_samples = 150000;
    double search_range = 8.0;
    std::uint64_t candidates = 5;
    bool assume_identity = false;
};

struct Alignment {
    icp::Pose4Dof transform;
    std::string cloud_up_axis = "y";
    double coarse_score = 0;
    std::uint64_t cloud_points = 0;
    std::uint64_t scan_samples = 0;
    icp::IcpResult icp;
    // Share of the whole cloud within kExplainedDistance of the scan at
    // `transform`; not-a-number when not measured.
    double explained = std::numeric_limits<double>::quiet_NaN();
    // Share of the whole cloud farther than kOffDistance from every scan
    // sample at `transform`.
    double off_scan = std::numeric_limits<double>::quiet_NaN();
    // The band (m) the cloud's own depth noise gives (noise_band), and the
    // share of the whole cloud within it of the scan at `transform`.
    double band = std::numeric_limits<double>::quiet_NaN();
    double in_band = std::numeric_limits<double>::quiet_NaN();
    // Share of the whole cloud just off the scan beyond the band, its depth
    // noise averaged, on surfaces of kMinMissArea or more (near_misses,
    // `wide`) at `transform`, and the largest surface (m²) of near misses.
    double near_miss = std::numeric_limits<double>::quiet_NaN();
    double near_largest = std::numeric_limits<double>::quiet_NaN();
    // Share of the whole cloud more than kOffDistance outside the room the
    // scan holds (scan_extent) at `transform`.
    double beyond = std::numeric_limits<double>::quiet_NaN();
    // The area (m²) of the largest level surface of the cloud lying farther
    // than kOffDistance from every scan sample at `transform`
    // (off_scan_level_area).
    double level_area = std::numeric_limits<double>::quiet_NaN();
    // The same over the cloud above the scan's ceiling or below its floor
    // (level_area_past_floor_or_ceiling).
    double level_past = std::numeric_limits<double>::quiet_NaN();
    // The directions the cloud fixes at `transform`, and those it leaves
    // free (fixing).
    Fixing fixing;
    std::optional<Rival> rival;  // none when no search ran
    // The area (m²) of the scan's contents standing where the cloud saw bare
    // floor at `transform` (unmet_contents); not-a-number when not measured.
    double unmet_contents = std::numeric_limits<double>::quiet_NaN();
    // Whether the judgement warned: too little explained, or a rival close.
    bool warned = false;

    std::string to_json() const;
};

inline constexpr std::uint64_t kSeed = 20250420;

// What align keeps of a cloud: the samples its steps use, never the whole
// cloud, so that a take of any length fits in a few megabytes. A file is
// read twice: the first pass counts the points kept and takes their bounds,
// the second keeps the points at the samples' indices (every k-th kept point
// from the first, k = ⌈kept / most⌉ for each sample's most), the same points
// in the same order as sampling a cloud held whole. A cloud that cannot be
// read twice (a pipe) is held whole instead.
struct CloudSample {
    std::uint64_t read = 0;  // vertices the file holds
    std::uint64_t kept = 0;  // those with every coordinate finite and within reach
    std::optional<char> stated;  // the up axis its header states, if any
    std::array<double, 3> lo{}, hi{};  // bounds of the kept points, as used
    // The kept points, as used (+Y-up unless stated +Z-up): the search's
    // sample, the refinement's and the judgement's.
    std::vector<std::array<double, 3>> search, thinned, judged;
};
// Reads the cloud's samples. A file that changes between or during the
// passes (another file renamed over it, rewritten in place, its header or
// size or times changed) is refused: "<path> changed while it was read".
error::ChainResult<CloudSample> read_cloud(const std::filesystem::path& path);
// A test seam: called with the cloud's path between the two passes over it.
using BetweenPasses = std::function<void(const std::filesystem::path&)>;
void set_between_passes_for_testing(BetweenPasses hook);

// "[x y z] .. [x y z]": the smallest and largest coordinates, two decimals,
// NaN coordinates passed over.
std::string bounds_text(const std::vector<std::array<double, 3>>& pts);
// The same of given smallest and largest coordinates.
std::string bounds_text(const std::array<double, 3>& lo, const std::array<double, 3>& hi);

// The search for starting poses: the best placement of the whole window on
// a 10 cm lattice, every 2 degrees, scored by the share of 1,500 of the
// cloud's points within 12 cm of a scan sample, with the floors' height
// offset searched 20 cm either way.
inline constexpr placement::SearchParams kSearchParams{0.1, 0.12, 2.0, 8.0, 2, 1500};

// Heights searched at most: the floors' offset and the best other matches
// of the two height profiles.
inline constexpr std::size_t kSearchHeights = 3;
// The heights the search tries for a cloud, the floors' offset first.
std::vector<double> search_heights(const std::vector<std::array<double, 3>>& cloud,
                                   const std::vector<std::array<double, 3>>& scan, const std::optional<double>& scan_floor,
                                   const placement::SearchParams& sp);

// The starting poses of the refinement from the search's best of every yaw:
// the best, then the other distinct placements (best first) that score at
// least kCloseRival of it, `keep` at most (at least one).
std::vector<placement::Placement> pick_starts(std::vector<placement::Placement> per_yaw, std::uint64_t keep);

// Whether a fit with these shares (within kExplainedDistance, and the near
// Told the iterations completed over all starts and the most there can be.
using RefineProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Refines the cloud onto the scan samples from every start, in start order;
// an entry is empty where the refinement gave nothing. `on_progress` is
// called from one thread at a time, whichever thread refines.
std::vector<std::optional<icp::IcpResult>> refine_starts(const std::vector<std::array<double, 3>>& cloud,
                                                         const std::vector<bvh::OrientedPoint>& samples,
                                                         const std::vector<icp::Pose4Dof>& starts,
                                                         const RefineProgress& on_progress = {});
// The same with a cloud of its own for every start (`clouds[i]` is refined
// from `starts[i]`): the two readings of a cloud whose up axis is unknown
// are refined side by side.
std::vector<std::optional<icp::IcpResult>> refine_starts(
    const std::vector<const std::vector<std::array<double, 3>>*>& clouds,
    const std::vector<bvh::OrientedPoint>& samples, const std::vector<icp::Pose4Dof>& starts,
    const RefineProgress& on_progress = {});

// How well a refinement fits, lower is better: the median distance per
// overlap (an overlap of 5% or less counts as 5%, so a tiny overlap cannot
// win by matching a few points closely).
double fit_rating(const icp::IcpResult& r);

// The refinement that fits best: the lowest fit_rating; of equal ratings
// the earlier start.
std::optional<std::size_t> best_refinement(const std::vector<std::optional<icp::IcpResult>>& results);

// A cloud without an up-axis comment is read both ways up; when the best fit
// of the other reading rates within this factor of the chosen one, the
// readings are too close to call with confidence and the run warns.
inline constexpr double kCloseReadings = 1.25;

// Prints the report to `out` (standard output) and the trust warning to
// `err` (standard error) as it goes; the refinement's advance goes to
// `progress` as phase 1 of 1, "fine", one tick per ICP iteration.
error::ChainResult<Alignment> run(const Config& config, std::ostream& out, std::ostream& err,
                                  progress::Progress& progress);
error::ChainResult<Alignment> run(const Config& config, std::ostream& out, std::ostream& err);
error::ChainResult<Alignment> run(const Config& config);

}  // namespace align
