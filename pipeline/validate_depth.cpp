#include "pipeline/validate_depth.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <compare>
#include <fstream>
#include <iostream>
#include <limits>

#include "core/align4dof.hpp"
#include "core/filter.hpp"
#include "core/fmt.hpp"
#include "core/icp.hpp"
#include "core/placement.hpp"
#include "core/scan_extent.hpp"
#include "core/types.hpp"
#include "core/workers.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "pipeline/align.hpp"
#include "pipeline/build.hpp"

namespace validate_depth {

namespace {

constexpr std::uint64_t kSeed = 20250420;

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

struct Scaled {
    double fx, fy, cx, cy;
};

Scaled scaled(const Frame& f) {
    const auto& in = f.sample.intrinsics;
    const double sx = static_cast<double>(f.width) / in.width, sy = static_cast<double>(f.height) / in.height;
    return {in.fx * sx, in.fy * sy, in.cx * sx, in.cy * sy};
}

// Calls fn(point, depth) for every pixel that back-projects under h and w.
template <class Fn>
void each_point(const Frame& f, const EncodingHypothesis& h, const DepthWindow& w, Fn&& fn) {
    auto basis = camera_basis(f.forward, f.up, h.forward);
    if (!basis) return;
    const auto& [z, x, y] = *basis;
    const Scaled k = scaled(f);
    const double per_metre = h.full_scale / h.range;
    const auto& p = f.sample.position;
    for (std::uint32_t r = 0; r < f.height; ++r) {
        for (std::uint32_t c = 0; c < f.width; ++c) {
            const std::uint8_t code = f.luma[static_cast<std::size_t>(r) * f.width + c];
            if (!(w.sentinel_lo < code && code < w.sentinel_hi)) continue;
            double e = code;
            if (h.video_range) e = std::clamp((e - 16.0) * 255.0 / 219.0, 0.0, 255.0);
            const double value = h.inverted ? h.full_scale - e : e;
            const double d = value / per_metre;
            if (!(w.near <= d && d <= w.far)) continue;
            const double xc = (c + 0.5 - k.cx) / k.fx * d;
            const double yc = (r + 0.5 - k.cy) / k.fy * d;
            const Vec3 pt = {p[0] + xc * x[0] + yc * y[0] + d * z[0], p[1] + xc * x[1] + yc * y[1] + d * z[1],
                             p[2] + xc * x[2] + yc * y[2] + d * z[2]};
            fn(pt, d);
        }
    }
}

// The voxels the even frames occupy. Every hypothesis, window and full
// scale of the sweep rebuilds it from millions of pixels, so it is the flat
// table the build uses, not a node per voxel, and the table is kept on each
// thread from one to the next, which fills one about as large: a new one
// would grow to that size again, on fresh pages each time. The set returned
// holds until the thread's next call.
const filter::VoteMap& reference_set(const std::vector<Frame>& frames, const EncodingHypothesis& h,
                                     const DepthWindow& w, double voxel) {
    thread_local filter::VoteMap set;
    set.clear_keeping_table();
    // Neighbouring pixels mostly fall in one voxel: a repeat of the last key
    // is already in.
    std::optional<std::uint64_t> last;
    for (std::size_t i = 0; i < frames.size(); i += 2)
        each_point(frames[i], h, w, [&](const Vec3& p, double) {
            const auto k = types::voxel_key(p, voxel);
            if (k && k != last) set.add(*k);
            last = k;
        });
    return set;
}

// Whether a voxel is in the set, remembering the last answer, which the
// next pixel most often asks again.
class Membership {
public:
    explicit Membership(const filter::VoteMap& set) : set_(set) {}
    bool contains(std::uint64_t key) {
        if (key != key_ || !known_) {
            key_ = key;
            in_ = set_.contains(key);
            known_ = true;
        }
        return in_;
    }

private:
    const filter::VoteMap& set_;
    std::uint64_t key_ = 0;
    bool in_ = false, known_ = false;
};

std::string trim_end(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::optional<std::array<Vec3, 3>> camera_basis(const Vec3& forward, const Vec3& up, ForwardSense sense) {
    Vec3 v = forward;
    if (sense == ForwardSense::CameraPlusZ) v = {-v[0], -v[1], -v[2]};
    const double lv = norm(v);
    if (lv < 1e-12) return std::nullopt;
    const Vec3 z = {v[0] / lv, v[1] / lv, v[2] / lv};
    Vec3 x = cross(z, up);
    const double lx = norm(x);
    if (lx < 1e-12) return std::nullopt;
    x = {x[0] / lx, x[1] / lx, x[2] / lx};
    Vec3 y = cross(z, x);
    const double ly = norm(y);
    if (ly < 1e-12) return std::nullopt;
    y = {y[0] / ly, y[1] / ly, y[2] / ly};
    return std::array<Vec3, 3>{z, x, y};
}

error::Result<std::vector<Frame>> sample_frames(const std::filesystem::path& depth,
                                                const corvane_tracking::CorvaneTrackingJsonl& tracking,
                                                const align::ClockPairing& clock, std::uint64_t count,
                                                double min_baseline, SampleReport* report) {
    auto dec = ffmpeg::VideoDecoder::open(depth);
    if (!dec) return std::unexpected(dec.error());
    const std::uint32_t width = dec->info.width, height = dec->info.height;
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
    const std::uint64_t n = (dec->info.frame_count && *dec->info.frame_count > 1) ? *dec->info.frame_count : 1;
    // Three candidates a wanted frame; a count beyond what three times can
    // hold asks for every frame.
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t candidates = count > kMost / 3 ? kMost : 3 * count;
    const std::uint64_t k = std::max<std::uint64_t>(1, n / std::max<std::uint64_t>(1, candidates));
    const align::Aligner aligner(tracking, clock);
    SampleReport ignored;
    SampleReport& tally = report ? *report : ignored;
    tally.gaps = corvane_tracking::TrackingGaps::find(tracking.raw);
    std::vector<Frame> frames;
    std::optional<Vec3> last;
    while (true) {
        auto next = dec->next_frame();
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        const ffmpeg::FrameTiming& t = **next;
        if (frames.size() >= count) continue;  // the rest is decoded and ignored
        if (t.status != ffmpeg::kStatusNormal) continue;
        if (t.index < 0 || static_cast<std::uint64_t>(t.index) % k != 0) continue;
        const std::int64_t at = align::tracking_time(clock, t.time);
        if (const auto gap = tally.gaps.at(at)) {
            ++tally.in_gap;
            ++tally.gap_frames[*gap];
            continue;
        }
        if (tally.gaps.before_start(at)) {
            ++tally.before_tracking;
            continue;
        }
        auto sample = aligner.pose_for(t.time);
        if (!sample) continue;
        if (last) {
            const Vec3 d = {sample->position[0] - (*last)[0], sample->position[1] - (*last)[1],
                            sample->position[2] - (*last)[2]};
            if (norm(d) < min_baseline) continue;
        }
        auto raw = tracking.raw_at(sample->tstamp);
        if (!raw) continue;
        if (auto c = dec->copy_luma(luma); !c) return std::unexpected(c.error());
        frames.push_back(Frame{luma, t.index, *sample, raw->forward, raw->up, width, height});
        last = sample->position;
    }
    tally.decode = dec->tally();
    tally.early = ffmpeg::early_end(dec->info, tally.decode);
    return frames;
}

std::vector<Vec3> backproject(const Frame& frame, const EncodingHypothesis& h, const DepthWindow& w) {
    std::vector<Vec3> out;
    each_point(frame, h, w, [&](const Vec3& p, double) { out.push_back(p); });
    return out;
}

ConsistencyResult consistency(const std::vector<Frame>& frames, const EncodingHypothesis& h, const DepthWindow& w,
                              double voxel) {
    ConsistencyResult r;
    const auto& set = reference_set(frames, h, w, voxel);
    Membership in(set);
    std::uint64_t hits = 0;
    for (std::size_t i = 1; i < frames.size(); i += 2)
        each_point(frames[i], h, w, [&](const Vec3& p, double) {
            ++r.points;
            if (auto key = types::voxel_key(p, voxel); key && in.contains(*key)) ++hits;
        });
    r.voxels = set.size();
    r.agreement = (set.empty() || r.points == 0) ? 0.0 : static_cast<double>(hits) / static_cast<double>(r.points);
    return r;
}

const std::array<EncodingHypothesis, 4>& hypotheses() {
    static const std::array<EncodingHypothesis, 4> h = {
        EncodingHypothesis{"video-range + forward=camera+Z", 255.0, 5.0, true, true, ForwardSense::CameraPlusZ},
        EncodingHypothesis{"video-range + forward=view    ", 255.0, 5.0, true, true, ForwardSense::ViewDirection},
        EncodingHypothesis{"full-range  + forward=camera+Z", 255.0, 5.0, true, false, ForwardSense::CameraPlusZ},
        EncodingHypothesis{"full-range  + forward=view    ", 255.0, 5.0, true, false, ForwardSense::ViewDirection},
    };
    return h;
}

std::optional<std::string> undecided(const Config& config, std::size_t frames,
                                     const std::vector<ConsistencyResult>& ranked, double span) {
    if (frames < 2) {
        return fmt::format(
            "only {} frame could be sampled, and the check compares frames with each other: it needs at least 2 "
            "taken from camera positions {:.2} m or more apart (--min-baseline). The camera moved too little during "
            "the take, or too few of its frames have a camera pose.",
            frames, config.min_baseline);
    }
    if (ranked.size() < 2) return "fewer than two hypotheses were scored";
    std::uint64_t points = 0;
    for (const auto& r : ranked) points += r.points;
    if (points == 0) {
        return fmt::format("no scored frame gave a depth between {:.2} and {:.2} m under any hypothesis, so there "
                           "was nothing to compare",
                           config.min_depth, config.max_depth);
    }
    if (!(ranked[0].agreement > 0)) {
        return "under no hypothesis did a point of one frame land in a voxel another frame occupies: the sampled "
               "frames show nothing in common";
    }
    // Equal as the report shows them (to a tenth of a percent): a best that
    // reads "99.9% vs 99.9%" has not been told from its runner-up.
    auto shown = [](double agreement) { return fmt::format("{:.1}", agreement * 100); };
    if (shown(ranked[0].agreement) == shown(ranked[1].agreement)) {
        return fmt::format("the best two hypotheses agree equally ({:.1}%), so the frames cannot tell them apart; "
                           "the sampled cameras lie at most {:.2} m apart, and it takes camera motion between the "
                           "frames to separate the interpretations",
                           ranked[0].agreement * 100, span);
    }
    return std::nullopt;
}

std::uint64_t window_codes(double near, double far, bool video) {
    // The depth falls as the code rises, so equal depths are neighbours.
    std::uint64_t n = 0;
    std::optional<double> last;
    for (int code = 1; code <= 254; ++code) {
        double e = code;
        if (video) e = std::clamp((e - 16.0) * 255.0 / 219.0, 0.0, 255.0);
        const double d = (255.0 - e) / (255.0 / 5.0);
        if (!(near <= d && d <= far) || d == last) continue;
        ++n;
        last = d;
    }
    return n;
}

std::uint64_t codes_needed(double voxel) {
    const double half = std::isfinite(voxel) ? 0.5 * voxel : 0.0;
    return std::max(kLeastCodes, sat::to_u64(std::ceil(half / kModeDrift)));
}

std::optional<std::string> narrow_window(const Config& config) {
    const std::uint64_t video = window_codes(config.min_depth, config.max_depth, true);
    const std::uint64_t full = window_codes(config.min_depth, config.max_depth, false);
    const std::uint64_t need = codes_needed(config.voxel);
    if (std::min(video, full) >= need) return std::nullopt;
    return fmt::format(
        "the depth window from --min-depth {:.2} m to --max-depth {:.2} m holds {} depth code{} in video range and "
        "{} in full range: too few to tell the range modes apart. Their depths for neighbouring codes differ by "
        "{:.1} mm a code, and it takes {} codes or more (about {:.2} m of depth) for that to add up to half the "
        "{:.0} cm voxel. Widen the window with --min-depth and --max-depth.",
        config.min_depth, config.max_depth, video, video == 1 ? "" : "s", full, kModeDrift * 1000.0, need,
        static_cast<double>(need) * 5.0 / 219.0, config.voxel * 100.0);
}

int peak_edge(const std::vector<std::pair<double, double>>& p) {
    const std::size_t m = p.size();
    if (m < 2) return 0;
    std::size_t first = 0, last = 0;
    for (std::size_t j = 1; j < m; ++j) {
        const auto o = std::strong_order(p[j].second, p[last].second);
        if (o > 0) first = j;
        if (o >= 0) last = j;
    }
    const double top = p[last].second;
    const bool upper = last + 2 >= m || p[m - 1].second >= kEdgeShare * top;
    const bool lower = first <= 1 || p[0].second >= kEdgeShare * top;
    if (upper && (!lower || last >= m / 2)) return 1;
    if (lower) return -1;
    return 0;
}

std::optional<double> refine_peak(const std::vector<std::pair<double, double>>& p) {
    const std::size_t m = p.size();
    if (m < 3) return std::nullopt;
    std::size_t i = 0;
    for (std::size_t j = 1; j < m; ++j)
        if (std::strong_order(p[j].second, p[i].second) >= 0) i = j;
    if (i == 0 || i == m - 1) return p[i].first;
    const double D = 2.0 * (p[i - 1].second - 2.0 * p[i].second + p[i + 1].second);
    if (std::fabs(D) < 1e-12) return p[i].first;
    return p[i].first + (p[i + 1].second - p[i - 1].second) * (-0.5 * (p[i + 1].first - p[i - 1].first)) / D;
}

std::vector<DepthBand> consistency_by_depth(const std::vector<Frame>& frames, const EncodingHypothesis& h,
                                            const DepthWindow& w, double voxel, double band) {
    const auto& set = reference_set(frames, h, w, voxel);
    const std::uint64_t c = sat::to_u64(std::ceil(w.far / band));
    // The slot count comes from the window; keep it to what a depth can reach.
    const std::uint64_t slots = std::min<std::uint64_t>(c, 1u << 20) + 1;
    Membership in(set);
    std::vector<std::uint64_t> pixels(slots, 0), hits(slots, 0);
    for (std::size_t i = 1; i < frames.size(); i += 2)
        each_point(frames[i], h, w, [&](const Vec3& p, double d) {
            const std::uint64_t s = std::min<std::uint64_t>(slots - 1, sat::to_u64(std::floor(d / band)));
            ++pixels[s];
            if (!set.empty())
                if (auto key = types::voxel_key(p, voxel); key && in.contains(*key)) ++hits[s];
        });
    std::vector<DepthBand> out;
    for (std::uint64_t s = 0; s < slots; ++s)
        if (pixels[s] >= 200)
            out.push_back({band * static_cast<double>(s), static_cast<double>(hits[s]) / pixels[s], pixels[s]});
    return out;
}

double plateau(const std::vector<DepthBand>& bands) {
    std::vector<double> a;
    for (const auto& b : bands)
        if (b.start >= 1.0 && b.pixels >= 5000) a.push_back(b.agreement);
    if (a.empty()) {
        double best = 0;
        for (const auto& b : bands) best = std::max(best, b.agreement);
        return best;
    }
    std::sort(a.begin(), a.end());
    return a[a.size() / 2];
}

std::optional<double> suggested_max_depth(const std::vector<DepthBand>& bands, double plat) {
    for (const auto& b : bands)
        if (b.start >= 1.5 && b.pixels >= 2000 && b.agreement < 0.7 * plat) return b.start;
    return std::nullopt;
}

std::optional<double> drop_checked_to(const std::vector<DepthBand>& bands, double band, double far) {
    std::optional<double> to;
    for (const auto& b : bands)
        if (b.start >= 1.5 && b.pixels >= 2000) to = std::min(b.start + band, far);
    return to;
}

error::Result<std::pair<obj_reader::ObjMesh, bvh::Bvh>> load_scan(const std::filesystem::path& path,
                                                                  std::ostream* warnings) {
    auto mesh = obj_reader::ObjMesh::open(path, warnings);
    if (!mesh) return std::unexpected(mesh.error());
    // Triangles with non-finite coordinates are left out of the tree.
    auto triangles = mesh->triangles();
    std::erase_if(triangles, [](const bvh::Triangle& t) { return !bvh::finite_triangle(t); });
    auto b = bvh::Bvh::build(std::move(triangles));
    return std::pair{std::move(*mesh), std::move(b)};
}

namespace {

// Width of the distance window in which a code's hits are densest.
constexpr double kDensestWindow = 0.01;

// Least-squares line t = a * code + b, or none when singular.
std::optional<std::pair<double, double>> fit_line(const std::vector<std::pair<double, double>>& v) {
    const double n = static_cast<double>(v.size());
    double sc = 0, st = 0, scc = 0, sct = 0;
    for (const auto& [c, t] : v) {
        sc += c;
        st += t;
        scc += c * c;
        sct += c * t;
    }
    const double det = n * scc - sc * sc;
    if (std::fabs(det) < 1e-9) return std::nullopt;
    const double a = (n * sct - sc * st) / det;
    return std::pair{a, (st - sc * a) / n};
}

// The line most samples lie close to. Each code's samples are sorted by
// distance; the densest centimetre of each code gives that code's likely
// distance, and every pair of codes proposes the line through their two
// distances. The proposal with the most samples within the band wins (the
// first of equals). Pixels of something the scan does not hold (a person
// walking through) see a surface behind it, scattered off the line, so they
// cannot outvote the line even where they outnumber it.
std::optional<std::pair<double, double>> consensus_line(std::vector<std::pair<double, double>> s) {
    std::sort(s.begin(), s.end(), [](const auto& p, const auto& q) {
        if (auto o = std::strong_order(p.first, q.first); o != 0) return o < 0;
        return std::strong_order(p.second, q.second) < 0;
    });
    struct Code {
        double code;
        std::size_t begin, end;  // its samples in s, by distance
        double likely;           // middle of its densest centimetre
    };
    std::vector<Code> codes;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i;
        while (j < s.size() && s[j].first == s[i].first) ++j;
        std::size_t best_lo = i, best_n = 0;
        for (std::size_t lo = i, hi = i; lo < j; ++lo) {
            while (hi < j && s[hi].second <= s[lo].second + kDensestWindow) ++hi;
            if (hi - lo > best_n) best_n = hi - lo, best_lo = lo;
        }
        codes.push_back({s[i].first, i, j, s[best_lo + best_n / 2].second});
        i = j;
    }
    auto support = [&](double a, double b) {
        std::size_t n = 0;
        for (const Code& c : codes) {
            const double t = b + a * c.code;
            auto lo = std::lower_bound(s.begin() + c.begin, s.begin() + c.end, t - kFitBand,
                                       [](const auto& p, double v) { return p.second < v; });
            auto hi = std::upper_bound(lo, s.begin() + c.end, t + kFitBand,
                                       [](double v, const auto& p) { return v < p.second; });
            n += static_cast<std::size_t>(hi - lo);
        }
        return n;
    };
    std::optional<std::pair<double, double>> best;
    std::size_t best_support = 0;
    for (std::size_t i = 0; i < codes.size(); ++i)
        for (std::size_t j = i + 1; j < codes.size(); ++j) {
            const double a = (codes[j].likely - codes[i].likely) / (codes[j].code - codes[i].code);
            const double b = codes[i].likely - a * codes[i].code;
            if (!std::isfinite(a) || !std::isfinite(b)) continue;
            const std::size_t n = support(a, b);
            if (!best || n > best_support) best = std::pair{a, b}, best_support = n;
        }
    return best;
}

}  // namespace

std::optional<ScanFit> fit_samples(std::vector<std::pair<double, double>> s) {
    if (s.size() < 100) return std::nullopt;
    if (!fit_line(s)) return std::nullopt;  // one code only: no line to find
    auto line = consensus_line(s);
    if (!line) return std::nullopt;
    // Refit over the samples within the band of the line, and again over
    // those of the refitted line, until the line no longer moves (or, should
    // it wander, for at most 100 rounds). The result is the least-squares
    // line of the samples kept last.
    std::vector<std::pair<double, double>> kept;
    for (int round = 0;; ++round) {
        const auto [a, b] = *line;
        kept.clear();
        for (const auto& p : s)
            if (std::fabs(b + a * p.first - p.second) <= kFitBand) kept.push_back(p);
        auto next = fit_line(kept);
        if (!next) return std::nullopt;
        const bool settled = *next == *line;
        line = next;
        if (settled || round == 99) break;
    }
    ScanFit fit;
    fit.a = line->first;
    fit.b = line->second;
    fit.samples = kept.size();
    fit.hits = s.size();
    std::vector<double> abs_e;
    double sum = 0;
    double band_sum[9] = {};
    std::uint64_t band_n[9] = {};
    for (const auto& [c, t] : kept) {
        const double e = fit.b + fit.a * c - t;
        sum += e * e;
        abs_e.push_back(std::fabs(e));
        for (int k = 0; k < 9; ++k)
            if (0.5 * k <= t && t < 0.5 * (k + 1)) {
                band_sum[k] += e * e;
                ++band_n[k];
            }
    }
    fit.rms = std::sqrt(sum / static_cast<double>(kept.size()));
    std::sort(abs_e.begin(), abs_e.end());
    fit.median = abs_e[abs_e.size() / 2];
    for (int k = 0; k < 9; ++k)
        if (band_n[k] >= 20) fit.bands.push_back({0.5 * k, std::sqrt(band_sum[k] / band_n[k]), band_n[k]});
    return fit;
}

std::vector<std::pair<double, double>> ray_samples(const std::vector<Frame>& frames, const bvh::Bvh& bvh,
                                                   ForwardSense forward, const icp::Pose4Dof& pose, double t_max) {
    const double c = std::cos(pose.yaw), s = std::sin(pose.yaw);
    std::vector<std::pair<double, double>> samples;
    for (const Frame& f : frames) {
        auto basis = camera_basis(f.forward, f.up, forward);
        if (!basis) continue;
        const auto& [z, x, y] = *basis;
        const Scaled k = scaled(f);
        const auto& p = f.sample.position;
        const Vec3 origin = {c * p[0] + s * p[2] + pose.tx, p[1] + pose.ty, c * p[2] - s * p[0] + pose.tz};
        for (std::uint32_t r = 0; r < f.height; ++r)
            for (std::uint32_t col = 0; col < f.width; ++col) {
                const std::uint8_t code = f.luma[static_cast<std::size_t>(r) * f.width + col];
                if (!(code > 16 && code < 250)) continue;
                const double fy = (r + 0.5 - k.cy) / k.fy, fx = (col + 0.5 - k.cx) / k.fx;
                const Vec3 d = {z[0] + fy * y[0] + fx * x[0], z[1] + fy * y[1] + fx * x[1],
                                z[2] + fy * y[2] + fx * x[2]};
                const Vec3 dir = {c * d[0] + s * d[2], d[1], c * d[2] - s * d[0]};
                if (auto hit = bvh.raycast(origin, dir, 0.05, t_max)) samples.emplace_back(code, hit->t);
            }
    }
    return samples;
}

std::optional<ScanFit> fit_against_scan(const std::vector<Frame>& frames, const bvh::Bvh& bvh, ForwardSense forward,
                                        const icp::Pose4Dof& pose, double t_max) {
    return fit_samples(ray_samples(frames, bvh, forward, pose, t_max));
}

std::vector<Vec3> even_sample(const std::vector<Vec3>& cloud, std::uint64_t most) {
    const std::uint64_t n = cloud.size(), m = std::max<std::uint64_t>(most, 1);
    const std::uint64_t step = std::max<std::uint64_t>(n / m + (n % m != 0 ? 1 : 0), 1);
    std::vector<Vec3> out;
    out.reserve(n / step + 1);
    for (std::uint64_t i = 0; i < n; i += step) out.push_back(cloud[i]);
    return out;
}

int report_judgement(const PlacementJudgement& j, std::ostream& out, std::ostream& err) {
    const double cm = align::kExplainedDistance * 100.0, off_cm = align::kOffDistance * 100.0;
    const char* const check =
        "Check that the scan is of this room, or rerun with --assume-identity if it is already in the capture's "
        "frame.";
    int fired = 0;
    const auto say = [&](const std::string& caveat, const std::string& warning) {
        out << "caveat: " << caveat << ": it may be wrong, and the fit below with it\n";
        out.flush();
        err << "WARNING: " << warning << " " << check << "\n";
        err.flush();
        ++fired;
    };
    // The two halves of align's rule for a poorly explained fit, each asked
    // alone so that the caveat names the one that fired.
    const std::string band = align::cm_text(j.band);
    if (align::poorly_explained(j.in_band, 0.0)) {
        say(fmt::format("the placement puts only {:.1}% of the cloud within {} cm of the scan, the band its own depth "
                        "noise gives ({:.1}% within {:.0} cm; a right placement puts {:.0}% or more within the band)",
                        j.in_band * 100.0, band, j.explained * 100.0, cm, align::kMinExplained * 100.0),
            fmt::format("the scan's placement puts only {:.1}% of the cloud within {} cm of the scan, the band its own "
                        "depth noise gives (a right placement puts {:.0}% or more there): it may be wrong.",
                        j.in_band * 100.0, band, align::kMinExplained * 100.0));
    }
    if (align::poorly_explained(1.0, j.near_miss)) {
        say(fmt::format("the placement puts {:.1}% of the cloud within {} cm of the scan, but leaves {:.1}% {:.0} to "
                        "{:.0} cm off it, and {:.1}% beyond the band on surfaces of {:.0} m² or more, each surface "
                        "averaged over {:.0} cm (the largest covers {:.1} m²; a right placement leaves {:.0}% or less "
                        "there, furniture moved since the scan a smaller surface): surfaces that nearly meet the "
                        "scan's are what a placement a little off, or the scan of a room like this one, leaves",
                        j.in_band * 100.0, band, j.near * 100.0, cm, off_cm, j.near_miss * 100.0, align::kMinMissArea,
                        align::kNoiseRadius * 100.0, j.near_largest, align::kMaxNearMiss * 100.0),
            fmt::format("the scan's placement leaves {:.1}% of the cloud just off the scan on surfaces of {:.0} m² or "
                        "more ({} to {:.0} cm, each surface averaged over {:.0} cm; a right placement leaves {:.0}% or "
                        "less there), though {:.1}% lies within {} cm: it may be a little off, or the scan of a room "
                        "like this one.",
                        j.near_miss * 100.0, align::kMinMissArea, band, off_cm, align::kNoiseRadius * 100.0,
                        align::kMaxNearMiss * 100.0, j.in_band * 100.0, band));
    }
    if (align::holds_what_scan_lacks(j.in_band, j.beyond, j.level_area, j.level_past)) {
        say(fmt::format("the placement leaves {:.1}% of the cloud more than {:.0} cm outside the scan's walls, floor "
                        "and ceiling, and its largest level surface off the scan covers {:.1} m², while {:.1}% lies "
                        "within {} cm of the scan (a right placement leaves {:.0}% or less outside and no level "
                        "surface of {:.0} m² off the scan, or puts {:.0}% within the band its depth noise gives){}",
                        j.beyond * 100.0, off_cm, j.level_area, j.in_band * 100.0, band, align::kMaxBeyond * 100.0,
                        align::kMaxLevelArea, align::kWellExplained * 100.0,
                        j.level_past >= align::kMaxLevelArea
                            ? fmt::format(", and a level surface of {:.1} m² lies above the scan's ceiling or below "
                                          "its floor, where no view through an opening reaches",
                                          j.level_past)
                            : std::string()),
            fmt::format("the scan's placement leaves the cloud where a capture of the scanned room could hardly have "
                        "seen it: {:.1}% of it more than {:.0} cm outside the scan's walls, floor and ceiling, and a "
                        "level surface of {:.1} m² off the scan, with {:.1}% within {} cm of the scan: it may be "
                        "wrong.",
                        j.beyond * 100.0, off_cm, j.level_area, j.in_band * 100.0, band));
    }
    return fired;
}

namespace {

// Damage and an early end met while sampling, said on standard error.
void warn_sampling(const std::filesystem::path& depth, const SampleReport& report, std::size_t sampled,
                   std::ostream& out, std::ostream& err) {
    const std::string damage = ffmpeg::damage_warning(depth, report.decode.damaged + report.decode.after_damage,
                                                      report.decode, "sampling");
    const std::uint64_t left_out = report.in_gap + report.before_tracking;
    if (damage.empty() && !report.early && left_out == 0) return;
    out.flush();
    if (!damage.empty()) err << "WARNING: " << damage << "\n";
    if (report.early)
        err << fmt::format("WARNING: {}; {} frames were sampled from what it holds\n",
                           ffmpeg::early_end_text(depth, *report.early), sampled);
    if (left_out != 0) {
        std::string reasons;
        if (report.before_tracking != 0) reasons = build::before_start_reason(report.gaps, report.before_tracking);
        if (report.in_gap != 0) {
            if (!reasons.empty()) reasons += ", ";
            reasons += build::gap_reason(report.gaps, report.gap_frames, report.in_gap);
        }
        err << fmt::format("WARNING: {} candidate frames not sampled: {}\n", left_out, reasons);
    }
    err.flush();
}

}  // namespace

error::ChainResult<void> run(const Config& config, std::ostream& out, std::ostream& err) {
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(config.tracking);
    if (!tracking) return std::unexpected(error::Chain(tracking.error()));
    for (const auto& w : tracking->warnings()) err << "WARNING: " << w << "\n";
    err.flush();
    std::optional<double> timecode;
    std::int32_t rotation = 0;
    {
        auto probe = ffmpeg::VideoDecoder::open(config.depth);
        if (!probe) return std::unexpected(error::Chain(probe.error()));
        rotation = probe->info.rotation;
        if (rotation == 90 || rotation == 270)
            return std::unexpected(error::Chain(fmt::format(
                "depth video carries a {}° display rotation, which swaps the image axes and is not supported",
                rotation)));
        timecode = probe->info.timecode_seconds;
        if (const auto w = ffmpeg::other_streams_warning("depth video", config.depth, probe->info); !w.empty()) {
            out.flush();
            err << "WARNING: " << w << "\n";
            err.flush();
        }
    }
    out << fmt::format("rotation:  {}° (from the container's display matrix, applied on decode)\n", rotation);
    if (!timecode) {
        out.flush();
        err << "WARNING: depth video has no timecode; pinning frame 0 to sample 0\n";
        err.flush();
    }
    const auto samples = tracking->samples();
    if (samples.empty()) return std::unexpected(error::Chain("tracking file has no samples"));
    align::ClockPairing clock = build::pair_clocks(samples, timecode);
    if (!timecode) clock.residual = 0;
    const bool trustworthy = std::fabs(clock.residual) <= 2 * clock.interval;
    out << fmt::format("alignment: utc offset {:+.0} s, residual {:+.4} s, trustworthy={}\n", clock.utc_offset,
                       clock.residual, trustworthy);

    // A ranking of ties or of zeros proves nothing: say so and lock nothing,
    // rather than name an encoding the frames could not have told apart.
    auto inconclusive = [&](const std::string& why) -> error::ChainResult<void> {
        out << fmt::format("\ncheck inconclusive: {}\nnothing locked: no encoding or pose convention was proven\n",
                           why);
        out.flush();
        return std::unexpected(error::Chain("the depth check is inconclusive (see the report); nothing was locked"));
    };
    // A window of a few codes holds too little depth for the range modes to
    // differ in: whichever wins does so by chance. Known from the options
    // alone, so no frame is decoded for it.
    if (auto why = narrow_window(config)) return inconclusive(*why);

    SampleReport report;
    auto sampled = sample_frames(config.depth, *tracking, clock, config.frames, config.min_baseline, &report);
    if (!sampled) return std::unexpected(error::Chain(sampled.error()));
    const auto& frames = *sampled;
    warn_sampling(config.depth, report, frames.size(), out, err);
    if (frames.empty()) return std::unexpected(error::Chain("no usable frames sampled"));
    double span = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (std::size_t j = i + 1; j < frames.size(); ++j) {
            const auto& a = frames[i].sample.position;
            const auto& b = frames[j].sample.position;
            span = std::max(span, norm({a[0] - b[0], a[1] - b[1], a[2] - b[2]}));
        }
    out << fmt::format("sampled {} frames (indices {}..{}), camera baseline span {:.2} m\n\n", frames.size(),
                       frames.front().index, frames.back().index, span);

    const DepthWindow test{config.min_depth, config.max_depth, 0, 255};
    out << fmt::format("== frame-to-frame self-consistency (voxel {:.0} cm) ==\n", config.voxel * 100);
    out << fmt::format("{:<32}  {:>9}  {:>10}  {:>8}\n", "hypothesis", "agreement", "voxels", "points");
    std::vector<std::pair<const EncodingHypothesis*, ConsistencyResult>> ranked;
    for (const auto& h : hypotheses()) {
        const auto r = consistency(frames, h, test, config.voxel);
        out << fmt::format("{:<32}  {:>8.1}%  {:>10}  {:>8}\n", h.name, r.agreement * 100, r.voxels, r.points);
        out.flush();
        ranked.emplace_back(&h, r);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return std::strong_order(a.second.agreement, b.second.agreement) > 0;
    });
    const EncodingHypothesis& top = *ranked[0].first;
    const auto best_line = [&] {
        return fmt::format("\nbest: {}  ({:.1}% vs {:.1}% for the runner-up)\n", trim_end(top.name),
                           ranked[0].second.agreement * 100, ranked[1].second.agreement * 100);
    };
    {
        std::vector<ConsistencyResult> results;
        for (const auto& r : ranked) results.push_back(r.second);
        if (auto why = undecided(config, frames.size(), results, span)) {
            out << best_line();
            return inconclusive(*why);
        }
    }

