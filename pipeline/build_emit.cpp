// Pass 3 of the build: the outputs, the emitted points and the closing report.
#include "core/fmt.hpp"
#include "core/memory_step.hpp"
#include "io/ply_writer.hpp"
#include "io/xyz_writer.hpp"
#include "pipeline/build_internal.hpp"
#include "pipeline/colour.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>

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

constexpr std::uint64_t kNoCell = ~std::uint64_t{0};

// The downsampling cells are kept in shards by a hash of the key, so that
// several threads can look up one frame's cells at once.
constexpr std::size_t kShards = 16;
inline std::size_t shard_of(std::uint64_t cell) {
    return static_cast<std::size_t>((cell * 0xD6E8FEB86659FD93ull) >> 60);
}

// One frame of pass 3 through its stages.
struct EmitJob {
    FeedFrame frame;
    bool matched = false;                           // its camera frame, with --color-by rgb
    std::shared_ptr<const CameraPicture> picture;   // that camera frame
    Colour frame_colour{};
    std::uint32_t width = 0, height = 0;            // the depth frame's size
    std::vector<FramePoint> points;
    struct Candidate {
        FramePoint point;
        std::uint64_t cell;  // downsampling cell, or kNoCell
    };
    std::vector<Candidate> candidates;  // static points that may be written
    std::uint64_t static_count = 0;     // all static points of the frame
    std::uint64_t no_cell = 0;          // of them, without a downsampling cell
    KeySet local;                       // cells already met in this frame
    std::vector<std::uint64_t> column_cell;  // per column, the cell last met in it
    std::array<std::vector<std::uint32_t>, kShards> by_shard;  // candidates by their cell's shard
    std::vector<std::uint8_t> keep;
    bool all = false;                   // every candidate is written
    std::vector<std::uint32_t> selected;
    std::uint64_t first = 0;  // its first vertex in the PLY file
    std::vector<char> ply;
    std::optional<error::Error> failure;  // writing them
    std::vector<char> xyz;
    std::size_t xyz_len = 0;

    std::size_t count() const { return all ? candidates.size() : selected.size(); }
};

// What one frame of pass 3 holds at most, per pixel: its depth codes, the
// decoded depth and validity, a point, a candidate with its place in the
// shard lists and the selection, and its PLY record; an XYZ line on top
// when one is written (three coordinates and a colour, about 80 bytes).
constexpr std::uint64_t kEmitBytesPerPixel = 1 + 5 + sizeof(FramePoint) + sizeof(EmitJob::Candidate) +
                                             3 * sizeof(std::uint32_t) + 1 + ply_writer::kVertexSize;
constexpr std::uint64_t kXyzBytesPerPixel = 80;

}  // namespace

