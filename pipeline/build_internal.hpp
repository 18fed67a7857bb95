// What the build's set-up hands to its passes. Private to pipeline/build*.
#pragma once

#include "io/corvane_tracking.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/file_writer.hpp"
#include "io/align.hpp"
#include "core/frame_pipeline.hpp"
#include "core/workers.hpp"
#include "pipeline/build.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>

namespace build::detail {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Setup {
    const Config& config;
    progress::Progress& progress;
    Clock::time_point start;
    corvane_tracking::CorvaneTrackingJsonl tracking;
    ClockPairing clock;
    depth_decode::DepthDecoder decoder;
    Tolerances tol;
    filter::FilterParams params;
    // The outputs' temporaries, made at set-up so that a folder that cannot
    // be written fails before the first pass; pass 3 fills and commits them.
    std::optional<file_writer::BufferedWriter> ply_out;
    std::optional<file_writer::BufferedWriter> xyz_out;
    // Pixels of one depth frame, from the probe: what a frame in flight costs.
    std::uint64_t frame_pixels = 0;
    // Stretches of the take without camera records, whose frames get no pose.
    corvane_tracking::TrackingGaps gaps;
    // The threads the passes spread their per-frame work over.
    std::unique_ptr<workers::Pool> pool = std::make_unique<workers::Pool>();
};

// One frame's depth codes, width x height bytes, shared between the pass
// that reads them and the cache that may keep them.
using Luma = std::shared_ptr<const std::uint8_t[]>;

// The depth codes of pass 1's frames, kept when they fit a memory budget so
// that passes 2 and 3 replay them instead of decoding the video again. Every
// frame the decoder delivered has an entry (its timing, for the ticks and
// the skipping rules); only frames with normal status and a pose keep codes.
struct LumaCache {
    struct Entry {
        ffmpeg::FrameTiming timing;
        Luma luma;
    };
    std::vector<Entry> frames;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t total = 0;  // the container's frame count, or 0
    std::uint64_t bytes = 0;
    bool complete = false;  // the whole video is here
};

// A set of voxel keys (never all ones) in one flat table with linear
// probing: the downsampling cells are asked once per written candidate.
class KeySet {
public:
    // Whether the key was new.
    bool insert(std::uint64_t key) {
        if ((size_ + 1) * 10 > keys_.size() * 7) grow();
        std::size_t i = slot(key);
        while (keys_[i] != kEmpty) {
            if (keys_[i] == key) return false;
            i = (i + 1) & (keys_.size() - 1);
        }
        keys_[i] = key;
        ++size_;
        return true;
    }
    // Empties the set, keeping its memory.
    void clear() {
        if (size_ == 0) return;
        std::fill(keys_.begin(), keys_.end(), kEmpty);
        size_ = 0;
    }
    std::size_t size() const { return size_; }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::size_t slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<std::uint64_t> old(keys_.empty() ? 64 : keys_.size() * 2, kEmpty);
        old.swap(keys_);
        shift_ = 64u - static_cast<unsigned>(std::countr_zero(keys_.size()));
        for (const std::uint64_t k : old) {
            if (k == kEmpty) continue;
            std::size_t i = slot(k);
            while (keys_[i] != kEmpty) i = (i + 1) & (keys_.size() - 1);
            keys_[i] = k;
        }
    }
    std::vector<std::uint64_t> keys_;
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

// A number for a message or a header comment: its plain form (0.05, 5)
// while that is short, else its shortest form with an exponent (1e-300
// rather than three hundred digits).
std::string short_number(double v);

// Bytes of depth codes the build keeps in memory: 512 MiB, or the value of
// the environment variable TWK_DECODE_BUDGET (tests set 0 to make every pass
// decode).
std::uint64_t luma_budget();

// Why the frames of a decoding pass that were not used were left out, and
// what the decoder met on its way: the build says what it did not use.
struct FrameUse {
    std::uint64_t decoded = 0;        // frames the decoder delivered
    std::uint64_t not_advancing = 0;  // timestamp not past the previous frame's
    std::uint64_t repeated = 0;       // marked to be shown again
    std::uint64_t damaged = 0;        // damaged, or predicted from damage (detail in `decode`)
    std::uint64_t past_tracking = 0;  // after the last camera record
    std::uint64_t before_tracking = 0;  // before the first record by more than the gap bound
    std::uint64_t no_pose = 0;        // within the tracking, but no usable pose there
    std::uint64_t in_gap = 0;         // inside a gap of the tracking (Setup::gaps)
    std::map<std::size_t, std::uint64_t> gap_frames;  // of them, by index into the gaps
    ffmpeg::DecodeTally decode;
    std::optional<ffmpeg::EarlyEnd> early;
};

struct Pass1 {
    filter::OccupancyVotes votes;
    std::uint32_t used = 0;
    depth_decode::DepthStats stats;
    LumaCache cache;
    FrameUse use;
};

struct Verdict {
    filter::FilterDecision decision;
};

// One usable frame of a pass: normal status, wanted, with a camera pose.
struct FeedFrame {
    ffmpeg::FrameTiming timing;
    types::CameraSample sample;
    types::Intrinsics k;  // scaled to the depth video
    Luma luma;
    std::int64_t tstamp = 0;  // tracking time of the frame
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    depth_decode::DepthFrameResult decode(const Setup& s) const {
        return s.decoder.decode_frame(std::span(luma.get(), static_cast<std::size_t>(width) * height), width, height,
                                      tstamp,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(timing.index, 0)));
    }
};

