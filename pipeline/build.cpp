/*
 * Sets up and drives a multi-pass point-cloud build from a camera tracking file and a depth video,
 * optionally coloured from a camera video. set_up does the checks that need no input, opens the
 * outputs, probes the videos, checks their aspect ratios against the tracking's camera image,
 * pairs the video and tracking clocks and derives the tolerances, depth decoder and filter
 * parameters, all gathered into one Setup. run_with then runs set_up, pass 1, the header check,
 * pass 2 with its verdict and the emit step in that order, and returns the first error met. The
 * other helpers back-project depth pixels into world points, build the PLY header comments and
 * word refusals about tracking gaps.
 */
#include "pipeline/build.hpp"

#include "core/fmt.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build_internal.hpp"
#include "pipeline/colour.hpp"
#include "pipeline/outputs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace build {

namespace fs = std::filesystem;

namespace {

// Seconds in a day: timestamps and timecodes are compared as time of day, so whole days drop out.
constexpr double kDay = 86'400.0;
// √3/2, so voxel times this is half a voxel's space diagonal, the farthest any point of a cube
// lies from its centre.
constexpr double kHalfVoxelDiagonal = 0.8660254037844386;

// Round half away from zero, as a tick count that saturates instead of
// overflowing on hostile values.
std::int64_t round_ticks(double v) { return sat::to_i64(std::round(v)); }

// Header comments print their numbers so that the value reads back exactly
// and stays short.
std::string header_number(double v) { return detail::short_number(v); }

// The header comments each occupy one line, so a line break in a path or value would split a
// comment; both CR and LF become spaces.
std::string blank_line_breaks(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
}

}  // namespace

