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

// Prints the report to `out` (standard output) and the trust warning to
// `err` (standard error) as it goes.
error::ChainResult<Alignment> run(const Config& config, std::ostream& out, std::ostream& err);
error::ChainResult<Alignment> run(const Config& config);

}  // namespace align
