// The static point-cloud build: from a camera-tracking file and a depth video,
// decide which voxels of the room stayed put during the take and write the
// points that fall into them.
//
// One call runs a fixed sequence: set-up (tracking file, depth-video probe,
// clock pairing, tolerances), pass 1 (occupancy votes), pass 2 (visibility,
// or its skip) and the verdict, then the outputs and pass 3 (emit). Every
// message goes through the lent Progress; errors are returned, not printed.
#pragma once

#include "core/filter.hpp"
#include "core/types.hpp"
#include "io/align.hpp"
#include "io/corvane_tracking.hpp"
#include "io/depth_decode.hpp"
#include "io/error.hpp"
#include "io/xyz_writer.hpp"
#include "pipeline/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace build {

// How the written points are coloured; the command line's values in order.
enum class ColorBy : std::uint8_t { Rgb = 0, Gray = 1, Height = 2, Frame = 3 };

// The build's configuration, filled from the command line and lent to the
// build for the call. The build applies no defaults of its own.
struct Config {
    std::filesystem::path tracking;
    std::filesystem::path depth;
    std::optional<std::filesystem::path> video;
    std::filesystem::path out;
    std::optional<std::filesystem::path> out_xyz;
    xyz_writer::XyzFormat xyz_format = xyz_writer::XyzFormat::XyzRgbInt;
    double voxel = 0.05;
    std::optional<std::uint32_t> min_frames;
    double ratio_min = 0.5;
    std::uint32_t visibility_k_min = 5;
    std::optional<double> occlusion_tau;
    std::optional<double> observation_tau;
    bool no_visibility = false;
    std::uint64_t visibility_frames = 800;
    double min_depth = 0.3;
    double max_depth = 4.0;
    bool full_range = false;
    double range_m = 5.0;
    ColorBy color_by = ColorBy::Height;
    std::uint64_t stride = 1;
    std::optional<double> downsample;
    bool z_up = true;
};

using ClockPairing = align::ClockPairing;

// What a successful build returns. The command line drops it: everything the
// user sees was already sent as notes and warnings.
struct BuildSummary {
    std::vector<filter::SanityCode> warnings;
    std::uint64_t total_voxels = 0;
    std::uint64_t static_voxels = 0;
    double removed_fraction = 0;
    std::uint64_t written = 0;
    std::uint64_t points = 0;
    depth_decode::DepthStats depth;
    std::uint32_t frames = 0;
    std::uint32_t min_frames = 0;
};

// One back-projected depth pixel in the world frame (+Y up).
struct FramePoint {
    double x = 0;
    double y = 0;
    double z = 0;
    std::uint32_t col = 0;
    std::uint32_t row = 0;
};

// The sequence above. progress is borrowed for the whole call.
error::ChainResult<BuildSummary> run_with(const Config& config, progress::Progress& progress);

// --- The steps, exposed so each rule can be checked on its own. ---

// Video time to tracking time: the time zone (whole quarter hours between the
// video's timecode and the tracking clock's time of day) is dropped and the
// remainder kept as the clocks' true offset. Without a timecode frame 0 is
// pinned to the first sample. samples must not be empty.
ClockPairing pair_clocks(std::span<const types::CameraSample> samples, std::optional<double> timecode_seconds);

// Tracking span (first to last sample) and frame rate: the median over
// consecutive samples that differ in time of the frame counters' advance
// per second, so that one stray sample cannot set the vote.
struct TrackingRate {
    double span = 0;        // seconds
    double noted_fps = 0;   // 0 when the counters or timestamps do not advance
    double filter_fps = 0;  // 30 in that case
};
TrackingRate tracking_rate(std::span<const types::CameraSample> samples);

// The depth one code step spans, and the tolerances in use.
struct Tolerances {
    double quantisation = 0;
    double occlusion = 0;
    double observation = 0;
};
Tolerances tolerances(const Config& config);

depth_decode::DepthDecoder depth_decoder(const Config& config);
filter::FilterParams filter_params(const Config& config, const Tolerances& tol, double fps);

// Every valid pixel's world point, rows from the top, columns from the left.
std::vector<FramePoint> frame_points(const types::DepthFrame& frame, const types::Intrinsics& intrinsics,
                                     const types::CameraSample& sample);
// The same into a caller's array, emptied first, so a pass can reuse one
// allocation for every frame.
void frame_points_into(const types::DepthFrame& frame, const types::Intrinsics& intrinsics,
                       const types::CameraSample& sample, std::vector<FramePoint>& out);

// The visibility pass's sampling step: ceil(used / max(visibility_frames, 1)),
// at least 1.
std::uint64_t sampling_every(std::uint32_t used_frames, std::uint64_t visibility_frames);

// The values the PLY header's comments report about a run.
struct RunFacts {
    std::uint32_t min_frames = 0;
    std::uint32_t frames = 0;
    std::uint64_t occupied = 0;
    std::uint64_t static_voxels = 0;
};
// The six header comments, line feeds and carriage returns made blanks.
std::vector<std::string> ply_comments(const Config& config, const Tolerances& tol, const RunFacts& facts);

// Whether a depth frame of depth_width x depth_height is the camera image of
// camera_width x camera_height scaled by one factor, each side rounded by at
// most a pixel. The camera's intrinsics are scaled to the depth frame axis by
// axis, which stretches the cloud unless the two aspect ratios agree. A
// camera size of 0 (unknown) is not compared.
bool same_aspect(std::uint32_t depth_width, std::uint32_t depth_height, std::uint32_t camera_width,
                 std::uint32_t camera_height);

// The frames left out for falling inside gaps of the tracking, for the
// warning about unused frames: "{total} inside a gap in the tracking, ..."
// with each gap's length, place and frames (the first five gaps; the rest
// summed) and the bound. frames_by_gap maps indices into gaps.gaps to frame
// counts.
std::string gap_reason(const corvane_tracking::TrackingGaps& gaps,
                       const std::map<std::size_t, std::uint64_t>& frames_by_gap, std::uint64_t total);

// The frames left out for lying before the tracking's first record by more
// than the gap bound, for the same warning: "{total} before the tracking
// starts (...)".
std::string before_start_reason(const corvane_tracking::TrackingGaps& gaps, std::uint64_t total);

// Refuses outputs that would overwrite an input (or the XYZ file the PLY
// file), compared by file identity where the files exist.
std::optional<std::string> output_clash(const Config& config);

}  // namespace build
