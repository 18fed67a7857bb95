// The camera's colour video read forward frame by frame, with the RGB colour
// of any pixel of the current frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "io/error.hpp"
#include "io/ffmpeg/decoder.hpp"

namespace ffmpeg {

// Index into a packed chroma plane of cw x ch samples for the display pixel
// (px, py) of a W x H frame: nearest sample, steps ceil(W / cw) and
// ceil(H / ch), so 4:2:0, 4:2:2 and 4:4:4 all follow from the plane sizes.
// px and py must already be clamped to the frame.
std::size_t chroma_index(std::uint32_t px, std::uint32_t py, std::uint32_t W, std::uint32_t H,
                         std::uint32_t cw, std::uint32_t ch);

// One Y'CbCr sample to RGB bytes: BT.709 or BT.601 matrix, full or limited
// range, rounded half away from zero and clamped to 0..255.
std::array<std::uint8_t, 3> ycbcr_to_rgb(std::uint8_t y, std::uint8_t u, std::uint8_t v,
                                         bool bt709, bool full_range);

class FfmpegVideo {
public:
    // Starts with empty planes and chroma size 0.
    FfmpegVideo(VideoDecoder decoder, bool bt709, bool full_range);

    // Moves to the next frame of status 0 and returns its presentation time
    // in seconds; nothing at the end of the video; or the decoder's error.
    error::Result<std::optional<double>> advance();

    // RGB of the current frame at a display pixel (clamped to the frame);
    // black before the first frame.
    std::array<std::uint8_t, 3> sample(std::uint32_t x, std::uint32_t y) const;

    const VideoInfo& info() const { return decoder.info; }

    VideoDecoder decoder;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;
    std::uint32_t chroma_width = 0;
    std::uint32_t chroma_height = 0;
    bool bt709 = false;
    bool full_range = false;
};

}  // namespace ffmpeg
