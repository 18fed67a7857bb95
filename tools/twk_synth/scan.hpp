// A scan of the synthetic room that is not its exact geometry, as a scan
// made on another day with another device is not: edges rounded off,
// surfaces a little rough, tessellated its own way, and now and then a piece
// of furniture moved or gone. Header only, so tests can build the same mesh
// and measure it. Everything is drawn from the seed alone.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/twk_synth/scene.hpp"
#include "tools/twk_synth/sensor.hpp"

namespace synth {

struct ScanVariation {
    // Radius of the rounded edges and corners (metres); 0 keeps them sharp.
    double round_m = 0.0;
    // Sd of each vertex's displacement (metres), the same for a vertex that
    // two faces share, so the mesh stays closed.
    double noise_m = 0.0;
    // Triangles of about this size (metres), each face's inner vertices
    // shifted in the plane and each cell's diagonal drawn at random; 0 keeps
    // one quad per face (the exact scan).
    double cell_m = 0.0;
    // Furniture pieces shifted 10 to 30 cm in a random direction along the
    // floor (staying in the room), and pieces left out.
    int moved = 0;
    int missing = 0;
    // The furniture mirrored across x = 0 before any piece is moved: a like
    // room furnished the other way round.
    bool mirrored = false;
    std::uint64_t seed = 1;

    static constexpr double kMinShift = 0.10;
    static constexpr double kMaxShift = 0.30;
    // Rounding or roughness with no cell size given tessellates at this.
    static constexpr double kDefaultCell = 0.1;

    bool exact() const {
        return round_m <= 0 && noise_m <= 0 && cell_m <= 0 && moved == 0 && missing == 0 && !mirrored;
    }
    bool tessellated() const { return round_m > 0 || noise_m > 0 || cell_m > 0; }
    double cell() const { return cell_m > 0 ? cell_m : kDefaultCell; }

    // The preset: 3 cm rounding, 3 mm roughness, 15 cm triangles, one piece
    // of furniture moved.
    static ScanVariation realistic() {
        ScanVariation v;
        v.round_m = 0.03;
        v.noise_m = 0.003;
        v.cell_m = 0.15;
        v.moved = 1;
        return v;
    }
};

// What the scan's furniture is, against the capture's: each piece moved by
// `shift` (x, 0, z) or missing.
struct ScanChange {
    std::string name;
    Vec3 shift{0, 0, 0};
    bool missing = false;
};

struct ScanMesh {
    struct Object {
        std::string name;
        std::size_t first_vertex = 0;  // into vertices
        std::vector<std::array<std::size_t, 3>> triangles;  // indices into vertices
    };
    std::vector<Vec3> vertices;
    std::vector<Object> objects;
    std::vector<ScanChange> changes;
    std::vector<Box> boxes;  // the scan's boxes before rounding and roughness
};

// The scan's boxes: the statics with `moved` pieces of furniture shifted and
// `missing` left out (the room itself always stays), and the changes made.
inline std::vector<Box> scanned_boxes(const std::vector<Box>& statics, const ScanVariation& v,
                                      std::vector<ScanChange>& changes) {
    constexpr double kTwoPi = 6.283185307179586;
    std::vector<Box> boxes = statics;
    if (v.mirrored)
        for (std::size_t i = 1; i < boxes.size(); ++i) {
            const double lo = boxes[i].min[0];
            boxes[i].min[0] = -boxes[i].max[0];
            boxes[i].max[0] = -lo;
        }
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i < boxes.size(); ++i) pieces.push_back(i);
    SeededRandom rng(stream_seed(v.seed, 0, 11));
    // A seeded shuffle (Fisher-Yates), the same everywhere.
    for (std::size_t i = pieces.size(); i > 1; --i) std::swap(pieces[i - 1], pieces[rng.bits() % i]);
    const Box& room = boxes[0];
    std::vector<bool> drop(boxes.size(), false);
    std::size_t next = 0;
    for (int k = 0; k < v.moved && next < pieces.size(); ++k, ++next) {
        Box& b = boxes[pieces[next]];
        const double a = kTwoPi * rng.uniform();
        const double d = ScanVariation::kMinShift + (ScanVariation::kMaxShift - ScanVariation::kMinShift) * rng.uniform();
        Vec3 s{d * std::cos(a), 0.0, d * std::sin(a)};
        // Against a wall it slides back to stand at the wall.
        for (const int ax : {0, 2}) {
            if (b.min[ax] + s[ax] < room.min[ax]) s[ax] = room.min[ax] - b.min[ax];
            if (b.max[ax] + s[ax] > room.max[ax]) s[ax] = room.max[ax] - b.max[ax];
        }
        b.min = add(b.min, s);
        b.max = add(b.max, s);
        changes.push_back({b.name, s, false});
    }
    for (int k = 0; k < v.missing && next < pieces.size(); ++k, ++next) {
        drop[pieces[next]] = true;
        changes.push_back({boxes[pieces[next]].name, {0, 0, 0}, true});
    }
    std::vector<Box> kept;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (!drop[i]) kept.push_back(boxes[i]);
    return kept;
}

