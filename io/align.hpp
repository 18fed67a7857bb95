// The clock aligner: joins video time (seconds from the stream's start) to
// tracking time (100-ns ticks since the Unix epoch) and asks a tracking
// source for the camera pose there.
#pragma once

#include <cstdint>
#include <optional>

#include "core/types.hpp"
#include "io/source.hpp"

namespace align {

// How video time maps to tracking time for one depth video and one tracking
// file. The values are found by the build's clock-pairing rule (shared with
// validate-depth); the aligner uses only `start`.
struct ClockPairing {
    double utc_offset = 0;   // seconds: whole quarter hours dropped as time zone
    double residual = 0;     // seconds: what remains, the true clock offset
    std::int64_t start = 0;  // ticks: tracking time of video time 0
    double interval = 0;     // seconds: mean tracking sample interval
};

inline constexpr double kTicksPerSecond = 10'000'000.0;

// Seconds from tick a to tick b, taken in 128 bits: time stamps come from
// files, and two far apart may differ by more than 64 bits can hold.
inline double seconds_between(std::int64_t a, std::int64_t b) {
    return static_cast<double>(static_cast<__int128>(b) - a) / kTicksPerSecond;
}

// round(t * 10^7) with an exact half going away from zero. Times come from
// files, so a product beyond the 64-bit range saturates and NaN gives 0.
std::int64_t video_ticks(double t);

// The tracking instant of video time t: start + video_ticks(t), saturating.
std::int64_t tracking_time(const ClockPairing& clock, double t);

class Aligner {
public:
    // The source is borrowed and must outlive the aligner.
    Aligner(const source::TrackingSource& source, const ClockPairing& clock)
        : source_(&source), clock_(clock) {}

    // The camera sample for video time t, or none when the instant lies after
    // the last camera record or no pose can be formed there. Stateless: calls
    // may come in any order.
    std::optional<types::CameraSample> pose_for(double t) const;

    const ClockPairing& clock() const { return clock_; }
    const source::TrackingSource& source() const { return *source_; }

private:
    const source::TrackingSource* source_;
    ClockPairing clock_;
};

}  // namespace align
