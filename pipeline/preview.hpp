// Small binary PPM previews of a cloud: an orthographic density image along
// one axis, or a perspective image from a tracked camera pose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/types.hpp"
#include "io/error.hpp"
#include "io/ply_writer.hpp"

namespace preview {

enum class View : std::uint8_t { Top = 0, Front = 1, Side = 2 };

// Widest image the command line asks for: with the orthographic views' 4096
// rows at most, the largest image stays within kMaxPixels.
inline constexpr std::uint32_t kMaxWidth = 8192;
// Largest image the renderers will allocate (pixels), so that a hostile
// width or camera cannot ask for more memory than a preview deserves: their
// per-pixel tallies and image take under 20 bytes a pixel, so at most about
// 640 MB.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 25;

// Where an image goes: its name, for messages, and its temporary beside it,
// made before the cloud is read so that a folder that cannot be written
// fails first. The renderers fill it and rename it into place; on any
// failure it is removed and an earlier file under that name stays as it was.
// The overloads taking a path create it themselves.
struct Output {
    std::filesystem::path path;
    atomic_file::AtomicFile file;

    // Failure: Io naming the path.
    static error::Result<Output> create(const std::filesystem::path& path);
};

// The orthographic views of a cloud stored as the tracking frame has it
// (+Y up).
error::Result<void> render(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                           const std::filesystem::path& path, bool colour);

// The orthographic views in the tracking frame: a cloud stored +Z-up
// (`cloud_is_z_up`) is turned back into it first, as the camera view does.
error::Result<void> render_with_up(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                                   Output& out, bool colour, bool cloud_is_z_up);
error::Result<void> render_with_up(const std::vector<ply_writer::PlyPoint>& points, View view, std::uint32_t width,
                                   const std::filesystem::path& path, bool colour, bool cloud_is_z_up);

error::Result<void> render_from_camera_with_up(const std::vector<ply_writer::PlyPoint>& points,
                                               const types::CameraSample& sample,
                                               const types::Intrinsics& intrinsics, std::uint32_t width,
                                               Output& out, bool colour, bool cloud_is_z_up);
error::Result<void> render_from_camera_with_up(const std::vector<ply_writer::PlyPoint>& points,
                                               const types::CameraSample& sample,
                                               const types::Intrinsics& intrinsics, std::uint32_t width,
                                               const std::filesystem::path& path, bool colour, bool cloud_is_z_up);

// Grey level of a pixel holding `count` points against the reference density.
std::uint32_t shade_level(std::uint32_t count, std::uint32_t reference);
// The 99th-percentile count over the non-empty pixels, at least 1.
std::uint32_t reference_density(const std::vector<std::uint32_t>& counts);

}  // namespace preview
