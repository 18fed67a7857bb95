#include "core/filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <tuple>

namespace filter {

// ---------------------------------------------------------------------------
// VoteMap

namespace {

constexpr std::size_t kMinCapacity = 16;

// Fibonacci hashing: the multiply spreads the three packed index fields over
// the high bits, which pick the slot. Neighbouring voxels differ only in the
// low bits of a field, so a plain mask of the key would cluster badly.
inline std::size_t hash_slot(std::uint64_t key, unsigned shift) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
}

// Least-significant-digit radix sort by a 64-bit key, 11 bits per pass. One
// pass over the data counts all six digits; a digit that is the same for
// every element (common: a room spans few voxel indices, so the high bits
// of each packed field rarely vary) is skipped. Stable, so it also orders
// elements with equal keys as they came.
template <class T, class Key>
void radix_sort(std::vector<T>& v, std::vector<T>& scratch, Key key) {
    constexpr int kBits = 11;
    constexpr int kPasses = 6;  // 66 bits >= 64
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const std::size_t n = v.size();
    if (n < 2) return;
    if (n < 64) {
        std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
        return;
    }
    std::vector<std::uint32_t> counts(kBuckets * kPasses, 0);
    for (const T& x : v) {
        const std::uint64_t k = key(x);
        for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
    scratch.resize(n);
    for (int p = 0; p < kPasses; ++p) {
        std::uint32_t* c = counts.data() + p * kBuckets;
        const std::uint64_t first = (key(v[0]) >> (p * kBits)) & (kBuckets - 1);
        if (c[first] == n) continue;  // one digit value throughout: nothing moves
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (const T& x : v) scratch[c[(key(x) >> (p * kBits)) & (kBuckets - 1)]++] = x;
        v.swap(scratch);
    }
}

}  // namespace

std::size_t VoteMap::slot_of(std::uint64_t key) const {
    const unsigned shift = 64u - static_cast<unsigned>(std::countr_zero(keys_.size()));
    std::size_t i = hash_slot(key, shift);
    while (keys_[i] != key && keys_[i] != kEmpty) i = (i + 1) & mask_;
    return i;
}

void VoteMap::rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old_keys(capacity, kEmpty);
    std::vector<std::uint32_t> old_counts(capacity, 0);
    std::vector<std::uint32_t> old_stamps(capacity, 0);
    old_keys.swap(keys_);
    old_counts.swap(counts_);
    old_stamps.swap(stamps_);
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
        if (old_keys[i] == kEmpty) continue;
        const std::size_t s = slot_of(old_keys[i]);
        keys_[s] = old_keys[i];
        counts_[s] = old_counts[i];
        stamps_[s] = old_stamps[i];
    }
}

void VoteMap::grow() {
    rehash(keys_.empty() ? kMinCapacity : keys_.size() * 2);
}

void VoteMap::reserve(std::size_t n) {
    // Keep the table at most 70% full.
    std::size_t want = kMinCapacity;
    while (want / 10 * 7 < n) want *= 2;
    if (want > keys_.size()) rehash(want);
}

std::size_t VoteMap::entry(std::uint64_t key) {
    if (key == kEmpty) {
        if (!has_empty_key_) {
            has_empty_key_ = true;
            empty_key_count_ = 0;
            empty_key_stamp_ = 0;
            ++size_;
        }
        return kAside;
    }
    if (keys_.empty()) grow();
    std::size_t s = slot_of(key);
    if (keys_[s] == key) return s;
    // A new entry: grow first when the table would pass 70% full.
    const std::size_t stored = size_ - (has_empty_key_ ? 1 : 0);
    if ((stored + 1) * 10 > keys_.size() * 7) {
        grow();
        s = slot_of(key);
    }
    keys_[s] = key;
    counts_[s] = 0;
    stamps_[s] = 0;
    ++size_;
    return s;
}

std::uint32_t& VoteMap::operator[](std::uint64_t key) { return count_at(entry(key)); }

void VoteMap::add(std::uint64_t key, std::uint32_t n) {
    std::uint32_t& c = (*this)[key];
    // A count cannot pass the number of frames, which is itself 32-bit; the
    // saturation only keeps a misuse from wrapping to a small vote.
    c = (c > UINT32_MAX - n) ? UINT32_MAX : c + n;
}

