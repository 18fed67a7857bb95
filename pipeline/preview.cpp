#include "pipeline/preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/fmt.hpp"

namespace preview {

namespace {

error::Result<void> write_ppm(Output& out, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
    const std::string header = fmt::format("P6\n{} {}\n255\n", w, h);
    int e = out.file.write_all(header.data(), header.size());
    if (e == 0) e = out.file.write_all(rgb.data(), rgb.size());
    if (e == 0) e = out.file.commit();
    if (e != 0) {
        out.file.discard();
        return std::unexpected(error::Error::io_errno(out.path, e));
    }
    return {};
}

// Round half away from zero, saturating into [0, 2^32 - 1]; NaN gives 0.
std::uint32_t round_u32(double v) { return sat::to_u32(std::round(v)); }

error::Result<std::uint64_t> pixel_count(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    const std::uint64_t n = std::uint64_t{w} * h;
    if (n > kMaxPixels)
        return std::unexpected(error::Error::invalid(
            path, fmt::format("a {}x{} preview is too large (at most {} pixels)", w, h, kMaxPixels)));
    return n;
}

}  // namespace

error::Result<Output> Output::create(const std::filesystem::path& path) {
    auto file = atomic_file::AtomicFile::create(path);
    if (!file) return std::unexpected(error::Error::io_errno(path, file.error()));
    return Output{path, std::move(*file)};
}

error::Result<void> render_with_up(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                                   const std::filesystem::path& path, bool colour, bool cloud_is_z_up) {
    auto out = Output::create(path);
    if (!out) return std::unexpected(out.error());
    return render_with_up(points, view, width, *out, colour, cloud_is_z_up);
}

error::Result<void> render_from_camera_with_up(const std::vector<ply_writer::PlyPoint>& points,
                                               const types::CameraSample& sample, const types::Intrinsics& in,
                                               std::uint32_t width, const std::filesystem::path& path, bool colour,
                                               bool cloud_is_z_up) {
    auto out = Output::create(path);
    if (!out) return std::unexpected(out.error());
    return render_from_camera_with_up(points, sample, in, width, *out, colour, cloud_is_z_up);
}

std::uint32_t reference_density(const std::vector<std::uint32_t>& counts) {
    std::vector<std::uint32_t> nz;
    for (std::uint32_t c : counts)
        if (c > 0) nz.push_back(c);
    if (nz.empty()) return 1;
    std::sort(nz.begin(), nz.end());
    const std::size_t n = nz.size();
    const std::size_t idx = std::min(n - 1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.99)));
    return std::max<std::uint32_t>(nz[idx], 1);
}

std::uint32_t shade_level(std::uint32_t c, std::uint32_t reference) {
    double b = std::log(1.0 + c) / std::log(1.0 + reference);
    b = std::clamp(b, 0.0, 1.0);
    return static_cast<std::uint32_t>(40.0 + 215.0 * b);
}

error::Result<void> render(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                           const std::filesystem::path& path, bool colour) {
    return render_with_up(points, view, width, path, colour, false);
}

bool unreachable(const ply_writer::PlyPoint& p) {
    for (const double c : {p.x, p.y, p.z})
        if (!std::isnan(c) && !(std::fabs(c) <= types::kFarthestCoordinate)) return true;
    return false;
}

namespace {

// The views are defined in the tracking frame (+Y up): a +Z-up cloud is
// turned back, (x, y, z) -> (x, z, -y), as the camera view does, so that
// "top" looks down the gravity axis whichever way the cloud was stored.
std::pair<double, double> view_uv(const ply_writer::PlyPoint& p, View view, bool cloud_is_z_up) {
    const double x = p.x, y = cloud_is_z_up ? p.z : p.y, z = cloud_is_z_up ? -p.y : p.z;
    switch (view) {
        case View::Top: return {x, z};
        case View::Front: return {x, y};
        case View::Side: return {z, y};
    }
    return {x, z};
}

// Where the values along one axis of a view lie: their extremes, and a
// histogram over bins of about an eighth of an octave (the sign, the
// exponent and three bits of the mantissa of a double, in the order of the
// values), each bin with its count and the extremes of its values. NaN takes
// no part.
struct AxisSpread {
    static constexpr int kShift = 49;
    static constexpr std::size_t kBins = std::size_t{1} << (64 - kShift);
    // The bins are made a page (one sign and exponent) at a time, when a
    // value first lands in it: a room's cloud touches a few dozen pages of
    // the 4,096, and a preview need not set up the whole histogram.
    static constexpr std::size_t kPageBins = 8, kPages = kBins / kPageBins;
    struct Bin {
        std::uint64_t count = 0;
        double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    };

