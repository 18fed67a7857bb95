#include "io/align.hpp"

#include <cmath>

namespace align {

std::int64_t video_ticks(double t) {
    // std::round takes an exact half away from zero; the saturating
    // conversion keeps a hostile or broken time from overflowing.
    return sat::to_i64(std::round(t * kTicksPerSecond));
}

std::int64_t tracking_time(const ClockPairing& clock, double t) {
    return sat::add(clock.start, video_ticks(t));
}

namespace {

constexpr double kDay = 86'400.0;

// A tick difference in seconds. Taken in 128 bits because the timestamps come
// from the file and two far-apart ones need not differ by a 64-bit amount.
double seconds_between(std::int64_t from, std::int64_t to) {
    return static_cast<double>(static_cast<__int128>(to) - from) / kTicksPerSecond;
}

}  // namespace

ClockPairing pair_clocks(std::span<const types::CameraSample> samples, std::optional<double> timecode) {
    ClockPairing c;
    c.interval = 1.0 / 30.0;
    if (samples.empty()) return c;
    const std::int64_t first = samples.front().tstamp;
    const std::size_t n = samples.size();
    const double span = seconds_between(first, samples.back().tstamp);
    if (n > 1 && span > 0) c.interval = span / static_cast<double>(n - 1);

    c.start = first;
    // A timecode that is no number of seconds cannot be paired; the first
    // frame stays pinned to the first sample as without one.
    if (!timecode || !std::isfinite(*timecode)) return c;

    const double t = static_cast<double>(first) / kTicksPerSecond;
    double tod = std::fmod(t, kDay);
    if (tod < 0) tod += kDay;
    double d = *timecode - tod;
    // A timecode of hours beyond a day would take the stepping below many
    // rounds (or, unbounded, forever); reduce it first. fmod is exact, and
    // differences within a few days step exactly as before.
    if (std::fabs(d) > 4 * kDay) d = std::fmod(d, kDay);
    while (d > 50'400.0) d -= kDay;
    while (d <= -43'200.0) d += kDay;
    c.utc_offset = std::round(d / 900.0) * 900.0;
    c.residual = d - c.utc_offset;
    c.start = sat::to_i64(std::round((t + c.residual) * kTicksPerSecond));
    return c;
}

std::optional<types::CameraSample> Aligner::pose_for(double t) const {
    return source_->sample_at(tracking_time(clock_, t));
}

}  // namespace align
