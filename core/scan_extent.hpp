// The room a scan holds, as a solid: the convex hull of its samples seen
// from above (X and Z of a +Y-up frame) between the lowest and the highest
// sample. A capture made inside the scanned room sees nothing far outside
// it but what shows through an opening, so a placement that puts much of a
// cloud out there has put it in the wrong room, or in the wrong place.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace scan_extent {

using Vec3 = std::array<double, 3>;

struct Extent {
    // The hull's corners as (x, z), counter-clockwise when (x, z) is read
    // as a plane's (x, y); empty for no samples.
    std::vector<std::array<double, 2>> hull;
    double low = 0;   // the lowest sample's Y
    double high = 0;  // the highest sample's Y
};

// Before the hull is taken the samples are brought to the corners of a
// lattice of this step (metres), outward, so that a dense scan's hull has a
// few dozen corners, not thousands, and still holds every sample.
inline constexpr double kHullCell = 0.05;

// The extent of `samples`; samples with a coordinate that is not finite or
// out of reach (types::within_reach) are passed over.
Extent of(const std::vector<Vec3>& samples);

// How far `p` lies outside the extent, metres; 0 inside or on it. Outside
// the hull it is the largest distance beyond the line of one of its sides,
// which is the true distance except near a corner, where it is less: a
// point is never put farther out than it is. A point that is not finite, or
// any point of an extent of no samples, is +infinity away.
double outside(const Extent& extent, const Vec3& p);

}  // namespace scan_extent
