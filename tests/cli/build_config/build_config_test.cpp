/*
 * These tests check cli::build_config's translation of parsed build arguments into build::Config.
 * Every field is copied as given, including zeros. y_up is inverted into z_up, and each argument
 * enumeration maps to its matching build or writer value. Optional settings left unset in
 * BuildArgs stay empty in the config.
 */
#include "cli/build_config.hpp"

#include <gtest/gtest.h>

namespace {

// Every field is set away from its default, so a field that build_config skips or copies into the
// wrong place shows up as a mismatch.
TEST(BuildConfig, CopiesEveryOptionAndInvertsYUp) {
    cli::BuildArgs a;
    a.tracking = "t.jsonl";
    a.depth = "d.mp4";
    a.video = "v.mp4";
    a.out = "o.ply";
    a.out_xyz = "o.xyz";
    a.xyz_format = cli::XyzFormatArg::XyzRgbFloat;
    a.y_up = true;
    a.voxel = 0.03;
    a.min_frames = 7;
    a.ratio_min = 0.6;
    a.visibility_k_min = 4;
    a.occlusion_tau = 0.2;
    a.observation_tau = 0.07;
    a.no_visibility = true;
    a.visibility_frames = 0;
    a.min_depth = 0.25;
    a.max_depth = 3.5;
    a.full_range = true;
    a.range_m = 4;
    a.color_by = cli::ColorByArg::Frame;
    a.stride = 0;
    a.downsample = 0.1;
    const build::Config c = cli::build_config(a);
    EXPECT_EQ(c.tracking, "t.jsonl");
    EXPECT_EQ(c.depth, "d.mp4");
    EXPECT_EQ(c.video, std::filesystem::path("v.mp4"));
    EXPECT_EQ(c.out, "o.ply");
    EXPECT_EQ(c.out_xyz, std::filesystem::path("o.xyz"));
    EXPECT_EQ(c.xyz_format, xyz_writer::XyzFormat::XyzRgbFloat);
    // y_up = true must come out as z_up = false.
    EXPECT_FALSE(c.z_up);
    EXPECT_EQ(c.voxel, 0.03);
    EXPECT_EQ(c.min_frames, 7u);
    EXPECT_EQ(c.ratio_min, 0.6);
    EXPECT_EQ(c.visibility_k_min, 4u);
    EXPECT_EQ(c.occlusion_tau, 0.2);
    EXPECT_EQ(c.observation_tau, 0.07);
    EXPECT_TRUE(c.no_visibility);
    EXPECT_EQ(c.visibility_frames, 0u);  // passed on as given: the build treats 0 as 1
    EXPECT_EQ(c.min_depth, 0.25);
    EXPECT_EQ(c.max_depth, 3.5);
    EXPECT_TRUE(c.full_range);
    EXPECT_EQ(c.range_m, 4.0);
    EXPECT_EQ(c.color_by, build::ColorBy::Frame);
    EXPECT_EQ(c.stride, 0u);
    EXPECT_EQ(c.downsample, 0.1);
}

// Each argument value is checked on its own against the one config value it must produce. The
// command-line Xyz becomes the writer's Positions.
TEST(BuildConfig, EnumerationsPassByPosition) {
    cli::BuildArgs a;
    const std::vector<std::pair<cli::ColorByArg, build::ColorBy>> colours = {
        {cli::ColorByArg::Rgb, build::ColorBy::Rgb},
        {cli::ColorByArg::Gray, build::ColorBy::Gray},
        {cli::ColorByArg::Height, build::ColorBy::Height},
        {cli::ColorByArg::Frame, build::ColorBy::Frame},
    };
    for (const auto& [arg, want] : colours) {
        a.color_by = arg;
        EXPECT_EQ(cli::build_config(a).color_by, want);
    }
    const std::vector<std::pair<cli::XyzFormatArg, xyz_writer::XyzFormat>> formats = {
        {cli::XyzFormatArg::Xyz, xyz_writer::XyzFormat::Positions},
        {cli::XyzFormatArg::XyzRgbInt, xyz_writer::XyzFormat::XyzRgbInt},
        {cli::XyzFormatArg::XyzRgbFloat, xyz_writer::XyzFormat::XyzRgbFloat},
    };
    for (const auto& [arg, want] : formats) {
        a.xyz_format = arg;
        EXPECT_EQ(cli::build_config(a).xyz_format, want);
    }
    a.y_up = false;
    // With y_up false, z_up becomes true. A default BuildArgs leaves video and min_frames unset,
    // and the config keeps them without a value rather than inventing one.
    EXPECT_TRUE(cli::build_config(a).z_up);
    EXPECT_FALSE(cli::build_config(a).video.has_value());
    EXPECT_FALSE(cli::build_config(a).min_frames.has_value());
}

}  // namespace