    // The table scores both range modes at the 5 m full scale, which tells
    // them apart only where the capture's full scale is near 5 m: a video-range
    // capture of 3.5 m decodes closer to its depths as full range at 5 m than
    // as video range. The sweep scores each mode at its own best full scale,
    // so the range mode is the sweep's; the table settles the pose convention,
    // which no full scale imitates. The best named is the one locked.
    const double vs = std::max(config.voxel / 2.5, 0.015);
    struct Sweep {
        std::vector<std::pair<double, double>> pairs;
        SweepResult result;
        std::size_t grid_max = 0;
        int edge = 0;
    };
    std::vector<Sweep> sweeps;
    for (bool video : {true, false}) {
        Sweep sw;
        for (int i = 0; i < 25; ++i) {
            const double range = (38 + i) / 10.0;
            const EncodingHypothesis h{"sweep", 255.0, range, true, video, top.forward};
            sw.pairs.emplace_back(range, consistency(frames, h, test, vs).agreement);
        }
        for (std::size_t i = 1; i < sw.pairs.size(); ++i)
            if (sw.pairs[i].second > sw.pairs[sw.grid_max].second) sw.grid_max = i;
        sw.result = {*refine_peak(sw.pairs), video, sw.pairs[sw.grid_max].second};
        sw.edge = peak_edge(sw.pairs);
        sweeps.push_back(std::move(sw));
    }
    std::vector<const Sweep*> lock{&sweeps[0], &sweeps[1]};
    std::stable_sort(lock.begin(), lock.end(), [](const Sweep* a, const Sweep* b) {
        return std::strong_order(a->result.agreement, b->result.agreement) > 0;
    });
    const Sweep& locked_sweep = *lock[0];
    const Sweep& other_sweep = *lock[1];
    const auto mode_label = [](bool video) { return video ? "video-range" : "full-range"; };
    if (top.video_range == locked_sweep.result.video_range) {
        out << best_line();
    } else {
        // The table's leader is of the other range mode: the hypothesis of
        // the locked mode with the same pose convention is named instead,
        // and why.
        const auto same = std::find_if(ranked.begin(), ranked.end(), [&](const auto& r) {
            return r.first->video_range == locked_sweep.result.video_range && r.first->forward == top.forward;
        });
        out << fmt::format(
            "\nbest: {}  ({:.1}%; {} led the table with {:.1}% at the 5 m full scale, but at each range mode's own "
            "full scale the sweep below finds {} agreeing more, {:.1}% vs {:.1}%)\n",
            trim_end(same->first->name), same->second.agreement * 100, trim_end(top.name),
            ranked[0].second.agreement * 100, mode_label(locked_sweep.result.video_range),
            locked_sweep.result.agreement * 100, other_sweep.result.agreement * 100);
    }
    out << fmt::format("\n== encoding full-scale sweep (voxel {:.0} cm) ==\n", vs * 100);
    const auto edge_text = [](int edge) {
        return edge > 0 ? "upper edge" : "lower edge";
    };
    for (const Sweep& sw : sweeps) {
        out << fmt::format("{:<12} peak at range_m = {:.2} (grid max {:.2} at {:.1}% agreement)\n",
                           mode_label(sw.result.video_range), sw.result.peak, sw.pairs[sw.grid_max].first,
                           sw.result.agreement * 100);
        std::string items;
        for (std::size_t i = 0; i < sw.pairs.size(); i += 3) {
            if (!items.empty()) items += "  ";
            items += fmt::format("{:.1}m:{:.0}%", sw.pairs[i].first, sw.pairs[i].second * 100);
        }
        out << std::string(13, ' ') << items << "\n";
        if (sw.edge != 0)
            out << std::string(13, ' ')
                << fmt::format("the agreement peaks at or near the grid's {}: the full scale may lie {} {:.1} m, "
                               "where the sweep does not reach\n",
                               edge_text(sw.edge), sw.edge > 0 ? "above" : "below",
                               sw.edge > 0 ? sw.pairs.back().first : sw.pairs.front().first);
    }
    out.flush();
    if (!(locked_sweep.result.agreement > 0)) {
        return inconclusive(fmt::format("the full-scale sweep found no agreement at any full scale from 3.8 to 6.2 m "
                                        "(voxel {:.0} cm) in either range mode",
                                        vs * 100));
    }
    const EncodingHypothesis locked{"locked", 255.0, 5.0, true, locked_sweep.result.video_range, top.forward};
    out << fmt::format("\nlocked encoding: {}, full scale {:.1} m (sweep peaked at {:.2} m{}, {:.1}% agreement)\n",
                       mode_label(locked.video_range), locked.range, locked_sweep.result.peak,
                       locked_sweep.edge == 0 ? "" : fmt::format(", at or near the grid's {}", edge_text(locked_sweep.edge)),
                       locked_sweep.result.agreement * 100);
    out << fmt::format("locked pose convention: forward = {}\n", corvane_tracking::debug_name(top.forward));

