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

#include "core/bvh.hpp"
#include "core/icp.hpp"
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

struct Alignment {
    icp::Pose4Dof transform;
    std::string cloud_up_axis = "y";
    double coarse_score = 0;
    std::uint64_t cloud_points = 0;
    std::uint64_t scan_samples = 0;
    icp::IcpResult icp;

    std::string to_json() const;
};

inline constexpr std::uint64_t kSeed = 20250420;

// "[x y z] .. [x y z]": the smallest and largest coordinates, two decimals,
// NaN coordinates passed over.
std::string bounds_text(const std::vector<std::array<double, 3>>& pts);

// The refinement both scan checks run on every starting pose.
inline constexpr icp::IcpParams kIcpParams{60, 0.6, 0.08, 0.7, 0.0001, 0.001, 30000};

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
