// Passes 1 and 2 of the build, and the verdict.
#include "core/fmt.hpp"
#include "pipeline/build_internal.hpp"

#include <algorithm>

namespace build::detail {

error::Result<DepthPass> open_depth(const Setup& s) {
    auto dec = ffmpeg::VideoDecoder::open(s.config.depth);
    if (!dec) return std::unexpected(dec.error());
    DepthPass p{std::move(*dec), {}, 0};
    p.total = p.decoder.info.frame_count.value_or(0);
    p.luma.resize(static_cast<std::size_t>(p.decoder.info.width) * p.decoder.info.height);
    return p;
}

error::Result<depth_decode::DepthFrameResult> decode_current(const Setup& s, DepthPass& pass,
                                                             const ffmpeg::FrameTiming& timing) {
    if (auto r = pass.decoder.copy_luma(pass.luma); !r) return std::unexpected(r.error());
    const std::int64_t tstamp = align::tracking_time(s.clock, timing.time);
    const auto& info = pass.decoder.info;
    return s.decoder.decode_frame(pass.luma, info.width, info.height, tstamp,
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(timing.index, 0)));
}

error::ChainResult<Pass1> run_pass1(const Setup& s) {
    const Clock::time_point t0 = Clock::now();
    Pass1 p1;
    p1.votes = filter::OccupancyVotes(s.config.voxel);
    auto& votes = p1.votes;
    std::vector<FramePoint> points;
    auto walked = walk_pass(s, 1, "occupancy", every_frame,
                            [&](const types::CameraSample& sample, const types::Intrinsics& k,
                                const depth_decode::DepthFrameResult& decoded) -> error::ChainResult<void> {
                                frame_points_into(decoded.frame, k, sample, points);
                                votes.keys.clear();
                                for (const auto& p : points) {
                                    ++votes.points;
                                    const auto key = types::voxel_key({p.x, p.y, p.z}, votes.voxel);
                                    if (!key) {
                                        ++votes.outside;
                                    } else if (votes.keys.empty() || votes.keys.back() != *key) {
                                        // Neighbouring pixels mostly share a voxel: dropping a
                                        // repeat of the key just appended leaves the frame's set
                                        // of keys as it was and spares the sort most of its work.
                                        votes.keys.push_back(*key);
                                    }
                                }
                                votes.count_frame_keys();
                                ++votes.frames;
                                ++p1.used;
                                p1.stats += decoded.stats;
                                return {};
                            });
    if (!walked) return std::unexpected(std::move(walked.error()));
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
    if (p1.used == 0) return std::unexpected(error::Chain("no usable frames — check the tracking/video pairing"));
    if (votes.votes.empty()) return std::unexpected(error::Chain("no points survived the depth validity mask"));
    return p1;
}

namespace {

std::string column(std::string s) { return fmt::format("{:>6}", s); }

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
        const Clock::time_point t0 = Clock::now();
        std::vector<std::array<double, 3>> centres = p1.votes.centres().centres;
        const std::uint64_t every = sampling_every(p1.used, cfg.visibility_frames);
        table.emplace(centres.size());
        std::uint32_t sampled = 0;
        auto walked = walk_pass(
            s, 2, "visibility",
            [every](const ffmpeg::FrameTiming& t) {
                return t.index >= 0 && static_cast<std::uint64_t>(t.index) % every == 0;
            },
            [&](const types::CameraSample& sample, const types::Intrinsics& k,
                const depth_decode::DepthFrameResult& decoded) -> error::ChainResult<void> {
                const filter::FrameView view{sample, k, decoded.frame, cfg.min_depth, cfg.max_depth};
                table->accumulate(centres, view, s.params);
                ++sampled;
                return {};
            });
        if (!walked) return std::unexpected(std::move(walked.error()));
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
                       "killed by it {}",
                       c.is_static, c.total, removed, c.min_frames, p1.used, c.by_ratio,
                       static_cast<double>(c.by_ratio) * 100.0 / denom, c.by_count,
                       static_cast<double>(c.by_count) * 100.0 / denom, c.rescued, c.killed));
    return v;
}

}  // namespace build::detail
