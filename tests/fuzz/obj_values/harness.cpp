// Well-formed OBJ scans holding extreme numbers, through the reader, the
// samplers, the ray cast and align. The first byte of the input picks the
// form (bit 0: no room after the input's own vertices and faces; bit 1: the
// input's faces are quads); every three bytes after it are one vertex, each
// byte a text of values_support::text_of, and the vertices are joined into a
// strip of faces. Whatever the numbers, a run ends with a result or a
// refusal, never an abort, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/bvh.hpp"
#include "core/placement.hpp"
#include "core/workers.hpp"
#include "io/obj_reader.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/align.hpp"
#include "pipeline/progress.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/values_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    values_support::few_threads();
    const bool alone = data[0] & 1, quads = data[0] & 2;
    std::string obj;
    std::size_t n = 0;
    for (std::size_t i = 1; i + 3 <= size && n < 600; i += 3, ++n)
        obj += "v " + values_support::text_of(data[i]) + " " + values_support::text_of(data[i + 1]) + " " +
               values_support::text_of(data[i + 2]) + "\n";
    const std::size_t corners = quads ? 4 : 3;
    for (std::size_t i = 0; i + corners <= n; ++i) {
        obj += "f";
        for (std::size_t k = 0; k < corners; ++k) obj += " " + std::to_string(i + k + 1);
        obj += "\n";
    }
    if (!alone) {
        const auto tris = values_support::room();
        for (const auto& t : tris)
            for (const auto& v : t) obj += "v " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + "\n";
        for (std::size_t i = 0; i < tris.size(); ++i)
            obj += "f " + std::to_string(n + 3 * i + 1) + " " + std::to_string(n + 3 * i + 2) + " " +
                   std::to_string(n + 3 * i + 3) + "\n";
    }
    const auto dir = fuzz_support::scratch();
    const auto scan = fuzz_support::write_input("values.obj", reinterpret_cast<const std::uint8_t*>(obj.data()),
                                                obj.size());
    static const bool once = [&] {
        auto w = ply_writer::PlyWriter::create(dir / "room.ply", {"up_axis=y"});
        if (!w) std::abort();
        for (const auto& p : values_support::room_points(300))
            if (!w->write_point(p, {200, 200, 200})) std::abort();
        if (!std::move(*w).finish()) std::abort();
        return true;
    }();
    (void)once;

    std::istringstream in(obj);
    auto mesh = obj_reader::ObjMesh::parse(scan, in);
    if (!mesh) {
        (void)mesh.error().message();
        return 0;
    }
    auto triangles = mesh->triangles();
    (void)bvh::count_nonfinite(triangles);
    const auto samples = bvh::sample_surface_oriented(triangles, 3000, 20250420);
    std::vector<placement::Vec3> points;
    for (const auto& s : samples) points.push_back(s.point);
    // A small window: the values reach the search's grids and bounds all
    // the same.
    placement::SearchParams sp;
    sp.search_radius = 0.2;
    sp.yaw_step_deg = 30;
    if (auto search = placement::Search::build(points, sp)) {
        workers::Pool pool(2);
        (void)search->best_per_yaw(search->sample(values_support::room_points(300)), 0.0, pool);
    }
    std::erase_if(triangles, [](const bvh::Triangle& t) { return !bvh::finite_triangle(t); });
    const auto tree = bvh::Bvh::build(std::move(triangles));
    (void)tree.raycast({0, 1.2, 0}, {0.3, -0.2, 1}, 0, 1e9);
    (void)tree.raycast_binary({0.1, 1.0, -10}, {0, 0, 1}, 0, 1e9);

    // A search window of one translation and a small scan sample: every
    // yaw and height and the judgement still see the scan's values.
    align::Config config;
    config.scan = scan;
    config.cloud = dir / "room.ply";
    config.scan_samples = 300;
    config.search_range = 0;
    config.candidates = 1;
    std::ostringstream out, err;
    progress::NullProgress quiet;
    auto placed = align::run(config, out, err, quiet);
    if (!placed) (void)placed.error().report();
    return 0;
}
