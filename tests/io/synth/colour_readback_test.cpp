// The generator's colour video read back through the colour sampler: away
// from edges every pixel shows the flat colour of the surface it sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "io/ffmpeg/video_source.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SynthColour, FlatSurfacesReadBackInTheirColours) {
    const fs::path dir = fs::temp_directory_path() / ("twk_synth_colour_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    constexpr std::uint32_t W = 96, H = 72;
    constexpr std::uint64_t N = 4;
    const std::string cmd = std::string(TWK_TOOLS_DIR) + "/twk_synth --out '" + dir.string() +
                            "' --size 96x72 --frames 4 --colour --rotate 90 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto dec = ffmpeg::VideoDecoder::open(dir / "colour.mp4");
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(dec->info.color_space, 6);  // SMPTE 170M: BT.601
    EXPECT_FALSE(dec->info.full_range);
    EXPECT_EQ(dec->info.width, W);
    EXPECT_EQ(dec->info.height, H);
    ffmpeg::FfmpegVideo video(std::move(*dec), false, false);

    const synth::Scene scene = synth::Scene::standard(true);
    const types::Intrinsics K = synth::depth_intrinsics(W * 15 / 2, H * 15 / 2, 63.0, W, H);
    std::uint64_t checked = 0;
    for (std::uint64_t k = 0; k < N; ++k) {
        auto t = video.advance();
        ASSERT_TRUE(t) << t.error().message();
        ASSERT_TRUE(*t);
        const auto p = synth::camera_pose(synth::PathKind::Orbit, static_cast<double>(k) / 25.0, N / 25.0);
        const auto r = synth::render(scene, k, N, *synth::rotation_from(p), p.position, K);
        // Pixels whose 5x5 neighbourhood sees one colour: no edge, so neither
        // chroma subsampling nor the encoder mixes colours there.
        for (std::uint32_t y = 2; y + 2 < H; ++y)
            for (std::uint32_t x = 2; x + 2 < W; ++x) {
                const auto c = r.colour[y * W + x];
                bool flat = true;
                for (int dy = -2; dy <= 2 && flat; ++dy)
                    for (int dx = -2; dx <= 2 && flat; ++dx) flat = r.colour[(y + dy) * W + (x + dx)] == c;
                if (!flat) continue;
                const auto got = video.sample(x, y);
                for (int i = 0; i < 3; ++i) ASSERT_NEAR(got[i], c[i], 3) << x << "," << y << " frame " << k;
                ++checked;
            }
    }
    EXPECT_GT(checked, N * W * H / 2);
    auto end = video.advance();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    fs::remove_all(dir);
}

}  // namespace