// Needs at least one sample, as front() is read unchecked; set_up refuses an empty tracking before
// calling this. The interval is the mean spacing: 301 samples over 10 s give 10/300 ≈ 0.0333 s;
// one sample or a non-positive span falls back to 1/30 s. Without a finite timecode, start is the
// first sample's stamp and offset and residual keep their defaults.
ClockPairing pair_clocks(std::span<const types::CameraSample> samples, std::optional<double> timecode_seconds) {
    ClockPairing c;
    const std::size_t n = samples.size();
    const auto& first = samples.front();
    const double span = align::seconds_between(first.tstamp, samples.back().tstamp);
    c.interval = (n > 1 && span > 0) ? span / static_cast<double>(n - 1) : 1.0 / 30.0;
    if (!timecode_seconds || !std::isfinite(*timecode_seconds)) {
        c.start = first.tstamp;
        return c;
    }
    // Tick stamp in seconds, then its time of day folded into [0, kDay) even for negative stamps.
    const double t = static_cast<double>(first.tstamp) / align::kTicksPerSecond;
    double tod = std::fmod(t, kDay);
    if (tod < 0) tod += kDay;
    // A timecode far outside one day would make the loops below run for ever;
    // whole days are irrelevant to the difference, so drop them first.
    double d = std::fmod(*timecode_seconds - tod, kDay);
    while (d > 50'400.0) d -= kDay;
    while (d <= -43'200.0) d += kDay;
    // The difference is split into a whole number of quarter hours, taken as the UTC offset, and
    // what is left over. With time of day 36000 s and timecode 39612.3 s, d is 3612.3, offset 3600
    // and residual 12.3, so start moves 12.3 s past the first stamp; the residual always lies
    // within ±450 s.
    c.utc_offset = std::round(d / 900.0) * 900.0;
    c.residual = d - c.utc_offset;
    c.start = round_ticks((t + c.residual) * align::kTicksPerSecond);
    return c;
}

// filter_fps starts at 30 and stays there when there are no samples, no pair with a positive time
// step, or a median that is not a positive finite number; noted_fps changes only when the median
// is used.
TrackingRate tracking_rate(std::span<const types::CameraSample> samples) {
    TrackingRate r;
    r.filter_fps = 30.0;
    if (samples.empty()) return r;
    r.span = align::seconds_between(samples.front().tstamp, samples.back().tstamp);
    // The rate between each two records that differ in time, and their
    // median: one stray record (an hour late, a counter thrown far off)
    // moves the first-to-last quotient anywhere but leaves the median alone.
    std::vector<double> rates;
    rates.reserve(samples.size());
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double dt = align::seconds_between(samples[i - 1].tstamp, samples[i].tstamp);
        // Written as a negated comparison so a NaN step is skipped along with zero and backward
        // steps.
        if (!(dt > 0)) continue;
        const double frames =
            static_cast<double>(static_cast<__int128>(samples[i].frmcnt) - samples[i - 1].frmcnt);
        rates.push_back(frames / dt);
    }
    if (rates.empty()) return r;
    // Index (size − 1) / 2 takes the lower middle for even counts: with four rates it is the
    // second smallest. nth_element only partly orders the vector, which is enough for that one
    // element.
    const auto mid = rates.begin() + static_cast<std::ptrdiff_t>((rates.size() - 1) / 2);
    std::nth_element(rates.begin(), mid, rates.end());
    const double q = *mid;
    if (std::isfinite(q) && q > 0) {
        r.noted_fps = q;
        r.filter_fps = q;
    }
    return r;
}

Tolerances tolerances(const Config& c) {
    Tolerances t;
    t.quantisation = 1.0 / (255.0 / c.range_m);
    if (c.occlusion_tau) {
        t.occlusion = *c.occlusion_tau;
    } else {
        const double a = 2 * c.voxel;
        const double b = 2 * t.quantisation;
        // std::max with a NaN argument depends on argument order, so a NaN side is dropped
        // explicitly and the other one used.
        t.occlusion = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
    }
    t.observation = c.observation_tau ? *c.observation_tau : t.quantisation + c.voxel * kHalfVoxelDiagonal;
    return t;
}

depth_decode::DepthDecoder depth_decoder(const Config& c) {
    depth_decode::DepthDecoder d;
    d.near = c.min_depth;
    d.far = c.max_depth;
    // Video (limited) range reserves codes below 16 and above 235; full range uses the whole
    // 0..255.
    d.sentinel_lo = c.full_range ? 0 : 16;
    d.sentinel_hi = c.full_range ? 255 : 235;
    d.full_scale = 255.0;
    d.range = c.range_m;
    d.inverted = true;
    d.video_range = !c.full_range;
    return d;
}

// The fps comes from tracking_rate, so a tracking whose rate cannot be measured runs the filter at
// 30 fps.
filter::FilterParams filter_params(const Config& c, const Tolerances& tol, double fps) {
    filter::FilterParams p;
    p.min_frames = c.min_frames;
    p.voxel = c.voxel;
    p.auto_fraction = 0.05;
    p.auto_cap_seconds = 1.0;
    p.fps = fps;
    p.ratio_min = c.ratio_min;
    p.occlusion_tau = tol.occlusion;
    p.observation_tau = tol.observation;
    p.min_frames_floor = 3;
    p.k_min = c.visibility_k_min;
    p.visibility = !c.no_visibility;
    return p;
}

// Allocating wrapper over frame_points_into, for callers that keep no buffer between frames.
std::vector<FramePoint> frame_points(const types::DepthFrame& f, const types::Intrinsics& k,
                                     const types::CameraSample& s) {
    std::vector<FramePoint> out;
    frame_points_into(f, k, s, out);
    return out;
}

// Only pixels whose valid flag is exactly 1 are kept; valid and depth are indexed up to width ×
// height, so both must hold that many entries. The output is cleared rather than replaced, so a
// buffer reused across frames keeps its capacity.
void frame_points_into(const types::DepthFrame& f, const types::Intrinsics& k, const types::CameraSample& s,
                       std::vector<FramePoint>& out) {
    const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
    std::size_t reserve = 0;
    // Counts valid flags for the reservation, bounded by the flag vector's size; this matches the
    // kept points when the flags are 0 or 1.
    for (std::size_t i = 0; i < n && i < f.valid.size(); ++i) reserve += f.valid[i];
    out.clear();
    out.reserve(reserve);
    const auto& r = s.rotation;
    const auto& p = s.position;
    for (std::uint32_t row = 0; row < f.height; ++row) {
        // The pinhole ray goes through the pixel's centre, hence the +0.5; the row term is
        // computed once per row.
        const double ry = (row + 0.5 - k.cy) / k.fy;
        for (std::uint32_t col = 0; col < f.width; ++col) {
            const std::size_t i = static_cast<std::size_t>(row) * f.width + col;
            if (f.valid[i] != 1) continue;
            const double d = static_cast<double>(f.depth[i]);
            const double xc = (col + 0.5 - k.cx) / k.fx * d;
            const double yc = ry * d;
            const double zc = d;
            // The rotation is read as a row-major 3×3 matrix applied to camera coordinates before
            // adding the camera position; the pixel's column and row travel with the point.
            out.push_back(FramePoint{p[0] + r[0] * xc + r[1] * yc + r[2] * zc,
                                     p[1] + r[3] * xc + r[4] * yc + r[5] * zc,
                                     p[2] + r[6] * xc + r[7] * yc + r[8] * zc, col, row});
        }
    }
}

// Ceiling of used / visibility, at least 1, with zero visibility frames treated as 1: 1000 used
// frames and 300 visibility frames give 3 + 1 = 4, and every fourth frame yields 250 ≤ 300.
std::uint64_t sampling_every(std::uint32_t used_frames, std::uint64_t visibility_frames) {
    const std::uint64_t v = std::max<std::uint64_t>(visibility_frames, 1);
    const std::uint64_t every = used_frames / v + (used_frames % v != 0 ? 1 : 0);
    return std::max<std::uint64_t>(every, 1);
}

// The removal fraction is 1 − static / occupied, 0 when nothing is occupied: 1000 occupied and 900
// static voxels give 0.1. set_up and the pass-1 check call this with made-up figures only to size
// the header.
std::vector<std::string> ply_comments(const Config& c, const Tolerances& tol, const RunFacts& f) {
    const double removal =
        f.occupied == 0 ? 0.0 : 1.0 - static_cast<double>(f.static_voxels) / static_cast<double>(f.occupied);
    std::vector<std::string> out{
        fmt::format("tracking={}", c.tracking),
        fmt::format("depth={}", c.depth),
        fmt::format("voxel={} min_frames={} ratio_min={} k_min={} occlusion_tau={:.4} observation_tau={:.4} "
                    "visibility={}",
                    header_number(c.voxel), f.min_frames, header_number(c.ratio_min), c.visibility_k_min,
                    tol.occlusion, tol.observation, c.no_visibility ? "false" : "true"),
        fmt::format("depth_window={}..{} range_m={} video_range={}", header_number(c.min_depth),
                    header_number(c.max_depth), header_number(c.range_m), c.full_range ? "false" : "true"),
        fmt::format("up_axis={}", c.z_up ? "z" : "y"),
        fmt::format("frames={} occupied={} static={} removal={:.4}", f.frames, f.occupied, f.static_voxels, removal),
    };
    for (auto& s : out) s = blank_line_breaks(std::move(s));
    return out;
}

// A camera image of zero width or height is accepted. Depth 256×192 against a 1920×1440 camera
// gives 368640 both ways, gap 0; a transposed 192×256 gives 276480 against 491520, far over 3360,
// and is refused.
bool same_aspect(std::uint32_t depth_width, std::uint32_t depth_height, std::uint32_t camera_width,
                 std::uint32_t camera_height) {
    if (camera_width == 0 || camera_height == 0) return true;
    // Some factor s puts w within a pixel of W * s and h within a pixel of
    // H * s exactly when |w * H - h * W| <= W + H. The products fit 64 bits.
    const std::uint64_t a = std::uint64_t{depth_width} * camera_height;
    const std::uint64_t b = std::uint64_t{depth_height} * camera_width;
    const std::uint64_t gap = a > b ? a - b : b - a;
    return gap <= std::uint64_t{camera_width} + camera_height;
}

// The map is ordered by gap index, so the lowest five indices are listed in full and the frames of
// later ones are summed into one tail; an index past the known gaps is not listed.
std::string gap_reason(const corvane_tracking::TrackingGaps& gaps,
                       const std::map<std::size_t, std::uint64_t>& frames_by_gap, std::uint64_t total) {
    constexpr std::size_t kListed = 5;
    std::string list;
    std::size_t listed = 0;
    std::uint64_t rest_frames = 0;
    for (const auto& [i, frames] : frames_by_gap) {
        if (i >= gaps.gaps.size()) continue;
        if (listed == kListed) {
            rest_frames += frames;
            continue;
        }
        const auto& g = gaps.gaps[i];
        if (!list.empty()) list += "; ";
        list += fmt::format("{:.3} s without a camera record after frmcnt {}, {:.3} s into the tracking: {} frames",
                            g.seconds, g.frmcnt, g.into, frames);
        ++listed;
    }
    // The count in the message is every entry in the map.
    const std::size_t met = frames_by_gap.size();
    if (met > listed)
        list += fmt::format("; {} more {}: {} frames", met - listed, met - listed == 1 ? "gap" : "gaps", rest_frames);
    return fmt::format("{} inside {} in the tracking, where the pose would be a guess ({}; a gap is a stretch of "
                       "more than {:.3} s, {} times the median sample interval of {:.3} s)",
                       total, met == 1 ? std::string("a gap") : fmt::format("{} gaps", met), list, gaps.bound,
                       corvane_tracking::kGapIntervals, gaps.median_interval);
}

std::string before_start_reason(const corvane_tracking::TrackingGaps& gaps, std::uint64_t total) {
    return fmt::format("{} before the tracking starts (more than {:.3} s before its first camera record, the bound "
                       "that makes a gap; the first record's pose would be a guess there)",
                       total, gaps.bound);
}

// Every output is checked against every input, the camera video only when one is given, then the
// two outputs against each other.
std::optional<std::string> output_clash(const Config& c) {
    std::vector<outputs::Named> inputs{{"tracking file", &c.tracking}, {"depth video", &c.depth}};
    if (c.video) inputs.push_back({"camera video", &*c.video});
    std::vector<outputs::Named> outs{{"output", &c.out}};
    if (c.out_xyz) outs.push_back({"XYZ output", &*c.out_xyz});
    if (auto m = outputs::clash(outs, inputs)) return m;
    if (c.out_xyz && atomic_file::same_file(*c.out_xyz, c.out)) {
        return fmt::format("the XYZ output {} is the same file as the PLY output {}", *c.out_xyz, c.out);
    }
    return std::nullopt;
}

namespace detail {

// Long fmt text switches to std::to_chars's shortest form; 32 bytes hold any double in that form.
std::string short_number(double v) {
    std::string plain = fmt::format("{}", v);
    if (plain.size() <= 24) return plain;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Width times height is taken in 64 bits so a large frame cannot wrap; a frame of exactly
// kMostFramePixels is still accepted.
std::optional<std::string> frame_size_refusal(const std::filesystem::path& depth, std::uint32_t width,
                                              std::uint32_t height) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels <= kMostFramePixels) return std::nullopt;
    return fmt::format("depth video {} is {}x{} ({} pixels a frame): frames of more than {} pixels (4096x4096) "
                       "are refused, since one such frame would not fit the memory the build allows its frames",
                       depth, width, height, pixels, kMostFramePixels);
}

// Failures are ordered cheapest first: config clashes, the header, outputs, the tracking, then the
// videos, so a bad input ends the run before any pass reads a frame.
error::ChainResult<Setup> set_up(const Config& config, progress::Progress& progress) {
    const Clock::time_point start = Clock::now();

    // Checks that need no input: an output that names an input would
    // replace it, and a colouring without its video or a header that cannot
    // hold the paths would only be found after hours of work.
    if (auto clash = output_clash(config)) return std::unexpected(error::Chain(*clash));
    if (config.color_by == ColorBy::Rgb && !config.video) {
        return std::unexpected(error::Chain("--color-by rgb needs --video"));
    }
    const Tolerances tol = tolerances(config);
    {
        RunFacts none;
        none.min_frames = config.min_frames.value_or(0);
        // Builds the header once with empty run figures and no points, so a header that cannot be
        // written fails here instead of after the passes.
        auto h = ply_writer::header_bytes(config.out, ply_comments(config, tol, none), 0);
        if (!h) return std::unexpected(error::Chain(h.error()));
    }
    // Seekability is checked on the path before the writer is created and again on the opened
    // writer.
    if (auto r = ply_writer::check_seekable(config.out); !r) return std::unexpected(error::Chain(r.error()));
    auto ply_out = file_writer::BufferedWriter::create(config.out, file_writer::kBufferSize, true);
    if (!ply_out) return std::unexpected(error::Chain(ply_out.error()));
    if (auto r = ply_writer::check_seekable(config.out, *ply_out); !r) return std::unexpected(error::Chain(r.error()));
    std::optional<file_writer::BufferedWriter> xyz_out;
    if (config.out_xyz) {
        auto out = file_writer::BufferedWriter::create(*config.out_xyz, file_writer::kBufferSize, true);
        if (!out) return std::unexpected(error::Chain(out.error()));
        xyz_out.emplace(std::move(*out));
    }

    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(config.tracking);
    if (!tracking) return std::unexpected(error::Chain(tracking.error()));
    for (const auto& w : tracking->warnings()) progress.warn(w);

    std::optional<double> timecode;
    std::uint64_t frame_pixels = 0;
    std::uint32_t depth_width = 0, depth_height = 0;
    {
        auto probe = ffmpeg::VideoDecoder::open(config.depth);
        if (!probe) return std::unexpected(error::Chain(probe.error()));
        const std::int32_t rot = probe->info.rotation;
        // Quarter turns would swap width and height and are refused; any other non-zero rotation
        // is only noted.
        if (rot == 90 || rot == 270) return std::unexpected(error::Chain(rotation_refusal("depth video", rot)));
        if (rot != 0) {
            progress.note(1, fmt::format("depth:    container asks for {}° rotation; applied before back-projection",
                                         rot));
        }
        depth_width = probe->info.width;
        depth_height = probe->info.height;
        if (auto refusal = frame_size_refusal(config.depth, depth_width, depth_height))
            return std::unexpected(error::Chain(std::move(*refusal)));
        timecode = probe->info.timecode_seconds;
        frame_pixels = std::uint64_t{probe->info.width} * probe->info.height;
        if (!timecode) progress.warn("depth video has no timecode; pinning frame 0 to sample 0");
        if (const auto w = ffmpeg::other_streams_warning("depth video", config.depth, probe->info); !w.empty())
            progress.warn(w);
        // The probe is closed here; each pass opens the video afresh.
    }
    std::uint32_t camera_video_width = 0, camera_video_height = 0;
    if (config.color_by == ColorBy::Rgb) {
        // Only pass 3 reads the camera video; opening it once here, quietly,
        // finds a video it cannot use before the first pass.
        progress::NullProgress quiet;
        // The cursor is dropped at the end of this block; only its size and stream warning are
        // kept.
        auto cursor = RgbCursor::open(*config.video, quiet);
        if (!cursor) return std::unexpected(cursor.error());
        if (const auto w = ffmpeg::other_streams_warning("camera video", *config.video, cursor->video().info());
            !w.empty())
            progress.warn(w);
        camera_video_width = cursor->video().info().width;
        camera_video_height = cursor->video().info().height;
    }
    const auto samples = tracking->samples();
    // pair_clocks and the aspect check below read the first sample unchecked, so an empty tracking
    // has to end the run here.
    if (samples.empty()) return std::unexpected(error::Chain("tracking file has no camera samples"));
    {
        // Checked before the passes, as the quarter-turn rotation is: per-axis
        // scaling would fuse a stretched room, much of it then removed as if
        // it had moved.
        const auto& camera = samples.front().intrinsics;
        // Only the first sample's intrinsics are compared, as the camera image size for the whole
        // tracking.
        if (!same_aspect(depth_width, depth_height, camera.width, camera.height)) {
            return std::unexpected(error::Chain(fmt::format(
                "depth video {} is {}x{} but the tracking's camera image is {}x{}: their aspect ratios differ, so "
                "the camera's intrinsics cannot be scaled to the depth frames and the cloud would come out "
                "stretched. Check that the depth video belongs to this tracking file and was not transposed or "
                "cropped.",
                config.depth, depth_width, depth_height, camera.width, camera.height)));
        }
        // The colours are read at the depth pixel's place scaled axis by axis
        // into the camera video, so that video must keep the aspect too: a
        // transposed one would colour every point from the wrong place.
        if (config.color_by == ColorBy::Rgb &&
            !same_aspect(camera_video_width, camera_video_height, camera.width, camera.height)) {
            return std::unexpected(error::Chain(fmt::format(
                "camera video {} is {}x{} but the tracking's camera image is {}x{}: their aspect ratios differ, so "
                "the camera video's pixels cannot be matched to the depth frames and the points would be coloured "
                "from the wrong places. Check that the camera video belongs to this tracking file and was not "
                "transposed or cropped.",
                *config.video, camera_video_width, camera_video_height, camera.width, camera.height)));
        }
    }

    const ClockPairing clock = pair_clocks(samples, timecode);
    // At 30 fps the interval is ≈0.0333 s, so a residual of 0.1 s is three frames and draws the
    // warning; the frame count is printed as 0 when the interval is not positive.
    if (std::fabs(clock.residual) > 2 * clock.interval) {
        progress.warn(fmt::format(
            "video and tracking clocks differ by {:.3} s ({:.1} frames) — more than the {:.1} frames a whole-frame "
            "timecode can account for. Check that the depth video and the tracking file are from the same take.",
            clock.residual, clock.interval > 0 ? clock.residual / clock.interval : 0.0, 2.0));
    }

    const TrackingRate rate = tracking_rate(samples);
    const depth_decode::DepthDecoder decoder = depth_decoder(config);
    const filter::FilterParams params = filter_params(config, tol, rate.filter_fps);

    if (config.video && config.color_by != ColorBy::Rgb) {
        progress.note(1, fmt::format("colour:   camera video {} is not used: only --color-by rgb reads it",
                                     *config.video));
    }
    progress.note(1, fmt::format("tracking: {} samples over {:.1} s at {:.3} fps", samples.size(), rate.span,
                                 rate.noted_fps));
    progress.note(1, fmt::format("decode:   {} range, full scale {:.2} m, window {:.2}..{:.2} m, sentinels <={} >={}",
                                 config.full_range ? "full" : "video", config.range_m, config.min_depth,
                                 config.max_depth, decoder.sentinel_lo, decoder.sentinel_hi));
    progress.note(1, fmt::format("filter:   voxel {:.3} m (quantisation {:.3} m), ratio_min {:.2}, visibility {}\n"
                                 "tolerances: occlusion {:.3} m, observation {:.3} m (both derived from the grid)",
                                 config.voxel, tol.quantisation, config.ratio_min,
                                 config.no_visibility ? "off" : "on", tol.occlusion, tol.observation));
    // With range 5 m the quantisation is ≈0.0196 m, so any voxel under ≈0.039 m draws this
    // warning.
    if (config.voxel < 2 * tol.quantisation) {
        progress.warn(fmt::format("voxel {:.3} m is under 2x the depth quantisation {:.3} m. One physical surface will "
                                  "scatter across several voxels, splitting its votes and reading as dynamic (DD§6d).",
                                  config.voxel, tol.quantisation));
    }
    // Gaps are found from the raw tracking and handed on, with the opened writers, inside the
    // Setup.
    auto gaps = corvane_tracking::TrackingGaps::find(tracking->raw);
    return Setup{config,   progress, start,  std::move(*tracking), clock, decoder, tol, params, std::move(*ply_out),
                 std::move(xyz_out), frame_pixels, std::move(gaps)};
}

// Worst case for the header: every occupied voxel counted static, so removal is 0, and the point
// count is every pass-1 point.
error::ChainResult<void> check_header_after_pass1(const Setup& s, const Pass1& p1) {
    // The header must also hold the pass-1 figures and a count as large as
    // every pass-1 point: pass 3 writes no more than that, so once this fits
    // the final rewrite fits too.
    RunFacts worst;
    worst.min_frames = filter::vote_threshold(p1.votes, s.params);
    worst.frames = p1.used;
    worst.occupied = p1.votes.votes.size();
    worst.static_voxels = worst.occupied;
    auto h = ply_writer::header_bytes(s.config.out, ply_comments(s.config, s.tol, worst), p1.votes.points);
    if (!h) return std::unexpected(error::Chain(h.error()));
    return {};
}

}  // namespace detail

// Each step needs the results of those before it, and the first error is returned as it stands.
error::ChainResult<BuildSummary> run_with(const Config& config, progress::Progress& progress) {
    auto s = detail::set_up(config, progress);
    if (!s) return std::unexpected(s.error());
    auto p1 = detail::run_pass1(*s);
    if (!p1) return std::unexpected(p1.error());
    if (auto r = detail::check_header_after_pass1(*s, *p1); !r) return std::unexpected(r.error());
    auto verdict = detail::run_pass2_and_verdict(*s, *p1);
    if (!verdict) return std::unexpected(verdict.error());
    return detail::run_emit(*s, *p1, *verdict);
}

}  // namespace build
