// The depth and colour video path on arbitrary bytes: the video decoder with
// its luma copies into the depth decoder, and the colour video reader.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "io/depth_decode.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/ffmpeg/video_source.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Frames larger than this are opened but not copied, to keep each input
// within a small memory budget.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 22;
constexpr int kMaxFrames = 12;

void depth_path(const std::filesystem::path& path) {
    auto d = ffmpeg::VideoDecoder::open(path);
    if (!d) return;
    (void)ffmpeg::other_streams_warning("depth video", path, d->info);
    const std::uint64_t pixels = std::uint64_t{d->info.width} * d->info.height;
    if (pixels > kMaxPixels) return;
    std::vector<std::uint8_t> luma(pixels);
    const auto decoder = depth_decode::DepthDecoder::for_encoding(d->info.full_range, 5.0, 0.1, 4.9);
    for (int i = 0; i < kMaxFrames; ++i) {
        auto frame = d->next_frame();
        if (!frame) return;
        if (!*frame) {
            // Read to its end: what the decoder met, and whether it ends early.
            const auto tally = d->tally();
            (void)ffmpeg::damage_text(tally);
            if (const auto end = ffmpeg::early_end(d->info, tally)) (void)ffmpeg::early_end_text(path, *end);
            return;
        }
        if (!d->copy_luma(luma)) continue;
        (void)decoder.decode_frame(luma, d->info.width, d->info.height, 0, static_cast<std::uint64_t>(i));
    }
}

void colour_path(const std::filesystem::path& path) {
    auto d = ffmpeg::VideoDecoder::open(path);
    if (!d) return;
    if (std::uint64_t{d->info.width} * d->info.height > kMaxPixels) return;
    ffmpeg::FfmpegVideo video(std::move(*d), true, false);
    for (int i = 0; i < kMaxFrames; ++i) {
        auto t = video.advance();
        if (!t || !*t) return;
        (void)video.sample(0, 0);
        (void)video.sample(video.decoder.info.width / 2, video.decoder.info.height - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);  // FFmpeg's complaints about the inputs are not findings
        return true;
    }();
    (void)quiet;
    const auto path = fuzz_support::write_input("video.bin", data, size);
    // FFmpeg refuses an allocation beyond its limit with its out-of-memory
    // code, which the decoder throws as std::bad_alloc: the programs end such
    // a run as out of memory, so that is no finding.
    try {
        depth_path(path);
    } catch (const std::bad_alloc&) {
    }
    try {
        colour_path(path);
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
