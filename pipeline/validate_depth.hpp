// The `validate-depth` command: proves how a capture's depth codes encode
// metres, whether the scaled intrinsics are right and which way "forward"
// points, by measuring how well independent frames agree under each
// interpretation, and optionally by a raycast regression against a scan.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/bvh.hpp"
#include "core/icp.hpp"
#include "core/types.hpp"
#include "io/align.hpp"
#include "io/corvane_tracking.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/error.hpp"
#include "io/obj_reader.hpp"

namespace validate_depth {

using Vec3 = std::array<double, 3>;
using corvane_tracking::ForwardSense;

struct Config {
    std::filesystem::path tracking;
    std::filesystem::path depth;
    std::optional<std::filesystem::path> scan;
    std::uint64_t frames = 24;
    double min_baseline = 0.15;
    double voxel = 0.05;
    double min_depth = 0.3;
    double max_depth = 4.5;
    bool assume_identity = false;
    double align_range = 8.0;
};

struct Frame {
    std::vector<std::uint8_t> luma;
    std::int64_t index = 0;
    types::CameraSample sample;
    Vec3 forward{0, 0, 0};
    Vec3 up{0, 0, 0};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct EncodingHypothesis {
    std::string name;
    double full_scale = 255.0;
    double range = 5.0;
    bool inverted = true;
    bool video_range = true;
    ForwardSense forward = ForwardSense::CameraPlusZ;
};

struct DepthWindow {
    double near = 0;
    double far = 0;
    std::uint8_t sentinel_lo = 0;
    std::uint8_t sentinel_hi = 255;
};

struct ConsistencyResult {
    double agreement = 0;
    std::uint64_t points = 0;
    std::uint64_t voxels = 0;
};

struct SweepResult {
    double peak = 0;
    bool video_range = true;
    double agreement = 0;
};

struct DepthBand {
    double start = 0;
    double agreement = 0;
    std::uint64_t pixels = 0;
};

struct ResidualBand {
    double start = 0;
    double rms = 0;
    std::uint64_t samples = 0;
};

struct ScanFit {
    std::vector<ResidualBand> bands;
    double a = 0;
    double b = 0;
    std::uint64_t samples = 0;
    double rms = 0;
    double median = 0;
    std::uint64_t hits = 0;  // ray hits the line was sought among
};

// Half-width of the band around the fitted line within which a ray hit
// counts as the scan's surface: a code covers about 2.3 cm of depth, and
// hits further off belong to something the scan does not hold.
inline constexpr double kFitBand = 0.03;
// A fit with fewer of its ray hits within kFitBand of the line than this
// share is reported with a caveat: the scan is likely placed wrong.
inline constexpr double kPoorFitShare = 0.5;

// The camera basis (view axis z, right x, down y) from raw vectors, or none
// when a vector is degenerate.
std::optional<std::array<Vec3, 3>> camera_basis(const Vec3& forward, const Vec3& up, ForwardSense sense);

// What the sampling met in the depth video: the decoder's damage counts and
// whether the file ends before its container says it does.
struct SampleReport {
    ffmpeg::DecodeTally decode;
    std::optional<ffmpeg::EarlyEnd> early;
    // Candidates left out for falling inside a gap of the tracking, as the
    // build leaves such frames out, in all and by index into `gaps`.
    corvane_tracking::TrackingGaps gaps;
    std::uint64_t in_gap = 0;
    std::map<std::size_t, std::uint64_t> gap_frames;
    // Candidates before the tracking's first record by more than the gap
    // bound, left out as the build leaves them out.
    std::uint64_t before_tracking = 0;
};

// Damaged frames (and those predicted from them) are never sampled, nor
// frames inside a gap of the tracking or before it starts; `report`, when given, learns what the
// decoder met and which gaps the candidates fell into.
error::Result<std::vector<Frame>> sample_frames(const std::filesystem::path& depth,
                                                const corvane_tracking::CorvaneTrackingJsonl& tracking,
                                                const align::ClockPairing& clock, std::uint64_t count,
                                                double min_baseline, SampleReport* report = nullptr);
std::vector<Vec3> backproject(const Frame& frame, const EncodingHypothesis& h, const DepthWindow& w);
ConsistencyResult consistency(const std::vector<Frame>& frames, const EncodingHypothesis& h, const DepthWindow& w,
                              double voxel);

const std::array<EncodingHypothesis, 4>& hypotheses();
// Why the hypothesis test decides nothing, or none when its ranking stands:
// fewer than two sampled frames, no depth to compare, no agreement under any
// hypothesis, or the best two tied as the report shows them (to 0.1%).
// `ranked` holds the four results best first; `span` is the largest distance
// between two sampled cameras.
std::optional<std::string> undecided(const Config& config, std::size_t frames,
                                     const std::vector<ConsistencyResult>& ranked, double span);
// The distinct depths that codes 1 to 254 decode to, at the 5 m full scale,
// within [near, far] in video range (`video`) or full range.
std::uint64_t window_codes(double near, double far, bool video);
// The fewest codes a depth window must hold in each range mode for the
// check to tell the modes apart with this voxel: the two modes' depths of
// neighbouring codes differ by kModeDrift, and across the window that
// difference must add up to half a voxel, and to no less than kLeastCodes.
inline constexpr double kModeDrift = 5.0 / 219.0 - 5.0 / 255.0;
inline constexpr std::uint64_t kLeastCodes = 8;
std::uint64_t codes_needed(double voxel);
// Why the depth window cannot tell the range modes apart, or none when it
// can.
std::optional<std::string> narrow_window(const Config& config);
std::optional<double> refine_peak(const std::vector<std::pair<double, double>>& pairs);
// Whether a sweep's peak lies at an end of its grid, where the full scale
// may lie beyond the grid: -1 at the first (lowest) full scale, +1 at the
// last, 0 inside. A peak is at an end when its largest agreement lies there
// or next to it, or when the end agrees within kEdgeShare of it, so that
// the sweep does not show the agreement falling beyond the peak. When both
// ends are, the one on the side of the last of equal maxima (the one
// refine_peak takes).
inline constexpr double kEdgeShare = 0.98;
int peak_edge(const std::vector<std::pair<double, double>>& pairs);
std::vector<DepthBand> consistency_by_depth(const std::vector<Frame>& frames, const EncodingHypothesis& h,
                                            const DepthWindow& w, double voxel, double band);
// The median agreement of the well-filled bands from 1 m on.
double plateau(const std::vector<DepthBand>& bands);
// The start of the first band from 1.5 m on, of 2000 pixels or more, whose
// agreement drops below 70% of the plateau; none when no band drops.
std::optional<double> suggested_max_depth(const std::vector<DepthBand>& bands, double plateau);
// The end of the deepest band a drop was looked for in (from 1.5 m on, of
// 2000 pixels or more), kept to `far`; none when there was no such band.
std::optional<double> drop_checked_to(const std::vector<DepthBand>& bands, double band, double far);

// Faces the reader had to drop are warned about on `warnings`.
error::Result<std::pair<obj_reader::ObjMesh, bvh::Bvh>> load_scan(const std::filesystem::path& path,
                                                                  std::ostream* warnings = &std::cerr);
// (code, scan distance along the view axis) of every usable pixel whose ray,
// placed by `pose`, hits the scan.
std::vector<std::pair<double, double>> ray_samples(const std::vector<Frame>& frames, const bvh::Bvh& bvh,
                                                   ForwardSense forward, const icp::Pose4Dof& pose, double t_max);
std::optional<ScanFit> fit_against_scan(const std::vector<Frame>& frames, const bvh::Bvh& bvh, ForwardSense forward,
                                        const icp::Pose4Dof& pose, double t_max);
// The line through (code, t) samples that most of them follow, refitted by
// least squares over the samples within kFitBand of it until it is stable;
// none with fewer than 100 samples, or when the line is singular.
std::optional<ScanFit> fit_samples(std::vector<std::pair<double, double>> samples);

// Every k-th point of `cloud` from the first, k = ceil(size / most): an even
// sample of at most `most` points, as align takes its judged sample.
std::vector<Vec3> even_sample(const std::vector<Vec3>& cloud, std::uint64_t most);

// How the scan's placement holds the cloud, weighed over the judged sample
// as align weighs it: the share within align::kExplainedDistance of the
// scan, the band the cloud's own depth noise gives (align::noise_band) and
// the share within it, the share between align::kExplainedDistance and
// align::kOffDistance, of the cloud the near misses beyond the band on
// surfaces of align::kMinMissArea or more (align::near_misses, `wide`) and
// the largest surface of near misses (m²), the share outside the scan's
// extent and the largest level surface off the scan (m²).
struct PlacementJudgement {
    double explained = 0;
    double band = 0;
    double in_band = 0;
    double near = 0;
    double near_miss = 0;
    double near_largest = 0;
    double beyond = 0;
    double level_area = 0;
    double level_past = 0;
};
// The rules of align's judgement that a placement breaks, each a caveat on
// `out` and a warning on `err` naming that rule and its figures: too small
// a share of the cloud within the band of the scan; too much of it just off
// the scan on wide surfaces; the cloud where the scanned room could hardly
// have been seen. Returns how many fired.
int report_judgement(const PlacementJudgement& j, std::ostream& out, std::ostream& err);

error::ChainResult<void> run(const Config& config, std::ostream& out, std::ostream& err);
error::ChainResult<void> run(const Config& config);

}  // namespace validate_depth
