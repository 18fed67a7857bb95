/*
 * Copies every parsed build option into build::Config, one field at a time and with no checks.
 * run_build in dispatch passes the result straight to build::run_with.
 */
#include "cli/build_config.hpp"

namespace cli {

build::Config build_config(const BuildArgs& a) {
    build::Config c;
    c.tracking = a.tracking;
    c.depth = a.depth;
    c.video = a.video;
    c.out = a.out;
    c.out_xyz = a.out_xyz;
    // The cast goes through the underlying uint8, so XyzFormatArg and xyz_writer::XyzFormat must
    // list the formats in the same order. The table's second row, xyz-rgb-int, is the default and
    // must land on the writer's second format.
    c.xyz_format = static_cast<xyz_writer::XyzFormat>(static_cast<std::uint8_t>(a.xyz_format));
    c.voxel = a.voxel;
    c.min_frames = a.min_frames;
    c.ratio_min = a.ratio_min;
    c.visibility_k_min = a.visibility_k_min;
    c.occlusion_tau = a.occlusion_tau;
    c.observation_tau = a.observation_tau;
    c.no_visibility = a.no_visibility;
    c.visibility_frames = a.visibility_frames;
    c.min_depth = a.min_depth;
    c.max_depth = a.max_depth;
    c.full_range = a.full_range;
    c.range_m = a.range_m;
    c.color_by = static_cast<build::ColorBy>(static_cast<std::uint8_t>(a.color_by));
    c.stride = a.stride;
    c.downsample = a.downsample;
    c.z_up = !a.y_up;
    return c;
}

}  // namespace cli
