// The PLY reader and the preview renderers on arbitrary bytes.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/ply_writer.hpp"
#include "pipeline/preview.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz_support::write_input("cloud.ply", data, size);
    const auto comments = ply_writer::read_ply_comments(path);
    auto points = ply_writer::read_ply(path);
    if (!points) {
        (void)points.error().message();
        return 0;
    }
    // The positions alone, in small blocks, are the records' own coordinates
    // to the bit.
    if (auto s = ply_writer::PlyStream::open(path)) {
        std::vector<std::array<double, 3>> block;
        std::size_t i = 0;
        while (s->next_positions(block, 7) && !block.empty())
            for (const auto& p : block) {
                if (i >= points->size()) __builtin_trap();
                const auto& q = (*points)[i++];
                if (std::bit_cast<std::uint64_t>(p[0]) != std::bit_cast<std::uint64_t>(q.x) ||
                    std::bit_cast<std::uint64_t>(p[1]) != std::bit_cast<std::uint64_t>(q.y) ||
                    std::bit_cast<std::uint64_t>(p[2]) != std::bit_cast<std::uint64_t>(q.z))
                    __builtin_trap();
            }
        if (i != points->size()) __builtin_trap();
    }
    const bool z_up = comments && ply_writer::is_z_up(*comments);
    const auto image = fuzz_support::scratch() / "preview.ppm";
    const bool colour = size % 2 == 0;
    for (auto view : {preview::View::Top, preview::View::Front, preview::View::Side})
        (void)preview::render(*points, view, 48, image, colour);
    types::CameraSample camera;
    camera.position = {0.5, 1.0, 3.0};
    camera.intrinsics = {400, 400, 320, 240, 640, 480};
    (void)preview::render_from_camera_with_up(*points, camera, camera.intrinsics, 48, image, colour, z_up);
    return 0;
}
