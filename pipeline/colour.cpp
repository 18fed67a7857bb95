#include "pipeline/colour.hpp"

#include "core/fmt.hpp"
#include "core/types.hpp"
#include "io/align.hpp"

#include <algorithm>
#include <cmath>

namespace build {

double clamp01(double t) {
    if (!(t > 0)) return 0;  // NaN as well
    return t > 1 ? 1 : t;
}

Colour ramp(double t) {
    t = clamp01(t);
    // Products truncate toward zero; every channel is capped at 255.
    auto channel = [](double v) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(sat::to_u32(v), 255)); };
    if (t < 0.5) {
        const std::uint32_t g = std::max<std::uint32_t>(sat::to_u32(2 * t * 255), 40);
        return {0, static_cast<std::uint8_t>(std::min<std::uint32_t>(g, 255)), channel((1 - 2 * t) * 255)};
    }
    const std::uint32_t g = std::max<std::uint32_t>(sat::to_u32((2 - 2 * t) * 255), 40);
    return {channel((2 * t - 1) * 255), static_cast<std::uint8_t>(std::min<std::uint32_t>(g, 255)), 0};
}

std::uint32_t camera_coord(std::uint32_t pixel, std::uint32_t camera_size, std::uint32_t depth_size) {
    const double v = (pixel + 0.5) * static_cast<double>(camera_size) / static_cast<double>(depth_size);
    return sat::to_u32(v);
}

std::string rotation_refusal(std::string_view what, std::int32_t rotation) {
    return fmt::format(
        "{} carries a {}° display rotation, which swaps the image axes. The tracking's intrinsics are stated at "
        "the camera resolution in the other orientation and no capture exists to check that mapping against, so "
        "this would produce a wrong cloud rather than an error.",
        what, rotation);
}

error::ChainResult<RgbCursor> RgbCursor::open(const std::filesystem::path& path, progress::Progress& progress) {
    auto dec = ffmpeg::VideoDecoder::open(path);
    if (!dec) return std::unexpected(error::Chain(dec.error()));
    const ffmpeg::VideoInfo info = dec->info;
    bool bt709;
    if (info.color_space == 1) {
        bt709 = true;
    } else if (info.color_space == 6) {
        bt709 = false;
    } else {
        bt709 = info.height > 719;
    }
    ffmpeg::FfmpegVideo video(std::move(*dec), bt709, info.full_range);
    if (info.rotation == 90 || info.rotation == 270) {
        return std::unexpected(error::Chain(rotation_refusal("camera video", info.rotation)));
    }
    const double rate = static_cast<double>(info.rate_num) / static_cast<double>(info.rate_den);
    if (info.rate_den == 0 || !(rate > 0)) return std::unexpected(error::Chain("camera video reports no frame rate"));
    progress.note(1, fmt::format("colour:   {} {}x{}, {} matrix, {} range", info.codec, info.width, info.height,
                                 bt709 ? "BT.709" : "BT.601", info.full_range ? "full" : "limited"));
    RgbCursor c(std::move(video));
    c.interval = 1.0 / rate;
    return c;
}

error::Result<bool> RgbCursor::match(std::int64_t tstamp, std::int64_t start) {
    const double target = static_cast<double>(sat::sub(tstamp, start)) / align::kTicksPerSecond;
    return match_cursor(current_time, at_end, interval, matched, unmatched, worst_skew, target,
                        [this] { return video_.advance(); });
}

Colour RgbCursor::sample(std::uint32_t col, std::uint32_t row, std::uint32_t depth_width,
                         std::uint32_t depth_height) const {
    const auto& info = video_.info();
    return video_.sample(camera_coord(col, info.width, depth_width), camera_coord(row, info.height, depth_height));
}

}  // namespace build
