// Passes 1 and 2 of the build, and the verdict.
#include "core/fmt.hpp"
#include "core/memory_step.hpp"
#include "pipeline/build_internal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace build::detail {

std::uint64_t luma_budget() {
    if (const char* env = std::getenv("TWK_DECODE_BUDGET")) {
        const std::string_view v(env);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return n;
    }
    return std::uint64_t{512} << 20;
}

std::size_t frames_in_flight(const workers::Pool& pool, std::uint64_t frame_bytes, std::uint64_t budget) {
    if (pool.inline_only()) return 1;
    const std::uint64_t busy = std::uint64_t{pool.size()} + 2;
    const std::uint64_t fit = frame_bytes == 0 ? busy : budget / frame_bytes;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, busy));
}

double end_phase(const Setup& s, std::uint8_t phase, const char* name, Clock::time_point t0) {
    const double seconds = seconds_since(t0);
    s.progress.phase_done(phase, 3, name, seconds);
    return seconds;
}

namespace {

// Pass 1's work on one frame: its distinct voxel keys, ascending.
struct OccupancyJob {
    FeedFrame frame;
    std::vector<FramePoint> points;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> scratch;
    std::uint64_t offered = 0;
    std::uint64_t outside = 0;
    depth_decode::DepthStats stats;
};

// What one frame of pass 1 holds at most, per pixel: its depth codes, the
// decoded depth and validity, a point, and a key with its sorting space.
constexpr std::uint64_t kPass1BytesPerPixel = 1 + 5 + sizeof(FramePoint) + 2 * sizeof(std::uint64_t);
// Pass 2 keeps a frame's depth codes and decoded depth.
constexpr std::uint64_t kPass2BytesPerPixel = 1 + 5;

}  // namespace

void warn_unused_frames(const Setup& s, const Pass1& p1) {
    const FrameUse& u = p1.use;
    if (const std::string damage = ffmpeg::damage_warning(s.config.depth, u.damaged, u.decode, "build");
        !damage.empty())
        s.progress.warn(damage);
    if (u.early) {
        s.progress.warn(fmt::format("{}; the build used {} frames", ffmpeg::early_end_text(s.config.depth, *u.early),
                                    p1.used));
    }
    std::string reasons;
    auto reason = [&reasons](std::uint64_t n, const char* why) {
        if (n == 0) return;
        if (!reasons.empty()) reasons += ", ";
        reasons += fmt::format("{} {}", n, why);
    };
    if (u.before_tracking != 0) {
        if (!reasons.empty()) reasons += ", ";
        reasons += before_start_reason(s.gaps, u.before_tracking);
    }
    reason(u.past_tracking, "past the end of the tracking (the tracking is shorter than the video)");
    reason(u.no_pose, "with no usable camera pose");
    if (u.in_gap != 0) {
        if (!reasons.empty()) reasons += ", ";
        reasons += gap_reason(s.gaps, u.gap_frames, u.in_gap);
    }
    reason(u.not_advancing, "whose timestamp does not advance");
    reason(u.repeated, "marked as repeated");
    if (!reasons.empty()) {
        const std::uint64_t n =
            u.before_tracking + u.past_tracking + u.no_pose + u.in_gap + u.not_advancing + u.repeated;
        s.progress.warn(fmt::format("{} of {} video frames not used: {}", n, u.decoded, reasons));
    }
}