    // Per page, 0 while it has no bins, else 1 + the index of its first bin.
    std::vector<std::uint32_t> page;
    std::vector<Bin> bins;
    std::uint64_t n = 0;
    double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
    // The bins kept, from first to last (all when nothing is left out).
    std::size_t keep_from = 0, keep_to = kBins - 1;

    static std::size_t bin(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        const std::uint64_t key = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
        return static_cast<std::size_t>(key >> kShift);
    }
    void add(double v) {
        if (std::isnan(v)) return;
        if (page.empty()) page.assign(kPages, 0);
        const std::size_t b = bin(v);
        std::uint32_t& first = page[b / kPageBins];
        if (first == 0) {
            first = static_cast<std::uint32_t>(bins.size() + 1);
            bins.resize(bins.size() + kPageBins);
        }
        Bin& x = bins[first - 1 + b % kPageBins];
        ++x.count;
        x.lo = std::min(x.lo, v);
        x.hi = std::max(x.hi, v);
        min = std::min(min, v);
        max = std::max(max, v);
        ++n;
    }
    // Calls f(index, bin) for every bin holding a value, in the order of
    // the values, until f returns false.
    template <typename F>
    void each(F f) const {
        for (std::size_t p = 0; p < page.size(); ++p) {
            if (page[p] == 0) continue;
            for (std::size_t j = 0; j < kPageBins; ++j) {
                const Bin& x = bins[page[p] - 1 + j];
                if (x.count != 0 && !f(p * kPageBins + j, x)) return;
            }
        }
    }
    bool kept(double v) const {
        if (std::isnan(v)) return true;
        const std::size_t b = bin(v);
        return b >= keep_from && b <= keep_to;
    }
    // The values at ranks r and n − 1 − r, each widened to the edge of its
    // bin (the lower value's bin minimum, the upper value's bin maximum).
    std::pair<double, double> middle(std::uint64_t r) const {
        double a = min, b = max;
        std::uint64_t seen = 0;
        bool got_a = false;
        each([&](std::size_t, const Bin& x) {
            seen += x.count;
            if (!got_a && seen > r) a = x.lo, got_a = true;
            if (seen > n - 1 - r) {
                b = x.hi;
                return false;
            }
            return true;
        });
        return {a, b};
    }
    // Keeps the bins holding a value within [from, to]; true when a bin
    // with a value is left out.
    bool keep_within(double from, double to) {
        if (n == 0) return false;
        std::size_t first = kBins, last = 0;
        bool dropped = false;
        each([&](std::size_t i, const Bin& x) {
            if (x.hi >= from && x.lo <= to) {
                first = std::min(first, i);
                last = i;
            } else {
                dropped = true;
            }
            return true;
        });
        keep_from = first;
        keep_to = last;
        return dropped;
    }
};

}  // namespace

struct OrthoPicture::State {
    View view;
    std::uint32_t width;
    bool z_up;
    AxisSpread u, v;
    bool strays = false;
    // The bounds of the points drawn.
    double umin = std::numeric_limits<double>::infinity(), umax = -std::numeric_limits<double>::infinity();
    double vmin = std::numeric_limits<double>::infinity(), vmax = -std::numeric_limits<double>::infinity();
    LeftOut left;
    std::uint32_t height = 0;
    double span_u = 0, span_v = 0;
    std::vector<std::uint32_t> count, sr, sg, sb;

    bool drawn(const ply_writer::PlyPoint& p, double pu, double pv) const {
        return !unreachable(p) && (!strays || (u.kept(pu) && v.kept(pv)));
    }
};