// The frames of one pass, in order, on the calling thread: replayed from a
// complete cache, or decoded afresh (filling `fill` while it fits the
// budget). Starts the phase, ticks for every frame the video holds, and
// hands each usable frame that `wanted` accepts to `fn`. When decoding,
// `use` (if given) learns why each other frame was left out and what the
// decoder met. Returns the first error of the decoder or of `fn`; the
// caller ends the phase.
template <class Wanted, class Fn>
error::ChainResult<void> feed_frames(const Setup& s, const LumaCache* replay, LumaCache* fill, std::uint8_t phase,
                                     const char* name, Wanted&& wanted, Fn&& fn, FrameUse* use = nullptr) {
    const align::Aligner aligner(s.tracking, s.clock);
    FrameUse ignored;
    FrameUse& tally = use ? *use : ignored;
    auto usable = [&](const ffmpeg::FrameTiming& timing) -> std::optional<types::CameraSample> {
        switch (timing.status) {
            case ffmpeg::kStatusNormal:
                break;
            case ffmpeg::kStatusNotAdvancing:
                ++tally.not_advancing;
                return std::nullopt;
            case ffmpeg::kStatusRepeated:
                ++tally.repeated;
                return std::nullopt;
            default:
                ++tally.damaged;
                return std::nullopt;
        }
        if (!wanted(timing)) return std::nullopt;
        const std::int64_t at = align::tracking_time(s.clock, timing.time);
        // A pose blended across a gap in the tracking would be a guess, and
        // so would the first record's pose held back over a late start.
        if (const auto gap = s.gaps.at(at)) {
            ++tally.in_gap;
            ++tally.gap_frames[*gap];
            return std::nullopt;
        }
        if (s.gaps.before_start(at)) {
            ++tally.before_tracking;
            return std::nullopt;
        }
        auto sample = aligner.pose_for(timing.time);
        if (!sample) {
            // The tracking may stop before the video does; a pose may also be
            // unusable between two records.
            const bool past = at > s.tracking.raw.back().tstamp;
            ++(past ? tally.past_tracking : tally.no_pose);
        }
        return sample;
    };
    auto frame_for = [&](const ffmpeg::FrameTiming& timing, const types::CameraSample& sample, std::uint32_t w,
                         std::uint32_t h, Luma luma) {
        FeedFrame f;
        f.timing = timing;
        f.sample = sample;
        f.k = sample.intrinsics.scaled_to(w, h);
        f.luma = std::move(luma);
        f.tstamp = align::tracking_time(s.clock, timing.time);
        f.width = w;
        f.height = h;
        return f;
    };
    if (replay && replay->complete) {
        s.progress.phase_start(phase, 3, name);
        std::uint64_t count = 0;
        for (const auto& e : replay->frames) {
            s.progress.tick(++count, replay->total);
            const auto sample = usable(e.timing);
            if (!sample || !e.luma) continue;
            if (auto r = fn(frame_for(e.timing, *sample, replay->width, replay->height, e.luma)); !r) return r;
        }
        return {};
    }
    auto dec = ffmpeg::VideoDecoder::open(s.config.depth);
    if (!dec) return std::unexpected(error::Chain(dec.error()));
    const auto& info = dec->info;
    const std::uint64_t total = info.frame_count.value_or(0);
    const std::size_t size = static_cast<std::size_t>(info.width) * info.height;
    const std::uint64_t budget = fill ? luma_budget() : 0;
    if (fill) {
        *fill = LumaCache{};
        fill->width = info.width;
        fill->height = info.height;
        fill->total = total;
    }
    bool caching = fill != nullptr;
    s.progress.phase_start(phase, 3, name);
    std::uint64_t count = 0;
    for (;;) {
        auto next = dec->next_frame();
        if (!next) return std::unexpected(error::Chain(next.error()));
        if (!*next) break;
        const ffmpeg::FrameTiming timing = **next;
        ++tally.decoded;
        s.progress.tick(++count, total);
        if (caching) fill->frames.push_back({timing, nullptr});
        const auto sample = usable(timing);
        if (!sample) continue;
        // Not zeroed first: copy_luma fills every byte.
        std::shared_ptr<std::uint8_t[]> luma = std::make_shared_for_overwrite<std::uint8_t[]>(size);
        if (auto r = dec->copy_luma(std::span(luma.get(), size)); !r) return std::unexpected(error::Chain(r.error()));
        if (caching) {
            fill->bytes += size;
            if (fill->bytes > budget) {
                // Too long a take to keep: the later passes decode again.
                caching = false;
                fill->frames.clear();
                fill->frames.shrink_to_fit();
            } else {
                fill->frames.back().luma = luma;
            }
        }
        if (auto r = fn(frame_for(timing, *sample, info.width, info.height, std::move(luma))); !r) return r;
    }
    if (caching) fill->complete = true;
    tally.decode = dec->tally();
    tally.early = ffmpeg::early_end(info, tally.decode);
    return {};
}