template <bool Stamped>
void VoteMap::add_each_impl(const std::vector<std::uint64_t>& keys, std::uint32_t stamp) {
    // Room for all of them first, so that no rehash moves the slots that
    // were fetched ahead.
    reserve(size_ + keys.size());
    constexpr std::size_t kAhead = 16;
    const unsigned shift = 64u - static_cast<unsigned>(std::countr_zero(keys_.size()));
    const std::size_t n = keys.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const std::size_t s = hash_slot(keys[i + kAhead], shift);
            __builtin_prefetch(&keys_[s]);
            __builtin_prefetch(&counts_[s]);
            if constexpr (Stamped) __builtin_prefetch(&stamps_[s]);
        }
        const std::size_t s = entry(keys[i]);
        std::uint32_t& c = count_at(s);
        c = (c == UINT32_MAX) ? UINT32_MAX : c + 1;
        if constexpr (Stamped) stamp_at(s) = stamp;
    }
}

void VoteMap::add_each(const std::vector<std::uint64_t>& keys) { add_each_impl<false>(keys, 0); }

void VoteMap::add_each(const std::vector<std::uint64_t>& keys, std::uint32_t stamp) {
    add_each_impl<true>(keys, stamp);
}

std::uint32_t VoteMap::stamp(std::uint64_t key) const {
    if (key == kEmpty) return has_empty_key_ ? empty_key_stamp_ : 0;
    if (keys_.empty()) return 0;
    const std::size_t s = slot_of(key);
    return keys_[s] == key ? stamps_[s] : 0;
}

const std::uint32_t* VoteMap::find(std::uint64_t key) const {
    if (key == kEmpty) return has_empty_key_ ? &empty_key_count_ : nullptr;
    if (keys_.empty()) return nullptr;
    const std::size_t s = slot_of(key);
    return keys_[s] == key ? &counts_[s] : nullptr;
}

std::uint32_t VoteMap::get(std::uint64_t key) const {
    const std::uint32_t* c = find(key);
    return c ? *c : 0;
}

void VoteMap::clear() {
    keys_.clear();
    counts_.clear();
    stamps_.clear();
    size_ = 0;
    mask_ = 0;
    has_empty_key_ = false;
    empty_key_count_ = 0;
    empty_key_stamp_ = 0;
}

void VoteMap::clear_keeping_table() {
    // A slot's count and stamp are set when a key takes it.
    std::fill(keys_.begin(), keys_.end(), kEmpty);
    size_ = 0;
    has_empty_key_ = false;
    empty_key_count_ = 0;
    empty_key_stamp_ = 0;
}

std::vector<std::uint64_t> VoteMap::sorted_keys() const {
    std::vector<std::uint64_t> out;
    out.reserve(size_);
    for (std::uint64_t k : keys_)
        if (k != kEmpty) out.push_back(k);
    std::vector<std::uint64_t> scratch;
    radix_sort(out, scratch, [](std::uint64_t k) { return k; });
    // The aside key is the largest possible value: it sorts last.
    if (has_empty_key_) out.push_back(kEmpty);
    return out;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> VoteMap::sorted_entries() const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] != kEmpty) out.emplace_back(keys_[i], counts_[i]);
    // Keys are unique, so ordering by key alone is a total order.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> scratch;
    radix_sort(out, scratch, [](const auto& e) { return e.first; });
    if (has_empty_key_) out.emplace_back(kEmpty, empty_key_count_);
    return out;
}

std::vector<std::pair<std::uint64_t, std::size_t>> VoteMap::sorted_slots() const {
    std::vector<std::pair<std::uint64_t, std::size_t>> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] != kEmpty) out.emplace_back(keys_[i], i);
    std::vector<std::pair<std::uint64_t, std::size_t>> scratch;
    radix_sort(out, scratch, [](const auto& e) { return e.first; });
    return out;
}

std::pair<std::vector<std::uint64_t>, std::vector<std::uint32_t>> VoteMap::sorted_stamps() const {
    std::pair<std::vector<std::uint64_t>, std::vector<std::uint32_t>> out;
    auto& [keys, stamps] = out;
    {
        const auto slots = sorted_slots();
        keys.reserve(size_);
        stamps.reserve(size_);
        for (const auto& [k, s] : slots) {
            keys.push_back(k);
            stamps.push_back(stamps_[s]);
        }
    }
    // The aside key is the largest possible value: it sorts last.
    if (has_empty_key_) {
        keys.push_back(kEmpty);
        stamps.push_back(empty_key_stamp_);
    }
    return out;
}

