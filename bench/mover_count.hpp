// What a build left where a generated capture's mover last stood, and how
// well its cloud keeps the static room: the measure of bench/mover_family.sh
// (through bench_mover_count) and of tests/pipeline/build_movers. Header
// only, so that the test and the bench count the same way.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/ply_writer.hpp"

namespace mover_count {

using Vec3 = std::array<double, 3>;

struct Box {
    Vec3 min{};
    Vec3 max{};
};

// What truth.json of a twk_synth capture says about the geometry.
struct Truth {
    std::vector<Box> statics;     // the room first, then the furniture
    std::vector<Box> mover;       // the mover's box in every frame it is present
    std::optional<Box> last;      // where it stood when it left (or at the end)
};

inline Box box_of(const nlohmann::json& j) {
    Box b;
    for (int a = 0; a < 3; ++a) {
        b.min[a] = j.at("min").at(a).get<double>();
        b.max[a] = j.at("max").at(a).get<double>();
    }
    return b;
}

// Throws nlohmann::json's exceptions on a file that is not a capture's truth.
inline Truth read_truth(const std::filesystem::path& capture) {
    std::ifstream in(capture / "truth.json");
    const nlohmann::json j = nlohmann::json::parse(in);
    Truth t;
    for (const auto& b : j.at("static_boxes")) t.statics.push_back(box_of(b));
    if (j.contains("mover") && j.at("mover").is_object()) {
        std::int64_t last_frame = -1;
        for (const auto& b : j.at("mover").at("boxes")) {
            t.mover.push_back(box_of(b));
            if (b.at("frame").get<std::int64_t>() > last_frame) {
                last_frame = b.at("frame").get<std::int64_t>();
                t.last = t.mover.back();
            }
        }
    }
    return t;
}

inline bool inside(const Box& b, const Vec3& p, double grow = 0.0) {
    for (int a = 0; a < 3; ++a)
        if (p[a] < b.min[a] - grow || p[a] > b.max[a] + grow) return false;
    return true;
}

// Distance from p to the box's surface, from inside or outside.
inline double distance_to_surface(const Box& b, const Vec3& p) {
    bool in = true;
    double out2 = 0.0;
    double inner = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        if (p[a] < b.min[a]) {
            in = false;
            out2 += (b.min[a] - p[a]) * (b.min[a] - p[a]);
        } else if (p[a] > b.max[a]) {
            in = false;
            out2 += (p[a] - b.max[a]) * (p[a] - b.max[a]);
        } else {
            inner = std::min({inner, p[a] - b.min[a], b.max[a] - p[a]});
        }
    }
    return in ? inner : std::sqrt(out2);
}

inline double distance_to_static(const Truth& t, const Vec3& p) {
    double d = std::numeric_limits<double>::infinity();
    for (const Box& b : t.statics) d = std::min(d, distance_to_surface(b, p));
    return d;
}

// A cloud's points in the capture's frame (+Y up), whichever way it was
// written; nothing when it cannot be read.
inline std::optional<std::vector<Vec3>> read_cloud(const std::filesystem::path& ply) {
    auto pts = ply_writer::read_ply(ply);
    auto comments = ply_writer::read_ply_comments(ply);
    if (!pts || !comments) return std::nullopt;
    const bool z_up = ply_writer::is_z_up(*comments);
    std::vector<Vec3> out;
    out.reserve(pts->size());
    // Written +Z-up, (x, y, z) of the capture became (x, -z, y).
    for (const auto& p : *pts) out.push_back(z_up ? Vec3{p.x, p.z, -p.y} : Vec3{p.x, p.y, p.z});
    return out;
}

struct Counts {
    // Points inside the mover's last box, more than 10 cm above the floor
    // and more than 5 cm from every static surface: what stayed where the
    // mover stood.
    std::uint64_t left = 0;
    // The same within 5 cm of that box: its faces' points that depth noise
    // and quantisation put just outside it count too.
    std::uint64_t near = 0;
    std::uint64_t points = 0;
    // Distance of the cloud's points to the nearest static surface, metres.
    double p50 = 0.0;
    double p95 = 0.0;
    // With a reference cloud: the share (0-1) of the 2 cm cells on the
    // static surfaces that the reference reaches (a point within 2 cm of a
    // static surface, more than 5 cm from every place the mover ever stood)
    // which hold a point of the cloud within 2 cm of a static surface too.
    std::optional<double> complete;
};

inline std::uint64_t cell_of(const Vec3& p) {
    std::uint64_t k = 0;
    for (int a = 0; a < 3; ++a) {
        const auto i = static_cast<std::int64_t>(std::floor(p[a] / 0.02)) + (1 << 20);
        k = (k << 21) | (static_cast<std::uint64_t>(i) & ((1u << 21) - 1));
    }
    return k;
}

inline Counts count(const Truth& t, const std::vector<Vec3>& cloud, const std::vector<Vec3>* reference = nullptr) {
    Counts c;
    c.points = cloud.size();
    std::vector<double> d(cloud.size());
    for (std::size_t i = 0; i < cloud.size(); ++i) d[i] = distance_to_static(t, cloud[i]);
    if (t.last) {
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            if (cloud[i][1] <= 0.10 || d[i] <= 0.05) continue;
            c.left += inside(*t.last, cloud[i]);
            c.near += inside(*t.last, cloud[i], 0.05);
        }
    }
    std::unordered_set<std::uint64_t> have;
    for (std::size_t i = 0; i < cloud.size(); ++i)
        if (d[i] <= 0.02) have.insert(cell_of(cloud[i]));
    if (!d.empty()) {
        auto at = [&](double q) {
            const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(d.size() - 1));
            std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
            return d[k];
        };
        c.p50 = at(0.5);
        c.p95 = at(0.95);
    }
    if (reference) {
        std::unordered_set<std::uint64_t> seen;
        for (const Vec3& p : *reference) {
            if (distance_to_static(t, p) > 0.02) continue;
            bool by_mover = false;
            for (const Box& b : t.mover) by_mover = by_mover || inside(b, p, 0.05);
            if (!by_mover) seen.insert(cell_of(p));
        }
        std::uint64_t hit = 0;
        for (const auto k : seen) hit += have.count(k);
        c.complete = seen.empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(seen.size());
    }
    return c;
}

}  // namespace mover_count