inline bool every_frame(const ffmpeg::FrameTiming&) { return true; }

// The stamp a frame leaves on the voxels it hits in pass 1 and shows the
// visibility test in pass 2: its place among the decoded frames, from 1,
// so that later frames have larger stamps in both passes. (A take of 2^32
// frames, 4.5 years at 30 fps, would share the last stamp.)
inline std::uint32_t frame_stamp(const ffmpeg::FrameTiming& t) {
    const std::int64_t i = std::max<std::int64_t>(t.index, 0);
    return static_cast<std::uint32_t>(std::min<std::int64_t>(i, std::int64_t{UINT32_MAX} - 1) + 1);
}

// Bytes the frames in flight of one pass may hold together: the frames of a
// large video go through fewer at a time instead of exhausting the memory.
inline constexpr std::uint64_t kFramesInFlightBudget = std::uint64_t{384} << 20;

// The most pixels a depth frame may have: 4096 x 4096. One frame of pass 1
// costs about 38 bytes a pixel, so the frame budget cannot hold a larger
// one, and real depth video is far smaller (256 x 192 to 640 x 480).
inline constexpr std::uint64_t kMostFramePixels = std::uint64_t{4096} * 4096;

// Why a depth video with frames of this size is refused, or nothing when
// they are small enough.
std::optional<std::string> frame_size_refusal(const std::filesystem::path& depth, std::uint32_t width,
                                              std::uint32_t height);

// How many frames a pass keeps in flight when each holds `frame_bytes`:
// enough to keep every thread busy (threads + 2) while they fit the budget,
// and never fewer than one.
std::size_t frames_in_flight(const workers::Pool& pool, std::uint64_t frame_bytes,
                             std::uint64_t budget = kFramesInFlightBudget);

// The frame pipeline of the passes; its stages report the build's errors.
template <class Job>
using FramePipeline = workers::FramePipeline<Job, error::Chain>;

// The build's steps in order; run_with chains them. Each reports through the
// Setup's Progress and returns at the first error.
error::ChainResult<Setup> set_up(const Config& config, progress::Progress& progress);
error::ChainResult<Pass1> run_pass1(const Setup& s);
// Warns about the frames pass 1 left out: damaged, past the tracking,
// without a pose, with a stalled timestamp, repeated; and a video that ends
// early.
void warn_unused_frames(const Setup& s, const Pass1& p1);
// The seconds since t0, after ending the phase with them.
double end_phase(const Setup& s, std::uint8_t phase, const char* name, Clock::time_point t0);
error::ChainResult<void> check_header_after_pass1(const Setup& s, const Pass1& p1);
error::ChainResult<Verdict> run_pass2_and_verdict(const Setup& s, const Pass1& p1);
error::ChainResult<BuildSummary> run_emit(Setup& s, const Pass1& p1, Verdict& v);

}  // namespace build::detail