// ---------------------------------------------------------------------------
// OccupancyVotes

void OccupancyVotes::sort_unique(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
    radix_sort(keys, scratch, [](std::uint64_t k) { return k; });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

void OccupancyVotes::count_frame_keys() {
    sort_unique(keys, sort_scratch);
    votes.add_each(keys);
}

void OccupancyVotes::count_frame_keys(std::uint32_t stamp) {
    sort_unique(keys, sort_scratch);
    votes.add_each(keys, stamp);
}

VoxelCentres OccupancyVotes::centres() const {
    VoxelCentres out;
    std::tie(out.keys, out.last_hit) = votes.sorted_stamps();
    out.centres.resize(out.keys.size());
    for (std::size_t i = 0; i < out.keys.size(); ++i)
        out.centres[i] = types::voxel_centre(out.keys[i], voxel);
    return out;
}

bool FilterDecision::contains(std::uint64_t key) const {
    return std::binary_search(static_keys.begin(), static_keys.end(), key);
}

// ---------------------------------------------------------------------------
// VisibilityTable::accumulate

namespace {

constexpr double kHalfDiagonal = 0.8660254037844386;  // sqrt(3) / 2

// One-sided depth step across a pixel: the difference of smaller magnitude
// of the two usable neighbours, so a depth edge on one side does not widen
// the band; a tie takes the lower-index side.
inline double depth_step(double d, bool lo_ok, double lo, bool hi_ok, double hi) {
    if (lo_ok && hi_ok) {
        const double a = d - lo;
        const double b = hi - d;
        return std::fabs(a) <= std::fabs(b) ? a : b;
    }
    if (lo_ok) return d - lo;
    if (hi_ok) return hi - d;
    return 0.0;
}

// Slope factor at the valid pixel (col, row) of depth D (see slope_factor).
inline double slope_at(const float* depth, const std::uint8_t* valid, std::size_t col,
                       std::size_t row, std::size_t W, std::size_t H, double D, double fx,
                       double fy, double L) {
    const std::size_t idx = row * W + col;
    const bool left_ok = col >= 1 && valid[idx - 1] == 1;
    const bool right_ok = col + 1 < W && valid[idx + 1] == 1;
    const bool up_ok = row >= 1 && valid[idx - W] == 1;
    const bool down_ok = row + 1 < H && valid[idx + W] == 1;
    const double gx = depth_step(D, left_ok, left_ok ? depth[idx - 1] : 0.0, right_ok,
                                 right_ok ? depth[idx + 1] : 0.0);
    const double gy = depth_step(D, up_ok, up_ok ? depth[idx - W] : 0.0, down_ok,
                                 down_ok ? depth[idx + W] : 0.0);
    const double a = gx * fx / D;
    const double b = gy * fy / D;
    const double g = std::sqrt(b * b + a * a);
    // fmin ignores a not-a-number slope and gives the widest band.
    return std::fmin(std::sqrt(g * g + 1.0), L);
}

// The larger magnitude of the one-sided depth steps to the usable neighbours
// (0 with neither).
inline double steeper_step(double d, bool lo_ok, double lo, bool hi_ok, double hi) {
    return std::fmax(lo_ok ? std::fabs(d - lo) : 0.0, hi_ok ? std::fabs(hi - d) : 0.0);
}

// Slope factor for the see-through test at the pixel (col, row) of depth D:
// as slope_at, but from the steeper one-sided step on each axis and not
// capped, and with the readings past the depth window (depths in
// (far, far_reading] on rejected pixels) as usable neighbours. A sloped
// surface seen there runs on in depth past a voxel that lies just in front
// of it, by about the voxel's distance from it times this factor; taking the
// steeper step makes a depth edge or a quantised slope read steeper rather
// than flatter, which only ever withholds a see-through. Not a number (never
// from a decoded frame) withholds it too.
struct ThroughSlope {
    const float* depth;
    const std::uint8_t* valid;
    std::size_t W, H;
    double fx, fy;
    double far, far_reading;

    bool usable(std::size_t idx) const {
        return valid[idx] == 1 || (valid[idx] == 0 && depth[idx] > far && depth[idx] <= far_reading);
    }
    // A reading past the window (not a valid depth).
    bool past_window(std::size_t idx) const {
        return valid[idx] == 0 && depth[idx] > far && depth[idx] <= far_reading;
    }
    // A pixel without a measurement at the far end of the code, where a
    // surface past the full scale lands as well as a hole does (only when
    // there are readings past the window to tell it from).
    bool far_end(std::size_t idx) const {
        return valid[idx] == 0 && far_reading > far && depth[idx] > far_reading;
    }
    // How far at least the ray of the far-end pixel (col, row) went, seen
    // from a voxel at depth z in front of it, or 0 when its surroundings do
    // not show it. The code alone cannot tell a surface past the full scale
    // from a hole; the readings around can. Walking from the pixel along its
    // row and its column over far-end pixels, each walk ends at the image's
    // edge (which says nothing) or at a reading: two walks at least must meet
    // a reading past the window, so that the region is bounded by surfaces
    // that run on past the window, as they do past the full scale. A valid
    // depth met beyond the voxel bounds the region too, on whichever of them
    // the hole might lie; one nearer than the voxel is the edge of a thing in
    // front, behind which the region goes on. Any other pixel (no
    // measurement of another kind, or a reading nearer than the window) ends
    // it all: the region might be anything. The answer is the nearest depth
    // met beyond the voxel.
    double far_end_floor(std::size_t col, std::size_t row, double z) const {
        double least = std::numeric_limits<double>::infinity();
        int past = 0;
        // Walks n steps of `step` from idx; false when a pixel that bounds
        // nothing ends the walk.
        auto walk = [&](std::size_t idx, std::ptrdiff_t step, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                idx = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(idx) + step);
                if (far_end(idx)) continue;
                const double d = depth[idx];
                if (past_window(idx)) {
                    ++past;
                } else if (valid[idx] != 1) {
                    return false;
                } else if (d < z) {
                    return true;
                }
                least = std::fmin(least, d);
                return true;
            }
            return true;
        };
        const std::size_t idx = row * W + col;
        const auto w = static_cast<std::ptrdiff_t>(W);
        if (!walk(idx, -1, col) || !walk(idx, 1, W - 1 - col) || !walk(idx, -w, row) || !walk(idx, w, H - 1 - row))
            return 0.0;
        return past >= 2 ? least : 0.0;
    }
    // Whether the whole voxel around a centre at depth z, seen through at
    // the pixel (col, row), was clear in this frame. The centre's ray alone
    // passes beside a surface that only grazes the voxel, as at the rim of
    // a thing seen from the side, where the voxel holds the rim while its
    // centre lies just outside. So eight rays around the centre, as far out
    // as the voxel's corners project (`reach` metres from the centre), must
    // each meet nothing before the voxel's far side either: a reading beyond
    // the centre by more than `margin`, a reading past the window or a
    // far-end pixel. A nearer or agreeing depth, or no measurement of
    // another kind, withholds the see-through; rays that leave the image
    // say nothing. When clear, `all_far_past` tells whether every ray that
    // stayed on the image met a depth beyond the centre by more than
    // `far_past` (a far-end pixel at the depth of its code); true when none
    // stayed.
    bool clear_around(std::size_t col, std::size_t row, double z, double reach, double margin,
                      double far_past, bool& all_far_past) const {
        bool all_far = true;
        const double rx = reach * fx / z;
        const double ry = reach * fy / z;
        constexpr double kDiag = 0.7071067811865476;  // sqrt(1/2)
        const double dx[8] = {rx, -rx, 0.0, 0.0, rx * kDiag, -rx * kDiag, rx * kDiag, -rx * kDiag};
        const double dy[8] = {0.0, 0.0, ry, -ry, ry * kDiag, ry * kDiag, -ry * kDiag, -ry * kDiag};
        for (int k = 0; k < 8; ++k) {
            const double c = static_cast<double>(col) + 0.5 + dx[k];
            const double r = static_cast<double>(row) + 0.5 + dy[k];
            // Not a number (a degenerate projection) falls here as well.
            if (!(c >= 0.0 && c < static_cast<double>(W) && r >= 0.0 && r < static_cast<double>(H))) continue;
            const std::size_t idx = static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c);
            const double beyond = depth[idx] - z;
            if (!far_end(idx) && !((valid[idx] == 1 || past_window(idx)) && beyond > margin)) return false;
            // Not a number here: a ray that gets this far met a far-end
            // pixel or a depth beyond the margin.
            all_far = all_far && beyond > far_past;
        }
        all_far_past = all_far;
        return true;
    }
    double at(std::size_t col, std::size_t row, double D) const {
        const std::size_t idx = row * W + col;
        const bool left_ok = col >= 1 && usable(idx - 1);
        const bool right_ok = col + 1 < W && usable(idx + 1);
        const bool up_ok = row >= 1 && usable(idx - W);
        const bool down_ok = row + 1 < H && usable(idx + W);
        const double gx = steeper_step(D, left_ok, left_ok ? depth[idx - 1] : 0.0, right_ok,
                                       right_ok ? depth[idx + 1] : 0.0);
        const double gy = steeper_step(D, up_ok, up_ok ? depth[idx - W] : 0.0, down_ok,
                                       down_ok ? depth[idx + W] : 0.0);
        const double a = gx * fx / D;
        const double b = gy * fy / D;
        return std::sqrt(b * b + a * a + 1.0);
    }
};