error::ChainResult<BuildSummary> run_emit(Setup& s, const Pass1& p1, Verdict& v) {
    const memory_step::Scope step("pass 3: emit");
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
    // The header goes in first with a count of 0 and gets the real count
    // last: an output that no temporary hides (a descriptor such as
    // /dev/stdout) reads as an empty cloud unless the run completed.
    if (auto r = ply.put_header(); !r) return std::unexpected(error::Chain(r.error()));

    std::optional<xyz_writer::XyzWriter> xyz;
    if (s.xyz_out) {
        xyz.emplace(*cfg.out_xyz, std::move(*s.xyz_out), cfg.xyz_format);
        s.xyz_out.reset();
    }

    const std::uint64_t stride = std::max<std::uint64_t>(cfg.stride, 1);
    std::uint64_t static_points = 0;
    std::uint64_t no_cell = 0;  // points the stride kept that have no downsampling cell
    std::uint64_t written = 0;
    std::array<KeySet, kShards> cells;  // the downsampling cells met so far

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
    std::uint64_t ply_next = 0;  // the PLY vertex the next selected point becomes

    // Every emitted point asks whether its voxel is static: a hash lookup
    // instead of a binary search over the sorted static keys.
    filter::VoteMap static_set;
    static_set.reserve(decision.static_keys.size());
    for (const std::uint64_t key : decision.static_keys) static_set.add(key);

    const RampTable& ramp_of = ramp_table();
    const std::optional<double> downsample = cfg.downsample;
    const double voxel = cfg.voxel;
    const ColorBy color_by = cfg.color_by;
    const bool z_up = cfg.z_up;
    const bool with_xyz = xyz.has_value();
    const xyz_writer::XyzFormat xyz_format = cfg.xyz_format;

    // A frame goes through four stages. On the workers: back-projection and
    // the static-voxel test, keeping the points that may be written. On the
    // build's thread, in frame order: the stride and the downsampling cells,
    // which depend on every earlier frame. On the workers again: colours and
    // the output bytes. On the build's thread, in frame order: writing them.
    FramePipeline<EmitJob> pipeline(
        *s.pool,
        {{[&](EmitJob& j) {
              const auto decoded = j.frame.decode(s);
              j.width = decoded.frame.width;
              j.height = decoded.frame.height;
              frame_points_into(decoded.frame, j.frame.k, j.frame.sample, j.points);
              j.frame.luma.reset();
              j.candidates.clear();
              j.static_count = 0;
              j.no_cell = 0;
              j.local.clear();
              j.column_cell.assign(j.width, kNoCell);
              for (auto& list : j.by_shard) list.clear();
              std::uint64_t last_cell = kNoCell;
              // Consecutive points mostly fall into the same voxel: remember
              // the last lookup instead of searching again.
              std::uint64_t last_key = ~std::uint64_t{0};
              bool last_static = false;
              for (const auto& p : j.points) {
                  const auto key = types::voxel_key({p.x, p.y, p.z}, voxel);
                  if (!key) continue;
                  if (*key != last_key) {
                      last_key = *key;
                      last_static = static_set.contains(*key);
                  }
                  if (!last_static) continue;
                  ++j.static_count;
                  std::uint64_t cell = kNoCell;
                  if (downsample) {
                      const auto c = types::voxel_key({p.x, p.y, p.z}, *downsample);
                      if (c) cell = *c;
                      // With a stride of 1 every static point reaches the
                      // cells: one without a cell, or whose cell came up
                      // earlier in this frame, can never be written. Most
                      // repeats are the previous point's cell or the cell
                      // last met in the same column; only the rest are
                      // looked up.
                      if (stride == 1) {
                          if (!c) {
                              ++j.no_cell;
                              continue;
                          }
                          std::uint64_t& above = j.column_cell[p.col < j.width ? p.col : 0];
                          const bool repeat = cell == last_cell || cell == above || !j.local.insert(cell);
                          last_cell = cell;
                          above = cell;
                          if (repeat) continue;
                      }
                  }
                  if (stride == 1 && downsample) {
                      j.by_shard[shard_of(cell)].push_back(static_cast<std::uint32_t>(j.candidates.size()));
                  }
                  j.candidates.push_back({p, cell});
              }
          },
          {}},
         {{},
          [&](EmitJob& j) -> error::ChainResult<void> {
              j.selected.clear();
              j.all = false;
              if (stride == 1) {
                  static_points += j.static_count;
                  no_cell += j.no_cell;
                  if (!downsample) {
                      j.all = true;
                  } else {
                      // Each shard of cells is its own set, so the shards
                      // take this frame's candidates side by side; within a
                      // shard they still come in pass-3 order.
                      j.keep.assign(j.candidates.size(), 0);
                      s.pool->for_each_index(kShards, [&](std::size_t h) {
                          for (const std::uint32_t i : j.by_shard[h])
                              j.keep[i] = cells[h].insert(j.candidates[i].cell) ? 1 : 0;
                      });
                      for (std::size_t i = 0; i < j.candidates.size(); ++i)
                          if (j.keep[i]) j.selected.push_back(static_cast<std::uint32_t>(i));
                  }
              } else {
                  for (std::size_t i = 0; i < j.candidates.size(); ++i) {
                      ++static_points;
                      if (static_points % stride != 0) continue;
                      if (downsample) {
                          const std::uint64_t cell = j.candidates[i].cell;
                          if (cell == kNoCell) {
                              ++no_cell;
                              continue;
                          }
                          if (!cells[shard_of(cell)].insert(cell)) continue;
                      }
                      j.selected.push_back(static_cast<std::uint32_t>(i));
                  }
              }
              if (color_by == ColorBy::Rgb && !j.matched) magenta += j.count();
              j.first = ply_next;
              ply_next += j.count();
              return {};
          }},
         {[&](EmitJob& j) {
              const std::size_t n = j.count();
              j.ply.resize(n * ply_writer::kVertexSize);
              j.xyz_len = 0;
              if (with_xyz && j.xyz.size() < xyz_writer::kMaxLine) j.xyz.resize(xyz_writer::kMaxLine);
              for (std::size_t i = 0; i < n; ++i) {
                  const FramePoint& p = j.candidates[j.all ? i : j.selected[i]].point;
                  Colour colour;
                  switch (color_by) {
                      case ColorBy::Rgb:
                          colour = j.matched ? j.picture->sample(p.col, p.row, j.width, j.height) : kMagenta;
                          break;
                      case ColorBy::Gray: colour = kGrey; break;
                      case ColorBy::Height: colour = ramp_of((p.y - low) / span); break;
                      case ColorBy::Frame:
                      default: colour = j.frame_colour; break;
                  }
                  const std::array<double, 3> out =
                      z_up ? std::array<double, 3>{p.x, -p.z, p.y} : std::array<double, 3>{p.x, p.y, p.z};
                  ply_writer::format_vertex(j.ply.data() + i * ply_writer::kVertexSize, out, colour);
                  if (with_xyz) {
                      if (j.xyz.size() - j.xyz_len < xyz_writer::kMaxLine) j.xyz.resize(2 * j.xyz.size());
                      j.xyz_len += xyz_writer::format_line(j.xyz.data() + j.xyz_len, xyz_format, out, colour);
                  }
              }
              j.picture.reset();
              // Every frame's place in the PLY file is known by now, so the
              // records go straight there from this thread.
              j.failure.reset();
              if (auto r = ply.put_vertices(j.first, std::string_view(j.ply.data(), j.ply.size())); !r)
                  j.failure = r.error();
          },
          {}},
         {{},
          [&](EmitJob& j) -> error::ChainResult<void> {
              const std::size_t n = j.count();
              if (j.failure) return std::unexpected(error::Chain(*j.failure));
              ply.counted(n);
              if (xyz) {
                  if (auto r = xyz->write_lines(std::string_view(j.xyz.data(), j.xyz_len), n); !r)
                      return std::unexpected(error::Chain(r.error()));
              }
              written += n;
              return {};
          }}},
        frames_in_flight(*s.pool, s.frame_pixels * (kEmitBytesPerPixel + (with_xyz ? kXyzBytesPerPixel : 0))));

    const Clock::time_point t_phase = Clock::now();
    auto fed = feed_frames(s, &p1.cache, nullptr, 3, "emit", every_frame, [&](FeedFrame&& f) -> error::ChainResult<void> {
        bool matched = false;
        std::shared_ptr<const CameraPicture> picture;
        if (cursor) {
            auto m = cursor->match(f.tstamp, s.clock.start);
            if (!m) return std::unexpected(error::Chain(m.error()));
            matched = *m;
            if (matched) picture = cursor->picture();
        }
        const Colour frame_colour = ramp(static_cast<double>(f.sample.frmcnt) / frame_denominator);
        auto job = pipeline.next();
        if (!job) return std::unexpected(std::move(job.error()));
        EmitJob& j = **job;
        j.frame = std::move(f);
        j.matched = matched;
        j.picture = std::move(picture);
        j.frame_colour = frame_colour;
        return pipeline.start();
    });
    if (fed) fed = pipeline.finish();
    if (!fed) return std::unexpected(std::move(fed.error()));
    end_phase(s, 3, "emit", t_phase);

    // Neither output is put in place until both are complete. The PLY's
    // count is written last, after the XYZ is out: a run that fails before
    // leaves the header at 0 vertices.
    std::string xyz_line;
    if (xyz) {
        auto n = xyz->complete();
        if (!n) return std::unexpected(error::Chain(n.error()));
        xyz_line = fmt::format("        {} points also written to {} ({})\n", *n, *cfg.out_xyz,
                               xyz_writer::format_name(cfg.xyz_format));
    }
    auto in_ply = ply.complete();
    if (!in_ply) return std::unexpected(error::Chain(in_ply.error()));
    // The two files are one result: both new ones stand, or both earlier ones.
    std::vector<file_writer::BufferedWriter*> files{&ply.file()};
    if (xyz) files.push_back(&xyz->file());
    if (auto r = file_writer::BufferedWriter::commit_together(files); !r)
        return std::unexpected(error::Chain(r.error()));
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
    if (no_cell != 0) {
        // The cells are keyed like voxels: a cell more than 2^20 cells from
        // the origin on some axis has no key, and its points cannot be told
        // apart from those of other cells.
        s.progress.warn(fmt::format("{} points in static voxels were not written: they lie more than {} m (2^20 "
                                    "cells of --downsample {}) from the origin on some axis, where a cell has no "
                                    "key; a larger --downsample reaches further",
                                    no_cell, short_number(1048576.0 * *cfg.downsample), short_number(*cfg.downsample)));
    }
    if (*in_ply == 0) {
        std::string why;
        if (static_points == 0)
            why = "no point lies in a static voxel";
        else if (no_cell == static_points)
            why = "no point in a static voxel has a downsampling cell";
        else if (stride > static_points)
            why = fmt::format("--stride {} is larger than the {} points in static voxels", stride, static_points);
        else
            why = "every point was thinned out";
        s.progress.warn(fmt::format("no point was written: {}; {} holds an empty cloud", why, cfg.out));
    }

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
