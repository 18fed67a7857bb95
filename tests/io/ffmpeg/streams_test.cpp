// A file with more than one video stream: which one the decoder takes, what
// it says about the others, and the warning that names them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "io/ffmpeg/decoder.hpp"

namespace {

namespace fs = std::filesystem;
using ffmpeg::StreamSize;
using ffmpeg::VideoDecoder;

const std::string kFfmpeg = "ffmpeg -nostdin -loglevel error -y ";

// The standard take (64x48) with a 128x96 test pattern as a second video
// stream: marked default too when `both_default` (then the pattern, noisy
// and so of the higher bit rate, is FFmpeg's pick).
fs::path two_streams(bool both_default) {
    const std::string pattern = both_default ? "testsrc=size=128x96:rate=25,noise=alls=60:allf=t"
                                             : "testsrc=size=128x96:rate=25";
    return vfix::make(both_default ? "two-default.mp4" : "two.mp4",
                      kFfmpeg + "-i " + vfix::q(vfix::h264()) + " -f lavfi -t 0.16 -i " + pattern +
                          " -map 0:v -map 1 -c:v:0 copy -c:v:1 libx264 -qp 0 -bf 0 -pix_fmt yuv420p" +
                          (both_default ? " -disposition:v:1 default" : "") + " {out}");
}

struct Case {
    const char* name;
    fs::path video;
    std::int32_t chosen;
    std::uint32_t width, height;  // of the chosen stream
    std::vector<StreamSize> others;
};

bool same(const std::vector<StreamSize>& a, const std::vector<StreamSize>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].index != b[i].index || a[i].width != b[i].width || a[i].height != b[i].height) return false;
    return true;
}

TEST(VideoStreams, TheDecodedStreamAndTheOthers) {
    const fs::path picture = vfix::make("cover.png", kFfmpeg + "-f lavfi -i color=red:size=16x16 -frames:v 1 {out}");
    const std::vector<Case> cases = {
        {"one stream", vfix::h264(), 0, 64, 48, {}},
        {"a second stream, not marked default", two_streams(false), 0, 64, 48, {{1, 128, 96}}},
        {"both marked default: the higher bit rate wins", two_streams(true), 1, 128, 96, {{0, 64, 48}}},
        // A second stream turned a quarter: its display size.
        {"a turned second stream",
         vfix::make("two-turned.mp4", kFfmpeg + "-i " + vfix::q(two_streams(false)) +
                                          " -map 0:v -c copy -metadata:s:v:1 rotate=90 {out}"),
         0, 64, 48, {{1, 96, 128}}},
        // Cover art is a picture, not a stream of frames.
        {"a cover picture", vfix::make("cover.mp4", kFfmpeg + "-i " + vfix::q(vfix::h264()) + " -i " +
                                                         vfix::q(picture) +
                                                         " -map 0:v -map 1 -c:v:0 copy -c:v:1 png "
                                                         "-disposition:v:1 attached_pic {out}"),
         0, 64, 48, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = VideoDecoder::open(c.video);
        ASSERT_TRUE(d.has_value()) << d.error().message();
        EXPECT_EQ(d->info.stream_index, c.chosen);
        EXPECT_EQ(d->info.width, c.width);
        EXPECT_EQ(d->info.height, c.height);
        EXPECT_TRUE(same(d->info.other_streams, c.others));
        // The decoded frames are the chosen stream's.
        auto f = d->next_frame();
        ASSERT_TRUE(f.has_value() && f->has_value());
        std::vector<std::uint8_t> luma(std::size_t{c.width} * c.height);
        EXPECT_TRUE(d->copy_luma(luma).has_value());
    }
}

TEST(VideoStreams, Warning) {
    ffmpeg::VideoInfo info;
    info.width = 256;
    info.height = 192;
    EXPECT_EQ(ffmpeg::other_streams_warning("depth video", "d.mp4", info), "");
    info.stream_index = 1;
    info.other_streams = {{0, 512, 384}};
    EXPECT_EQ(ffmpeg::other_streams_warning("depth video", "d.mp4", info),
              "depth video d.mp4 holds 2 video streams: using stream 1 (256x192), not stream 0 (512x384). FFmpeg "
              "ranks a stream marked default first, then one with more frames, then the higher bit rate; to use "
              "another stream, extract it first (ffmpeg -i IN -map 0:N -c copy OUT)");
    info.stream_index = 0;
    info.other_streams = {{2, 512, 384}, {3, 16, 16}};
    EXPECT_TRUE(ffmpeg::other_streams_warning("camera video", "c.mov", info)
                    .starts_with("camera video c.mov holds 3 video streams: using stream 0 (256x192), not stream 2 "
                                 "(512x384), stream 3 (16x16). FFmpeg ranks"));
}

}  // namespace
