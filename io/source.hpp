// The interface through which the clock aligner asks for camera poses. The
// tracking-file reader is its one implementation; keeping the aligner on the
// interface lets it be tested against hand-made sources.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/types.hpp"

namespace source {

class TrackingSource {
public:
    virtual ~TrackingSource() = default;

    // Intrinsics of the first sample.
    virtual types::Intrinsics nominal_intrinsics() const = 0;
    // All samples in time order; valid for as long as the source lives.
    virtual std::span<const types::CameraSample> samples() const = 0;
    // The pose at a tracking instant (100-ns ticks since the Unix epoch),
    // interpolated between neighbouring records; none past the last record or
    // where no usable pose can be formed.
    virtual std::optional<types::CameraSample> sample_at(std::int64_t t) const = 0;

protected:
    TrackingSource() = default;
    TrackingSource(const TrackingSource&) = default;
    TrackingSource(TrackingSource&&) = default;
    TrackingSource& operator=(const TrackingSource&) = default;
    TrackingSource& operator=(TrackingSource&&) = default;
};

}  // namespace source