OrthoPicture::OrthoPicture(View view, std::uint32_t width, bool cloud_is_z_up) : s_(std::make_unique<State>()) {
    s_->view = view;
    s_->width = width;
    s_->z_up = cloud_is_z_up;
}
OrthoPicture::~OrthoPicture() = default;
OrthoPicture::OrthoPicture(OrthoPicture&&) noexcept = default;
OrthoPicture& OrthoPicture::operator=(OrthoPicture&&) noexcept = default;

const LeftOut& OrthoPicture::left_out() const { return s_->left; }

void OrthoPicture::measure(const std::vector<ply_writer::PlyPoint>& block) {
    State& s = *s_;
    for (const auto& p : block) {
        if (unreachable(p)) continue;
        const auto [pu, pv] = view_uv(p, s.view, s.z_up);
        s.u.add(pu);
        s.v.add(pv);
    }
}

bool OrthoPicture::settle() {
    State& s = *s_;
    // The middle 98% of the values along each axis; the larger of the two
    // extents sets the scale, so that a flat cloud seen edge on keeps what
    // stands a little off its plane.
    constexpr double kMiddle = 0.01, kTimes = 10, kLeast = 1.0;
    double extent = 0;
    std::pair<double, double> mid[2];
    AxisSpread* axes[2] = {&s.u, &s.v};
    for (int a = 0; a < 2; ++a) {
        if (axes[a]->n == 0) continue;
        mid[a] = axes[a]->middle(static_cast<std::uint64_t>(kMiddle * static_cast<double>(axes[a]->n)));
        extent = std::max(extent, mid[a].second - mid[a].first);
    }
    const double margin = kTimes * std::max(extent, kLeast);
    bool dropped = false;
    for (int a = 0; a < 2; ++a)
        if (axes[a]->keep_within(mid[a].first - margin, mid[a].second + margin)) dropped = true;
    s.strays = dropped;
    if (!dropped) {
        s.umin = s.u.min, s.umax = s.u.max;
        s.vmin = s.v.min, s.vmax = s.v.max;
    }
    return dropped;
}

void OrthoPicture::measure_kept(const std::vector<ply_writer::PlyPoint>& block) {
    State& s = *s_;
    for (const auto& p : block) {
        const auto [pu, pv] = view_uv(p, s.view, s.z_up);
        if (!s.drawn(p, pu, pv)) continue;
        if (!std::isnan(pu)) s.umin = std::min(s.umin, pu), s.umax = std::max(s.umax, pu);
        if (!std::isnan(pv)) s.vmin = std::min(s.vmin, pv), s.vmax = std::max(s.vmax, pv);
    }
}

error::Result<void> OrthoPicture::start(const std::filesystem::path& path) {
    State& s = *s_;
    if (s.width == 0) return std::unexpected(error::Error::invalid(path, "the preview width must be at least 1"));
    // The histograms are done with: only the image stays.
    s.u.page = {}, s.u.bins = {};
    s.v.page = {}, s.v.bins = {};
    s.span_u = std::max(s.umax - s.umin, 1e-6);
    s.span_v = std::max(s.vmax - s.vmin, 1e-6);
    std::uint32_t height = round_u32(s.span_v * s.width / s.span_u);
    if (height == 0) height = 1;
    if (height > 4096) height = 4096;
    auto npix = pixel_count(path, s.width, height);
    if (!npix) return std::unexpected(npix.error());
    s.height = height;
    s.count.assign(*npix, 0);
    s.sr.assign(*npix, 0);
    s.sg.assign(*npix, 0);
    s.sb.assign(*npix, 0);
    return {};
}

void OrthoPicture::draw(const std::vector<ply_writer::PlyPoint>& block) {
    State& s = *s_;
    const std::uint32_t width = s.width, height = s.height;
    for (const auto& p : block) {
        const auto [u, v] = view_uv(p, s.view, s.z_up);
        if (unreachable(p)) {
            ++s.left.unreachable;
            continue;
        }
        if (!s.drawn(p, u, v)) {
            ++s.left.stray;
            continue;
        }
        // A NaN coordinate takes no part in the bounds and is drawn at
        // position 0 of its axis.
        const std::uint32_t col = std::min(width - 1, round_u32((u - s.umin) / s.span_u * (width - 1)));
        const std::uint32_t r = round_u32((v - s.vmin) / s.span_v * (height - 1));
        const std::uint32_t row =
            s.view == View::Top ? std::min(height - 1, r) : std::min(height - 1, (height - 1) - std::min(r, height - 1));
        const std::size_t i = static_cast<std::size_t>(row) * width + col;
        ++s.count[i];
        s.sr[i] += p.red;
        s.sg[i] += p.green;
        s.sb[i] += p.blue;
    }
}

