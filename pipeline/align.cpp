#include "pipeline/align.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <string_view>
#include <cctype>

#include "core/align4dof.hpp"
#include "core/atomic_file.hpp"
#include "core/bvh.hpp"
#include "core/fmt.hpp"
#include "core/workers.hpp"
#include "io/obj_reader.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/outputs.hpp"

namespace align {

namespace {

constexpr double kToDeg = 57.29577951308232;

using Vec3 = std::array<double, 3>;

std::string bounds_line(const std::vector<Vec3>& pts) { return "       bounds " + bounds_text(pts) + "\n"; }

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

}  // namespace

double wrap_yaw(double yaw) {
    constexpr double kTwoPi = 6.283185307179586;
    double w = std::remainder(yaw, kTwoPi);
    if (w <= -3.141592653589793) w += kTwoPi;
    return w;
}

double yaw_degrees(double yaw) {
    const double d = wrap_yaw(yaw) * kToDeg;
    // Six decimals are the most any report shows.
    return d < -180.0 + 5e-7 ? 180.0 : d;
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
    return fmt::format("[{:.2} {:.2} {:.2}] .. [{:.2} {:.2} {:.2}]", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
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
    j += "    \"coarse_score\": " + json_number(coarse_score, 6) + "\n";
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
            results[i] = icp::refine(*clouds[i], samples, starts[i], kIcpParams, hook);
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

error::ChainResult<Alignment> run(const Config& config, std::ostream& out, std::ostream& err,
                                  progress::Progress& progress) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    auto secs = [](clock::time_point a) { return std::chrono::duration<double>(clock::now() - a).count(); };

    // The result file is checked and created first: a JSON that would replace
    // an input, or whose folder cannot be written, fails before the search
    // instead of after it.
    std::optional<atomic_file::AtomicFile> json;
    if (config.out_json) {
        const outputs::Named outs[] = {{"JSON output", &*config.out_json}};
        const outputs::Named ins[] = {{"cloud", &config.cloud}, {"scan", &config.scan}};
        if (auto clash = outputs::clash(outs, ins)) return std::unexpected(error::Chain(*clash));
        auto file = atomic_file::AtomicFile::create(*config.out_json);
        if (!file) return std::unexpected(error::Chain(error::Error::io_errno(*config.out_json, file.error())));
        json.emplace(std::move(*file));
    }

    auto ply = ply_writer::read_ply(config.cloud);
    if (!ply) return std::unexpected(error::Chain(ply.error()));
    if (ply->empty()) return std::unexpected(error::Chain(fmt::format("{} holds no points", config.cloud)));

    Alignment result;
    result.cloud_points = ply->size();
    auto comments = ply_writer::read_ply_comments(config.cloud);
    const std::optional<char> stated = comments ? stated_up_axis(*comments) : std::nullopt;
    const bool z_up = stated == 'z';
    // A point with a coordinate that is not finite has no place in the room:
    // it is left out and counted, as non-finite scan triangles are. A cloud
    // of nothing else gives nothing to place.
    std::vector<Vec3> cloud;
    cloud.reserve(ply->size());
    for (const auto& p : *ply) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
        cloud.push_back(z_up ? from_z_up(Vec3{p.x, p.y, p.z}) : Vec3{p.x, p.y, p.z});
    }
    const std::uint64_t nonfinite = ply->size() - cloud.size();
    ply->clear();
    ply->shrink_to_fit();
    if (cloud.empty())
        return std::unexpected(error::Chain(fmt::format(
            "{} holds no point with finite coordinates (all {} points have a NaN or infinite coordinate)",
            config.cloud, nonfinite)));
    if (z_up) {
        result.cloud_up_axis = "z";
        out << "cloud: +Z-up per its PLY provenance; rotated back to ARKit +Y-up to match the scan.\n" << kZUpNotice;
    }

    auto mesh = obj_reader::ObjMesh::open(config.scan);
    if (!mesh) return std::unexpected(error::Chain(mesh.error()));
    const auto triangles = mesh->triangles();
    if (const auto skipped = bvh::count_nonfinite(triangles); skipped > 0)
        out << fmt::format("note: {} scan triangles with non-finite coordinates skipped\n", skipped);
    const auto samples = bvh::sample_surface_oriented(triangles, config.scan_samples, kSeed);
    if (samples.empty()) return std::unexpected(error::Chain("the scan mesh produced no usable samples"));
    result.scan_samples = samples.size();

    out << fmt::format("scan:  {} vertices, {} triangles, {} surface samples\n", mesh->vertices.size(),
                       triangles.size(), samples.size());
    out << bounds_line(mesh->vertices);
    if (nonfinite > 0) out << fmt::format("note: {} cloud points with non-finite coordinates skipped\n", nonfinite);
    out << fmt::format("cloud: {} points\n", cloud.size());
    out << bounds_line(cloud);

    align4dof::CoarseParams cp;  // the room-scale defaults
    cp.search_radius = config.search_range;
    cp.keep = std::max<std::uint64_t>(config.candidates, 1);
    std::vector<Vec3> targets;
    targets.reserve(samples.size());
    for (const auto& s : samples) targets.push_back(s.point);

    // A cloud whose header does not say which way is up (other software
    // drops the comment when it saves a cloud) is read both ways: the build
    // writes +Z-up unless told otherwise, the tracking frame is +Y-up, and
    // taking one for the other puts walls where the floor is. Both readings
    // are searched and refined alike, and the better fit by the refinement's
    // own rating decides: the coarse scores of a room read on its side come
    // close to the upright reading's, but its refined fit does not.
    std::vector<Vec3> turned;
    if (!stated) {
        turned.reserve(cloud.size());
        for (const Vec3& p : cloud) turned.push_back(from_z_up(p));
    }
    const std::vector<const std::vector<Vec3>*> readings =
        stated ? std::vector<const std::vector<Vec3>*>{&cloud} : std::vector<const std::vector<Vec3>*>{&cloud, &turned};
    auto reading_name = [&](std::size_t r) { return r == 0 ? "+Y-up" : "+Z-up"; };
    auto reading_tag = [&](std::size_t r) { return stated ? std::string() : std::string("  as ") + reading_name(r); };

    struct Start {
        icp::Pose4Dof pose;
        double score;
        std::size_t reading;
    };
    std::vector<Start> starts;
    if (!config.assume_identity) {
        const auto tc = clock::now();
        for (std::size_t r = 0; r < readings.size(); ++r) {
            auto cands = align4dof::coarse_align(*readings[r], targets, cp);
            if (!cands) return std::unexpected(error::Chain(cands.error()));
            for (const auto& c : *cands) starts.push_back({icp::Pose4Dof{c.yaw, c.tx, c.ty, c.tz}, c.score, r});
        }
        if (starts.empty()) return std::unexpected(error::Chain("the coarse search produced no candidates"));
        out << fmt::format("\ncoarse: {} candidates ({:.1}s)\n", starts.size(), secs(tc));
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const auto& c = starts[i];
            out << fmt::format("   {}: yaw {:+7.2} deg  t [{:+6.2} {:+6.2} {:+6.2}]  score {:.3}{}\n", i,
                               yaw_degrees(c.pose.yaw), c.pose.tx, c.pose.ty, c.pose.tz, c.score,
                               reading_tag(c.reading));
        }
    } else {
        // The identity pose is taken as given, in each reading.
        out << "\ncoarse: skipped (--assume-identity)\n";
        for (std::size_t r = 0; r < readings.size(); ++r)
            starts.push_back({icp::Pose4Dof{}, std::numeric_limits<double>::quiet_NaN(), r});
    }

