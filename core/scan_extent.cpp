#include "core/scan_extent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/types.hpp"

namespace scan_extent {

namespace {

using P2 = std::array<double, 2>;

double cross(const P2& o, const P2& a, const P2& b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Andrew's monotone chain; `pts` sorted and without repeats.
std::vector<P2> hull_of(const std::vector<P2>& pts) {
    if (pts.size() < 3) return pts;
    std::vector<P2> h(2 * pts.size());
    std::size_t k = 0;
    for (const auto& p : pts) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p) <= 0) --k;
        h[k++] = p;
    }
    for (std::size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
        h[k++] = pts[i];
    }
    h.resize(k - 1);
    return h;
}

}  // namespace

Extent of(const std::vector<Vec3>& samples) {
    Extent e;
    // Every sample's lattice cell, by its corners: the hull of the corners
    // holds the samples, and a lattice keeps the corners few.
    std::vector<std::array<std::int64_t, 2>> cells;
    cells.reserve(samples.size());
    bool any = false;
    for (const auto& s : samples) {
        // A sample out of reach bounds no room a placement could use.
        if (!types::within_reach(s)) continue;
        if (!any) e.low = e.high = s[1];
        e.low = std::min(e.low, s[1]);
        e.high = std::max(e.high, s[1]);
        any = true;
        cells.push_back({static_cast<std::int64_t>(std::floor(s[0] / kHullCell)),
                         static_cast<std::int64_t>(std::floor(s[2] / kHullCell))});
    }
    if (!any) return e;
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    std::vector<P2> corners;
    corners.reserve(cells.size() * 4);
    for (const auto& c : cells)
        for (int dx = 0; dx < 2; ++dx)
            for (int dz = 0; dz < 2; ++dz)
                corners.push_back({static_cast<double>(c[0] + dx) * kHullCell, static_cast<double>(c[1] + dz) * kHullCell});
    std::sort(corners.begin(), corners.end());
    corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
    e.hull = hull_of(corners);
    return e;
}

double outside(const Extent& extent, const Vec3& p) {
    constexpr double kFar = std::numeric_limits<double>::infinity();
    if (extent.hull.empty() || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return kFar;
    double d = std::max({0.0, extent.low - p[1], p[1] - extent.high});
    const auto& h = extent.hull;
    // Samples on a lattice cell's corners always span a square at least, so
    // the hull has three corners or more.
    for (std::size_t i = 0; i < h.size(); ++i) {
        const P2& a = h[i];
        const P2& b = h[(i + 1) % h.size()];
        const double ex = b[0] - a[0], ez = b[1] - a[1];
        const double len = std::hypot(ex, ez);
        // Counter-clockwise: the outward normal of side a→b is (ez, −ex).
        const double out = ((p[0] - a[0]) * ez - (p[2] - a[1]) * ex) / len;
        d = std::max(d, out);
    }
    return d;
}

}  // namespace scan_extent
