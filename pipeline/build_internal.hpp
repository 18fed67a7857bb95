// What the build's set-up hands to its passes. Private to pipeline/build*.
#pragma once

#include "io/corvane_tracking.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/file_writer.hpp"
#include "pipeline/build.hpp"

#include <chrono>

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
};

struct Pass1 {
    filter::OccupancyVotes votes;
    std::uint32_t used = 0;
    depth_decode::DepthStats stats;
};

struct Verdict {
    filter::FilterDecision decision;
};

// One opening of the depth video for a pass, with its reused luma buffer.
struct DepthPass {
    ffmpeg::VideoDecoder decoder;
    std::vector<std::uint8_t> luma;
    std::uint64_t total = 0;  // the container's frame count, or 0
};

error::Result<DepthPass> open_depth(const Setup& s);

// Copies the current frame's luma, stamps its tracking time and decodes it.
error::Result<depth_decode::DepthFrameResult> decode_current(const Setup& s, DepthPass& pass,
                                                             const ffmpeg::FrameTiming& timing);

// One pass over the depth video: opens it, reports the phase, ticks for every
// frame the decoder delivers, and hands each usable frame — normal status,
// `wanted` by its timing, with a camera pose — decoded to `fn` together with
// the pose and the intrinsics scaled to the video. Returns the phase's
// seconds, or the first error of the decoder or of `fn`.
template <class Wanted, class Fn>
error::ChainResult<double> walk_pass(const Setup& s, std::uint8_t phase, const char* name, Wanted&& wanted,
                                     Fn&& fn) {
    const Clock::time_point t0 = Clock::now();
    auto pass = open_depth(s);
    if (!pass) return std::unexpected(error::Chain(pass.error()));
    const align::Aligner aligner(s.tracking, s.clock);
    s.progress.phase_start(phase, 3, name);
    const auto& info = pass->decoder.info;
    std::uint64_t count = 0;
    for (;;) {
        auto next = pass->decoder.next_frame();
        if (!next) return std::unexpected(error::Chain(next.error()));
        if (!*next) break;
        const ffmpeg::FrameTiming timing = **next;
        s.progress.tick(++count, pass->total);
        if (timing.status != ffmpeg::kStatusNormal) continue;
        if (!wanted(timing)) continue;
        const auto sample = aligner.pose_for(timing.time);
        if (!sample) continue;
        auto decoded = decode_current(s, *pass, timing);
        if (!decoded) return std::unexpected(error::Chain(decoded.error()));
        const types::Intrinsics k = sample->intrinsics.scaled_to(info.width, info.height);
        if (auto r = fn(*sample, k, *decoded); !r) return std::unexpected(std::move(r.error()));
    }
    const double seconds = seconds_since(t0);
    s.progress.phase_done(phase, 3, name, seconds);
    return seconds;
}

inline bool every_frame(const ffmpeg::FrameTiming&) { return true; }

// The build's steps in order; run_with chains them. Each reports through the
// Setup's Progress and returns at the first error.
error::ChainResult<Setup> set_up(const Config& config, progress::Progress& progress);
error::ChainResult<Pass1> run_pass1(const Setup& s);
error::ChainResult<void> check_header_after_pass1(const Setup& s, const Pass1& p1);
error::ChainResult<Verdict> run_pass2_and_verdict(const Setup& s, const Pass1& p1);
error::ChainResult<BuildSummary> run_emit(Setup& s, const Pass1& p1, Verdict& v);

}  // namespace build::detail