error::Result<void> OrthoPicture::finish(Output& out, bool colour) {
    State& s = *s_;
    const std::uint32_t ref = reference_density(s.count);
    std::vector<std::uint8_t> rgb(s.count.size() * 3, 0);
    for (std::size_t i = 0; i < s.count.size(); ++i) {
        const std::uint32_t c = s.count[i];
        if (c == 0) continue;
        const std::uint32_t level = shade_level(c, ref);
        if (!colour) {
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<std::uint8_t>(level);
        } else {
            rgb[3 * i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s.sr[i] / c) * level / 255));
            rgb[3 * i + 1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s.sg[i] / c) * level / 255));
            rgb[3 * i + 2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s.sb[i] / c) * level / 255));
        }
    }
    return write_ppm(out, s.width, s.height, rgb);
}

error::Result<void> render_with_up(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                                   Output& out, bool colour, bool cloud_is_z_up) {
    if (points.empty()) return std::unexpected(error::Error::invalid(out.path, "no points to render"));
    if (width == 0) return std::unexpected(error::Error::invalid(out.path, "the preview width must be at least 1"));
    OrthoPicture pic(view, width, cloud_is_z_up);
    pic.measure(points);
    if (pic.settle()) pic.measure_kept(points);
    if (auto r = pic.start(out.path); !r) return r;
    pic.draw(points);
    return pic.finish(out, colour);
}

struct CameraPicture::State {
    types::CameraSample sample;
    types::Intrinsics in;
    std::uint32_t width = 0, height = 0;
    bool z_up = false;
    bool count_other = false;
    std::uint64_t in_view = 0, in_view_other = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    LeftOut left;
    std::vector<std::uint32_t> count;
    std::vector<double> depth;
    std::vector<std::uint8_t> near_rgb;
};

CameraPicture::CameraPicture(const types::CameraSample& sample, const types::Intrinsics& intrinsics,
                             std::uint32_t width, bool cloud_is_z_up, bool count_as_z_up)
    : s_(std::make_unique<State>()) {
    s_->sample = sample;
    s_->in = intrinsics;
    s_->width = width;
    s_->z_up = cloud_is_z_up;
    s_->count_other = count_as_z_up && !cloud_is_z_up;
}
CameraPicture::~CameraPicture() = default;
CameraPicture::CameraPicture(CameraPicture&&) noexcept = default;
CameraPicture& CameraPicture::operator=(CameraPicture&&) noexcept = default;

const LeftOut& CameraPicture::left_out() const { return s_->left; }

error::Result<void> CameraPicture::start(const std::filesystem::path& path) {
    State& s = *s_;
    const types::Intrinsics& in = s.in;
    if (in.width == 0 || in.height == 0)
        return std::unexpected(error::Error::invalid(path, "the camera's image size is 0"));
    s.height = camera_view_height(s.width, in);
    auto npix = pixel_count(path, s.width, s.height);
    if (!npix) return std::unexpected(npix.error());
    const double sx = static_cast<double>(s.width) / in.width, sy = static_cast<double>(s.height) / in.height;
    s.fx = in.fx * sx, s.cx = in.cx * sx, s.fy = in.fy * sy, s.cy = in.cy * sy;
    s.count.assign(*npix, 0);
    s.depth.assign(*npix, std::numeric_limits<double>::infinity());
    s.near_rgb.assign(*npix * 3, 0);
    return {};
}

namespace {

// Where a camera view puts a point: its pixel and depth, or none when it
// falls outside the image (behind the camera, on its plane, or beside).
struct Projection {
    const types::CameraSample& sample;
    double fx, fy, cx, cy;
    std::uint32_t width, height;
    bool z_up;

