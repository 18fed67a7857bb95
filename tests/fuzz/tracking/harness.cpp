// The camera-tracking reader and the `info` summary on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "cli/info.hpp"
#include "io/corvane_tracking.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::parse("fuzz.jsonl", in);
    if (!tracking) {
        (void)tracking.error().message();
        return 0;
    }
    (void)info::summary(*tracking);
    (void)tracking->warnings();
    (void)tracking->nominal_intrinsics();
    const auto& samples = tracking->samples();
    if (!samples.empty()) {
        // Between, on and beyond the samples.
        const std::int64_t first = samples.front().tstamp, last = samples.back().tstamp;
        for (std::int64_t t : {first, last, first / 2 + last / 2, first - 1, last + 1})
            (void)tracking->sample_at(t);
    }
    // The gaps, and instants on and inside each.
    const auto gaps = corvane_tracking::TrackingGaps::find(tracking->raw);
    for (const auto& g : gaps.gaps)
        for (std::int64_t t : {g.from, g.to, g.from / 2 + g.to / 2}) (void)gaps.at(t);
    return 0;
}
