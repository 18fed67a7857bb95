#include "pipeline/align.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <string_view>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/align4dof.hpp"
#include "core/placement.hpp"
#include "core/atomic_file.hpp"
#include "core/bvh.hpp"
#include "core/fmt.hpp"
#include "core/types.hpp"
#include "core/workers.hpp"
#include "io/obj_reader.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/outputs.hpp"

namespace align {

namespace {

constexpr double kToDeg = 57.29577951308232;

using Vec3 = std::array<double, 3>;


// JSON has no form for NaN or infinity: such a value is written as null so
// that the file always parses.
std::string json_number(double v, int decimals) {
    if (!std::isfinite(v)) return "null";
    return fmt::fixed(v, decimals);
}

// The up axis the cloud's header states: the first word "up_axis=z" or
// "up_axis=y" among its comments' words, or none.
std::optional<char> stated_up_axis(const std::vector<std::string>& comments) {
    for (const auto& c : comments) {
        std::size_t i = 0;
        while (i < c.size()) {
            while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i]))) ++i;
            std::size_t j = i;
            while (j < c.size() && !std::isspace(static_cast<unsigned char>(c[j]))) ++j;
            const std::string_view w(c.data() + i, j - i);
            if (w == "up_axis=z") return 'z';
            if (w == "up_axis=y") return 'y';
            i = j;
        }
    }
    return std::nullopt;
}

// (x, y, z) of a +Z-up cloud back in the +Y-up frame.
Vec3 from_z_up(const Vec3& p) { return {p[0], p[2], -p[1]}; }

const char* const kZUpNotice = "The transform below is therefore in the +Y-up frame, as the scan is.\n";

// The points read at a time: the file's records and their positions stay
// in the processor's nearer caches between the read and their use.
constexpr std::size_t kBlockPoints = 8192;

// types::within_reach with one branch, not three: every point of a cloud
// passes it, and nearly all are kept.
inline bool within_reach(const Vec3& p) {
    constexpr double far = types::kFarthestCoordinate;
    return (std::fabs(p[0]) <= far) & (std::fabs(p[1]) <= far) & (std::fabs(p[2]) <= far);
}

// Every k-th index from 0, k = ⌈n / most⌉, is what the sample of n points
// keeps, as placement::Search::sample does.
std::uint64_t sample_step(std::uint64_t n, std::uint64_t most) {
    const std::uint64_t m = std::max<std::uint64_t>(most, 1);
    return std::max<std::uint64_t>(n / m + (n % m != 0 ? 1 : 0), 1);
}