    // The bands keep to the window the check was given, as every table does.
    const DepthWindow band_window{config.min_depth, config.max_depth,
                                  static_cast<std::uint8_t>(locked.video_range ? 16 : 0),
                                  static_cast<std::uint8_t>(locked.video_range ? 235 : 255)};
    out << fmt::format("\n== self-consistency by distance (voxel {:.0} cm) ==\n", vs * 100);
    const auto bands = consistency_by_depth(frames, locked, band_window, vs, 0.25);
    for (const auto& b : bands) {
        const std::string bar(static_cast<std::size_t>(sat::to_u64(std::round(b.agreement * 40))), '#');
        out << fmt::format("  {:.2}-{:.2} m  {:>5.1}%  {:<40} ({} px)\n", b.start, b.start + 0.25, b.agreement * 100,
                           bar, b.pixels);
    }
    const double plat = plateau(bands);
    if (const auto drop = suggested_max_depth(bands, plat)) {
        out << fmt::format("plateau agreement {:.1}%; drops below 70% of it at {:.2} m -> suggested max_depth\n",
                           plat * 100, *drop);
    } else if (const auto to = drop_checked_to(bands, 0.25, config.max_depth)) {
        out << fmt::format("plateau agreement {:.1}%; no drop below 70% of it up to {:.2} m -> no max_depth "
                           "suggested\n",
                           plat * 100, *to);
    } else {
        out << fmt::format("plateau agreement {:.1}%; no drop: no band from 1.50 m on holds the 2000 pixels it takes "
                           "to tell -> no max_depth suggested\n",
                           plat * 100);
    }
    if (!config.scan) {
        out << "\nno --scan given; skipping the raycast regression\n";
        return {};
    }
    out << fmt::format("\n== raycast regression against {} ==\n", *config.scan);
    auto scan = load_scan(*config.scan, &err);
    if (!scan) return std::unexpected(error::Chain(scan.error()));
    const auto& [mesh, tree] = *scan;
    out << fmt::format("scan: {} vertices, {} triangles, bounds {}\n", mesh.vertices.size(), mesh.faces.size(),
                       align::bounds_text(mesh.vertices));
    if (tree.triangles.size() < mesh.faces.size())
        out << fmt::format("note: {} scan triangles with non-finite coordinates or beyond 1000 km skipped\n",
                           mesh.faces.size() - tree.triangles.size());
    std::vector<Vec3> cloud;
    for (const auto& f : frames) each_point(f, locked, test, [&](const Vec3& p, double) { cloud.push_back(p); });
    out << fmt::format("cloud from the locked hypothesis: {} points\n", cloud.size());
    // Pixels crowd on whatever is near the camera (a wall at eye height, a
    // person walking past) and leave the floor sparse, which misleads the
    // floor search and lets the near surfaces outweigh the room in the
    // placement. It uses one point per voxel instead, so that surfaces count
    // by their area, as in a built cloud.
    std::vector<Vec3> thinned;
    {
        filter::VoteMap seen;
        for (const Vec3& p : cloud)
            if (auto k = types::voxel_key(p, config.voxel); k && seen[*k]++ == 0) thinned.push_back(p);
    }
    // A placement is judged, as align judges it, over an even sample of the
    // cloud itself: every share printed is the cloud's own. One point per
    // voxel would weigh a stray depth or a mixed pixel alone in its voxel as
    // much as a voxel of wall holding hundreds of points.
    const std::vector<Vec3> judged = even_sample(cloud, align::kJudgedPoints);
    const auto oriented = bvh::sample_surface_oriented(tree.triangles, 120000, kSeed);
    icp::Pose4Dof pose;
    if (config.assume_identity) {
        out << "--assume-identity: skipping the coarse search\n";
    } else {
        // The search align uses: the best placement of the whole window,
        // then its refinement and that of any distinct placement that
        // scores nearly as well; the fit that puts most of the cloud on
        // the scan is used.
        using clock = std::chrono::steady_clock;
        auto secs_since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
        const auto t0 = clock::now();
        std::vector<Vec3> surface;
        surface.reserve(oriented.size());
        for (const auto& s : oriented) surface.push_back(s.point);
        placement::SearchParams sp = align::kSearchParams;
        sp.search_radius = config.align_range;
        auto search = placement::Search::build(surface, sp);
        if (!search) return std::unexpected(error::Chain(search.error()));
        workers::Pool pool;
        const auto heights =
            align::search_heights(thinned, surface, align4dof::estimate_floor_height(surface, sp.cell), sp);
        const auto points = search->sample(thinned);
        const std::uint64_t quick = search->quick_floor(points, heights, pool);
        const auto per_yaw = search->best_per_yaw(points, heights, pool, std::nullopt, false,
                                                  sat::to_u64(std::floor(align::kCloseRival * static_cast<double>(quick))));
        const auto cands = align::pick_starts(per_yaw, 5);
        const double coarse_secs = secs_since(t0);
        if (cands.empty() || cands.front().hits == 0) {
            // Every pose left every point away from the scan: the
            // candidates would be arbitrary corners of the search, not
            // placements.
            out << fmt::format(
                "coarse 4DOF search ({:.1}s) found no placement: no pose put any point of the cloud at the "
                "scan's heights. Rerun with --assume-identity if the scan is already in the capture's frame, or "
                "with more --frames so that the cloud covers more of the room.\n",
                coarse_secs);
            return {};
        }
        out << fmt::format("coarse 4DOF search ({:.1}s):\n", coarse_secs);
        for (std::size_t i = 0; i < cands.size(); ++i) {
            const auto& c = cands[i];
            out << fmt::format("  {}{}: yaw {:+7.1} deg  t [{:+6.2} {:+6.2} {:+6.2}]  score {:.3}\n",
                               i == 0 ? "*" : " ", i, align::yaw_degrees(c.yaw), c.tx, c.ty, c.tz, c.share());
        }
        std::vector<icp::Pose4Dof> starts;
        for (const auto& c : cands) starts.push_back(icp::Pose4Dof{c.yaw, c.tx, c.ty, c.tz});
        const auto t1 = clock::now();
        const auto refined = align::refine_starts(thinned, oriented, starts);
        const double icp_secs = secs_since(t1);
        const icp::NearestIndex index(oriented);
        std::vector<double> shares(refined.size(), -1.0), off(refined.size(), 0.0);
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < refined.size(); ++i) {
            if (!refined[i]) continue;
            shares[i] = align::explained_share(judged, index, oriented, refined[i]->pose, pool, &off[i]);
            if (!chosen || shares[i] > shares[*chosen]) chosen = i;
        }
        out << fmt::format("ICP refinement ({:.1}s):\n", icp_secs);
        for (std::size_t i = 0; i < refined.size(); ++i) {
            const auto& r = refined[i];
            if (!r) continue;
            out << fmt::format(
                "  {}{}: yaw {:+7.1} deg  t [{:+6.2} {:+6.2} {:+6.2}]  median {:.4} m  overlap {:.2}  explains "
                "{:.1}%\n",
                chosen == i ? "*" : " ", i, align::yaw_degrees(r->pose.yaw), r->pose.tx, r->pose.ty, r->pose.tz,
                r->median, r->overlap, shares[i] * 100.0);
        }
        if (chosen) {
            pose = refined[*chosen]->pose;
            // The caveats align gives, each naming its rule: a placement
            // that leaves much of the cloud off the scan, or surfaces just
            // off it, or the cloud outside the scan's room, may be a wrong
            // one, and the regression below then measures the wrong surfaces.
            const double explained = shares[*chosen];
            const double band = align::noise_band(align::depth_spread(judged, pool));
            const align::PlacedCloud placed(judged, index, pose, pool);
            const auto near = align::near_misses(placed, oriented, pool, band);
            const scan_extent::Extent extent = scan_extent::of(surface);
            const PlacementJudgement j{explained,
                                       band,
                                       align::explained_within(placed, oriented, pool, band),
                                       1.0 - explained - off[*chosen],
                                       near.wide,
                                       near.largest,
                                       align::beyond_share(judged, extent, pose, pool),
                                       align::off_scan_level_area(placed, pool),
                                       align::level_area_past_floor_or_ceiling(placed, extent, pool)};
            report_judgement(j, out, err);
        } else {
            pose = icp::Pose4Dof{cands.front().yaw, cands.front().tx, cands.front().ty, cands.front().tz};
        }
    }
    auto fit = fit_against_scan(frames, tree, top.forward, pose, config.max_depth + 2.0);
    if (!fit) {
        out << "not enough rays hit the scan to fit — overlap is too small\n";
        return {};
    }
    const double ea = locked.video_range ? -0.0228310502283105 : -0.0196078431372549;
    const double eb = locked.video_range ? 5.365296803652968 : 5.0;
    out << fmt::format("\nfit: metres = {:.6} * code + {:.4}   ({} of {} samples within {:.0} cm of the line)\n",
                       fit->a, fit->b, fit->samples, fit->hits, kFitBand * 100);
    out << fmt::format("     rms {:.4} m, median |residual| {:.4} m\n", fit->rms, fit->median);
    // Placed right, nearly every ray that meets the scan meets it where the
    // depth says; placed wrong, most meet other surfaces. A fit of few of
    // them is no measurement of the encoding.
    const double on_line = fit->hits == 0 ? 0.0 : static_cast<double>(fit->samples) / static_cast<double>(fit->hits);
    if (on_line < kPoorFitShare) {
        out << fmt::format(
            "caveat: only {:.0}% of the samples lie within {:.0} cm of the line (about 90% do when the scan is "
            "placed right): the placement may be wrong, and this fit with it\n",
            on_line * 100.0, kFitBand * 100);
        out.flush();
        err << fmt::format(
            "WARNING: only {:.0}% of the depth samples fit the scan within {:.0} cm: the scan's placement may be "
            "wrong, and the fit measures other surfaces. Check that the scan is of this room, or rerun with "
            "--assume-identity if it is already in the capture's frame.\n",
            on_line * 100.0, kFitBand * 100);
        err.flush();
    }
    out << fmt::format("expected for {}: a = {:.6}, b = {:.4}\n", locked.video_range ? "video-range" : "full-range ",
                       ea, eb);
    out << fmt::format("     a is {:+.1}% off, b is {:+.3} m off\n", (fit->a / ea - 1) * 100, fit->b - eb);
    // The line is fitted over every code, but its spread is listed only
    // where the window reaches, as every table keeps to the window.
    std::vector<ResidualBand> shown;
    for (const auto& b : fit->bands)
        if (b.start + 0.5 > config.min_depth && b.start <= config.max_depth) shown.push_back(b);
    if (!shown.empty()) {
        out << "\nresidual rms by distance band:\n";
        for (const auto& b : shown)
            out << fmt::format("  {:.1}-{:.1} m  rms {:.4} m  ({} samples)\n", b.start, b.start + 0.5, b.rms,
                               b.samples);
    }
    return {};
}

error::ChainResult<void> run(const Config& config) { return run(config, std::cout, std::cerr); }

}  // namespace validate_depth
