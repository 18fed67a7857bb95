// Four-degree-of-freedom (yaw about +Y and a translation) point-to-plane ICP
// with a shrinking correspondence distance and trimmed correspondences, and
// the hash grid that answers its nearest-target queries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

// `rms`, `median`, `overlap` and `correspondences` are measured at `pose`,
// with the correspondence distance of the last step taken; `iterations`
// counts the steps taken.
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

// Work done by one nearest-target query: the tree nodes it opened and the
// targets whose distance it measured.
struct QueryStats {
    std::uint64_t nodes = 0;
    std::uint64_t points = 0;
};

// Answers the same queries as PointGrid::nearest with a given cell edge,
// without rebuilding a grid per iteration: a k-d tree over the targets is
// built once, and ties between equally distant targets are broken by the
// order in which the grid would have visited them (cell offset, then index),
// so both give identical results. The grid's cells hold hundreds of points
// once the cell edge is tens of centimetres, which makes the 27-cell scan
// the cost of the whole refinement.
//
// A subtree is passed over when its bounding box lies farther from the query
// than the best target so far, so a query some way off a dense flat patch
// opens only the few nodes next to its foot point, not every node whose
// split plane lies within reach.
class NearestIndex {
public:
    explicit NearestIndex(const std::vector<OrientedPoint>& targets);
    // With `tied`, also says whether another target the grid would have
    // weighed lies exactly as far as the one returned: only then can the
    // order of visit, which the cell edge sets, decide between them.
    std::optional<std::pair<std::uint64_t, double>> nearest(const Vec3& query, double max_distance, double cell,
                                                            QueryStats* stats = nullptr,
                                                            bool* tied = nullptr) const;

private:
    struct Node {
        Vec3 lo{};  // bounding box of the node's finite coordinates
        Vec3 hi{};
        std::uint32_t begin = 0, end = 0;  // leaf range in order_
        std::uint32_t left = 0, right = 0;
        bool leaf = true;
    };
    std::uint32_t build(std::uint32_t begin, std::uint32_t end);
    double box_gap2(const Node& n, const Vec3& q) const;
    const std::vector<OrientedPoint>* points_;
    std::vector<std::uint32_t> order_;
    std::vector<Vec3> placed_;  // the targets' points in leaf order: a leaf reads them in one run
    std::vector<Node> nodes_;
};

// How firmly a set of point-to-plane correspondences fixes each direction of
// a four-degree-of-freedom step: the eigen-decomposition of their normal
// matrix, the step written as (yaw about the points' horizontal centre
// times `radius`, tx, ty, tz), so that turning and sliding are weighed in
// the same unit (metres at the cloud's rim). Divided by the number of
// correspondences, an eigenvalue is the share of the surface the points lie
// on that faces that direction: near 1 for the normal of a lone wall, near 0
// along a corridor's axis or across a floor.
struct Stiffness {
    std::array<double, 4> values{};                 // ascending
    std::array<std::array<double, 4>, 4> vectors{};  // unit eigenvector of each value: (yaw·radius, tx, ty, tz)
    Vec3 centre{};                                  // the points' mean; the yaw turns about its vertical
    double radius = 0;                              // RMS horizontal distance of the points from it (at least 1e-3)
    std::uint64_t count = 0;
};

// The stiffness of placed points against the unit normals of the scan
// surface each meets (points[i] against normals[i]).
Stiffness stiffness(const std::vector<Vec3>& points, const std::vector<Vec3>& normals);

// Eigenvalues (ascending) and unit eigenvectors of a symmetric 4x4 matrix, by
// cyclic Jacobi rotations: the same answer on every machine.
void eigen_sym4(const double a[4][4], std::array<double, 4>& values, std::array<std::array<double, 4>, 4>& vectors);

// A step direction the correspondences fix with less than this share of the
// stiffest direction's stiffness is not taken: nothing the cloud sees holds
// it, so a step there follows noise, however far (a cloud of a corridor's
// middle would slide out of the scan in one iteration).
inline constexpr double kFreeRatio = 1e-4;

// Called after every completed iteration of a refinement with the number of
// iterations done; may be called from a worker thread.
using IterationHook = std::function<void(std::uint64_t done)>;

std::optional<IcpResult> refine(const std::vector<Vec3>& source, const std::vector<OrientedPoint>& target,
                                const Pose4Dof& start, const IcpParams& params,
                                const IterationHook& on_iteration = {});
// The same with the targets' index built once by the caller (`index` must
// be built over `target`): several refinements against one scan share it.
std::optional<IcpResult> refine(const std::vector<Vec3>& source, const std::vector<OrientedPoint>& target,
                                const NearestIndex& index, const Pose4Dof& start, const IcpParams& params,
                                const IterationHook& on_iteration = {});

}  // namespace icp
