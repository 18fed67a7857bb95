// The PLY reader and the preview renderers on arbitrary bytes.
#include <cstddef>
#include <cstdint>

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