error::ChainResult<Pass1> run_pass1(const Setup& s) {
    const memory_step::Scope step("pass 1: occupancy");
    const Clock::time_point t0 = Clock::now();
    Pass1 p1;
    p1.votes = filter::OccupancyVotes(s.config.voxel);
    auto& votes = p1.votes;
    const double voxel = votes.voxel;
    using Pipeline = FramePipeline<OccupancyJob>;
    Pipeline pipeline(*s.pool,
                      {{[&s, voxel](OccupancyJob& j) {
                            const auto decoded = j.frame.decode(s);
                            frame_points_into(decoded.frame, j.frame.k, j.frame.sample, j.points);
                            j.stats = decoded.stats;
                            j.keys.clear();
                            j.offered = j.points.size();
                            j.outside = 0;
                            for (const auto& p : j.points) {
                                const auto key = types::voxel_key({p.x, p.y, p.z}, voxel);
                                if (!key) {
                                    ++j.outside;
                                } else if (j.keys.empty() || j.keys.back() != *key) {
                                    // Neighbouring pixels mostly share a voxel: dropping a
                                    // repeat of the key just appended leaves the frame's set
                                    // of keys as it was and spares the sort most of its work.
                                    j.keys.push_back(*key);
                                }
                            }
                            filter::OccupancyVotes::sort_unique(j.keys, j.scratch);
                            j.frame.luma.reset();
                        },
                        {}},
                       {{},
                        [&](OccupancyJob& j) -> error::ChainResult<void> {
                            votes.votes.add_each(j.keys, frame_stamp(j.frame.timing));
                            votes.points += j.offered;
                            votes.outside += j.outside;
                            ++votes.frames;
                            ++p1.used;
                            p1.stats += j.stats;
                            return {};
                        }}},
                      frames_in_flight(*s.pool, s.frame_pixels * kPass1BytesPerPixel));
    const Clock::time_point t_phase = Clock::now();
    auto fed = feed_frames(
        s, nullptr, &p1.cache, 1, "occupancy", every_frame, [&](FeedFrame&& f) { return pipeline.push(std::move(f)); },
        &p1.use);
    if (fed) fed = pipeline.finish();
    if (!fed) return std::unexpected(std::move(fed.error()));
    end_phase(s, 1, "occupancy", t_phase);
    s.progress.note(1, fmt::format("\npass 1: {} frames, {} points, {} occupied voxels ({:.1}s)", p1.used,
                                   votes.points, votes.votes.size(), seconds_since(t0)));
    const auto& st = p1.stats;
    auto pct = [&](std::uint64_t v) {
        return st.pixels == 0 ? 0.0 : static_cast<double>(v) * 100.0 / static_cast<double>(st.pixels);
    };
    s.progress.note(1, fmt::format("        pixels: kept {:.1}%  sentinel {:.1}%  near {:.1}%  far {:.1}%  masked {:.1}%",
                                   pct(st.kept), pct(st.sentinel), pct(st.near), pct(st.far), pct(st.masked)));
    if (votes.outside != 0) {
        s.progress.warn(fmt::format("{} points fell outside the addressable voxel range", votes.outside));
    }
    warn_unused_frames(s, p1);
    if (p1.used == 0) {
        const FrameUse& u = p1.use;
        // Frames the decoder refused or never delivered count as damaged:
        // a video whose frames were all lost that way is no pairing fault.
        if (u.damaged == u.decoded && u.damaged + u.decode.lost() != 0)
            return std::unexpected(error::Chain("no usable frames — every frame of the depth video is damaged"));
        return std::unexpected(error::Chain("no usable frames — check the tracking/video pairing"));
    }
    if (votes.votes.empty()) {
        // Points there were, but none in reach of the voxel grid: the voxel
        // is too small for the room's place, not the depth at fault.
        if (votes.points != 0 && votes.outside == votes.points)
            return std::unexpected(error::Chain(fmt::format(
                "no point could be given a voxel: all {} points lie more than {} m (2^20 voxels of --voxel {}) from "
                "the origin on some axis, or have a coordinate that is not finite; a larger --voxel reaches further",
                votes.points, short_number(1048576.0 * voxel), short_number(voxel))));
        return std::unexpected(error::Chain("no points survived the depth validity mask"));
    }
    return p1;
}

namespace {

std::string column(std::string s) { return fmt::format("{:>6}", s); }

// The largest depth a code rejected only for lying beyond the window decodes
// to (as the decoder stores it), for the visibility test's see-throughs; the
// window's far end when no code is, or when a sentinel's depth would fall
// among those readings and be taken for one.
double far_reading_of(const depth_decode::DepthDecoder& d) {
    auto stored = [&](int c) { return static_cast<double>(static_cast<float>(d.depth_of(static_cast<std::uint8_t>(c)))); };
    auto sentinel = [&](int c) { return c <= d.sentinel_lo || c >= d.sentinel_hi; };
    double most = d.far;
    for (int c = 0; c < 256; ++c) {
        const double m = d.depth_of(static_cast<std::uint8_t>(c));
        if (!sentinel(c) && m > d.far && stored(c) > most) most = stored(c);
    }
    for (int c = 0; c < 256; ++c)
        if (sentinel(c) && stored(c) > d.far && stored(c) <= most) return d.far;
    return most;
}

std::string distributions_block(const filter::FilterDistributions& d) {
    std::string labels;
    for (const double p : filter::kPercentiles) labels += column(fmt::format("p{:02.0}", p * 100));
    std::string frames;
    for (const auto v : d.frames) frames += column(fmt::format("{}", v));
    std::string out = fmt::format("\ndistributions        {}", labels);
    out += fmt::format("\n  distinct frames    {}", frames);
    if (!d.expected.empty()) {
        std::string expected;
        for (const auto v : d.expected) expected += column(fmt::format("{}", v));
        std::string ratios;
        for (const auto v : d.ratios) ratios += fmt::format("{:>6.2}", v);
        out += fmt::format("\n  expected           {}", expected);
        out += fmt::format("\n  ratio (n={:<8})  {}", d.ratio_count, ratios);
    }
    return out;
}

}  // namespace