// Outcomes of the branch-free projection stage; non-negative values are
// image rows.
constexpr std::int32_t kBehind = -1;
constexpr std::int32_t kOutOfRange = -2;
constexpr std::int32_t kOffImage = -3;

// Centres are projected in blocks: the projection loop has no branches and
// no memory access besides the centres and its outputs, so the compiler can
// keep it in vector registers; the second loop does the pixel work.
constexpr std::size_t kBlock = 256;

// One frame's projection constants.
struct Projection {
    double r[9];
    double px, py, pz;
    double fx, fy, cx, cy;
    double near, far;
    double width, height;  // image size, at most 2^31 - 1 each
};

// Camera z, pixel column and row (or an outcome code) of m centres. Rows and
// columns fit 32 bits, which keeps the float-to-integer conversions in
// vector instructions.
[[gnu::optimize("tree-vectorize")]] void project_block(const std::array<double, 3>* c, std::size_t m,
                                                        const Projection& p, std::int32_t* __restrict where,
                                                        std::int32_t* __restrict cols,
                                                        double* __restrict zs) {
    const double r0 = p.r[0], r1 = p.r[1], r2 = p.r[2], r3 = p.r[3], r4 = p.r[4], r5 = p.r[5],
                 r6 = p.r[6], r7 = p.r[7], r8 = p.r[8];
    for (std::size_t j = 0; j < m; ++j) {
        const double dx = c[j][0] - p.px;
        const double dy = c[j][1] - p.py;
        const double dz = c[j][2] - p.pz;
        const double z = dx * r2 + dy * r5 + dz * r8;
        const double x = dx * r0 + dy * r3 + dz * r6;
        const double y = dx * r1 + dy * r4 + dz * r7;
        const double u = x * p.fx / z + p.cx;
        const double v = y * p.fy / z + p.cy;
        // floor(u) lies in [0, W) exactly when u does; a not-a-number
        // projection lands nowhere on the image.
        const bool on_image = (u >= 0.0) & (u < p.width) & (v >= 0.0) & (v < p.height);
        const std::int32_t col = static_cast<std::int32_t>(on_image ? u : 0.0);
        const std::int32_t row = static_cast<std::int32_t>(on_image ? v : 0.0);
        std::int32_t w = on_image ? row : kOffImage;
        w = ((p.near <= z) & (z <= p.far)) ? w : kOutOfRange;
        w = (z <= 0.0) ? kBehind : w;
        where[j] = w;
        cols[j] = col;
        zs[j] = z;
    }
}

}  // namespace