// Grid lines from lo to hi: three within `r` of either end (so a rounded
// edge is drawn by more than one triangle), steps of about `cell` between.
inline std::vector<double> grid_lines(double lo, double hi, double r, double cell) {
    std::vector<double> g{lo};
    double a = lo, b = hi;
    if (r > 0) {
        g.push_back(lo + r / 3);
        g.push_back(lo + 2 * r / 3);
        g.push_back(lo + r);
        a = lo + r;
        b = hi - r;
    }
    const int steps = std::max(1, static_cast<int>(std::ceil((b - a) / cell - 1e-9)));
    for (int i = 1; i < steps; ++i) g.push_back(a + (b - a) * i / steps);
    if (r > 0) {
        g.push_back(hi - r);
        g.push_back(hi - 2 * r / 3);
        g.push_back(hi - r / 3);
    }
    g.push_back(hi);
    return g;
}

// A displacement drawn from the vertex's place and the seed alone, so faces
// that share a vertex move it alike.
inline Vec3 vertex_noise(const Vec3& p, double sd, std::uint64_t seed) {
    std::uint64_t h = seed;
    for (int a = 0; a < 3; ++a)
        h = stream_seed(h, static_cast<std::uint64_t>(std::llround(p[a] * 1e6)), 17 + a);
    SeededRandom rng(h);
    return {sd * rng.normal(), sd * rng.normal(), sd * rng.normal()};
}

// The scan's mesh, in the room's frame.
inline ScanMesh make_scan(const std::vector<Box>& statics, const ScanVariation& v) {
    ScanMesh m;
    m.boxes = scanned_boxes(statics, v, m.changes);
    SeededRandom rng(stream_seed(v.seed, 0, 12));
    for (const Box& b : m.boxes) {
        ScanMesh::Object obj{b.name, m.vertices.size(), {}};
        double r = v.round_m;
        for (int a = 0; a < 3; ++a) r = std::min(r, 0.45 * (b.max[a] - b.min[a]));
        std::array<std::vector<double>, 3> lines;
        for (int a = 0; a < 3; ++a)
            lines[static_cast<std::size_t>(a)] = v.tessellated() ? grid_lines(b.min[a], b.max[a], r, v.cell())
                                                                 : std::vector<double>{b.min[a], b.max[a]};
        const auto place = [&](Vec3 p) {
            if (r > 0) {
                Vec3 c;
                for (int a = 0; a < 3; ++a) c[a] = std::clamp(p[a], b.min[a] + r, b.max[a] - r);
                const Vec3 d = sub(p, c);
                const double l = norm(d);
                if (l > 0) p = add(c, scale(d, r / l));
            }
            return p;
        };
        for (int axis = 0; axis < 3; ++axis)
            for (int side = 0; side < 2; ++side) {
                const int u = (axis + 1) % 3, w = (axis + 2) % 3;
                const auto& gu = lines[static_cast<std::size_t>(u)];
                const auto& gw = lines[static_cast<std::size_t>(w)];
                const std::size_t base = m.vertices.size();
                for (std::size_t i = 0; i < gu.size(); ++i)
                    for (std::size_t j = 0; j < gw.size(); ++j) {
                        Vec3 p{};
                        p[axis] = side ? b.max[axis] : b.min[axis];
                        p[u] = gu[i];
                        p[w] = gw[j];
                        // Inner vertices of the flat part move within the
                        // plane by up to a quarter of the smaller cell beside
                        // them, so no two faces tessellate alike.
                        const bool inner_u = i > 0 && i + 1 < gu.size() && gu[i] > b.min[u] + r && gu[i] < b.max[u] - r;
                        const bool inner_w = j > 0 && j + 1 < gw.size() && gw[j] > b.min[w] + r && gw[j] < b.max[w] - r;
                        if (v.cell_m > 0 && inner_u && inner_w) {
                            const double su = std::min(gu[i] - gu[i - 1], gu[i + 1] - gu[i]);
                            const double sw = std::min(gw[j] - gw[j - 1], gw[j + 1] - gw[j]);
                            p[u] += 0.25 * su * (2 * rng.uniform() - 1);
                            p[w] += 0.25 * sw * (2 * rng.uniform() - 1);
                        }
                        Vec3 q = place(p);
                        if (v.noise_m > 0) q = add(q, vertex_noise(p, v.noise_m, v.seed));
                        m.vertices.push_back(q);
                    }
                // Outward normal of the face; the room's faces point inwards.
                Vec3 n{0, 0, 0};
                n[axis] = (side ? 1.0 : -1.0) * (b.inside ? -1.0 : 1.0);
                const auto at = [&](std::size_t i, std::size_t j) { return base + i * gw.size() + j; };
                const auto tri = [&](std::size_t a, std::size_t bb, std::size_t c) {
                    const Vec3 e = cross(sub(m.vertices[bb], m.vertices[a]), sub(m.vertices[c], m.vertices[a]));
                    if (dot(e, n) < 0) std::swap(bb, c);
                    obj.triangles.push_back({a, bb, c});
                };
                for (std::size_t i = 0; i + 1 < gu.size(); ++i)
                    for (std::size_t j = 0; j + 1 < gw.size(); ++j) {
                        if (rng.uniform() < 0.5) {
                            tri(at(i, j), at(i + 1, j), at(i + 1, j + 1));
                            tri(at(i, j), at(i + 1, j + 1), at(i, j + 1));
                        } else {
                            tri(at(i, j), at(i + 1, j), at(i, j + 1));
                            tri(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
                        }
                    }
            }
        m.objects.push_back(std::move(obj));
    }
    return m;
}

}  // namespace synth
