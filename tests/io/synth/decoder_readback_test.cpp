// The generator's videos read back through the program's own video decoder:
// display size and rotation, timecode, frame times and the exact codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "io/ffmpeg/decoder.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    const char* options;
    int rotate_tag;
    bool full_range;
    bool hevc;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SynthReadBack : public ::testing::TestWithParam<Case> {};

TEST_P(SynthReadBack, DecoderSeesTheRenderedCodes) {
    const Case& c = GetParam();
    const fs::path dir = fs::temp_directory_path() /
                         ("twk_synth_readback_" + std::string(c.name) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string cmd = std::string(TWK_TOOLS_DIR) + "/twk_synth --out '" + dir.string() +
                            "' --size 64x48 --frames 6 --no-mover --timecode 01:02:03:04 " + c.options +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    auto dec = ffmpeg::VideoDecoder::open(dir / (c.hevc ? "depth.mov" : "depth.mp4"));
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(dec->info.width, 64u);
    EXPECT_EQ(dec->info.height, 48u);
    EXPECT_EQ(dec->info.rotation, synth::clockwise_rotation_for_tag(c.rotate_tag));
    EXPECT_EQ(dec->info.full_range, c.full_range);
    ASSERT_TRUE(dec->info.timecode_seconds);
    EXPECT_DOUBLE_EQ(*dec->info.timecode_seconds, 3723.0 + 4.0 / 25.0);

    const synth::Scene scene = synth::Scene::standard(false);
    const types::Intrinsics K = synth::depth_intrinsics(480, 360, 63.0, 64, 48);
    const synth::DepthCode code{c.full_range, 5.0};
    std::vector<std::uint8_t> luma(64 * 48);
    std::uint64_t k = 0;
    for (;; ++k) {
        auto next = dec->next_frame();
        ASSERT_TRUE(next) << next.error().message();
        if (!*next) break;
        EXPECT_EQ((*next)->status, ffmpeg::kStatusNormal);
        EXPECT_NEAR((*next)->time, static_cast<double>(k) / 25.0, 1e-9);
        ASSERT_TRUE(dec->copy_luma(luma));
        const auto p = synth::camera_pose(synth::PathKind::Orbit, static_cast<double>(k) / 25.0, 6 / 25.0);
        const auto r = synth::render(scene, k, 6, *synth::rotation_from(p), p.position, K);
        std::vector<std::uint8_t> want(r.depth.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = code.encode(r.depth[i]);
        ASSERT_EQ(luma, want) << "frame " << k;
    }
    EXPECT_EQ(k, 6u);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SynthReadBack,
    ::testing::Values(Case{"plain", "", 0, false, false}, Case{"rotate90", "--rotate 90", 90, false, false},
                      Case{"rotate180", "--rotate 180", 180, false, false},
                      Case{"rotate270", "--rotate 270", 270, false, false},
                      Case{"full_range", "--full-range", 0, true, false},
                      Case{"hevc_rotate90", "--hevc --rotate 90", 90, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