// What identifies the contents of a file: which file it is, its size and
// when it was last written.
struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool same_file(const FileState& o) const { return dev == o.dev && ino == o.ino; }
    bool same(const FileState& o) const {
        return same_file(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileState state_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

BetweenPasses& between_passes_seam() {
    static BetweenPasses hook;
    return hook;
}

// The descriptor held open over both passes, closed on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void set_between_passes_for_testing(BetweenPasses hook) { between_passes_seam() = std::move(hook); }

error::ChainResult<CloudSample> read_cloud(const std::filesystem::path& path) {
    // The file is held open by a descriptor of our own from before the
    // first pass to after the second: both passes must read the file it
    // names, unchanged (the same file, size and times, the same header),
    // or the samples would mix two clouds, or take one cloud's points with
    // the other's up axis and bounds.
    // A pipe is opened by the reader alone (a second reader would wait for
    // a writer that has gone), and without blocking here should the path
    // turn into one.
    Descriptor held_fd;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        held_fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    auto first = ply_writer::PlyStream::open(path);
    if (!first) return std::unexpected(error::Chain(first.error()));
    CloudSample c;
    c.stated = stated_up_axis(first->comments());
    const bool z_up = c.stated == 'z';
    const bool twice = held_fd.fd >= 0 && ::fstat(held_fd.fd, &st) == 0 && S_ISREG(st.st_mode);
    const FileState before = twice ? state_of(st) : FileState{};
    const auto changed = [&] { return std::unexpected(error::Chain(fmt::format("{} changed while it was read", path))); };
    // Whether the path still names the file held open, unchanged.
    const auto unchanged = [&] {
        struct stat now {}, at_path {};
        return ::fstat(held_fd.fd, &now) == 0 && ::stat(path.c_str(), &at_path) == 0 && state_of(now).same(before) &&
               state_of(at_path).same(before);
    };
    if (twice && !unchanged()) return changed();
    // Both passes take the file's positions a block at a time and do
    // little per point, so that a take eight times as long costs little
    // more than reading it: the first only counts and bounds the points,
    // the second counts down to the next point each sample keeps.
    std::vector<Vec3> held;
    std::vector<Vec3> block;
    const auto each_block = [&](ply_writer::PlyStream& stream, std::uint64_t& read, const auto& use)
        -> error::Result<void> {
        for (;;) {
            if (auto r = stream.next_positions(block, kBlockPoints); !r) return std::unexpected(r.error());
            if (block.empty()) return {};
            read += block.size();
            use();
        }
    };
    // The bounds are taken as the file holds the points and turned after:
    // turning +Z-up to +Y-up takes (x, y, z) to (x, z, −y), so the least
    // of the turned points is (least x, least z, −(most y)), exactly.
    const double inf = std::numeric_limits<double>::infinity();
    Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    if (auto r = each_block(*first, c.read, [&] {
            // Held in locals over the block, so that each point costs a few
            // comparisons in registers, not stores to the bounds.
            std::uint64_t kept = 0;
            double lx = lo[0], ly = lo[1], lz = lo[2], hx = hi[0], hy = hi[1], hz = hi[2];
            for (const Vec3& v : block) {
                if (!within_reach(v)) continue;
                ++kept;
                const double x = v[0], y = v[1], z = v[2];
                lx = x < lx ? x : lx;
                ly = y < ly ? y : ly;
                lz = z < lz ? z : lz;
                hx = hx < x ? x : hx;
                hy = hy < y ? y : hy;
                hz = hz < z ? z : hz;
            }
            lo = {lx, ly, lz};
            hi = {hx, hy, hz};
            c.kept += kept;
            // Apart from the loop above, which then calls nothing and keeps
            // its bounds in registers.
            if (!twice)
                for (const Vec3& v : block)
                    if (within_reach(v)) held.push_back(z_up ? from_z_up(v) : v);
        });
        !r)
        return std::unexpected(error::Chain(r.error()));
    if (z_up) {
        c.lo = {lo[0], lo[2], -hi[1]};
        c.hi = {hi[0], hi[2], -lo[1]};
    } else {
        c.lo = lo;
        c.hi = hi;
    }
    if (c.read == 0) return std::unexpected(error::Chain(fmt::format("{} holds no points", path)));
    if (c.kept == 0)
        return std::unexpected(error::Chain(fmt::format(
            "{} holds no point with finite coordinates within {:.0} km of its origin (all {} points have a NaN, "
            "infinite or farther coordinate)",
            path, types::kFarthestCoordinate / 1000.0, c.read)));

    const std::uint64_t search_step = sample_step(c.kept, kSearchParams.max_source_points);
    const std::uint64_t thin_step = sample_step(c.kept, kIcpParams.max_source_points);
    const std::uint64_t judge_step = sample_step(c.kept, kJudgedPoints);
    c.search.reserve(c.kept / search_step + 1);
    c.thinned.reserve(c.kept / thin_step + 1);
    c.judged.reserve(c.kept / judge_step + 1);
    // Kept points counted, how many more each sample passes over before it
    // keeps one (the kept point at index i goes to a sample of step k when
    // i is a multiple of k), and the fewest of those, so that a point no
    // sample keeps costs one count.
    std::uint64_t i = 0, to_search = 0, to_thin = 0, to_judge = 0, to_next = 0;
    const auto keep = [&](const Vec3& v) {
        if (to_search == 0) {
            c.search.push_back(v);
            to_search = search_step;
        }
        if (to_thin == 0) {
            c.thinned.push_back(v);
            to_thin = thin_step;
        }
        if (to_judge == 0) {
            c.judged.push_back(v);
            to_judge = judge_step;
        }
        to_next = std::min({to_search, to_thin, to_judge}) - 1;
        to_search -= to_next + 1;
        to_thin -= to_next + 1;
        to_judge -= to_next + 1;
    };
    const auto take = [&](const Vec3& v) {
        if (to_next == 0) keep(v);
        else --to_next;
        ++i;
    };
    if (!twice) {
        for (const Vec3& v : held) take(v);
        return c;
    }
    if (const auto& hook = between_passes_seam()) hook(path);
    auto second = ply_writer::PlyStream::open(path);
    if (!second) {
        if (!unchanged()) return changed();
        return std::unexpected(error::Chain(second.error()));
    }
    if (!unchanged() || second->count() != first->count() || second->comments() != first->comments())
        return changed();
    std::uint64_t read = 0;
    if (auto r = each_block(*second, read, [&] {
            std::uint64_t skip = to_next, counted = 0;
            for (const Vec3& v : block) {
                if (!within_reach(v)) continue;
                ++counted;
                if (skip > 0) {
                    --skip;
                    continue;
                }
                keep(z_up ? from_z_up(v) : v);
                skip = to_next;
            }
            to_next = skip;
            i += counted;
        });
        !r) {
        if (!unchanged()) return changed();
        return std::unexpected(error::Chain(r.error()));
    }
    if (!unchanged() || read != c.read || i != c.kept) return changed();
    return c;
}

std::string bounds_text(const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
    return fmt::format("[{:.2} {:.2} {:.2}] .. [{:.2} {:.2} {:.2}]", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
}

std::string bounds_text(const std::vector<std::array<double, 3>>& pts) {
    const double inf = std::numeric_limits<double>::infinity();
    Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (const Vec3& p : pts)
        for (int a = 0; a < 3; ++a) {
            if (std::isnan(p[a])) continue;
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    return bounds_text(lo, hi);
}

std::string Alignment::to_json() const {
    const double c = std::cos(transform.yaw), s = std::sin(transform.yaw);
    auto row = [](double a, double b, double cc, double d) {
        return fmt::format("[{}, {}, {}, {}]", json_number(a, 9), json_number(b, 9), json_number(cc, 9),
                           json_number(d, 9));
    };
    std::string j = "{\n";
    j += "  \"transform\": {\n";
    j += "    \"tx\": " + json_number(transform.tx, 6) + ",\n";
    j += "    \"ty\": " + json_number(transform.ty, 6) + ",\n";
    j += "    \"tz\": " + json_number(transform.tz, 6) + ",\n";
    j += "    \"yaw_degrees\": " + json_number(yaw_degrees(transform.yaw), 6) + "\n";
    j += "  },\n";
    j += "  \"matrix_row_major\": [\n";
    j += "    " + row(c, 0, s, transform.tx) + ",\n";
    j += "    " + row(0, 1, 0, transform.ty) + ",\n";
    j += "    " + row(-s, 0, c, transform.tz) + ",\n";
    j += "    " + row(0, 0, 0, 1) + "\n";
    j += "  ],\n";
    j += "  \"quality\": {\n";
    j += "    \"inlier_rms_m\": " + json_number(icp.rms, 6) + ",\n";
    j += "    \"inlier_median_m\": " + json_number(icp.median, 6) + ",\n";
    j += "    \"overlap\": " + json_number(icp.overlap, 6) + ",\n";
    j += fmt::format("    \"correspondences\": {},\n", icp.correspondences);
    j += fmt::format("    \"iterations\": {},\n", icp.iterations);
    j += fmt::format("    \"converged\": {},\n", icp.converged);
    j += "    \"coarse_score\": " + json_number(coarse_score, 6) + ",\n";
    j += "    \"explained\": " + json_number(explained, 6) + ",\n";
    j += "    \"off_scan\": " + json_number(off_scan, 6) + ",\n";
    j += "    \"noise_band_m\": " + json_number(band, 6) + ",\n";
    j += "    \"explained_in_band\": " + json_number(in_band, 6) + ",\n";
    j += "    \"near_miss\": " + json_number(near_miss, 6) + ",\n";
    j += "    \"near_miss_largest_m2\": " + json_number(near_largest, 6) + ",\n";
    j += "    \"beyond_scan\": " + json_number(beyond, 6) + ",\n";
    j += "    \"level_off_scan_m2\": " + json_number(level_area, 6) + ",\n";
    if (rival) {
        j += "    \"rival\": {\n";
        j += "      \"tx\": " + json_number(rival->pose.tx, 6) + ",\n";
        j += "      \"ty\": " + json_number(rival->pose.ty, 6) + ",\n";
        j += "      \"tz\": " + json_number(rival->pose.tz, 6) + ",\n";
        j += "      \"yaw_degrees\": " + json_number(yaw_degrees(rival->pose.yaw), 6) + ",\n";
        j += "      \"explained\": " + json_number(rival->explained, 6) + ",\n";
        j += "      \"off_scan\": " + json_number(rival->off_scan, 6) + "\n";
        j += "    },\n";
    } else {
        j += "    \"rival\": null,\n";
    }
    j += "    \"least_fixed_share\": " + json_number(fixing.least, 6) + ",\n";
    if (fixing.free.empty()) {
        j += "    \"free_directions\": [],\n";
    } else {
        j += "    \"free_directions\": [\n";
        for (std::size_t i = 0; i < fixing.free.size(); ++i) {
            const auto& f = fixing.free[i];
            if (f.yaw)
                j += "      {\"yaw\": true, \"share\": " + json_number(f.share, 6) + "}";
            else
                j += fmt::format("      {{\"yaw\": false, \"direction\": [{}, {}, {}], \"along_walls\": {}, \"share\": {}}}",
                                 json_number(f.direction[0], 6), json_number(f.direction[1], 6),
                                 json_number(f.direction[2], 6), f.along_walls, json_number(f.share, 6));
            j += i + 1 < fixing.free.size() ? ",\n" : "\n";
        }
        j += "    ],\n";
    }
    j += "    \"least_room_fixed_share\": " + json_number(fixing.room_least, 6) + ",\n";
    if (fixing.held_by_contents.empty()) {
        j += "    \"held_by_contents\": [],\n";
    } else {
        j += "    \"held_by_contents\": [\n";
        for (std::size_t i = 0; i < fixing.held_by_contents.size(); ++i) {
            const auto& f = fixing.held_by_contents[i];
            if (f.yaw)
                j += "      {\"yaw\": true, \"share\": " + json_number(f.share, 6) + "}";
            else
                j += fmt::format("      {{\"yaw\": false, \"direction\": [{}, {}, {}], \"share\": {}}}",
                                 json_number(f.direction[0], 6), json_number(f.direction[1], 6),
                                 json_number(f.direction[2], 6), json_number(f.share, 6));
            j += i + 1 < fixing.held_by_contents.size() ? ",\n" : "\n";
        }
        j += "    ],\n";
    }
    j += "    \"room_slide_m\": " + json_number(fixing.room_slide, 6) + ",\n";
    j += "    \"scan_contents_unmet_m2\": " + json_number(unmet_contents, 6) + ",\n";
    j += fmt::format("    \"warned\": {}\n", warned);
    j += "  },\n";
    j += "  \"inputs\": {\n";
    j += "    \"frame\": \"arkit_y_up\",\n";
    j += "    \"cloud_up_axis\": \"" + cloud_up_axis + "\",\n";
    j += fmt::format("    \"cloud_points\": {},\n", cloud_points);
    j += fmt::format("    \"scan_samples\": {}\n", scan_samples);
    j += "  }\n";
    j += "}\n";
    return j;
}

std::vector<double> search_heights(const std::vector<Vec3>& cloud, const std::vector<Vec3>& scan,
                                   const std::optional<double>& scan_floor, const placement::SearchParams& sp) {
    // The floors' offset first. A capture that saw little floor may take a
    // table top or its ceiling for it, so the offsets at which the two
    // height profiles match best follow, each searched with its own
    // vertical steps.
    std::vector<double> out;
    const auto cloud_floor = align4dof::estimate_floor_height(cloud, sp.cell);
    out.push_back(scan_floor && cloud_floor ? *scan_floor - *cloud_floor : 0.0);
    const double reach = sp.cell * (static_cast<double>(sp.vertical_steps) + 0.5);
    for (double o : align4dof::height_offsets(cloud, scan, sp.cell, kSearchHeights + 2)) {
        if (out.size() >= kSearchHeights) break;
        bool near = false;
        for (double k : out) near = near || std::fabs(k - o) < reach;
        if (!near) out.push_back(o);
    }
    return out;
}


std::vector<placement::Placement> pick_starts(std::vector<placement::Placement> ranked, std::uint64_t keep) {
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const placement::Placement& a, const placement::Placement& b) { return a.hits > b.hits; });
    std::vector<placement::Placement> kept;
    for (const auto& p : ranked) {
        if (kept.size() >= std::max<std::uint64_t>(keep, 1)) break;
        if (!kept.empty() && static_cast<double>(p.hits) < kCloseRival * static_cast<double>(kept[0].hits)) break;
        const icp::Pose4Dof pose{p.yaw, p.tx, p.ty, p.tz};
        bool near = false;
        for (const auto& k : kept) near = near || !distinct(icp::Pose4Dof{k.yaw, k.tx, k.ty, k.tz}, pose);
        if (!near) kept.push_back(p);
    }
    return kept;
}


std::vector<std::optional<icp::IcpResult>> refine_starts(const std::vector<Vec3>& cloud,
                                                         const std::vector<bvh::OrientedPoint>& samples,
                                                         const std::vector<icp::Pose4Dof>& starts,
                                                         const RefineProgress& on_progress) {
    return refine_starts(std::vector<const std::vector<Vec3>*>(starts.size(), &cloud), samples, starts, on_progress);
}

std::vector<std::optional<icp::IcpResult>> refine_starts(const std::vector<const std::vector<Vec3>*>& clouds,
                                                         const std::vector<bvh::OrientedPoint>& samples,
                                                         const std::vector<icp::Pose4Dof>& starts,
                                                         const RefineProgress& on_progress) {
    // The starts are refined side by side, each result in its start's place.
    // Each start counts its iterations; one that stops early counts as done
    // in full, so that the total is reached.
    std::vector<std::optional<icp::IcpResult>> results(starts.size());
    const std::uint64_t per_start = kIcpParams.iterations;
    const std::uint64_t total = per_start * starts.size();
    std::mutex mutex;
    std::vector<std::uint64_t> done(starts.size(), 0);
    std::uint64_t sum = 0;
    const icp::NearestIndex index(samples);
    auto advance = [&](std::size_t i, std::uint64_t now) {
        const std::lock_guard lock(mutex);
        if (now <= done[i]) return;
        sum += now - done[i];
        done[i] = now;
        on_progress(sum, total);
    };
    workers::Pool(std::min<unsigned>(workers::thread_count(), static_cast<unsigned>(starts.size())))
        .for_each_index(starts.size(), [&](std::size_t i) {
            icp::IterationHook hook;
            if (on_progress) hook = [&, i](std::uint64_t j) { advance(i, j); };
            results[i] = icp::refine(*clouds[i], samples, index, starts[i], kIcpParams, hook);
            if (on_progress) advance(i, per_start);
        });
    return results;
}

double fit_rating(const icp::IcpResult& r) { return r.median / std::max(r.overlap, 0.05); }

std::optional<std::size_t> best_refinement(const std::vector<std::optional<icp::IcpResult>>& results) {
    std::optional<std::size_t> best;
    double best_rating = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i]) continue;
        const double rating = fit_rating(*results[i]);
        if (!best || rating < best_rating) {
            best = i;
            best_rating = rating;
        }
    }
    return best;
}

