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

// The best placement distinct from the chosen one, and how much of the
// cloud it explains.
struct Rival {
    icp::Pose4Dof pose;
    double score = 0;      // its share on the search's lattice
    double explained = 0;  // share of the whole cloud within kExplainedDistance of the scan
    double off_scan = 0;   // share of the whole cloud farther than kOffDistance from every scan sample
    std::optional<icp::IcpResult> refined;  // its refinement, when that stayed distinct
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
    // Share of the whole cloud just off the scan, its depth noise averaged
    // (surface_near_miss) at `transform`.
    double near_miss = std::numeric_limits<double>::quiet_NaN();
    // Share of the whole cloud more than kOffDistance outside the room the
    // scan holds (scan_extent) at `transform`.
    double beyond = std::numeric_limits<double>::quiet_NaN();
    // The area (m²) of the largest level surface of the cloud lying farther
    // than kOffDistance from every scan sample at `transform`
    // (off_scan_level_area).
    double level_area = std::numeric_limits<double>::quiet_NaN();
    std::optional<Rival> rival;  // none when no search ran
    // Whether the judgement warned: too little explained, or a rival close.
    bool warned = false;

    std::string to_json() const;
};

inline constexpr std::uint64_t kSeed = 20250420;

// "[x y z] .. [x y z]": the smallest and largest coordinates, two decimals,
// NaN coordinates passed over.
std::string bounds_text(const std::vector<std::array<double, 3>>& pts);

// The refinement both scan checks run on every starting pose.
inline constexpr icp::IcpParams kIcpParams{60, 0.6, 0.08, 0.7, 0.0001, 0.001, 30000};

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

// A refinement is judged by the share of the cloud it places within this
// distance of the scan's surface (of a sample's tangent plane, the sample
// no farther than twice this).
inline constexpr double kExplainedDistance = 0.05;
// The judgement looks at an even sample of at most this many of the
// cloud's points.
inline constexpr std::uint64_t kJudgedPoints = 200000;
// A point farther than this from every scan sample lies off the scan: not a
// surface seen a little off, but one the scan does not have there.
inline constexpr double kOffDistance = 0.25;
// Other placements whose search score reaches this share of the best are
// refined as well.
inline constexpr double kCloseRival = 0.9;
// Placements at least this far apart in yaw (radians) or horizontally
// (metres) are distinct.
inline constexpr double kDistinctYaw = 0.17453292519943295;
inline constexpr double kDistinctOffset = 0.5;
// The judgement. A fit is poorly explained when less than kMinExplained
// of the cloud lies within kExplainedDistance of the scan, or when more
// than kMaxNearMiss lies just off it (between kExplainedDistance and
// kOffDistance, as surface_near_miss counts it), however much it explains:
// points far off the scan
// are mostly things the scan does not hold (a person who walked through,
// stray depth), while surfaces that nearly meet the scan's but not quite
// are what a wrong placement, or the scan of a like room, leaves. A fit
// whose best distinct rival explains within kRivalMargin of it is
// ambiguous.
inline constexpr double kMinExplained = 0.8;
inline constexpr double kWellExplained = 0.94;
// A fit explaining less than kWellExplained is where the search's score
// tells placements apart least (a partial view, a mover kept): up to
// kThoroughStarts of the close placements are then refined, not only the
// few that --candidates asks for.
inline constexpr std::uint64_t kThoroughStarts = 24;
inline constexpr double kMaxNearMiss = 0.01;
// Depth noise scatters the points of a surface placed right to either side
// of the scan's, some of them farther than kExplainedDistance (the far
// walls of a heavily compressed capture); a surface placed a little off
// lies off the scan as a whole. A point just off the scan is a near miss
// only when the mean of the cloud's points within kNoiseRadius of it lies
// off the scan as well.
inline constexpr double kNoiseRadius = 0.15;
// A capture made in the scanned room sees past the scan's walls, floor and
// ceiling only through an opening, and what it sees that the scan lacks is
// mostly a thing that moved: a person, a box. The cloud of another room,
// placed with the scanned room's floor and furniture in place, leaves its
// own ceiling above or below the scan's, or its walls past them. A fit
// explaining less than kWellExplained is poorly explained too when more
// than kMaxBeyond of the cloud lies more than kOffDistance outside the
// scan's extent, or when a level surface of the cloud of kMaxLevelArea or
// more lies farther than kOffDistance from every scan sample.
inline constexpr double kMaxBeyond = 0.01;
inline constexpr double kMaxLevelArea = 2.0;  // m²
// A level surface is sought in layers kLevelLayer thick, two at a time,
// over columns kLevelColumn square; a column counts when it holds at least
// kLevelMinPoints of the judged points there, so that stray depth scattered
// through the room makes no surface.
inline constexpr double kLevelLayer = 0.1;
inline constexpr double kLevelColumn = 0.2;
inline constexpr std::uint64_t kLevelMinPoints = 4;
inline constexpr double kRivalMargin = 0.0075;

