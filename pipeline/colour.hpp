// How the build colours the points it writes: a flat grey, a blue-green-red
// ramp by height or by frame counter, or the camera video's colour at the
// matching pixel of the frame shown at the same moment.
#pragma once

#include "io/error.hpp"
#include "io/ffmpeg/video_source.hpp"
#include "pipeline/progress.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace build {

using Colour = std::array<std::uint8_t, 3>;

inline constexpr Colour kGrey{200, 200, 200};
inline constexpr Colour kMagenta{255, 0, 255};

// Blue through green to red for t in [0, 1]; green never drops below 40 so
// the middle of the ramp stays visible on dark backgrounds.
Colour ramp(double t);

// ramp() through a table, for the millions of points a build colours: the
// same colour for every t. The ramp is a step function of t whose channels
// are monotone on each half, so each 1/1024-wide bucket of t needs only its
// first colour and the few exact values of t at which the colour steps.
class RampTable {
public:
    RampTable();
    Colour operator()(double t) const;

private:
    static constexpr int kBuckets = 1024;
    static constexpr int kMaxSteps = 6;
    struct Bucket {
        Colour first{};
        std::uint8_t steps = 0;  // kMaxSteps + 1: too many, computed directly
        std::array<double, kMaxSteps> at{};
        std::array<Colour, kMaxSteps> colour{};
    };
    std::vector<Bucket> buckets_;
};

// The one table, made on first use.
const RampTable& ramp_table();

// t clamped to [0, 1] (NaN gives 0).
double clamp01(double t);

// The camera pixel coordinate that a depth pixel's centre falls on, along one
// axis: (pixel + 0.5) * camera / depth, truncated (negative gives 0).
std::uint32_t camera_coord(std::uint32_t pixel, std::uint32_t camera_size, std::uint32_t depth_size);

// The rotation refusal shared by the depth and the camera video: 90 and 270
// swap the image axes, which the tracking's intrinsics cannot follow.
std::string rotation_refusal(std::string_view what, std::int32_t rotation);

// A copy of the camera frame some depth frames were matched with, so that
// their points can be coloured on any thread while the cursor moves on.
struct CameraPicture {
    std::vector<std::uint8_t> y, u, v;
    std::uint32_t width = 0, height = 0;
    std::uint32_t chroma_width = 0, chroma_height = 0;
    bool bt709 = false;
    bool full_range = false;

    // As RgbCursor::sample on the frame it was copied from.
    Colour sample(std::uint32_t col, std::uint32_t row, std::uint32_t depth_width,
                  std::uint32_t depth_height) const;
};

// Forward-only cursor over the camera video that pairs each depth frame with
// the camera frame shown within half a frame interval of it.
class RgbCursor {
public:
    // Opens the camera video, picks its matrix and range, refuses a rotation
    // of 90 or 270 or a missing frame rate, and notes the colour set-up.
    static error::ChainResult<RgbCursor> open(const std::filesystem::path& path, progress::Progress& progress);

    // Advances to the camera frame for the depth frame at tracking time
    // tstamp (start is the pairing's tracking time of video time 0). Returns
    // whether one lies within half an interval; counts matched and unmatched.
    error::Result<bool> match(std::int64_t tstamp, std::int64_t start);

    // The camera colour for a depth pixel of a depth frame of the given size.
    Colour sample(std::uint32_t col, std::uint32_t row, std::uint32_t depth_width,
                  std::uint32_t depth_height) const;

    // Exposed so the timeline can be followed from outside (tests, notes).
    std::optional<double> current_time;
    double interval = 0;
    std::uint64_t unmatched = 0;
    std::uint64_t matched = 0;
    double worst_skew = 0;
    bool at_end = false;

    ffmpeg::FfmpegVideo& video() { return video_; }

    // The current camera frame as a shared copy, made once per camera frame.
    std::shared_ptr<const CameraPicture> picture();

private:
    explicit RgbCursor(ffmpeg::FfmpegVideo video) : video_(std::move(video)) {}
    ffmpeg::FfmpegVideo video_;
    std::uint64_t advances_ = 0;
    std::uint64_t pictured_ = ~std::uint64_t{0};
    std::shared_ptr<const CameraPicture> picture_;
};

// The matching rule on its own, over any source of frame times, so that the
// timeline can be checked without a video: `next` returns the next camera
// frame's time, nothing at the end, or an error.
template <class Next>
error::Result<bool> match_cursor(std::optional<double>& current_time, bool& at_end, double interval,
                                 std::uint64_t& matched, std::uint64_t& unmatched, double& worst_skew,
                                 double target, Next&& next) {
    const double half = interval * 0.5;
    const double low = target - half;
    while (!current_time || *current_time < low) {
        if (at_end) {
            ++unmatched;
            return false;
        }
        auto t = next();
        if (!t) return std::unexpected(t.error());
        if (!*t) {
            at_end = true;
            ++unmatched;
            return false;
        }
        current_time = **t;
    }
    const double skew = std::fabs(*current_time - target);
    if (skew <= half) {
        ++matched;
        if (skew > worst_skew) worst_skew = skew;
        return true;
    }
    ++unmatched;
    return false;
}

}  // namespace build
