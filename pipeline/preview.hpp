// Small binary PPM previews of a cloud: an orthographic density image along
// one axis, or a perspective image from a tracked camera pose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// What a picture leaves out, and why.
struct LeftOut {
    // A coordinate infinite, or finite and beyond types::kFarthestCoordinate:
    // a value no picture can place (a NaN coordinate alone is drawn at the
    // start of its axis, in the orthographic views).
    std::uint64_t unreachable = 0;
    // Orthographic views: far outside the rest of the cloud, where it would
    // shrink the rest to a few pixels (see OrthoPicture).
    std::uint64_t stray = 0;
    std::uint64_t total() const { return unreachable + stray; }
};

// Whether a point is one no picture can place (LeftOut::unreachable).
bool unreachable(const ply_writer::PlyPoint& p);

// An orthographic view drawn from a cloud read in blocks, in passes over the
// cloud, each pass handing over every point in file order:
//   1. measure() with every block; then settle();
//   2. only when settle() says so, measure_kept() with every block;
//   3. start(), draw() with every block, finish().
// Only the image and two small histograms are kept, whatever the cloud's
// size. The image is that of the vector renderers below.
//
// The bounds are those of the points drawn. Besides the unreachable points,
// a point is left out as a stray when along an axis of the view it lies
// farther from the middle 98% of the cloud than ten times the larger extent
// of that middle along either axis (at least ten metres): a stray value that
// would otherwise shrink the room to a few pixels. A cloud without such
// points is drawn exactly as before.
class OrthoPicture {
public:
    OrthoPicture(View view, std::uint32_t width, bool cloud_is_z_up);
    ~OrthoPicture();
    OrthoPicture(OrthoPicture&&) noexcept;
    OrthoPicture& operator=(OrthoPicture&&) noexcept;

    void measure(const std::vector<ply_writer::PlyPoint>& block);
    // Decides which points are strays. True when a point was, and the bounds
    // must then be measured again over the points kept (measure_kept).
    bool settle();
    void measure_kept(const std::vector<ply_writer::PlyPoint>& block);
    // Sizes the image; fails (naming the path) for a width of 0 or an image
    // over kMaxPixels.
    error::Result<void> start(const std::filesystem::path& path);
    void draw(const std::vector<ply_writer::PlyPoint>& block);
    error::Result<void> finish(Output& out, bool colour);
    const LeftOut& left_out() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The height of the camera view `width` pixels wide: the camera's image
// scaled, the fraction cut off (0 for a camera image 0 pixels wide).
std::uint32_t camera_view_height(std::uint32_t width, const types::Intrinsics& intrinsics);
// The widest camera view of at most kMaxPixels pixels (at most kMaxWidth).
std::uint32_t widest_camera_view(const types::Intrinsics& intrinsics);

// The camera view drawn from a cloud read in blocks, in one pass: start(),
// draw() with every block, finish(). Unreachable points are left out.
// With `count_as_z_up`, for a cloud whose up axis is not known, it also
// counts the points that would fall in view were the cloud +Z-up.
class CameraPicture {
public:
    CameraPicture(const types::CameraSample& sample, const types::Intrinsics& intrinsics, std::uint32_t width,
                  bool cloud_is_z_up, bool count_as_z_up = false);
    ~CameraPicture();
    CameraPicture(CameraPicture&&) noexcept;
    CameraPicture& operator=(CameraPicture&&) noexcept;

    error::Result<void> start(const std::filesystem::path& path);
    void draw(const std::vector<ply_writer::PlyPoint>& block);
    error::Result<void> finish(Output& out, bool colour);
    const LeftOut& left_out() const;
    // The points that fell inside the image; and, when counted, those that
    // would have were the cloud +Z-up.
    std::uint64_t in_view() const;
    std::uint64_t in_view_as_z_up() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Grey level of a pixel holding `count` points against the reference density.
std::uint32_t shade_level(std::uint32_t count, std::uint32_t reference);
// The 99th-percentile count over the non-empty pixels, at least 1.
std::uint32_t reference_density(const std::vector<std::uint32_t>& counts);

}  // namespace preview
