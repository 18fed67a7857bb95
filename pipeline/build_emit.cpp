// Pass 3 of the build: the outputs, the emitted points and the closing report.
#include "core/fmt.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/build_internal.hpp"
#include "pipeline/colour.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

namespace build::detail {

namespace fs = std::filesystem;

namespace {

std::string sanity_text(filter::SanityCode code) {
    switch (code) {
        case filter::kOverHalfRemoved:
            return "over half the cloud removed — increase --voxel or lower --min-frames; usually means the camera "
                   "moved too much for the observability assumption (DD§7)";
        case filter::kAlmostNothingRemoved:
            return "under 0.1% removed — the filter is doing nothing, almost always because min_frames is too low "
                   "(DD§2)";
        default:
            return "removal ratio is outside the 5-60% band real captures have been measured at (DD§7) — under 5% "
                   "the filter is barely acting, over 60% it is probably eating static geometry. Worth an eyeball "
                   "either way; see plan §7";
    }
}

}  // namespace

error::ChainResult<BuildSummary> run_emit(Setup& s, const Pass1& p1, Verdict& v) {
    const auto& cfg = s.config;
    auto& decision = v.decision;
    const Clock::time_point t0 = Clock::now();

    RunFacts facts;
    facts.min_frames = decision.counts.min_frames;
    facts.frames = p1.used;
    facts.occupied = decision.counts.total;
    facts.static_voxels = decision.counts.is_static;

    ply_writer::PlyWriter ply(cfg.out, std::move(*s.ply_out), ply_comments(cfg, s.tol, facts));
    s.ply_out.reset();
    if (auto r = ply.write_header(0); !r) return std::unexpected(error::Chain(r.error()));

    std::optional<xyz_writer::XyzWriter> xyz;
    if (s.xyz_out) {
        xyz.emplace(*cfg.out_xyz, std::move(*s.xyz_out), cfg.xyz_format);
        s.xyz_out.reset();
    }

    const std::uint64_t stride = std::max<std::uint64_t>(cfg.stride, 1);
    std::uint64_t static_points = 0;
    std::uint64_t written = 0;
    std::unordered_set<std::uint64_t> cells;

    // Height-ramp bounds over every occupied voxel, not only the static ones.
    double lo_y = std::numeric_limits<double>::infinity();
    double hi_y = -std::numeric_limits<double>::infinity();
    p1.votes.votes.for_each([&](std::uint64_t key, std::uint32_t) {
        const double y = types::voxel_centre(key, cfg.voxel)[1];
        lo_y = std::min(lo_y, y);
        hi_y = std::max(hi_y, y);
    });
    const double low = lo_y - cfg.voxel;
    const double span = std::max(hi_y + cfg.voxel - low, 0.000001);
    const double frame_denominator =
        static_cast<double>(std::max<std::int64_t>(s.tracking.samples().back().frmcnt, 1));

    std::optional<RgbCursor> cursor;
    if (cfg.color_by == ColorBy::Rgb) {
        if (!cfg.video) return std::unexpected(error::Chain("--color-by rgb needs --video"));
        auto c = RgbCursor::open(*cfg.video, s.progress);
        if (!c) return std::unexpected(c.error());
        cursor.emplace(std::move(*c));
    }
    std::uint64_t magenta = 0;

    // Every emitted point asks whether its voxel is static: a hash lookup
    // instead of a binary search over the sorted static keys.
    filter::VoteMap static_set;
    static_set.reserve(decision.static_keys.size());
    for (const std::uint64_t key : decision.static_keys) static_set.add(key);

    std::vector<FramePoint> points;
    auto walked = walk_pass(
        s, 3, "emit", every_frame,
        [&](const types::CameraSample& sample, const types::Intrinsics& k,
            const depth_decode::DepthFrameResult& decoded) -> error::ChainResult<void> {
            const auto& frame = decoded.frame;
            bool matched = false;
            if (cursor) {
                auto m = cursor->match(frame.tstamp, s.clock.start);
                if (!m) return std::unexpected(error::Chain(m.error()));
                matched = *m;
            }
            const Colour frame_colour = ramp(static_cast<double>(sample.frmcnt) / frame_denominator);
            // Consecutive points mostly fall into the same voxel: remember the
            // last lookup instead of searching again.
            std::uint64_t last_key = ~std::uint64_t{0};
            bool last_static = false;
            frame_points_into(frame, k, sample, points);
            for (const auto& p : points) {
                const auto key = types::voxel_key({p.x, p.y, p.z}, cfg.voxel);
                if (!key) continue;
                if (*key != last_key) {
                    last_key = *key;
                    last_static = static_set.contains(*key);
                }
                if (!last_static) continue;
                ++static_points;
                if (static_points % stride != 0) continue;
                if (cfg.downsample) {
                    const auto cell = types::voxel_key({p.x, p.y, p.z}, *cfg.downsample);
                    if (!cell || !cells.insert(*cell).second) continue;
                }
                Colour colour;
                switch (cfg.color_by) {
                    case ColorBy::Rgb:
                        if (matched) {
                            colour = cursor->sample(p.col, p.row, frame.width, frame.height);
                        } else {
                            colour = kMagenta;
                            ++magenta;
                        }
                        break;
                    case ColorBy::Gray: colour = kGrey; break;
                    case ColorBy::Height: colour = ramp((p.y - low) / span); break;
                    case ColorBy::Frame:
                    default: colour = frame_colour; break;
                }
                const std::array<double, 3> out = cfg.z_up ? std::array<double, 3>{p.x, -p.z, p.y}
                                                           : std::array<double, 3>{p.x, p.y, p.z};
                if (auto r = ply.write_point(out, colour); !r) return std::unexpected(error::Chain(r.error()));
                if (xyz) {
                    if (auto r = xyz->write_point(out, colour); !r) return std::unexpected(error::Chain(r.error()));
                }
                ++written;
            }
            return {};
        });
    if (!walked) return std::unexpected(std::move(walked.error()));

    // Neither output is put in place until both are complete.
    auto in_ply = ply.complete();
    if (!in_ply) return std::unexpected(error::Chain(in_ply.error()));
    std::string xyz_line;
    if (xyz) {
        auto n = xyz->complete();
        if (!n) return std::unexpected(error::Chain(n.error()));
        xyz_line = fmt::format("        {} points also written to {} ({})\n", *n, *cfg.out_xyz,
                               xyz_writer::format_name(cfg.xyz_format));
    }
    if (auto r = ply.commit(); !r) return std::unexpected(error::Chain(r.error()));
    if (xyz) {
        if (auto r = xyz->commit(); !r) return std::unexpected(error::Chain(r.error()));
    }
    s.progress.note(1, fmt::format("{}\npass 3: {} points in static voxels, {} written to {} ({:.1}s)", xyz_line,
                                   static_points, *in_ply, cfg.out, seconds_since(t0)));
    if (cursor) {
        s.progress.note(1, fmt::format("        rgb pairing: {} matched, {} unmatched, worst skew {:.4} s",
                                       cursor->matched, cursor->unmatched, cursor->worst_skew));
        if (cursor->unmatched > 0) {
            s.progress.warn(fmt::format("{} depth frames found no camera frame within half a frame interval; {} points "
                                        "were emitted in magenta",
                                        cursor->unmatched, magenta));
        }
    }
    if (cfg.z_up) s.progress.note(1, "        coordinates rotated from ARKit +Y-up to +Z-up");

    auto& c = decision.counts;
    c.points_total = p1.votes.points;
    c.points_static = static_points;
    const double point_removal =
        c.points_total == 0 ? 0.0
                            : 1.0 - static_cast<double>(c.points_static) / static_cast<double>(c.points_total);
    const double voxel_removal =
        c.total == 0 ? 0.0 : 1.0 - static_cast<double>(c.is_static) / static_cast<double>(c.total);
    s.progress.note(1, fmt::format("removal: {:.1}% of points ({} of {}), {:.1}% of voxels", point_removal * 100.0,
                                   c.points_total - c.points_static, c.points_total, voxel_removal * 100.0));
    BuildSummary summary;
    summary.warnings = filter::sanity_check(c, p1.used);
    for (const auto code : summary.warnings) s.progress.warn(sanity_text(code));
    s.progress.note(1, fmt::format("total: {:.1}s", seconds_since(s.start)));

    summary.total_voxels = c.total;
    summary.static_voxels = c.is_static;
    summary.removed_fraction = point_removal;
    summary.written = written;
    summary.points = p1.votes.points;
    summary.depth = p1.stats;
    summary.frames = p1.used;
    summary.min_frames = c.min_frames;
    return summary;
}

}  // namespace build::detail
