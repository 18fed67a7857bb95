// The `align` command: finds the yaw-and-translation offset that carries a
// static point cloud onto a room-scan mesh, prints a report and optionally
// writes the result as JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <array>

#include "core/bvh.hpp"
#include "core/icp.hpp"
#include "io/error.hpp"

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

// Refines the cloud onto the scan samples from every start, in start order;
// an entry is empty where the refinement gave nothing.
std::vector<std::optional<icp::IcpResult>> refine_starts(const std::vector<std::array<double, 3>>& cloud,
                                                         const std::vector<bvh::OrientedPoint>& samples,
                                                         const std::vector<icp::Pose4Dof>& starts);

// The refinement that fits best: the lowest median distance per overlap
// (an overlap of 5% or less counts as 5%, so a tiny overlap cannot win by
// matching a few points closely); of equal ratings the earlier start.
std::optional<std::size_t> best_refinement(const std::vector<std::optional<icp::IcpResult>>& results);

// Prints the report to `out` (standard output) and the trust warning to
// `err` (standard error) as it goes.
error::ChainResult<Alignment> run(const Config& config, std::ostream& out, std::ostream& err);
error::ChainResult<Alignment> run(const Config& config);

}  // namespace align
