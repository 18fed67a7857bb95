#include "pipeline/colour.hpp"

#include "core/fmt.hpp"
#include "core/types.hpp"
#include "io/align.hpp"

#include <algorithm>
#include <bit>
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

RampTable::RampTable() : buckets_(kBuckets + 1) {
    // Doubles in [0, 1] are ordered as their bit patterns are.
    auto bits = [](double t) { return std::bit_cast<std::uint64_t>(t); };
    auto value = [](std::uint64_t b) { return std::bit_cast<double>(b); };
    for (int k = 0; k < kBuckets; ++k) {
        Bucket& b = buckets_[static_cast<std::size_t>(k)];
        const double lo = static_cast<double>(k) / kBuckets;
        const std::uint64_t last = bits(static_cast<double>(k + 1) / kBuckets) - 1;  // last t of the bucket
        b.first = ramp(lo);
        Colour current = b.first;
        std::uint64_t from = bits(lo);
        while (ramp(value(last)) != current) {
            // The first t after `from` with another colour: each channel is
            // monotone within the bucket, so once changed it stays changed.
            std::uint64_t a = from, z = last;  // ramp(a) == current, ramp(z) != current
            while (z - a > 1) {
                const std::uint64_t mid = a + (z - a) / 2;
                if (ramp(value(mid)) == current) a = mid;
                else z = mid;
            }
            if (b.steps == kMaxSteps) {
                b.steps = kMaxSteps + 1;
                break;
            }
            b.at[b.steps] = value(z);
            current = ramp(value(z));
            b.colour[b.steps] = current;
            ++b.steps;
            from = z;
        }
    }
    buckets_[kBuckets].first = ramp(1.0);
}

Colour RampTable::operator()(double t) const {
    t = clamp01(t);
    // t * 1024 is exact, so the bucket holds t between its own bounds.
    const Bucket& b = buckets_[static_cast<std::size_t>(t * kBuckets)];
    if (b.steps > kMaxSteps) return ramp(t);
    Colour c = b.first;
    for (int i = 0; i < b.steps; ++i)
        if (t >= b.at[static_cast<std::size_t>(i)]) c = b.colour[static_cast<std::size_t>(i)];
    return c;
}

const RampTable& ramp_table() {
    static const RampTable table;
    return table;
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
    // Pass 3 copies the Y, U and V planes of 8-bit planar YUV frames only;
    // any other layout is refused here, by the same test, before the passes
    // rather than after them. A format the stream does not state yet is
    // still tested on every frame.
    twk_video_info_t rec{};
    twk_video_info(video.decoder.handle(), &rec);
    if (rec.pix_fmt >= 0 && !twk_pix_fmt_planar_yuv8(rec.pix_fmt)) {
        return std::unexpected(error::Chain(error::Error::invalid(
            path, fmt::format("camera video frames are {}; colouring reads 8-bit planar YUV only (yuv420p, yuv422p "
                              "or yuv444p)",
                              twk_pix_fmt_name(rec.pix_fmt)))));
    }
    progress.note(1, fmt::format("colour:   {} {}x{}, {} matrix, {} range", info.codec, info.width, info.height,
                                 bt709 ? "BT.709" : "BT.601", info.full_range ? "full" : "limited"));
    RgbCursor c(std::move(video));
    c.interval = 1.0 / rate;
    return c;
}

error::Result<bool> RgbCursor::match(std::int64_t tstamp, std::int64_t start) {
    const double target = static_cast<double>(sat::sub(tstamp, start)) / align::kTicksPerSecond;
    return match_cursor(current_time, at_end, interval, matched, unmatched, worst_skew, target,
                        [this] {
                            ++advances_;
                            return video_.advance();
                        });
}

std::shared_ptr<const CameraPicture> RgbCursor::picture() {
    if (pictured_ != advances_ || !picture_) {
        auto p = std::make_shared<CameraPicture>();
        p->y = video_.y;
        p->u = video_.u;
        p->v = video_.v;
        p->width = video_.info().width;
        p->height = video_.info().height;
        p->chroma_width = video_.chroma_width;
        p->chroma_height = video_.chroma_height;
        p->bt709 = video_.bt709;
        p->full_range = video_.full_range;
        picture_ = std::move(p);
        pictured_ = advances_;
    }
    return picture_;
}

Colour CameraPicture::sample(std::uint32_t col, std::uint32_t row, std::uint32_t depth_width,
                             std::uint32_t depth_height) const {
    const std::uint32_t x = camera_coord(col, width, depth_width);
    const std::uint32_t yy = camera_coord(row, height, depth_height);
    // The same reading as FfmpegVideo::sample.
    if (width == 0 || height == 0 || y.empty()) return {0, 0, 0};
    const std::uint32_t px = std::min(x, width - 1);
    const std::uint32_t py = std::min(yy, height - 1);
    const std::uint8_t luma = y[std::size_t{py} * width + px];
    const std::size_t ci = ffmpeg::chroma_index(px, py, width, height, chroma_width, chroma_height);
    const std::uint8_t cb = ci < u.size() ? u[ci] : 128;
    const std::uint8_t cr = ci < v.size() ? v[ci] : 128;
    return ffmpeg::ycbcr_to_rgb(luma, cb, cr, bt709, full_range);
}

Colour RgbCursor::sample(std::uint32_t col, std::uint32_t row, std::uint32_t depth_width,
                         std::uint32_t depth_height) const {
    const auto& info = video_.info();
    return video_.sample(camera_coord(col, info.width, depth_width), camera_coord(row, info.height, depth_height));
}

}  // namespace build
