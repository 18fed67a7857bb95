/*
 * Turns the frames a VideoDecoder delivers into RGB colour at any display pixel. advance pulls
 * frames until it finds one of normal status, copies its Y, U and V planes into member buffers,
 * and records the chroma plane size. sample reads those buffers for a display pixel: the luma byte
 * plus the nearest chroma sample from chroma_index, converted by ycbcr_to_rgb with the matrix and
 * range fixed at construction. sample sees a frame only after an advance has succeeded.
 */
#include "io/ffmpeg/video_source.hpp"

#include <algorithm>
#include <cmath>

namespace ffmpeg {

std::size_t chroma_index(std::uint32_t px, std::uint32_t py, std::uint32_t W, std::uint32_t H,
                         std::uint32_t cw, std::uint32_t ch) {
    const std::uint64_t cw1 = std::max<std::uint32_t>(cw, 1);
    const std::uint64_t ch1 = std::max<std::uint32_t>(ch, 1);
    // Ceiling step per chroma sample, e.g. W=1920, cw=960 gives sx=2, so pixel 1919 maps to column
    // 959. The max with 1 keeps a zero plane size from dividing by zero.
    const std::uint64_t sx = std::max<std::uint64_t>((W + cw1 - 1) / cw1, 1);
    const std::uint64_t sy = std::max<std::uint64_t>((H + ch1 - 1) / ch1, 1);
    const std::uint64_t cx = std::min<std::uint64_t>(px / sx, cw1 - 1);
    const std::uint64_t cy = std::min<std::uint64_t>(py / sy, ch1 - 1);
    return static_cast<std::size_t>(cy * cw1 + cx);
}

std::array<std::uint8_t, 3> ycbcr_to_rgb(std::uint8_t y, std::uint8_t u, std::uint8_t v,
                                         bool bt709, bool full_range) {
    double yy = y;
    double cb = static_cast<double>(u) - 128.0;
    double cr = static_cast<double>(v) - 128.0;
    if (!full_range) {
        // Limited range puts luma in 16..235, so y=235 gives (235-16)*255/219 = 255.
        yy = (yy - 16.0) * 1.1643835616438356;  // 255 / 219
        cb *= 1.1383928571428572;               // 255 / 224
        cr *= 1.1383928571428572;
    }
    const double kr = bt709 ? 0.2126 : 0.299;
    const double kb = bt709 ? 0.0722 : 0.114;
    // Follows from kr+kg+kb=1; the g line solves the luma equation for green.
    const double kg = (1.0 - kr) - kb;
    const double r = yy + 2.0 * (1.0 - kr) * cr;
    const double g = yy - (2.0 * kr * (1.0 - kr) / kg) * cr - (2.0 * kb * (1.0 - kb) / kg) * cb;
    const double b = yy + 2.0 * (1.0 - kb) * cb;
    auto to_byte = [](double c) {
        return static_cast<std::uint8_t>(std::clamp(std::round(c), 0.0, 255.0));
    };
    return {to_byte(r), to_byte(g), to_byte(b)};
}

FfmpegVideo::FfmpegVideo(VideoDecoder dec, bool bt709_matrix, bool full)
    : decoder(std::move(dec)), bt709(bt709_matrix), full_range(full) {}

error::Result<std::optional<double>> FfmpegVideo::advance() {
    for (;;) {
        auto frame = decoder.next_frame();
        if (!frame) return std::unexpected(frame.error());
        if (!*frame) return std::optional<double>{};
        // Frames of any other status are skipped, so the loop ends only on a normal frame, the end
        // of the video, or an error.
        if ((*frame)->status != kStatusNormal) continue;

        auto size = decoder.chroma_size();
        if (!size) return std::unexpected(size.error());
        const auto [cw, ch] = *size;
        const auto& info = decoder.info;
        // Sized before copy_yuv writes, so each plane matches the frame the decoder copies.
        y.resize(std::size_t{info.width} * std::size_t{info.height});
        u.resize(std::size_t{cw} * std::size_t{ch});
        v.resize(std::size_t{cw} * std::size_t{ch});
        if (auto r = decoder.copy_yuv(y, u, v); !r) return std::unexpected(r.error());
        chroma_width = cw;
        chroma_height = ch;
        return std::optional<double>{(*frame)->time};
    }
}

std::array<std::uint8_t, 3> FfmpegVideo::sample(std::uint32_t x, std::uint32_t yy) const {
    const std::uint32_t W = decoder.info.width;
    const std::uint32_t H = decoder.info.height;
    if (W == 0 || H == 0 || y.empty()) return {0, 0, 0};
    // Out-of-range coordinates read the nearest edge pixel.
    const std::uint32_t px = std::min(x, W - 1);
    const std::uint32_t py = std::min(yy, H - 1);
    const std::uint8_t luma = y[std::size_t{py} * W + px];
    const std::size_t ci = chroma_index(px, py, W, H, chroma_width, chroma_height);
    // Planes always hold a whole frame once y does; neutral chroma only
    // guards the read should a plane ever come back empty.
    const std::uint8_t cb = ci < u.size() ? u[ci] : 128;
    const std::uint8_t cr = ci < v.size() ? v[ci] : 128;
    return ycbcr_to_rgb(luma, cb, cr, bt709, full_range);
}

}  // namespace ffmpeg