namespace {

using clock = std::chrono::steady_clock;
double secs(clock::time_point a) { return std::chrono::duration<double>(clock::now() - a).count(); }

// A starting pose of the refinement: a placement of one reading of the
// cloud, with its share on the search's lattice (not-a-number for the
// identity taken as given).
struct Start {
    icp::Pose4Dof pose;
    double score;
    std::size_t reading;
};

// One way of reading the cloud, as used: the search's sample (handed to the
// search, which keeps it), the refinement's and the judgement's.
struct Reading {
    std::vector<Vec3> search, thinned, judged;
};

// The cloud as the steps use it: as its header states it, or, when it
// states no up axis, both ways up, +Y-up first.
struct Readings {
    std::vector<Reading> each;
    bool stated = false;

    static const char* name(std::size_t r) { return r == 0 ? "+Y-up" : "+Z-up"; }
    // What a line about a placement of reading `r` ends with.
    std::string tag(std::size_t r) const { return stated ? std::string() : std::string("  as ") + name(r); }
};

// A cloud whose header does not say which way is up (other software drops
// the comment when it saves a cloud) is read both ways: the build writes
// +Z-up unless told otherwise, the tracking frame is +Y-up, and taking one
// for the other puts walls where the floor is. Both readings are searched
// and refined alike, and the one whose fit explains more of the cloud
// decides.
Readings readings_of(CloudSample& cloud) {
    Readings readings;
    readings.stated = cloud.stated.has_value();
    readings.each.push_back({std::move(cloud.search), std::move(cloud.thinned), std::move(cloud.judged)});
    if (!readings.stated) {
        const auto turn = [](const std::vector<Vec3>& from) {
            std::vector<Vec3> to;
            to.reserve(from.size());
            for (const Vec3& p : from) to.push_back(from_z_up(p));
            return to;
        };
        const Reading& y = readings.each[0];
        readings.each.push_back({turn(y.search), turn(y.thinned), turn(y.judged)});
    }
    return readings;
}

// The scan as the steps after the search weigh against: its samples with
// their index, and the pool the judgement's passes share.
struct Ground {
    const std::vector<bvh::OrientedPoint>& samples;
    const icp::NearestIndex& index;
    workers::Pool& pool;
};

// What the search found for every reading: the starts, and what seeking a
// rival later needs of it.
struct Searched {
    std::vector<Start> starts;
    std::optional<placement::Search> search;
    std::vector<std::vector<Vec3>> points;   // each reading's sample the search scores
    std::vector<std::vector<double>> heights;  // each reading's heights searched
    std::vector<std::vector<placement::Placement>> per_yaw;  // each reading's best of every yaw that came close
};

// The search of the whole window for every reading (its search sample,
// taken from it, and its refinement's sample), the best placement and up to
// --candidates − 1 distinct ones close to it each.
error::ChainResult<Searched> search_starts(const Config& config, Readings& readings,
                                           const std::vector<Vec3>& targets, workers::Pool& pool) {
    Searched found;
    const std::size_t count = readings.each.size();
    for (auto& reading : readings.each) found.points.push_back(std::move(reading.search));
    found.heights.resize(count);
    found.per_yaw.resize(count);
    placement::SearchParams sp = kSearchParams;
    sp.search_radius = config.search_range;
    auto built = placement::Search::build(targets, sp);
    if (!built) return std::unexpected(error::Chain(built.error()));
    found.search.emplace(std::move(*built));
    const placement::Search& search = *found.search;
    const auto scan_floor = align4dof::estimate_floor_height(targets, sp.cell);
    const std::uint64_t keep = std::max<std::uint64_t>(config.candidates, 1);
    for (std::size_t r = 0; r < count; ++r) {
        found.heights[r] = search_heights(readings.each[r].thinned, targets, scan_floor, sp);
        // Only placements within reach of the close rivals are wanted:
        // the others are passed over, which spares most of every wrong
        // yaw's search.
        const std::uint64_t quick = search.quick_floor(found.points[r], found.heights[r], pool);
        found.per_yaw[r] = search.best_per_yaw(found.points[r], found.heights[r], pool, std::nullopt, false,
                                               sat::to_u64(std::floor(kCloseRival * static_cast<double>(quick))));
        for (const auto& p : pick_starts(found.per_yaw[r], keep))
            found.starts.push_back({icp::Pose4Dof{p.yaw, p.tx, p.ty, p.tz}, p.share(), r});
    }
    return found;
}

// The starts of the refinement, printed: the search's, or with
// --assume-identity the identity pose taken as given in each reading (no
// search, so no rival is sought).
error::ChainResult<Searched> find_starts(const Config& config, Readings& readings, const std::vector<Vec3>& targets,
                                         workers::Pool& pool, std::ostream& out) {
    Searched searched;
    if (config.assume_identity) {
        out << "\ncoarse: skipped (--assume-identity)\n";
        for (std::size_t r = 0; r < readings.each.size(); ++r)
            searched.starts.push_back({icp::Pose4Dof{}, std::numeric_limits<double>::quiet_NaN(), r});
        return searched;
    }
    const auto tc = clock::now();
    auto found = search_starts(config, readings, targets, pool);
    if (!found) return std::unexpected(std::move(found.error()));
    searched = std::move(*found);
    if (searched.starts.empty()) return std::unexpected(error::Chain("the coarse search produced no candidates"));
    out << fmt::format("\ncoarse: {} candidates ({:.1}s)\n", searched.starts.size(), secs(tc));
    for (std::size_t i = 0; i < searched.starts.size(); ++i) {
        const auto& c = searched.starts[i];
        out << fmt::format("   {}: yaw {:+7.2} deg  t [{:+6.2} {:+6.2} {:+6.2}]  score {:.3}{}\n", i,
                           yaw_degrees(c.pose.yaw), c.pose.tx, c.pose.ty, c.pose.tz, c.score,
                           readings.tag(c.reading));
    }
    return searched;
}

// The first round of refinements, one per start, each weighed by the share
// of its reading's judged sample that it places on the scan (−1 where the
// refinement gave nothing), and the best of them.
struct Refinements {
    std::vector<std::optional<icp::IcpResult>> fits;
    std::vector<double> shares;
    std::size_t best = 0;
};

// Refines every start and prints each refinement with its share; the
// refinement's advance goes to `progress`.
error::ChainResult<Refinements> refine_first_round(const std::vector<Start>& starts, const Readings& readings,
                                                   const Ground& ground, progress::Progress& progress,
                                                   std::ostream& out) {
    out << fmt::format("\nfine: refining {} candidate(s) with 4DOF point-to-plane ICP\n", starts.size());
    out.flush();
    std::vector<icp::Pose4Dof> poses;
    std::vector<const std::vector<Vec3>*> sources;
    for (const auto& st : starts) {
        poses.push_back(st.pose);
        sources.push_back(&readings.each[st.reading].thinned);
    }
    const auto tf = clock::now();
    progress.phase_start(1, 1, "fine");
    Refinements done;
    done.fits = refine_starts(sources, ground.samples, poses,
                              [&](std::uint64_t d, std::uint64_t total) { progress.tick(d, total); });
    progress.phase_done(1, 1, "fine", secs(tf));
    // Each refinement is judged by the share of its reading's judged sample
    // that it places on the scan, the sample every share the report prints
    // is weighed over; the trimmed set the refinement reports on says
    // nothing of the walls it dropped.
    done.shares.assign(done.fits.size(), -1.0);
    for (std::size_t i = 0; i < done.fits.size(); ++i) {
        const auto& r = done.fits[i];
        if (!r) continue;
        done.shares[i] = explained_share(readings.each[starts[i].reading].judged, ground.index, ground.samples,
                                         r->pose, ground.pool);
        out << fmt::format(
            "   {}: yaw {:+7.2} deg  t [{:+6.2} {:+6.2} {:+6.2}]  rms {:.4} m  median {:.4} m  overlap {:.2}  {} "
            "iters{}  explains {:.1}%{}\n",
            i, yaw_degrees(r->pose.yaw), r->pose.tx, r->pose.ty, r->pose.tz, r->rms, r->median, r->overlap,
            r->iterations, r->converged ? "" : " (not converged)", done.shares[i] * 100.0,
            readings.tag(starts[i].reading));
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < done.fits.size(); ++i)
        if (done.fits[i] && (!best || done.shares[i] > done.shares[*best])) best = i;
    if (!best) return std::unexpected(error::Chain("ICP produced no result"));
    done.best = *best;
    return done;
}

// The reading an unstated cloud is taken in: that of the best refinement.
// Says so, with the other reading's best share, and warns when the two come
// too close to tell apart.
void choose_reading(const Readings& readings, const std::vector<Start>& starts, const Refinements& first,
                    Alignment& result, std::ostream& out, std::ostream& err) {
    if (readings.stated) return;
    const std::size_t chosen = starts[first.best].reading;
    const std::size_t other = 1 - chosen;
    const double share = first.shares[first.best];
    std::optional<double> other_share;
    for (std::size_t i = 0; i < first.fits.size(); ++i)
        if (first.fits[i] && starts[i].reading == other && (!other_share || first.shares[i] > *other_share))
            other_share = first.shares[i];
    const bool z = chosen == 1;
    if (z) result.cloud_up_axis = "z";
    const auto name = Readings::name;
    out << fmt::format(
        "\ncloud: no up_axis comment; its best fit read as {} explains {:.1}% of it against {} read as {}, "
        "so it is taken as {}{}\n",
        name(chosen), share * 100.0, other_share ? fmt::format("{:.1}%", *other_share * 100.0) : std::string("no fit"),
        name(other), name(chosen), z ? " and rotated back to ARKit +Y-up to match the scan." : ", as the scan is.");
    if (z) out << kZUpNotice;
    if (other_share && *other_share >= share - kRivalMargin) {
        out.flush();
        err << fmt::format(
            "WARNING: the cloud's header does not say which way is up, and the two readings fit the scan "
            "about equally well ({} explains {:.1}% of the cloud, {} {:.1}%): it is taken as {}, which may be "
            "wrong. A cloud written by `tarnwick build` is +Z-up unless built with --y-up.\n",
            name(chosen), share * 100.0, name(other), *other_share * 100.0, name(chosen));
        err.flush();
        result.warned = true;
    }
}

// The scan as align uses it: its surface samples, drawn with the fixed
// seed, and what the report says of the mesh, which is dropped once sampled.
struct ScanSample {
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    std::uint64_t skipped = 0;  // triangles with a coordinate that is not finite
    std::string bounds;         // of the mesh's vertices
    std::vector<bvh::OrientedPoint> samples;
};

error::ChainResult<ScanSample> read_scan(const Config& config, std::ostream& err) {
    auto mesh = obj_reader::ObjMesh::open(config.scan, &err);
    if (!mesh) return std::unexpected(error::Chain(mesh.error()));
    const auto triangles = mesh->triangles();
    ScanSample scan;
    scan.vertices = mesh->vertices.size();
    scan.triangles = triangles.size();
    scan.skipped = bvh::count_nonfinite(triangles);
    scan.bounds = bounds_text(mesh->vertices);
    scan.samples = bvh::sample_surface_oriented(triangles, config.scan_samples, kSeed);
    return scan;
}

// The chosen placement as a transform and a matrix, the refinement's own
// figures, and the warning when they fall short of the trust thresholds.
void report_placement(Alignment& result, std::ostream& out, std::ostream& err) {
    const auto& q = result.icp;
    const auto& t = result.transform;
    const double c = std::cos(t.yaw), s = std::sin(t.yaw);
    out << "\n=== result ===\n";
    out << fmt::format("transform: tx {:+.4} m  ty {:+.4} m  tz {:+.4} m  yaw {:+.4} deg\n", t.tx, t.ty, t.tz,
                       yaw_degrees(t.yaw));
    out << "matrix (row major, maps cloud -> scan):\n";
    const double rows[4][4] = {{c, 0, s, t.tx}, {0, 1, 0, t.ty}, {-s, 0, c, t.tz}, {0, 0, 0, 1}};
    for (const auto& r : rows)
        out << fmt::format("  [{:9.6} {:9.6} {:9.6} {:9.4}]\n", r[0], r[1], r[2], r[3]);
    out << fmt::format("quality:   inlier rms {:.4} m, median {:.4} m, overlap {:.1}%, {} correspondences\n", q.rms,
                       q.median, q.overlap * 100.0, q.correspondences);
    if (!(q.median < 0.15 && q.overlap > 0.25 && q.correspondences > 500)) {
        out.flush();
        err << fmt::format(
            "WARNING: this alignment is not trustworthy. The reference project's successful tarnwick alignment "
            "reached a 5 cm median (DD§9); this is {:.0} cm at {:.0}% overlap. Check that the cloud was filtered "
            "and that the scan really covers the shot.\n",
            q.median * 100.0, q.overlap * 100.0);
        err.flush();
        result.warned = true;
    }
}

// What the placement leaves unexplained, the rival, and the judgement's
// warnings.
void report_judgement(Alignment& result, const OpenSurfaces& open, std::ostream& out, std::ostream& err) {
    const auto& t = result.transform;
    // What the fit leaves unexplained: the share of the whole cloud off the
    // scan, and how nearly a placement elsewhere does as well.
    const double cm = kExplainedDistance * 100.0;
    out << fmt::format("explained: {:.1}% of the cloud lies within {:.0} cm of the scan, {:.1}% farther than {:.0} cm\n",
                       result.explained * 100.0, cm, result.off_scan * 100.0, kOffDistance * 100.0);
    out << fmt::format("noise:     the cloud's own depth spread gives a band of {} cm: {:.1}% of the cloud lies within "
                       "it of the scan\n",
                       cm_text(result.band), result.in_band * 100.0);
    out << fmt::format("near:      {:.1}% of the cloud lies {:.0} to {:.0} cm off the scan; {:.1}% lies beyond the band "
                       "on surfaces of {:.0} m² or more, with each surface averaged over {:.0} cm (the largest surface "
                       "just off the scan covers {:.2} m²)\n",
                       (1.0 - result.explained - result.off_scan) * 100.0, cm, kOffDistance * 100.0,
                       result.near_miss * 100.0, kMinMissArea, kNoiseRadius * 100.0, result.near_largest);
    out << fmt::format("outside:   {:.1}% of the cloud lies more than {:.0} cm outside the scan's walls, floor and "
                       "ceiling; its largest level surface off the scan covers {:.2} m²\n",
                       result.beyond * 100.0, kOffDistance * 100.0, result.level_area);
    out << fmt::format("contents:  {:.2} m² of the scan's furniture stands where the cloud saw bare floor, no point "
                       "of it within {:.0} cm\n",
                       result.unmet_contents, kOffDistance * 100.0);
    if (result.rival) {
        const auto& rv = *result.rival;
        out << fmt::format("rival:     yaw {:+.2} deg  t [{:+.2} {:+.2} {:+.2}] explains {:.1}%\n",
                           yaw_degrees(rv.pose.yaw), rv.pose.tx, rv.pose.ty, rv.pose.tz, rv.explained * 100.0);
    }
    if (result.fixing.free.empty()) {
        out << fmt::format("fixed:     every direction of the placement is faced by {:.1}% or more of the surface the "
                           "cloud saw\n",
                           result.fixing.least * 100.0);
    } else {
        out << fmt::format("fixed:     only {:.1}% of the surface the cloud saw faces its least fixed direction\n",
                           result.fixing.least * 100.0);
        out.flush();
        err << fmt::format(
            "WARNING: the cloud does not fix the placement {}: only {:.1}% of the surface it saw faces that way (a "
            "cloud that fixes a placement puts {:.1}% or more on every direction). Any placement moved that way "
            "explains it about as well, so this one may be wrong; a capture that also sees what tells the places "
            "apart (an end wall, a corner, furniture) fixes it.\n",
            free_directions_text(result.fixing), result.fixing.least * 100.0, kMinFixedShare * 100.0);
        err.flush();
        result.warned = true;
    }
    if (!result.fixing.held_by_contents.empty()) {
        out << fmt::format("room:      only {:.2}% of the surface the cloud saw faces its least fixed direction on "
                           "the scan's walls, floor and ceiling\n",
                           result.fixing.room_least * 100.0);
        out.flush();
        err << fmt::format(
            "WARNING: only what stands in the room holds the placement {}: the scan's walls, floor and ceiling "
            "face that way with {:.2}% of the surface the cloud saw, its furniture with the rest, while moved "
            "{:.0} cm along it the room's walls would meet the cloud's with {:.2}%. Furniture moved since the scan "
            "moves the placement with it, as far as it moved; this placement may be that far off.\n",
            held_directions_text(result.fixing), result.fixing.room_least * 100.0,
            std::fabs(result.fixing.room_slide) * 100.0, result.fixing.room_slid_share * 100.0);
        err.flush();
        result.warned = true;
    }
    // The two halves of the rule for a poorly explained fit, each warned
    // apart so that the warning names the one that fired.
    if (poorly_explained(result.in_band, 0.0)) {
        out.flush();
        err << fmt::format(
            "WARNING: this placement leaves much of the cloud unexplained: {:.1}% of its points lie within {} cm "
            "of the scan (the band the cloud's own depth noise gives; {:.1}% within {:.0} cm) and {:.1}% farther "
            "than {:.0} cm (a right fit puts {:.0}% or more within the band). The scan may be of another room or "
            "cover little of the cloud, or the placement may be wrong.\n",
            result.in_band * 100.0, cm_text(result.band), result.explained * 100.0, cm, result.off_scan * 100.0,
            kOffDistance * 100.0, kMinExplained * 100.0);
        err.flush();
        result.warned = true;
    }
    if (poorly_explained(1.0, result.near_miss)) {
        out.flush();
        err << fmt::format(
            "WARNING: this placement leaves surfaces of the cloud just off the scan: {:.1}% of its points lie "
            "{} to {:.0} cm off it on surfaces of {:.0} m² or more (the largest covers {:.1} m²), each surface "
            "averaged over {:.0} cm, though {:.1}% lie within {} cm (a right fit leaves {:.0}% or less there; "
            "furniture moved since the scan leaves a smaller surface). The scan may be of a room like this one, "
            "or the placement a little off.\n",
            result.near_miss * 100.0, cm_text(result.band), kOffDistance * 100.0, kMinMissArea, result.near_largest,
            kNoiseRadius * 100.0, result.in_band * 100.0, cm_text(result.band), kMaxNearMiss * 100.0);
        err.flush();
        result.warned = true;
    }
    if (holds_what_scan_lacks(result.in_band, result.beyond, result.level_area, result.level_past)) {
        out.flush();
        err << fmt::format(
            "WARNING: this placement leaves the cloud where a capture of the scanned room could hardly have seen "
            "it: {:.1}% of its points lie more than {:.0} cm outside the scan's walls, floor and ceiling, and a "
            "level surface of {:.1} m² (a floor, a ceiling, a table top) lies more than {:.0} cm from the scan, "
            "while {:.1}% of the points lie within {} cm of the scan (a right fit leaves {:.0}% or less outside "
            "and no level surface of {:.0} m² off the scan, or puts {:.0}% within the band its depth noise "
            "gives){}. The scan may be of another room, or the placement wrong.\n",
            result.beyond * 100.0, kOffDistance * 100.0, result.level_area, kOffDistance * 100.0,
            result.in_band * 100.0, cm_text(result.band), kMaxBeyond * 100.0, kMaxLevelArea, kWellExplained * 100.0,
            result.level_past >= kMaxLevelArea
                ? fmt::format(", and a level surface of {:.1} m² lies above the scan's ceiling or below its floor, "
                              "where no view through an opening reaches",
                              result.level_past)
                : std::string());
        err.flush();
        result.warned = true;
    }
    if (stands_in_the_open(open.largest)) {
        out.flush();
        err << fmt::format(
            "WARNING: this placement leaves a whole surface of the cloud where the scan's room is open: {:.1} m² "
            "of it stands more than {:.0} cm from the scan, yet within its walls, floor and ceiling (a person or "
            "a box kept in the cloud covers a few m²; a right fit leaves no surface of {:.0} m² there). The scan "
            "may be of another room whose walls or furniture stand elsewhere, or something large was brought in "
            "after the scan; the placement may be wrong.\n",
            open.largest, kOffDistance * 100.0, kMaxOpenArea);
        err.flush();
        result.warned = true;
    }
    if (furnished_otherwise(result.unmet_contents)) {
        out.flush();
        err << fmt::format(
            "WARNING: this placement leaves the scan's furniture where the cloud saw bare floor: {:.1} m² of it "
            "(its surfaces smaller than {:.0} m²) stands where the cloud's points reach the scan's floor, yet no "
            "point of the cloud lies within {:.0} cm of it (a right fit, furniture moved since the scan or not, "
            "leaves less than {:.0} m² so). The scan may be of another room, or of this room furnished otherwise "
            "(furniture taken away or moved far since the scan), or the placement may be wrong.\n",
            result.unmet_contents, kMinRoomSurface, kOffDistance * 100.0, kMaxUnmetContents);
        err.flush();
        result.warned = true;
    }
    if (result.rival && rival_close(result.explained, result.off_scan, result.rival->explained,
                                    result.rival->off_scan, result.unmet_contents)) {
        const auto& rv = *result.rival;
        out.flush();
        err << fmt::format(
            "WARNING: another placement explains nearly as much of the cloud: turned {:.1} deg and moved {:.2} m "
            "from this one it puts {:.1}% of the points within {:.0} cm of the scan, against {:.1}% here, and "
            "leaves {:.1}% farther than {:.0} cm from it, against {:.1}% here.{} The room may look alike that way; "
            "this placement may be the wrong one.\n",
            std::fabs(yaw_degrees(rv.pose.yaw - t.yaw)), std::hypot(rv.pose.tx - t.tx, rv.pose.tz - t.tz),
            rv.explained * 100.0, cm, result.explained * 100.0, rv.off_scan * 100.0, kOffDistance * 100.0,
            result.off_scan * 100.0,
            result.unmet_contents >= kMaxUnmetContents
                ? fmt::format(" Here too the furniture does not match: {:.1} m² of the scan's stands where the "
                              "cloud saw bare floor.",
                              result.unmet_contents)
                : std::string());
        err.flush();
        result.warned = true;
    }
}


// The chosen fit settled. The refinement keeps the 70% nearest
// correspondences, so what alone fixes a fit along a wall (the end walls of
// a long room, the furniture of a view from one spot) is dropped first, and
// the fit may be left centimetres off. A last, short refinement that keeps
// all of them settles it; it is kept when it explains more. It runs beside
// the refinement of the best placement distinct from the chosen one, the
// rival, which is sought again around where the fit ended when that moved
// it to a distinct placement. Sets the result's fit, its start's score and
// its shares; gives the rival.
std::optional<Rival> settle(const icp::IcpResult& first_fit, double score, const Judge& judge,
                            const std::optional<RivalSearch>& rival_search, workers::Pool& pool, Alignment& result) {
    icp::IcpResult chosen_fit = first_fit;
    chosen_fit.pose.yaw = wrap_yaw(chosen_fit.pose.yaw);
    std::optional<icp::IcpResult> polished;
    const auto polish_chosen = [&] {
        workers::Pool inline_pool(1);
        polished = polish(judge.thinned, judge.samples, chosen_fit, judge.index, inline_pool);
    };
    std::optional<Rival> rival;
    if (rival_search)
        rival = find_rival(*rival_search, judge, chosen_fit.pose, pool, polish_chosen);
    else
        polish_chosen();
    result.icp = polished ? *polished : chosen_fit;
    result.icp.pose.yaw = wrap_yaw(result.icp.pose.yaw);
    result.transform = result.icp.pose;
    if (rival_search && distinct(result.transform, chosen_fit.pose))
        rival = find_rival(*rival_search, judge, result.transform, pool);
    result.coarse_score = score;
    result.explained =
        explained_share(judge.judged, judge.index, judge.samples, result.transform, pool, &result.off_scan);
    return rival;
}

// Every placement refined, weighed by the share of the whole cloud it
// explains: the settled fit first, then the rival, then any more. A fit
// that leaves much of the cloud unexplained is where the search's score
// separates placements least: one ranked below the refined few may explain
// as much, or more. More of the close placements of reading `r` are refined
// then.
std::vector<Rival> weigh_fits(const Alignment& result, const std::optional<Rival>& rival, const Judge& judge,
                              const Searched& searched, std::size_t r, workers::Pool& pool, std::ostream& out) {
    std::vector<Rival> fits{Rival{result.transform, result.coarse_score, result.explained, result.off_scan,
                                  result.icp}};
    if (rival) fits.push_back(*rival);
    double most = 0;
    for (const auto& f : fits) most = std::max(most, f.explained);
    if (!searched.search || most >= kWellExplained) return fits;
    std::vector<icp::Pose4Dof> more;
    for (const auto& p : pick_starts(searched.per_yaw[r], kThoroughStarts)) {
        const icp::Pose4Dof pose{p.yaw, p.tx, p.ty, p.tz};
        bool tried = false;
        for (const auto& st : searched.starts) tried = tried || (st.reading == r && !distinct(st.pose, pose));
        if (!tried) more.push_back(pose);
    }
    if (more.empty()) return fits;
    out << fmt::format("\nfine: the fit explains {:.1}% of the cloud; refining {} more placement(s)\n", most * 100.0,
                       more.size());
    const auto extra = refine_starts(judge.thinned, judge.samples, more, [](std::uint64_t, std::uint64_t) {});
    for (const auto& e : extra)
        if (e) fits.push_back(weigh(judge, *e, std::numeric_limits<double>::quiet_NaN(), pool));
    return fits;
}

// The fit explaining most is chosen (the first of equal shares, so the
// order of the list, not of the threads, settles ties) and becomes the
// result's; gives its place in `fits`. The rival was sought around the fit
// settled first: when another is chosen it is sought again around that one,
// and what it finds joins `fits`.
std::size_t choose_fit(std::vector<Rival>& fits, const Judge& judge, const std::optional<RivalSearch>& rival_search,
                       workers::Pool& pool, Alignment& result) {
    std::size_t win = 0;
    for (std::size_t i = 1; i < fits.size(); ++i)
        if (fits[i].explained > fits[win].explained) win = i;
    if (win == 0) return win;
    const Rival& w = fits[win];
    result.transform = w.pose;
    result.icp.pose = w.pose;
    if (w.refined) result.icp = *w.refined;
    if (std::isfinite(w.score)) result.coarse_score = w.score;
    result.explained = w.explained;
    result.off_scan = w.off_scan;
    if (rival_search)
        if (auto again = find_rival(*rival_search, judge, result.transform, pool)) fits.push_back(*again);
    return win;
}

// The rival is the refined placement distinct from the chosen one that
// explains most: of `fits` (the chosen one, at `win`, passed over), and of
// the first refinements of the chosen reading `r` (weighed over the judged
// sample when their share of the refinement's sample comes near enough to
// matter). None without a search.
void choose_the_rival(const std::vector<Rival>& fits, std::size_t win, const Judge& judge, const Searched& searched,
                      const Refinements& first, std::size_t r, workers::Pool& pool, Alignment& result) {
    std::vector<FirstRefinement> first_round;
    if (searched.search)
        for (std::size_t i = 0; i < first.fits.size(); ++i)
            if (i != first.best && first.fits[i] && searched.starts[i].reading == r)
                first_round.push_back({*first.fits[i], searched.starts[i].score, first.shares[i]});
    const std::optional<Rival> best_rival = choose_rival(judge, result.transform, fits, win, first_round, pool);
    if (best_rival) {
        result.rival = *best_rival;
        if (!std::isfinite(result.rival->score)) result.rival->score = 0;
    }
}

// What the judgement measures of the chosen placement beyond its shares:
// how much of the cloud it puts outside the room the scan holds, its
// largest level surface off the scan, its near misses, which directions it
// leaves free, and (returned) the surfaces it leaves in the scan's open.
OpenSurfaces measure_placement(const Judge& judge, const std::vector<Vec3>& targets, workers::Pool& pool,
                               Alignment& result) {
    const std::vector<Vec3>& judged = judge.judged;
    const scan_extent::Extent extent = scan_extent::of(targets);
    // Every measure below asks of each point the scan sample nearest it at
    // this one placement: asked once, for all of them.
    const PlacedCloud placed(judged, judge.index, result.transform, pool);
    result.beyond = beyond_share(judged, extent, result.transform, pool);
    result.level_area = off_scan_level_area(placed, pool);
    result.level_past = level_area_past_floor_or_ceiling(placed, extent, pool);
    // The near misses and what the rule weighs are judged by the cloud's
    // own noise.
    result.band = noise_band(depth_spread(judged, pool));
    result.in_band = explained_within(placed, judge.samples, pool, result.band);
    const NearMisses near = near_misses(placed, judge.samples, pool, result.band);
    result.near_miss = near.wide;
    result.near_largest = near.largest;
    const OpenSurfaces open = open_surfaces(placed, extent, pool);
    const std::vector<double> areas = surface_areas(judge.samples);
    result.fixing = fixing(judged, placed, judge.samples, result.transform, pool, &areas);
    result.unmet_contents = unmet_contents(judged, judge.samples, areas, extent, result.transform);
    return open;
}

// The result file, checked and created before anything is read: a JSON
// that would replace an input, or whose folder cannot be written, fails
// before the search instead of after it.
std::optional<error::Chain> open_json(const Config& config, std::optional<atomic_file::AtomicFile>& json) {
    if (!config.out_json) return std::nullopt;
    const outputs::Named outs[] = {{"JSON output", &*config.out_json}};
    const outputs::Named ins[] = {{"cloud", &config.cloud}, {"scan", &config.scan}};
    if (auto clash = outputs::clash(outs, ins)) return error::Chain(*clash);
    auto file = atomic_file::AtomicFile::create(*config.out_json);
    if (!file) return error::Chain(error::Error::io_errno(*config.out_json, file.error()));
    json.emplace(std::move(*file));
    return std::nullopt;
}

}  // namespace