// The starting poses of the refinement from the search's best of every yaw:
// the best, then the other distinct placements (best first) that score at
// least kCloseRival of it, `keep` at most (at least one).
std::vector<placement::Placement> pick_starts(std::vector<placement::Placement> per_yaw, std::uint64_t keep);

// Whether a fit with these shares (within kExplainedDistance, and the near
// misses surface_near_miss counts) is poorly explained by the rule above.
bool poorly_explained(double explained, double near_miss);
// Whether a fit explaining this share leaves too much of the cloud
// (`beyond`) outside the scan's extent, or too large a level surface
// (`level_area`, m²) off the scan, by the rule above.
bool holds_what_scan_lacks(double explained, double beyond, double level_area);

// Whether two poses are distinct by the limits above.
bool distinct(const icp::Pose4Dof& a, const icp::Pose4Dof& b);

// Every k-th point from the first, k = ⌈n / most⌉: never more than `most`.
std::vector<std::array<double, 3>> even_sample(const std::vector<std::array<double, 3>>& points, std::uint64_t most);

// The share of `cloud`, placed by `pose`, that lies within
// kExplainedDistance of the scan samples' surface; with `off`, also the
// share farther than kOffDistance from every sample.
double explained_share(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                       const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                       workers::Pool& pool, double* off = nullptr);

// The share of `cloud`, placed by `pose`, that lies between
// kExplainedDistance of the scan samples' surface and kOffDistance of every
// sample while the mean of its points within kNoiseRadius does too: the
// near misses once depth noise is averaged out. A point with no other
// point near it is judged alone.
double surface_near_miss(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                         const std::vector<bvh::OrientedPoint>& samples, const icp::Pose4Dof& pose,
                         workers::Pool& pool);

// The share of `cloud`, placed by `pose`, that lies more than kOffDistance
// outside `extent`.
double beyond_share(const std::vector<std::array<double, 3>>& cloud, const scan_extent::Extent& extent,
                    const icp::Pose4Dof& pose, workers::Pool& pool);

// The area (m²) of the largest level surface of `cloud`, placed by `pose`,
// that lies farther than kOffDistance from every scan sample: the most
// columns, kLevelColumn square, holding kLevelMinPoints or more such points
// within one pair of adjacent layers kLevelLayer thick.
double off_scan_level_area(const std::vector<std::array<double, 3>>& cloud, const icp::NearestIndex& index,
                           const icp::Pose4Dof& pose, workers::Pool& pool);

// The last refinement of a chosen fit: a short one from it that keeps every
// correspondence, from 20 cm down to 5 cm, over up to 15,000 points; it
// stops once a step moves the fit less than a millimetre and a hundredth of
// a degree, far finer than the 5 cm its share is judged by.
inline constexpr icp::IcpParams kPolishParams{30, 0.2, 0.05, 1.0, 0.001, 0.01, 15000};
// The polished fit, when it explains more of `cloud` than `fit` does.
std::optional<icp::IcpResult> polish(const std::vector<std::array<double, 3>>& cloud,
                                     const std::vector<bvh::OrientedPoint>& samples, const icp::IcpResult& fit,
                                     const icp::NearestIndex& index, workers::Pool& pool);

// A yaw in radians brought into (−π, π], the same turn.
double wrap_yaw(double yaw);
// A yaw in radians as the degrees reports and the JSON show, in
// (−180, 180]: a turn a hair above −180 degrees, which would print as
// −180, is shown as 180.
double yaw_degrees(double yaw);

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