error::ChainResult<Verdict> run_pass2_and_verdict(const Setup& s, const Pass1& p1) {
    const auto& cfg = s.config;
    std::optional<filter::VisibilityTable> table;
    if (s.params.visibility) {
        const memory_step::Scope step("pass 2: visibility");
        const Clock::time_point t0 = Clock::now();
        filter::VoxelCentres voxels = p1.votes.centres();
        std::vector<std::array<double, 3>> centres = std::move(voxels.centres);
        const std::uint64_t every = sampling_every(p1.used, cfg.visibility_frames);
        table.emplace(std::move(voxels.last_hit));
        voxels = {};
        const double far_reading = far_reading_of(s.decoder);
        std::uint32_t sampled = 0;
        // Each sampled frame's voxels are tested in pieces on all threads;
        // the pieces' tallies are added in piece order.
        constexpr std::size_t kPiece = 1 << 15;
        const std::size_t pieces = (centres.size() + kPiece - 1) / kPiece;
        std::vector<filter::VisibilityTable::Tallies> tallies(pieces);
        struct DecodeJob {
            FeedFrame frame;
            depth_decode::DepthFrameResult decoded;
        };
        FramePipeline<DecodeJob> pipeline(
            *s.pool, {{[&s](DecodeJob& j) {
                           j.decoded = j.frame.decode(s);
                           j.frame.luma.reset();
                       },
                       {}},
                      {{},
                       [&](DecodeJob& j) -> error::ChainResult<void> {
                           const filter::FrameView view{j.frame.sample, j.frame.k, j.decoded.frame, cfg.min_depth,
                                                        cfg.max_depth, frame_stamp(j.frame.timing), far_reading};
                           s.pool->for_each_index(pieces, [&](std::size_t i) {
                               tallies[i] = table->accumulate_range(centres, view, s.params, i * kPiece,
                                                                    std::min(centres.size(), (i + 1) * kPiece));
                           });
                           filter::VisibilityTable::Tallies sum;
                           for (const auto& t : tallies) sum += t;
                           table->add(sum);
                           ++sampled;
                           return {};
                       }}},
            frames_in_flight(*s.pool, s.frame_pixels * kPass2BytesPerPixel));
        const Clock::time_point t_phase = Clock::now();
        auto fed = feed_frames(
            s, &p1.cache, nullptr, 2, "visibility",
            [every](const ffmpeg::FrameTiming& t) {
                return t.index >= 0 && static_cast<std::uint64_t>(t.index) % every == 0;
            },
            [&](FeedFrame&& f) { return pipeline.push(std::move(f)); });
        if (fed) fed = pipeline.finish();
        if (!fed) return std::unexpected(std::move(fed.error()));
        end_phase(s, 2, "visibility", t_phase);
        s.progress.note(1, fmt::format("pass 2: visibility over {} of {} frames (every {}th), {:.1}s", sampled,
                                       p1.used, every, seconds_since(t0)));
        const auto& t = *table;
        s.progress.note(1, fmt::format("        projections: {} occluded (abstained), {} off-image, {} behind camera, "
                                       "{} out of range, {} no depth, {} on an oblique surface (widened band)",
                                       t.occluded, t.off_image, t.behind, t.out_of_range, t.no_depth, t.oblique));
    } else {
        s.progress.phase_start(2, 3, "visibility");
        s.progress.phase_done(2, 3, "visibility", 0.0);
        s.progress.note(1, "pass 2: skipped (--no-visibility)");
    }

    const memory_step::Scope step("verdict");
    const filter::VisibilityTable* tp = table ? &*table : nullptr;
    s.progress.note(3, distributions_block(filter::distributions(p1.votes, tp, s.params)));

    Verdict v{filter::decide(p1.votes, tp, s.params)};
    const auto& c = v.decision.counts;
    const double removed =
        c.total == 0 ? 0.0 : (1.0 - static_cast<double>(c.is_static) / static_cast<double>(c.total)) * 100.0;
    const double denom = static_cast<double>(std::max<std::uint64_t>(c.total, 1));
    s.progress.note(
        1, fmt::format("\nverdict: {} of {} voxels static, {:.1}% removed (min_frames {} for {} frames)\n"
                       "         decided by ratio {} ({:.1}%), by count {} ({:.1}%)\n"
                       "         rescued by the visibility ratio {} (geometry an absolute count would have deleted), "
                       "killed by it {}\n"
                       "         seen through since their last hit {} (by {} or more later frames, or {} that saw far "
                       "past them; ratio and count would have kept them)",
                       c.is_static, c.total, removed, c.min_frames, p1.used, c.by_ratio,
                       static_cast<double>(c.by_ratio) * 100.0 / denom, c.by_count,
                       static_cast<double>(c.by_count) * 100.0 / denom, c.rescued, c.killed, c.vacated,
                       filter::through_threshold(s.params), filter::wide_threshold(s.params)));
    return v;
}

}  // namespace build::detail
