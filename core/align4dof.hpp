// Coarse yaw-and-translation search over height maps: levels two point sets
// by their floors, scores poses by height agreement seen from above, and
// returns a few distinct starting poses for ICP, best first.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace align4dof {

using Vec3 = std::array<double, 3>;

// The defaults are the room-scale values both alignment commands use.
struct CoarseParams {
    double cell = 0.4;
    double yaw_step_deg = 6.0;
    double search_radius = 8.0;
    double fine_cell = 0.12;
    double fine_yaw_step_deg = 1.0;
    double height_tol = 0.3;
    std::uint64_t max_source_points = 4000;
    std::uint64_t keep = 5;
    // Distinct coarse poses searched on the fine grid, of which the best
    // `keep` are returned (never fewer than `keep`). On the coarse grid the
    // right pose of a long room can rank below a dozen half and quarter
    // turns that all score about alike; the fine grid tells them apart.
    std::uint64_t fine_pool = 30;
    // Vertical offsets searched: 1 takes the floors' offset alone; more adds
    // the strongest other matches of the two height profiles (see
    // height_offsets), each searched like the first, and keeps the best
    // poses of all.
    std::uint64_t height_offsets = 1;
    // Leaves the floors' offset out of the search (it counts towards
    // height_offsets all the same): for a second search after the floors'
    // offset alone gave no usable placement. Nothing is searched, and no
    // candidate returned, when the height profiles offer no other offset.
    bool other_offsets_only = false;
};

struct CoarseCandidate {
    double yaw = 0;
    double tx = 0;
    double ty = 0;
    double tz = 0;
    double score = 0;
    std::uint64_t scored = 0;
};

// Most cells a height grid, and most poses a search, may hold: a stray
// vertex kilometres away or a mesh in millimetres would otherwise ask for
// tens of gigabytes.
inline constexpr std::uint64_t kMaxGridCells = 64ull << 20;
inline constexpr std::uint64_t kMaxCandidates = 16ull << 20;

struct HeightGrid {
    std::vector<double> heights;  // x-major: (i, k) at i * nz + k; NaN when empty
    double cell = 0;
    std::uint64_t nx = 0;
    std::uint64_t nz = 0;
    std::uint64_t occupied = 0;
    std::int32_t min_ix = 0;
    std::int32_t min_iz = 0;

    // Points that are not finite or out of reach (types::within_reach) are
    // left out. Fails (with the grid's size in the message) when the points
    // span more cells than kMaxGridCells.
    static std::expected<HeightGrid, std::string> build(const std::vector<Vec3>& points, double cell);
};

// Heights that are not finite or out of reach are left out; none when no
// height is left.
std::optional<double> estimate_floor_height(const std::vector<Vec3>& points, double cell);

// Up to `count` vertical offsets (added to the source's heights) at which
// the source's height histogram best matches the target's, strongest first:
// the peaks of the cross-correlation of the two histograms (bins of `bin`
// metres, each histogram normalised to a total of 1), at least three bins
// apart. Heights that are not finite or out of reach
// (types::kFarthestCoordinate) are left out. Empty when either set holds no
// height left.
std::vector<double> height_offsets(const std::vector<Vec3>& source, const std::vector<Vec3>& target, double bin,
                                   std::uint64_t count);

// Fails when the target or the search range is out of scale for the grids.
std::expected<std::vector<CoarseCandidate>, std::string> coarse_align(const std::vector<Vec3>& source,
                                                                      const std::vector<Vec3>& target,
                                                                      const CoarseParams& params);

// The score of one pose (yaw in radians, then the translation) as the fine
// stage scores it: the share of the subsampled source that lands within
// `height_tol` of the target's height grid of `fine_cell`.
std::expected<double, std::string> score_pose(const std::vector<Vec3>& source, const std::vector<Vec3>& target,
                                              const CoarseCandidate& pose, const CoarseParams& params);

std::vector<CoarseCandidate> dedupe(std::vector<CoarseCandidate> candidates, std::uint64_t keep, double max_angle,
                                    double max_offset);

}  // namespace align4dof
