// The exact search for the placement of a point cloud in a room scan: yaw
// about +Y all round and a horizontal translation over a square window,
// scored by the share of the cloud's sampled points that land near the
// scan's surface in 3D, so that a wall the cloud saw must meet a wall of the
// scan.
//
// Translations lie on a lattice of `cell` metres, and a point's place in the
// scan is the cell it falls in. A cell counts as surface when its centre lies
// within `tolerance` of a scan sample. The score of a pose is the number of
// sampled points landing in surface cells. For every yaw the best translation
// is found by branch and bound: a square of 2^h × 2^h translations is bounded
// by scoring it once on a grid whose every cell holds the maximum of the 2^h
// × 2^h cells starting there, and is skipped when that bound cannot beat the
// best score found so far. The bound never undercounts, so the result is the
// best of the whole window, the same as scoring every pose.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace workers {
class Pool;
}

namespace placement {

using Vec3 = std::array<double, 3>;

struct SearchParams {
    double cell = 0.1;           // lattice step and surface-grid cell, metres
    double tolerance = 0.12;     // a cell centre this near a scan sample is surface
    double yaw_step_deg = 2.0;   // yaws searched: 0, step, 2·step, ... below 360
    double search_radius = 8.0;  // translations searched: ±this in X and in Z
    // Vertical offsets searched: the given height, and this many lattice
    // steps above and below it.
    std::uint64_t vertical_steps = 0;
    std::uint64_t max_source_points = 1500;
};

// One pose of the lattice and its score.
struct Placement {
    double yaw = 0;  // radians
    double tx = 0;
    double ty = 0;
    double tz = 0;
    std::uint64_t hits = 0;    // sampled points landing on surface cells
    std::uint64_t scored = 0;  // sampled points
    std::uint64_t yaw_index = 0;
    std::int64_t a = 0, b = 0, v = 0;  // lattice steps of tx, tz and of ty from the given height
    std::uint64_t height = 0;          // which of the given heights
    double share() const { return scored == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(scored); }
};

// A region of poses left out of a search: yaws within `angle` radians of
// `yaw` whose translation lies within `radius` metres (horizontally) of
// (tx, tz). Used to find the best placement distinct from a chosen one.
struct Exclusion {
    double yaw = 0;
    double tx = 0;
    double tz = 0;
    double angle = 0;
    double radius = 0;
};

// Most cells the surface grid may hold, and most lattice translations a
// window may hold: a stray vertex kilometres away or a mesh in millimetres
// would otherwise ask for gigabytes.
inline constexpr std::uint64_t kMaxCells = 256ull << 20;
inline constexpr std::uint64_t kMaxTranslations = 64ull << 20;

class Search {
public:
    // Fails, naming the sizes, when the scan or the window is out of scale.
    // Scan samples that are not finite or out of reach (types::within_reach)
    // are left out. Cloud points anywhere, finite or not, are scored: one
    // that no pose of the window brings onto the grid is never a hit.
    static std::expected<Search, std::string> build(const std::vector<Vec3>& scan, const SearchParams& params);

    // Every `step`-th point with step = ⌈n / max_source_points⌉: the points
    // a search scores.
    std::vector<Vec3> sample(const std::vector<Vec3>& cloud) const;

    // The best pose of every yaw for the sampled `points`, lifted by `ty`
    // (and the vertical steps about it), in yaw order; a yaw whose window
    // is wholly excluded gives no entry. Of equal scores at one yaw the
    // first reached by the search is kept. Runs the yaws on `pool`; the
    // result does not depend on the number of threads.
    // With `near_only`, only the yaws the exclusion applies to are searched.
    std::vector<Placement> best_per_yaw(const std::vector<Vec3>& points, double ty, workers::Pool& pool,
                                        const std::optional<Exclusion>& exclude = std::nullopt,
                                        bool near_only = false) const;
    // The same over several heights, each with its vertical steps, searched
    // in the order given; of equal scores the earlier height is kept. With
    // a `floor`, a yaw whose best scores fewer hits gives no entry, and the
    // search passes over everything that cannot reach it: the entries that
    // remain are the same as without it.
    std::vector<Placement> best_per_yaw(const std::vector<Vec3>& points, const std::vector<double>& heights,
                                        workers::Pool& pool, const std::optional<Exclusion>& exclude = std::nullopt,
                                        bool near_only = false, std::uint64_t floor = 0) const;

    // A score some pose reaches: the best over all yaws of the first pose
    // the search of each yaw reaches, always descending to the best-bounded
    // square. Cheap, and usually the best score or close to it, so that as
    // a floor it lets the full search pass over most of every wrong yaw.
    std::uint64_t quick_floor(const std::vector<Vec3>& points, const std::vector<double>& heights, workers::Pool& pool,
                              const std::optional<Exclusion>& exclude = std::nullopt) const;

    // The score of one lattice pose, point by point: what the search
    // maximises.
    std::uint64_t hits_at(const std::vector<Vec3>& points, double ty, std::uint64_t yaw_index, std::int64_t a,
                          std::int64_t b, std::int64_t v) const;

    std::uint64_t yaw_count() const { return yaws_; }
    std::int64_t half_width() const { return w_; }
    double yaw_of(std::uint64_t index) const;
    const SearchParams& params() const { return params_; }

private:
    struct Projected {
        std::vector<std::int32_t> x, y, z;  // base cell of each point
    };
    Projected project(const std::vector<Vec3>& points, double ty, double yaw) const;
    Placement search_yaw(const std::vector<Vec3>& points, std::uint64_t yaw_index,
                         const std::vector<double>& heights, const std::optional<Exclusion>& exclude,
                         std::uint64_t floor, bool first_only) const;
    std::uint64_t bound(const Projected& p, int level, std::int64_t a, std::int64_t b, std::int64_t v) const;

    SearchParams params_;
    std::uint64_t yaws_ = 0;
    std::int64_t w_ = 0;
    int top_ = 0;  // level of the root squares
    std::int64_t ox_ = 0, oy_ = 0, oz_ = 0;
    std::int64_t nx_ = 0, ny_ = 0, nz_ = 0;
    // levels_[h]: (nx + 2^h − 1) × ny × (nz + 2^h − 1) bytes, the maximum of
    // the surface grid over the 2^h × 2^h cells from (x − 2^h + 1, z − 2^h + 1),
    // x-major then y then z.
    std::vector<std::vector<std::uint8_t>> levels_;
};

}  // namespace placement
