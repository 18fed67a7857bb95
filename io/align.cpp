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

std::optional<types::CameraSample> Aligner::pose_for(double t) const {
    return source_->sample_at(tracking_time(clock_, t));
}

}  // namespace align