ProjectionTallies& ProjectionTallies::operator+=(const ProjectionTallies& o) {
    off_image += o.off_image;
    behind += o.behind;
    out_of_range += o.out_of_range;
    occluded += o.occluded;
    oblique += o.oblique;
    no_depth += o.no_depth;
    return *this;
}

void VisibilityTable::add(const Tallies& t) {
    ProjectionTallies::operator+=(t);
    frames += 1;
}

void VisibilityTable::accumulate(const std::vector<std::array<double, 3>>& centres,
                                 const FrameView& view, const FilterParams& params) {
    // Frames without usable arrays still count as accumulated; their voxels
    // get no evidence either way.
    add(accumulate_range(centres, view, params, 0, centres.size()));
}

VisibilityTable::Tallies VisibilityTable::accumulate_range(const std::vector<std::array<double, 3>>& centres,
                                                           const FrameView& view, const FilterParams& params,
                                                           std::size_t begin, std::size_t end) {
    const types::DepthFrame& frame = view.frame;
    const std::size_t W = frame.width;
    const std::size_t H = frame.height;
    const std::size_t pixels = W * H;
    // The table must have an entry per centre and the frame a value per
    // pixel; a caller that breaks this gets no counts rather than a stray
    // memory access.
    const std::size_t n = std::min({centres.size(), expected.size(), observed.size(), end});
    const bool frame_ok = frame.depth.size() >= pixels && frame.valid.size() >= pixels;

    const double L = widening_limit(params);
    const double fx = view.intrinsics.fx;
    const double fy = view.intrinsics.fy;
    constexpr double kMaxSide = 2147483647.0;
    Projection pr;
    for (int i = 0; i < 9; ++i) pr.r[i] = view.sample.rotation[static_cast<std::size_t>(i)];
    pr.px = view.sample.position[0];
    pr.py = view.sample.position[1];
    pr.pz = view.sample.position[2];
    pr.fx = fx;
    pr.fy = fy;
    pr.cx = view.intrinsics.cx;
    pr.cy = view.intrinsics.cy;
    pr.near = view.near;
    pr.far = view.far;
    pr.width = std::min(static_cast<double>(W), kMaxSide);
    pr.height = std::min(static_cast<double>(H), kMaxSide);
    const double occ_tau = params.occlusion_tau;
    const double obs_tau = params.observation_tau;
    // Half a voxel's space diagonal: how far from its centre its corners,
    // and the surface it holds, may lie.
    const double reach = params.voxel * kHalfDiagonal;
    // How far beyond a voxel's centre the depth must lie for the frame to
    // have seen through it: past the voxel's far side by as much as a
    // nearer surface must lie in front to hide it, and never within the
    // band where the depth agrees with it. Measured from the centre alone,
    // a surface at the voxel's far side read a little deep would pass.
    const double thr_tau = std::fmax(occ_tau, obs_tau) + reach;
    const float* depth = frame.depth.data();
    const std::uint8_t* valid = frame.valid.data();

    std::uint64_t n_behind = 0, n_range = 0, n_off = 0, n_nodepth = 0, n_occluded = 0,
                  n_oblique = 0;
    std::uint32_t* exp_out = expected.data();
    std::uint32_t* obs_out = observed.data();
    // A table without see-through state (built by hand) counts none.
    const bool through_ok = last_hit.size() >= n && through.size() >= n && wide.size() >= n;
    const std::uint32_t stamp = through_ok ? view.stamp : 0;
    const std::uint32_t* last = last_hit.data();
    std::uint16_t* thr = through.data();
    std::uint16_t* wid = wide.data();
    const double far = view.far;
    const double far_reading = view.far_reading;
    const ThroughSlope through_slope{depth, valid, W, H, fx, fy, far, far_reading};
    const double wide_factor = params.wide_factor;
    // One more see-through for voxel i, whose centre lies at depth z, when
    // the frame is later than its last hit and the depth D lies clearly
    // beyond it; one more wide one too when D and every ray around lie
    // beyond it by wide_factor times the margin. Kept out of line: few
    // projections get this far, and inlined at its three calls it leaves
    // the loop over every projected centre short of registers.
    auto see_through = [&] [[gnu::noinline]] (std::size_t i, double z, double D, std::size_t col, std::size_t row) {
        if (stamp == 0 || !(D - z > thr_tau) || stamp <= last[i]) return;
        const double margin = thr_tau * through_slope.at(col, row, D);
        const double far_past = wide_factor * margin;
        bool far_around;
        if (!(D - z > margin) || !through_slope.clear_around(col, row, z, reach, thr_tau, far_past, far_around))
            return;
        if (thr[i] != UINT16_MAX) thr[i] += 1;
        if (D - z > far_past && far_around && wid[i] != UINT16_MAX) wid[i] += 1;
    };

    std::int32_t where[kBlock];  // row, or a negative outcome
    std::int32_t cols[kBlock];
    double zs[kBlock];

    for (std::size_t base = begin; base < n && frame_ok; base += kBlock) {
        const std::size_t m = std::min(kBlock, n - base);
        project_block(centres.data() + base, m, pr, where, cols, zs);
        for (std::size_t j = 0; j < m; ++j) {
            const std::int32_t w = where[j];
            if (w < 0) {
                n_behind += (w == kBehind);
                n_range += (w == kOutOfRange);
                n_off += (w == kOffImage);
                continue;
            }
            const std::size_t row = static_cast<std::size_t>(w);
            const std::size_t col = static_cast<std::size_t>(cols[j]);
            const std::size_t idx = row * W + col;
            if (valid[idx] == 0) {
                ++n_nodepth;
                // A reading past the window: beyond the voxel, though not
                // a depth to compare with.
                if (depth[idx] > far && depth[idx] <= far_reading) {
                    see_through(base + j, zs[j], depth[idx], static_cast<std::size_t>(cols[j]), row);
                } else if (stamp != 0 && stamp > last[base + j] && zs[j] < far_reading - thr_tau &&
                           through_slope.far_end(idx)) {
                    // No measurement at the far end of the code: beyond the
                    // voxel only when the readings around show the ray ran
                    // past the window (walked only when it could count).
                    const std::size_t col = static_cast<std::size_t>(cols[j]);
                    const double D = through_slope.far_end_floor(col, row, zs[j]);
                    if (D > 0.0) see_through(base + j, zs[j], D, col, row);
                }
                continue;
            }
            const double D = depth[idx];
            const double s = slope_at(depth, valid, col, row, W, H, D, fx, fy, L);
            if (s > 1.0) ++n_oblique;
            const double z = zs[j];
            if (z > occ_tau * s + D) {
                ++n_occluded;
                continue;
            }
            const std::size_t i = base + j;
            exp_out[i] += 1;
            if (std::fabs(z - D) <= obs_tau * s) {
                obs_out[i] += 1;
                // Something stands where the voxel is: what saw through it
                // before no longer says it has gone.
                // (Counts only grow on frames after the last hit, and frames
                // come in stamp order, so any count here is one to reset.)
                // (A wide see-through is counted in both, so a count of 0
                // here means none of either.)
                if (stamp != 0 && thr[i] != 0) {
                    thr[i] = 0;
                    wid[i] = 0;
                }
            } else {
                see_through(i, z, D, col, row);
            }
        }
    }

    Tallies t;
    t.behind = n_behind;
    t.out_of_range = n_range;
    t.off_image = n_off;
    t.no_depth = n_nodepth;
    t.occluded = n_occluded;
    t.oblique = n_oblique;
    return t;
}

