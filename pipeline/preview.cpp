#include "pipeline/preview.hpp"

#include <algorithm>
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

error::Result<void> render_with_up(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                                   Output& out, bool colour, bool cloud_is_z_up) {
    const std::filesystem::path& path = out.path;
    if (points.empty()) return std::unexpected(error::Error::invalid(path, "no points to render"));
    if (width == 0) return std::unexpected(error::Error::invalid(path, "the preview width must be at least 1"));
    // The views are defined in the tracking frame (+Y up): a +Z-up cloud is
    // turned back, (x, y, z) -> (x, z, -y), as the camera view does, so that
    // "top" looks down the gravity axis whichever way the cloud was stored.
    auto uv = [view, cloud_is_z_up](const ply_writer::PlyPoint& p) -> std::pair<double, double> {
        const double x = p.x, y = cloud_is_z_up ? p.z : p.y, z = cloud_is_z_up ? -p.y : p.z;
        switch (view) {
            case View::Top: return {x, z};
            case View::Front: return {x, y};
            case View::Side: return {z, y};
        }
        return {x, z};
    };
    // Infinite coordinates would stretch the bounds to nothing: such points
    // are left out. NaN coordinates take no part in the bounds and are drawn
    // at position 0 of their axis.
    auto drawable = [&](const ply_writer::PlyPoint& p) {
        auto [u, v] = uv(p);
        return !std::isinf(u) && !std::isinf(v);
    };
    const double inf = std::numeric_limits<double>::infinity();
    double umin = inf, umax = -inf, vmin = inf, vmax = -inf;
    for (const auto& p : points) {
        if (!drawable(p)) continue;
        auto [u, v] = uv(p);
        if (!std::isnan(u)) umin = std::min(umin, u), umax = std::max(umax, u);
        if (!std::isnan(v)) vmin = std::min(vmin, v), vmax = std::max(vmax, v);
    }
    const double span_u = std::max(umax - umin, 1e-6);
    const double span_v = std::max(vmax - vmin, 1e-6);
    std::uint32_t height = round_u32(span_v * width / span_u);
    if (height == 0) height = 1;
    if (height > 4096) height = 4096;
    auto npix = pixel_count(path, width, height);
    if (!npix) return std::unexpected(npix.error());

    std::vector<std::uint32_t> count(*npix, 0), sr(*npix, 0), sg(*npix, 0), sb(*npix, 0);
    for (const auto& p : points) {
        if (!drawable(p)) continue;
        auto [u, v] = uv(p);
        const std::uint32_t col = std::min(width - 1, round_u32((u - umin) / span_u * (width - 1)));
        const std::uint32_t r = round_u32((v - vmin) / span_v * (height - 1));
        const std::uint32_t row = view == View::Top ? std::min(height - 1, r) : std::min(height - 1, (height - 1) - std::min(r, height - 1));
        const std::size_t i = static_cast<std::size_t>(row) * width + col;
        ++count[i];
        sr[i] += p.red;
        sg[i] += p.green;
        sb[i] += p.blue;
    }
    const std::uint32_t ref = reference_density(count);
    std::vector<std::uint8_t> rgb(*npix * 3, 0);
    for (std::size_t i = 0; i < count.size(); ++i) {
        const std::uint32_t c = count[i];
        if (c == 0) continue;
        const std::uint32_t level = shade_level(c, ref);
        if (!colour) {
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<std::uint8_t>(level);
        } else {
            rgb[3 * i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (sr[i] / c) * level / 255));
            rgb[3 * i + 1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (sg[i] / c) * level / 255));
            rgb[3 * i + 2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (sb[i] / c) * level / 255));
        }
    }
    return write_ppm(out, width, height, rgb);
}

error::Result<void> render_from_camera_with_up(const std::vector<ply_writer::PlyPoint>& points,
                                               const types::CameraSample& sample,
                                               const types::Intrinsics& in, std::uint32_t width,
                                               Output& out, bool colour, bool cloud_is_z_up) {
    const std::filesystem::path& path = out.path;
    if (points.empty()) return std::unexpected(error::Error::invalid(path, "no points to render"));
    if (in.width == 0 || in.height == 0)
        return std::unexpected(error::Error::invalid(path, "the camera's image size is 0"));
    const std::uint32_t height =
        sat::to_u32(std::trunc(static_cast<double>(width) * in.height / static_cast<double>(in.width)));
    auto npix = pixel_count(path, width, height);
    if (!npix) return std::unexpected(npix.error());
    const double sx = static_cast<double>(width) / in.width, sy = static_cast<double>(height) / in.height;
    const double fx = in.fx * sx, cx = in.cx * sx, fy = in.fy * sy, cy = in.cy * sy;
    const auto& R = sample.rotation;
    const auto& C = sample.position;

    std::vector<std::uint32_t> count(*npix, 0);
    std::vector<double> depth(*npix, std::numeric_limits<double>::infinity());
    std::vector<std::uint8_t> near_rgb(*npix * 3, 0);
    for (const auto& p : points) {
        const double x = p.x, y = cloud_is_z_up ? p.z : p.y, z = cloud_is_z_up ? -p.y : p.z;
        const double dx = x - C[0], dy = y - C[1], dz = z - C[2];
        const double xc = dx * R[0] + dy * R[3] + dz * R[6];
        const double yc = dx * R[1] + dy * R[4] + dz * R[7];
        const double zc = dx * R[2] + dy * R[5] + dz * R[8];
        if (std::fabs(zc) < 1e-12 || !(zc > 0)) continue;
        const double u = fx * xc / zc + cx, v = fy * yc / zc + cy;
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        const double fu = std::floor(u), fv = std::floor(v);
        if (fu < 0 || fv < 0 || fu >= width || fv >= height) continue;
        const std::size_t i = static_cast<std::size_t>(fv) * width + static_cast<std::size_t>(fu);
        ++count[i];
        if (zc < depth[i]) {
            depth[i] = zc;
            near_rgb[3 * i] = p.red;
            near_rgb[3 * i + 1] = p.green;
            near_rgb[3 * i + 2] = p.blue;
        }
    }
    if (std::none_of(count.begin(), count.end(), [](std::uint32_t c) { return c > 0; }))
        return std::unexpected(error::Error::invalid(path, "no points fell inside the camera frustum"));
    const std::uint32_t ref = reference_density(count);
    std::vector<std::uint8_t> rgb(*npix * 3, 0);
    for (std::size_t i = 0; i < count.size(); ++i) {
        if (count[i] == 0) continue;
        const std::uint32_t level = shade_level(count[i], ref);
        for (int k = 0; k < 3; ++k)
            rgb[3 * i + k] = static_cast<std::uint8_t>(
                colour ? std::min<std::uint32_t>(255, near_rgb[3 * i + k] * level / 255) : level);
    }
    return write_ppm(out, width, height, rgb);
}

}  // namespace preview
