// Reader of the capture app's camera-tracking file: JSON lines tagged by
// "com". Reads the whole file at once, checks every line, keeps the first
// meta line, collects the camera records and turns each into a CameraSample.
// The result is immutable and is the program's TrackingSource.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "io/error.hpp"
#include "io/source.hpp"

namespace corvane_tracking {

// How a record's "forward" relates to the camera.
enum class ForwardSense : std::uint8_t {
    CameraPlusZ = 0,    // "forward" is the camera's +Z; the view direction is -forward
    ViewDirection = 1,  // "forward" is the view direction itself
};

// "CameraPlusZ" or "ViewDirection".
std::string_view debug_name(ForwardSense sense);

// One camera record: the first "td" entry of a render line tagged "camera".
struct RawCameraRecord {
    std::int64_t frmcnt = 0;
    std::int64_t tstamp = 0;
    std::array<double, 3> pose{0, 0, 0};
    std::array<double, 3> forward{0, 0, 0};  // as written
    std::array<double, 3> up{0, 0, 0};       // as written
    double cx = std::numeric_limits<double>::quiet_NaN();  // NaN when absent
    double cy = std::numeric_limits<double>::quiet_NaN();  // NaN when absent
    double x_fov_degrees = 0;   // "xFovDegrees"; 0 when absent
};

// The kept values of the first meta line.
struct TrackingMeta {
    std::optional<std::string> sceneloc;
    std::optional<std::string> lastscan;
    std::optional<std::string> uuid;
    std::optional<std::string> devicemodel;
    std::optional<std::string> start;
    std::uint32_t camerawidth = 0;   // 0 when absent
    std::uint32_t cameraheight = 0;  // 0 when absent
};

// Builds the camera sample of a record: an orthonormal camera-to-world
// rotation (x right, y down, z along the view) and pinhole intrinsics from the
// horizontal field of view and the meta's image size. Pure; the error is the
// message saying why the record gives no pose.
std::expected<types::CameraSample, std::string> camera_sample(const RawCameraRecord& record,
                                                              const TrackingMeta& meta,
                                                              ForwardSense sense);

// A pose interpolated between two camera records is trusted only as far as
// the records are close in time: across a stretch without records the camera
// may have turned or travelled anywhere, and a straight blend of the two ends
// is a guess. A stretch longer than this many of the file's own median sample
// intervals is a gap: two samples missing in a row (three intervals) are
// still blended, with room for the capture clock's jitter; three or more
// are not.
inline constexpr double kGapIntervals = 3.5;

// The horizontal fields of view the reader accepts, in degrees. Outside
// them the pinhole model still computes, but no step can use the result:
// narrower, a voxel of the filter projects wider than the whole image and
// every voxel falls off it; wider, the image's edge looks out more than a
// hundred depths to the side and the points scatter far beyond the room.
inline constexpr double kMinFovDegrees = 1.0;
inline constexpr double kMaxFovDegrees = 179.0;

// One stretch of a take without camera records, longer than the gap bound.
struct TrackingGap {
    std::size_t before = 0;    // index of the last record before the gap
    std::int64_t frmcnt = 0;   // that record's frame counter
    std::int64_t from = 0;     // that record's tstamp
    std::int64_t to = 0;       // the next record's tstamp
    double into = 0;           // seconds from the first record to `from`
    double seconds = 0;        // length of the gap
};

// The gaps of a list of camera records (tstamps never decreasing).
struct TrackingGaps {
    // The median of the intervals between consecutive records that differ in
    // time (the lower one of an even count), in seconds; 0 when no two do.
    double median_interval = 0;
    // kGapIntervals x the median interval: longer stretches are gaps. 0 when
    // there is no median, and then there are no gaps.
    double bound = 0;
    std::vector<TrackingGap> gaps;  // in time order
    // The first record's tstamp; none without records.
    std::optional<std::int64_t> first;

    static TrackingGaps find(std::span<const RawCameraRecord> records);
    // Whether tracking instant t lies before the first record by more than
    // the bound: the tracking starts late, and the first record's pose held
    // back over such a stretch would be as much a guess as one blended
    // across a gap. Within the bound the first record stands for the
    // instant; with no bound (a single record), only instants at or after it
    // have a pose.
    bool before_start(std::int64_t t) const;
    // Index into `gaps` of the gap that tracking instant t lies strictly
    // inside, where a pose would be interpolated across it; none elsewhere,
    // including on the records at either end.
    std::optional<std::size_t> at(std::int64_t t) const;
};

class TrackingCollector;

class CorvaneTrackingJsonl final : public source::TrackingSource {
public:
    std::filesystem::path path;
    std::vector<RawCameraRecord> raw;          // camera records in file order
    // Tags other than "camera" of render lines' first entries, with the number
    // of render lines that had each, in order of first appearance.
    std::vector<std::pair<std::string, std::uint64_t>> other_tags;
    TrackingMeta meta;
    std::uint64_t meta_lines = 0;
    std::uint64_t render_lines = 0;
    std::uint64_t anim_lines = 0;
    std::uint64_t scenelocs_lines = 0;
    std::uint64_t objectlocs_lines = 0;
    std::uint64_t other_lines = 0;
    ForwardSense forward_sense = ForwardSense::CameraPlusZ;

    // Lines the reading passed over, for its callers to warn about: the file
    // is used, but not all of it.
    struct SkippedLine {
        std::uint64_t line = 0;  // counted from 1
        std::string reason;      // why it does not parse
    };
    std::uint64_t end_line = 0;       // the blank (or NUL) line that ended the data; 0: none did
    std::uint64_t ignored_lines = 0;  // non-empty lines after it, never read
    std::optional<SkippedLine> cut_line;  // a last line without line feed that does not parse
    // One text per kind of passed-over lines, each beginning with the path.
    std::vector<std::string> warnings() const;

    // Reads the file at path through an 8 KiB buffer.
    static error::Result<CorvaneTrackingJsonl> open(const std::filesystem::path& path);
    // Reads from a stream the caller opened; the path serves for messages and
    // the result's path. The stream is read to its end (or to the line that
    // ends the data).
    static error::Result<CorvaneTrackingJsonl> parse(const std::filesystem::path& path,
                                                     std::istream& reader);

    // The camera record at tracking instant t, interpolated between its
    // neighbours; the first record for t at or before it; none after the last.
    std::optional<RawCameraRecord> raw_at(std::int64_t t) const;

    // TrackingSource
    types::Intrinsics nominal_intrinsics() const override;
    // One sample per camera record, in the same order: samples()[i] is built
    // from raw[i].
    std::span<const types::CameraSample> samples() const override { return samples_; }
    std::optional<types::CameraSample> sample_at(std::int64_t t) const override;

private:
    friend class TrackingCollector;  // fills the samples while reading
    std::vector<types::CameraSample> samples_;  // samples_[i] is built from raw[i]
};

}  // namespace corvane_tracking