error::ChainResult<Alignment> run(const Config& config, std::ostream& out, std::ostream& err,
                                  progress::Progress& progress) {
    const auto t0 = clock::now();
    std::optional<atomic_file::AtomicFile> json;
    if (auto e = open_json(config, json)) return std::unexpected(std::move(*e));

    // The inputs. A point with a coordinate that is not finite, or farther
    // than any room reaches, has no place in it and no grid could index it:
    // it is left out and counted, as non-finite scan triangles are. A cloud
    // of nothing else gives nothing to place.
    auto cloud = read_cloud(config.cloud);
    if (!cloud) return std::unexpected(std::move(cloud.error()));
    Alignment result;
    result.cloud_points = cloud->read;
    if (cloud->stated == 'z') {
        result.cloud_up_axis = "z";
        out << "cloud: +Z-up per its PLY provenance; rotated back to ARKit +Y-up to match the scan.\n" << kZUpNotice;
    }
    auto scan = read_scan(config, err);
    if (!scan) return std::unexpected(std::move(scan.error()));
    if (scan->skipped > 0)
        out << fmt::format("note: {} scan triangles with non-finite coordinates or beyond 1000 km skipped\n", scan->skipped);
    if (scan->samples.empty()) return std::unexpected(error::Chain("the scan mesh produced no usable samples"));
    const std::vector<bvh::OrientedPoint>& samples = scan->samples;
    result.scan_samples = samples.size();
    out << fmt::format("scan:  {} vertices, {} triangles, {} surface samples\n", scan->vertices, scan->triangles,
                       samples.size());
    out << "       bounds " + scan->bounds + "\n";
    if (const std::uint64_t nonfinite = cloud->read - cloud->kept; nonfinite > 0)
        out << fmt::format("note: {} cloud points with non-finite coordinates or beyond {:.0} km skipped\n", nonfinite,
                           types::kFarthestCoordinate / 1000.0);
    out << fmt::format("cloud: {} points\n", cloud->kept);
    out << "       bounds " + bounds_text(cloud->lo, cloud->hi) + "\n";

    std::vector<Vec3> targets;
    targets.reserve(samples.size());
    for (const auto& s : samples) targets.push_back(s.point);
    const icp::NearestIndex index(samples);
    workers::Pool pool;
    const Ground ground{samples, index, pool};
    Readings readings = readings_of(*cloud);

    // The starts, their refinement, and the reading the best of them is in.
    auto searched = find_starts(config, readings, targets, pool, out);
    if (!searched) return std::unexpected(std::move(searched.error()));
    auto first = refine_first_round(searched->starts, readings, ground, progress, out);
    if (!first) return std::unexpected(std::move(first.error()));
    choose_reading(readings, searched->starts, *first, result, out, err);

    // The choice among the placements refined in that reading, and its
    // rival: the judgement's figures are taken over an even sample of the
    // whole cloud (a few hundred thousand points tell a share to a tenth of
    // a percent, and millions would cost more than the search).
    const std::size_t r = searched->starts[first->best].reading;
    const Judge judge{readings.each[r].thinned, readings.each[r].judged, samples, index};
    std::optional<RivalSearch> rival_search;
    if (searched->search)
        rival_search.emplace(RivalSearch{*searched->search, searched->points[r], searched->heights[r]});
    const std::optional<Rival> rival = settle(*first->fits[first->best], searched->starts[first->best].score, judge,
                                              rival_search, pool, result);
    std::vector<Rival> fits = weigh_fits(result, rival, judge, *searched, r, pool, out);
    const std::size_t win = choose_fit(fits, judge, rival_search, pool, result);
    choose_the_rival(fits, win, judge, *searched, *first, r, pool, result);

    // The judgement and the report.
    const OpenSurfaces open = measure_placement(judge, targets, pool, result);
    report_placement(result, out, err);
    report_judgement(result, open, out, err);
    out << fmt::format("total: {:.1}s\n", secs(t0));

    if (json) {
        const std::string doc = result.to_json();
        int e = json->write_all(doc.data(), doc.size());
        if (e == 0) e = json->commit();
        if (e != 0) return std::unexpected(error::Chain(error::Error::io_errno(*config.out_json, e)));
        out << fmt::format("wrote {}\n", *config.out_json);
    }
    return result;
}

error::ChainResult<Alignment> run(const Config& config, std::ostream& out, std::ostream& err) {
    progress::NullProgress quiet;
    return run(config, out, err, quiet);
}

error::ChainResult<Alignment> run(const Config& config) { return run(config, std::cout, std::cerr); }

}  // namespace align
