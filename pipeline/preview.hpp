// Small binary PPM previews of a cloud: an orthographic density image along
// one axis, or a perspective image from a tracked camera pose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/types.hpp"
#include "io/error.hpp"
#include "io/ply_writer.hpp"

namespace preview {

enum class View : std::uint8_t { Top = 0, Front = 1, Side = 2 };

// Largest image the renderers will allocate (pixels), so that a hostile
// width or camera cannot ask for more memory than a preview deserves.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// The orthographic views of a cloud stored as the tracking frame has it
// (+Y up).
error::Result<void> render(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                           const std::filesystem::path& path, bool colour);

// The orthographic views in the tracking frame: a cloud stored +Z-up
// (`cloud_is_z_up`) is turned back into it first, as the camera view does.
error::Result<void> render_with_up(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                                   const std::filesystem::path& path, bool colour, bool cloud_is_z_up);

error::Result<void> render_from_camera_with_up(const std::vector<ply_writer::PlyPoint>& points,
                                               const types::CameraSample& sample,
                                               const types::Intrinsics& intrinsics, std::uint32_t width,
                                               const std::filesystem::path& path, bool colour, bool cloud_is_z_up);

// Grey level of a pixel holding `count` points against the reference density.
std::uint32_t shade_level(std::uint32_t count, std::uint32_t reference);
// The 99th-percentile count over the non-empty pixels, at least 1.
std::uint32_t reference_density(const std::vector<std::uint32_t>& counts);

}  // namespace preview