double widening_limit(const FilterParams& params) {
    return std::fmax(params.occlusion_tau / (params.voxel * kHalfDiagonal), 1.0);
}

double slope_factor(const types::DepthFrame& frame, std::size_t col, std::size_t row, double fx,
                    double fy, double limit) {
    const std::size_t W = frame.width;
    const std::size_t H = frame.height;
    const std::size_t idx = row * W + col;
    // Outside the frame, or on incomplete arrays, there is no slope to read.
    if (col >= W || row >= H || frame.depth.size() < W * H || frame.valid.size() < W * H) return 1.0;
    return slope_at(frame.depth.data(), frame.valid.data(), col, row, W, H, frame.depth[idx], fx,
                    fy, limit);
}

// ---------------------------------------------------------------------------
// Decision, distributions, percentiles, sanity

std::uint32_t vote_threshold(const OccupancyVotes& votes, const FilterParams& params) {
    if (params.min_frames) return *params.min_frames;
    const std::uint32_t c = sat::to_u32(params.auto_fraction * static_cast<double>(votes.frames));
    // round() takes halves away from zero; fmax gives 1 for a NaN product.
    const std::uint32_t cap =
        sat::to_u32(std::fmax(std::round(params.auto_cap_seconds * params.fps), 1.0));
    const std::uint32_t lower = std::min(params.min_frames_floor, cap);
    return std::clamp(c, lower, cap);
}