    bool operator()(const ply_writer::PlyPoint& p, std::size_t& pixel, double& depth) const {
        const auto& R = sample.rotation;
        const auto& C = sample.position;
        const double x = p.x, y = z_up ? p.z : p.y, z = z_up ? -p.y : p.z;
        const double dx = x - C[0], dy = y - C[1], dz = z - C[2];
        const double xc = dx * R[0] + dy * R[3] + dz * R[6];
        const double yc = dx * R[1] + dy * R[4] + dz * R[7];
        const double zc = dx * R[2] + dy * R[5] + dz * R[8];
        if (std::fabs(zc) < 1e-12 || !(zc > 0)) return false;
        const double u = fx * xc / zc + cx, v = fy * yc / zc + cy;
        if (!std::isfinite(u) || !std::isfinite(v)) return false;
        const double fu = std::floor(u), fv = std::floor(v);
        if (fu < 0 || fv < 0 || fu >= width || fv >= height) return false;
        pixel = static_cast<std::size_t>(fv) * width + static_cast<std::size_t>(fu);
        depth = zc;
        return true;
    }
};

}  // namespace

std::uint32_t camera_view_height(std::uint32_t width, const types::Intrinsics& in) {
    if (in.width == 0) return 0;
    return sat::to_u32(std::trunc(static_cast<double>(width) * in.height / static_cast<double>(in.width)));
}

std::uint32_t widest_camera_view(const types::Intrinsics& in) {
    const auto fits = [&](std::uint32_t w) {
        return std::uint64_t{w} * camera_view_height(w, in) <= kMaxPixels;
    };
    // The pixel count grows with the width: the widest that fits, by bisection.
    std::uint32_t lo = 0, hi = kMaxWidth;
    if (fits(hi)) return hi;
    while (lo + 1 < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid;
    }
    return lo;
}

std::uint64_t CameraPicture::in_view() const { return s_->in_view; }

std::uint64_t CameraPicture::in_view_as_z_up() const { return s_->in_view_other; }

void CameraPicture::draw(const std::vector<ply_writer::PlyPoint>& block) {
    State& s = *s_;
    const Projection project{s.sample, s.fx, s.fy, s.cx, s.cy, s.width, s.height, s.z_up};
    // The other reading of a cloud whose up axis is not known, counted only.
    const Projection other{s.sample, s.fx, s.fy, s.cx, s.cy, s.width, s.height, true};
    for (const auto& p : block) {
        if (unreachable(p)) {
            ++s.left.unreachable;
            continue;
        }
        std::size_t i = 0;
        double zc = 0;
        if (s.count_other && other(p, i, zc)) ++s.in_view_other;
        if (!project(p, i, zc)) continue;
        ++s.in_view;
        ++s.count[i];
        if (zc < s.depth[i]) {
            s.depth[i] = zc;
            s.near_rgb[3 * i] = p.red;
            s.near_rgb[3 * i + 1] = p.green;
            s.near_rgb[3 * i + 2] = p.blue;
        }
    }
}

error::Result<void> CameraPicture::finish(Output& out, bool colour) {
    State& s = *s_;
    if (std::none_of(s.count.begin(), s.count.end(), [](std::uint32_t c) { return c > 0; }))
        return std::unexpected(error::Error::invalid(out.path, "no points fell inside the camera frustum"));
    const std::uint32_t ref = reference_density(s.count);
    std::vector<std::uint8_t> rgb(s.count.size() * 3, 0);
    for (std::size_t i = 0; i < s.count.size(); ++i) {
        if (s.count[i] == 0) continue;
        const std::uint32_t level = shade_level(s.count[i], ref);
        for (int k = 0; k < 3; ++k)
            rgb[3 * i + k] = static_cast<std::uint8_t>(
                colour ? std::min<std::uint32_t>(255, s.near_rgb[3 * i + k] * level / 255) : level);
    }
    return write_ppm(out, s.width, s.height, rgb);
}

error::Result<void> render_from_camera_with_up(const std::vector<ply_writer::PlyPoint>& points,
                                               const types::CameraSample& sample,
                                               const types::Intrinsics& in, std::uint32_t width,
                                               Output& out, bool colour, bool cloud_is_z_up) {
    if (points.empty()) return std::unexpected(error::Error::invalid(out.path, "no points to render"));
    CameraPicture pic(sample, in, width, cloud_is_z_up);
    if (auto r = pic.start(out.path); !r) return r;
    pic.draw(points);
    return pic.finish(out, colour);
}

}  // namespace preview
