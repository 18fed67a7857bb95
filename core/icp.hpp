// Four-degree-of-freedom (yaw about +Y and a translation) point-to-plane ICP
// with a shrinking correspondence distance and trimmed correspondences, and
// the hash grid that answers its nearest-target queries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bvh.hpp"

namespace icp {

using bvh::OrientedPoint;
using Vec3 = std::array<double, 3>;

// Maps (x, y, z) to (c·x + s·z + tx, y + ty, c·z − s·x + tz).
struct Pose4Dof {
    double yaw = 0;
    double tx = 0;
    double ty = 0;
    double tz = 0;

    Vec3 apply(const Vec3& p) const;
};

struct IcpParams {
    std::uint64_t iterations = 60;
    double start_distance = 0.6;
    double end_distance = 0.08;
    double trim = 0.7;
    double tol_translation = 0.0001;
    double tol_rotation_deg = 0.001;
    std::uint64_t max_source_points = 30000;
};

struct IcpResult {
    Pose4Dof pose;
    double rms = 0;
    double median = 0;
    double overlap = 0;
    std::uint64_t correspondences = 0;
    std::uint64_t iterations = 0;
    bool converged = false;
};

struct CellKey {
    std::int32_t x, y, z;
    bool operator==(const CellKey&) const = default;
};

struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        std::uint64_t h = static_cast<std::uint32_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint32_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint32_t>(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return h;
    }
};

struct PointGrid {
    const std::vector<OrientedPoint>* points = nullptr;
    std::unordered_map<CellKey, std::vector<std::uint32_t>, CellKeyHash> cells;
    double cell = 1e-6;

    static PointGrid build(const std::vector<OrientedPoint>& targets, double cell);
    std::optional<std::pair<std::uint64_t, double>> nearest(const Vec3& query, double max_distance) const;
    CellKey key_of(const Vec3& p) const;
};

std::optional<IcpResult> refine(const std::vector<Vec3>& source, const std::vector<OrientedPoint>& target,
                                const Pose4Dof& start, const IcpParams& params);

}  // namespace icp
