// Well-formed binary PLY clouds holding extreme numbers, through align and
// preview. The first byte of the input picks the form (bit 0 big-endian,
// bit 1 double coordinates, bit 2 colours, bit 3 an "up_axis=z" comment,
// bit 4 no room points after the input's own); every three bytes after it
// are one vertex, each byte a value of values_support::value_of. Whatever
// the values, a run ends with a result or a refusal, never an abort, a hang
// or undefined behaviour.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/preview_cmd.hpp"
#include "pipeline/align.hpp"
#include "pipeline/progress.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/values_support.hpp"

namespace {

template <typename T>
void put(std::string& out, T v, bool big) {
    auto bytes = std::bit_cast<std::array<char, sizeof(T)>>(v);
    if (big) std::reverse(bytes.begin(), bytes.end());
    out.append(bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    values_support::few_threads();
    const std::uint8_t flags = data[0];
    const bool big = flags & 1, twice = flags & 2, colour = flags & 4, z_up = flags & 8, alone = flags & 16;
    std::vector<std::array<double, 3>> pts;
    for (std::size_t i = 1; i + 3 <= size && pts.size() < 2000; i += 3)
        pts.push_back({values_support::value_of(data[i]), values_support::value_of(data[i + 1]),
                       values_support::value_of(data[i + 2])});
    if (!alone)
        for (auto p : values_support::room_points(200)) {
            // Stored as the build stores a +Z-up cloud: (x, y, z) -> (x, -z, y).
            if (z_up) p = {p[0], -p[2], p[1]};
            pts.push_back(p);
        }

    std::string ply = "ply\nformat ";
    ply += big ? "binary_big_endian" : "binary_little_endian";
    ply += " 1.0\n";
    if (z_up) ply += "comment up_axis=z\n";
    ply += "element vertex " + std::to_string(pts.size()) + "\n";
    for (const char* axis : {"x", "y", "z"}) ply += std::string("property ") + (twice ? "double " : "float ") + axis + "\n";
    if (colour) ply += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    ply += "end_header\n";
    for (std::size_t i = 0; i < pts.size(); ++i) {
        for (double c : pts[i]) twice ? put(ply, c, big) : put(ply, static_cast<float>(c), big);
        if (colour) ply += std::string{static_cast<char>(i), static_cast<char>(i * 7), static_cast<char>(i * 13)};
    }
    const auto dir = fuzz_support::scratch();
    const auto cloud = fuzz_support::write_input("values.ply", reinterpret_cast<const std::uint8_t*>(ply.data()),
                                                 ply.size());
    static const bool once = [&] {
        values_support::write_room_obj(dir / "room.obj");
        std::ofstream(dir / "t.jsonl")
            << "{\"com\":\"meta\",\"camerawidth\":640,\"cameraheight\":480}\n"
               "{\"com\":\"render\",\"frmcnt\":1,\"td\":[{\"tag\":\"camera\",\"tstamp\":100,\"pose\":[0,1.5,1.4],"
               "\"forward\":[0,0,1],\"up\":[0,1,0],\"xFovDegrees\":70}]}\n";
        return true;
    }();
    (void)once;

    // A search window of one translation and a small scan sample: the
    // readers, every yaw and height of the search and the judgement (whose
    // rivals lie at other yaws) see every value, and an input takes
    // milliseconds instead of seconds.
    align::Config config;
    config.scan = dir / "room.obj";
    config.cloud = cloud;
    config.scan_samples = 300;
    config.search_range = 0;
    config.candidates = 1;
    std::ostringstream out, err;
    progress::NullProgress quiet;
    auto placed = align::run(config, out, err, quiet);
    if (!placed) (void)placed.error().report();

    for (const bool camera : {false, true})
        for (auto view : {cli::ViewArg::Top, cli::ViewArg::Front, cli::ViewArg::Side}) {
            if (camera && view != cli::ViewArg::Top) continue;
            cli::Command::Preview a;
            a.cloud = cloud;
            a.out = dir / "values.ppm";
            a.view = view;
            a.width = 64;
            a.colour = colour;
            if (camera) a.tracking = dir / "t.jsonl";
            auto r = preview_cmd::run(a, out, err);
            if (!r) (void)r.error().report();
        }
    return 0;
}