namespace {

// A table takes part only when it has an entry for every occupied voxel.
const VisibilityTable* usable(const VisibilityTable* t, std::size_t voxels) {
    if (!t) return nullptr;
    if (t->expected.size() < voxels || t->observed.size() < voxels) return nullptr;
    return t;
}

inline double ratio_of(std::uint32_t observed, std::uint32_t expected) {
    return expected == 0 ? 0.0 : static_cast<double>(observed) / static_cast<double>(expected);
}

}  // namespace

std::uint32_t through_threshold(const FilterParams& params) { return std::max<std::uint32_t>(params.through_min, 1); }

std::uint32_t wide_threshold(const FilterParams& params) { return std::max<std::uint32_t>(params.wide_min, 1); }

FilterDecision decide(const OccupancyVotes& votes, const VisibilityTable* visibility,
                      const FilterParams& params) {
    FilterDecision out;
    const std::uint32_t T = vote_threshold(votes, params);
    const std::uint32_t left_after = through_threshold(params);
    const auto entries = votes.votes.sorted_entries();
    const VisibilityTable* table = params.visibility ? usable(visibility, entries.size()) : nullptr;
    const std::uint32_t left_after_wide = wide_threshold(params);
    const bool has_through = table && table->through.size() >= entries.size();
    const bool has_wide = table && table->wide.size() >= entries.size();
    FilterCounts& n = out.counts;
    out.static_keys.reserve(entries.size());
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const std::uint32_t u = entries[j].second;
        bool keep;
        if (table && table->expected[j] >= params.k_min) {
            ++n.by_ratio;
            const double r = ratio_of(table->observed[j], table->expected[j]);
            keep = params.ratio_min <= r;
            if (keep && u < T) ++n.rescued;
            if (!keep && u >= T) ++n.killed;
        } else {
            ++n.by_count;
            keep = u >= T;
        }
        // Seen through again and again since the last frame that hit it, or
        // seen far past by fewer frames: whatever stood there has gone,
        // however long it stood.
        if (keep && ((has_through && table->through[j] >= left_after) ||
                     (has_wide && table->wide[j] >= left_after_wide))) {
            keep = false;
            ++n.vacated;
        }
        if (keep) out.static_keys.push_back(entries[j].first);
    }
    out.static_keys.shrink_to_fit();
    n.total = entries.size();
    n.is_static = out.static_keys.size();
    n.points_total = 0;
    n.points_static = 0;
    n.min_frames = T;
    return out;
}

