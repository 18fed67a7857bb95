// Well-formed camera-tracking files whose numbers are extreme: the bytes
// choose, record by record, time stamps and frame counters at the ends of
// the 64-bit range, coordinates from denormal to the largest double, fields
// of view from 0 to past 180 and image sizes up to 2^32 - 1. Byte-level
// fuzzing rarely gets such a file past the JSON reader; here every input is
// one. The reader, the summary, the lookups, the gaps, the frame rate and
// the clock pairing must take each without undefined behaviour (the
// sanitizer builds replay the corpus).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "cli/info.hpp"
#include "core/fmt.hpp"
#include "io/align.hpp"
#include "io/corvane_tracking.hpp"
#include "pipeline/build.hpp"

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Hands out the input's bytes; zeros once they run out.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool done() const { return pos_ >= size_; }
    template <class T, std::size_t N>
    T pick(const T (&table)[N]) {
        return table[next() % N];
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

const char* const kNumbers[] = {"0",       "-0.0",     "5e-324", "1e-310", "1e-300", "0.5",     "1",
                                "-1",      "60",       "1e18",   "1e30",   "3.4e38", "-3.4e38", "1e300",
                                "-1e300",  "1.7976931348623157e308", "-1.7976931348623157e308"};
const char* const kFovs[] = {"60",  "0",   "1e-300", "0.999", "1",      "63.5",  "179",
                             "179.99999", "180", "1e300", "-10", "5e-324", "90"};
const char* const kSizes[] = {"1", "2", "1920", "1440", "4294967295", "65536", "3"};
const std::int64_t kSteps[] = {0, 1, 400'000, 333'333, 10'000'000, 36'000'000'000LL, std::int64_t{1} << 53,
                               std::int64_t{1} << 62, kMax};
const std::int64_t kStarts[] = {0, 1, kMin, kMin + 1, kMax, kMax - 1, 17'145'810'052'500'000LL, -1,
                                std::int64_t{1} << 53};
const std::int64_t kCounters[] = {0, 1, -1, kMin, kMax, 1000, std::int64_t{1} << 53, kMin + 1, kMax - 1};

std::int64_t advance(std::int64_t t, std::int64_t step) { return t > kMax - step ? kMax : t + step; }

std::string vec3(Bytes& b) {
    return fmt::format("[{},{},{}]", b.pick(kNumbers), b.pick(kNumbers), b.pick(kNumbers));
}

// A file of a meta line and up to 24 render lines, each well formed.
std::string tracking_file(Bytes& b) {
    std::string out = fmt::format("{{\"com\":\"meta\",\"camerawidth\":{},\"cameraheight\":{}}}\n", b.pick(kSizes),
                                  b.pick(kSizes));
    std::int64_t t = b.pick(kStarts);
    std::int64_t frmcnt = b.pick(kCounters);
    const int records = 1 + b.next() % 24;
    for (int i = 0; i < records; ++i) {
        const std::uint8_t how = b.next();
        // Mostly a plain camera record a step later; sometimes extremes.
        t = advance(t, b.pick(kSteps));
        frmcnt = (how & 1) ? b.pick(kCounters) : (frmcnt == kMax ? kMax : frmcnt + 1);
        const bool plain_vectors = (how & 2) == 0;
        const std::string pose = (how & 4) ? vec3(b) : "[0,1.5,0]";
        const std::string forward = plain_vectors ? "[0,0,1]" : vec3(b);
        const std::string up = plain_vectors ? "[0,1,0]" : vec3(b);
        std::string extra;
        if (how & 8) extra += fmt::format(",\"cx\":{}", b.pick(kNumbers));
        if (how & 16) extra += fmt::format(",\"cy\":{}", b.pick(kNumbers));
        const char* tag = (how & 32) && (how & 64) ? "light" : "camera";
        out += fmt::format(
            "{{\"com\":\"render\",\"frmcnt\":{},\"td\":[{{\"tag\":\"{}\",\"tstamp\":{},\"pose\":{},\"forward\":{},"
            "\"up\":{},\"xFovDegrees\":{}{}}}]}}\n",
            frmcnt, tag, t, pose, forward, up, (how & 128) ? b.pick(kFovs) : "60", extra);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes b(data, size);
    const std::string text = tracking_file(b);
    std::istringstream in(text);
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::parse("values.jsonl", in);
    if (!tracking) {
        (void)tracking.error().message();
        return 0;
    }
    (void)info::summary(*tracking);
    const auto samples = tracking->samples();
    (void)build::tracking_rate(samples);
    const auto gaps = corvane_tracking::TrackingGaps::find(tracking->raw);
    const std::int64_t first = samples.front().tstamp, last = samples.back().tstamp;
    for (std::int64_t t : {first, last, first / 2 + last / 2, kMin, kMax, first == kMin ? kMin : first - 1,
                           last == kMax ? kMax : last + 1}) {
        (void)tracking->sample_at(t);
        (void)gaps.at(t);
        (void)gaps.before_start(t);
    }
    // The clock pairing with and without a timecode, and video times at
    // every extreme a decoder could report.
    for (const std::optional<double> tc : {std::optional<double>{}, std::optional<double>{0.0},
                                           std::optional<double>{86'399.96}, std::optional<double>{1e300}}) {
        const auto clock = build::pair_clocks(samples, tc);
        const align::Aligner aligner(*tracking, clock);
        for (double v : {0.0, -0.0, 1e-310, 0.04, 1e18, -1e18, 1e300, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
            const std::int64_t at = align::tracking_time(clock, v);
            (void)aligner.pose_for(v);
            (void)gaps.before_start(at);
            (void)gaps.at(at);
        }
    }
    return 0;
}