    out << fmt::format("\nfine: refining {} candidate(s) with 4DOF point-to-plane ICP\n", starts.size());
    out.flush();
    std::vector<icp::Pose4Dof> poses;
    std::vector<const std::vector<Vec3>*> sources;
    for (const auto& st : starts) {
        poses.push_back(st.pose);
        sources.push_back(readings[st.reading]);
    }
    const auto tf = clock::now();
    progress.phase_start(1, 1, "fine");
    const auto refined = refine_starts(sources, samples, poses,
                                       [&](std::uint64_t done, std::uint64_t total) { progress.tick(done, total); });
    progress.phase_done(1, 1, "fine", secs(tf));
    for (std::size_t i = 0; i < refined.size(); ++i) {
        const auto& r = refined[i];
        if (!r) continue;
        out << fmt::format(
            "   {}: yaw {:+7.2} deg  t [{:+6.2} {:+6.2} {:+6.2}]  rms {:.4} m  median {:.4} m  overlap {:.2}  {} "
            "iters{}{}\n",
            i, yaw_degrees(r->pose.yaw), r->pose.tx, r->pose.ty, r->pose.tz, r->rms, r->median, r->overlap,
            r->iterations, r->converged ? "" : " (not converged)", reading_tag(starts[i].reading));
    }
    const auto best = best_refinement(refined);
    if (!best) return std::unexpected(error::Chain("ICP produced no result"));
    if (!stated) {
        const std::size_t chosen = starts[*best].reading, other = 1 - chosen;
        std::optional<double> other_rating;
        for (std::size_t i = 0; i < refined.size(); ++i)
            if (refined[i] && starts[i].reading == other) {
                const double r = fit_rating(*refined[i]);
                if (!other_rating || r < *other_rating) other_rating = r;
            }
        const double chosen_rating = fit_rating(*refined[*best]);
        const bool z = chosen == 1;
        if (z) result.cloud_up_axis = "z";
        out << fmt::format(
            "\ncloud: no up_axis comment; its best fit read as {} rates {:.4} against {} read as {} (median "
            "distance per overlap, lower is better), so it is taken as {}{}\n",
            reading_name(chosen), chosen_rating, other_rating ? fmt::fixed(*other_rating, 4) : std::string("no fit"),
            reading_name(other), reading_name(chosen),
            z ? " and rotated back to ARKit +Y-up to match the scan." : ", as the scan is.");
        if (z) out << kZUpNotice;
        if (other_rating && !(*other_rating > kCloseReadings * chosen_rating)) {
            out.flush();
            err << fmt::format(
                "WARNING: the cloud's header does not say which way is up, and the two readings fit the scan "
                "about equally well ({} rates {:.4}, {} {:.4}): it is taken as {}, which may be wrong. A cloud "
                "written by `tarnwick build` is +Z-up unless built with --y-up.\n",
                reading_name(chosen), chosen_rating, reading_name(other), *other_rating, reading_name(chosen));
            err.flush();
        }
    }
    result.icp = *refined[*best];
    result.icp.pose.yaw = wrap_yaw(result.icp.pose.yaw);
    result.transform = result.icp.pose;
    result.coarse_score = starts[*best].score;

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
    }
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