FilterDistributions distributions(const OccupancyVotes& votes, const VisibilityTable* visibility,
                                  const FilterParams& params) {
    FilterDistributions out;
    const auto entries = votes.votes.sorted_entries();
    const std::size_t voxels = entries.size();
    std::vector<std::uint32_t> frames(voxels);
    for (std::size_t j = 0; j < voxels; ++j) frames[j] = entries[j].second;
    out.frames = percentiles(std::move(frames));

    if (const VisibilityTable* table = usable(visibility, voxels)) {
        std::vector<double> ratios;
        for (std::size_t j = 0; j < voxels; ++j)
            if (table->expected[j] >= params.k_min)
                ratios.push_back(ratio_of(table->observed[j], table->expected[j]));
        out.ratio_count = ratios.size();
        out.ratios = percentiles(std::move(ratios));
        out.expected = percentiles(std::vector<std::uint32_t>(
            table->expected.begin(), table->expected.begin() + static_cast<std::ptrdiff_t>(voxels)));
    }
    return out;
}

namespace {

template <class T>
std::vector<T> pick_percentiles(const std::vector<T>& sorted) {
    std::vector<T> out;
    if (sorted.empty()) return out;
    out.reserve(kPercentiles.size());
    const double last = static_cast<double>(sorted.size() - 1);
    for (double p : kPercentiles) out.push_back(sorted[static_cast<std::size_t>(last * p)]);
    return out;
}

}  // namespace

std::vector<std::uint32_t> percentiles(std::vector<std::uint32_t> values) {
    std::sort(values.begin(), values.end());
    return pick_percentiles(values);
}

std::vector<double> percentiles(std::vector<double> values) {
    std::sort(values.begin(), values.end(), [](double a, double b) {
        return std::strong_order(a, b) < 0;
    });
    return pick_percentiles(values);
}

std::vector<SanityCode> sanity_check(const FilterCounts& counts, std::uint32_t frames) {
    double x = 0.0;
    if (counts.points_total > 0)
        x = 1.0 - static_cast<double>(counts.points_static) / static_cast<double>(counts.points_total);
    std::vector<SanityCode> out;
    if (x > 0.5) out.push_back(kOverHalfRemoved);
    const bool almost_nothing = frames > 10 && x < 0.001;
    if (almost_nothing) out.push_back(kAlmostNothingRemoved);
    if (!(x >= 0.05 && x <= 0.6) && !almost_nothing) out.push_back(kRemovalOutsideBand);
    return out;
}

}  // namespace filter
