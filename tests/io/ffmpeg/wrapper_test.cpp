// The flat FFmpeg interface on small generated videos.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "io/ffmpeg/wrapper.h"

namespace {

namespace fs = std::filesystem;

// Lets unique_ptr call twk_video_close, so each handle is closed even when an ASSERT returns from
// the test early.
struct Closer {
    void operator()(twk_video_t* v) const { twk_video_close(v); }
};
using Handle = std::unique_ptr<twk_video_t, Closer>;

// err starts at 12345 so that an open which succeeds but leaves the code unwritten is caught:
// success must write 0.
Handle open_ok(const fs::path& p) {
    std::int32_t err = 12345;
    Handle h(twk_video_open(p.c_str(), &err));
    EXPECT_TRUE(h) << p << ": " << twk_strerror(err);
    EXPECT_EQ(err, 0);
    return h;
}

// The struct is filled with 0x5a first, so a field twk_video_info leaves unwritten shows as a
// wrong value instead of passing as zero.
twk_video_info_t info_of(const Handle& h) {
    twk_video_info_t info;
    std::memset(&info, 0x5a, sizeof info);
    twk_video_info(h.get(), &info);
    return info;
}

TEST(WrapperOpen, ErrorCodes) {
    struct Case {
        fs::path path;
        std::int32_t code;
        std::string text;
    };
    // Failures come as FFmpeg's negative codes or the wrapper's own TWK_ERR_ values, twk_strerror
    // gives the text for either, and a missing file is -ENOENT.
    const Case cases[] = {
        {vfix::garbage(), -1094995529, "Invalid data found when processing input"},
        {vfix::audio_only(), TWK_ERR_NO_VIDEO, "no video stream in file"},
        {vfix::dir() / "no-such-file.mp4", -ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::int32_t err = 0;
        EXPECT_EQ(twk_video_open(c.path.c_str(), &err), nullptr) << c.path;
        EXPECT_EQ(err, c.code) << c.path;
        EXPECT_EQ(std::string(twk_strerror(err)), c.text) << c.path;
        // The code is optional.
        EXPECT_EQ(twk_video_open(c.path.c_str(), nullptr), nullptr);
    }
}

// Names that look like protocols are files: nothing is fetched or
// concatenated, and a file of such a name opens.
TEST(WrapperOpen, ProtocolLookingNamesAreFiles) {
    // One directory per process id, so runs in parallel do not share copies.
    const fs::path d = vfix::dir() / ("colon-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // Each copy of the standard take must open and yield a frame, so no prefix before the colon is
    // taken for a protocol.
    for (const char* name : {"take:1.mp4", "concat:a.mp4", "http:x.mp4", "file:y.mp4"}) {
        fs::copy_file(vfix::h264(), d / name, fs::copy_options::overwrite_existing);
        auto h = open_ok(d / name);
        ASSERT_TRUE(h) << name;
        EXPECT_EQ(info_of(h).width, 64u);
        EXPECT_EQ(twk_video_next(h.get(), nullptr), 1);
    }
    // A URL and a concat list both fail with -ENOENT, as a missing file would: they are looked up
    // as file names.
    for (const std::string& name :
         std::vector<std::string>{"http://127.0.0.1:9/x.mp4", "concat:" + vfix::h264().string()}) {
        std::int32_t err = 0;
        EXPECT_EQ(twk_video_open(name.c_str(), &err), nullptr) << name;
        EXPECT_EQ(err, -ENOENT) << name;
    }
    fs::remove_all(d);
}

// The standard take: four 64x48 frames of 512 ticks each in a 1/12800 base, 0.04 s per frame at 25
// fps.
TEST(WrapperInfo, StreamFacts) {
    auto h = open_ok(vfix::h264());
    ASSERT_TRUE(h);
    const auto info = info_of(h);
    EXPECT_EQ(info.width, 64u);
    EXPECT_EQ(info.height, 48u);
    EXPECT_EQ(info.rotation, 0);
    EXPECT_EQ(info.pix_fmt, 0);  // yuv420p
    EXPECT_STREQ(info.codec_name, "h264");
    EXPECT_EQ(info.nb_frames, 4);
    EXPECT_EQ(info.rate_num, 25);
    EXPECT_EQ(info.rate_den, 1);
    EXPECT_EQ(info.time_base_num, 1);
    EXPECT_EQ(info.time_base_den, 12800);
    EXPECT_EQ(info.start_time, 0);
    EXPECT_EQ(info.duration, 4 * 512);
    EXPECT_STREQ(info.timecode, "01:02:03:04");
    // 01:02:03:04 at 25 fps is 3600 + 120 + 3 seconds plus 4/25, so 3723.16.
    EXPECT_DOUBLE_EQ(info.timecode_seconds, 3723.16);
    // 2 is the value info_from_record reads as full range, which this take is not.
    EXPECT_NE(info.color_range, 2);
}

TEST(WrapperInfo, Timecodes) {
    struct Case {
        fs::path path;
        const char* text;
        double seconds;
    };
    // timecode_seconds is -1.0 whenever the text cannot be read, an empty one included;
    // 00:00:10:06 at 25 fps is 10 + 6/25 = 10.24.
    const Case cases[] = {
        {vfix::hevc(), "10:00:00:12", 36000.48},
        {vfix::container_timecode(), "00:00:10:06", 10.24},  // 25 fps
        {vfix::both_timecodes(), "01:00:00:05", 3600.2},     // the stream's wins
        {vfix::bad_timecode(), "10:00:00.05", -1.0},         // text kept, time unusable
        {vfix::full_range(), "", -1.0},
    };
    for (const auto& c : cases) {
        auto h = open_ok(c.path);
        ASSERT_TRUE(h);
        const auto info = info_of(h);
        EXPECT_STREQ(info.timecode, c.text) << c.path;
        EXPECT_DOUBLE_EQ(info.timecode_seconds, c.seconds) << c.path;
    }
}

// Four frames with index i and pts i * 512, then 0 on every later call; at the end no frame is
// held, so every copy is refused.
TEST(WrapperNext, FramesThenEndForever) {
    auto h = open_ok(vfix::h264());
    ASSERT_TRUE(h);
    const auto& take = vfix::take();
    std::vector<std::uint8_t> luma(64 * 48);
    for (int i = 0; i < 4; ++i) {
        twk_frame_info_t f;
        // Filled with 0x5a so that only fields twk_video_next writes can match.
        std::memset(&f, 0x5a, sizeof f);
        ASSERT_EQ(twk_video_next(h.get(), &f), 1) << i;
        EXPECT_EQ(f.index, i);
        EXPECT_EQ(f.pts, i * 512);
        EXPECT_EQ(f.width, 64);
        EXPECT_EQ(f.height, 48);
        EXPECT_EQ(f.repeat_pict, 0);
        // Only the first frame must be a key frame.
        if (i == 0) {
            EXPECT_EQ(f.key_frame, 1);
        }
        ASSERT_EQ(twk_video_copy_luma(h.get(), luma.data(), 64), 0);
        EXPECT_EQ(luma, take.y[static_cast<std::size_t>(i)]) << i;
    }
    twk_frame_info_t f;
    EXPECT_EQ(twk_video_next(h.get(), &f), 0);
    EXPECT_EQ(twk_video_next(h.get(), nullptr), 0);
    EXPECT_EQ(twk_video_copy_luma(h.get(), luma.data(), 64), TWK_ERR_INVALID);
    EXPECT_EQ(twk_video_chroma_size(h.get(), nullptr, nullptr), TWK_ERR_INVALID);
    EXPECT_EQ(twk_video_copy_yuv(h.get(), luma.data(), 64, nullptr, 0, nullptr, 0), TWK_ERR_INVALID);
}

// Before any frame, and with a null destination, a copy returns TWK_ERR_INVALID; only a real
// buffer after a frame succeeds.
TEST(WrapperNext, NoCopyBeforeTheFirstFrame) {
    auto h = open_ok(vfix::h264());
    ASSERT_TRUE(h);
    std::vector<std::uint8_t> luma(64 * 48);
    EXPECT_EQ(twk_video_copy_luma(h.get(), luma.data(), 64), TWK_ERR_INVALID);
    ASSERT_EQ(twk_video_next(h.get(), nullptr), 1);
    EXPECT_EQ(twk_video_copy_luma(h.get(), nullptr, 64), TWK_ERR_INVALID);
    EXPECT_EQ(twk_video_copy_luma(h.get(), luma.data(), 64), 0);
}

// Every rotation: the display size, and luma equal both to our codes turned
// and to what the ffmpeg command decodes (it turns by the same matrix).
TEST(WrapperRotation, LumaInDisplayOrientation) {
    const auto& take = vfix::take();
    for (int rotation : {0, 90, 180, 270}) {
        const fs::path p = rotation == 0 ? vfix::h264() : vfix::rotated(rotation);
        auto h = open_ok(p);
        ASSERT_TRUE(h);
        const auto info = info_of(h);
        // A quarter turn swaps width and height: 64x48 becomes 48x64.
        const bool quarter = rotation % 180 != 0;
        EXPECT_EQ(info.rotation, rotation);
        ASSERT_EQ(info.width, quarter ? 48u : 64u) << rotation;
        ASSERT_EQ(info.height, quarter ? 64u : 48u) << rotation;
        EXPECT_STREQ(info.timecode, "01:02:03:04");  // survives the remux

        const auto reference = vfix::ffmpeg_luma(p, static_cast<int>(info.width), static_cast<int>(info.height));
        ASSERT_EQ(reference.size(), 4u);
        // Three bytes wider than a row, so a copy that ignored the stride would shift every row
        // after the first.
        const int stride = static_cast<int>(info.width) + 3;  // rows with a gap
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(stride) * info.height);
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(twk_video_next(h.get(), nullptr), 1);
            ASSERT_EQ(twk_video_copy_luma(h.get(), buf.data(), stride), 0);
            std::vector<std::uint8_t> packed;
            for (std::uint32_t r = 0; r < info.height; ++r)
                packed.insert(packed.end(), buf.begin() + r * stride, buf.begin() + r * stride + info.width);
            EXPECT_EQ(packed, vfix::turned(take.y[i], 64, 48, rotation)) << rotation << " frame " << i;
            EXPECT_EQ(packed, reference[i]) << rotation << " frame " << i;
            // A stride of the display width - 1 is refused.
            EXPECT_EQ(twk_video_copy_luma(h.get(), buf.data(), static_cast<int>(info.width) - 1),
                      TWK_ERR_INVALID);
        }
    }
}

TEST(WrapperRotation, ChromaPlanesTurned) {
    const auto& take = vfix::take();
    for (int rotation : {0, 90, 180, 270}) {
        auto h = open_ok(rotation == 0 ? vfix::h264() : vfix::rotated(rotation));
        ASSERT_TRUE(h);
        ASSERT_EQ(twk_video_next(h.get(), nullptr), 1);
        std::int32_t cw = 0, ch = 0;
        // 4:2:0 chroma is half of each dimension, 32x24, swapped to 24x32 for a quarter turn.
        ASSERT_EQ(twk_video_chroma_size(h.get(), &cw, &ch), 0);
        const bool quarter = rotation % 180 != 0;
        EXPECT_EQ(cw, quarter ? 24 : 32);
        EXPECT_EQ(ch, quarter ? 32 : 24);
        std::vector<std::uint8_t> u(static_cast<std::size_t>(cw * ch)), v(u.size());
        // Luma may be skipped with a null pointer and stride 0.
        ASSERT_EQ(twk_video_copy_yuv(h.get(), nullptr, 0, u.data(), cw, v.data(), cw), 0);
        EXPECT_EQ(u, vfix::turned(take.u[0], 32, 24, rotation)) << rotation;
        EXPECT_EQ(v, vfix::turned(take.v[0], 32, 24, rotation)) << rotation;
        // Only one chroma plane may be asked for.
        std::vector<std::uint8_t> v2(u.size(), 0);
        ASSERT_EQ(twk_video_copy_yuv(h.get(), nullptr, 0, nullptr, 0, v2.data(), cw), 0);
        EXPECT_EQ(v2, v);
        // A stride one less than the chroma width is refused.
        EXPECT_EQ(twk_video_copy_yuv(h.get(), nullptr, 0, u.data(), cw - 1, nullptr, 0), TWK_ERR_INVALID);
    }
}

// Chroma planes of 4:2:0 at an odd size round up; 4:4:4 keeps the full size.
TEST(WrapperPlanes, ChromaSizesAndPlanes) {
    struct Case {
        const char* name;
        std::filesystem::path (*file)();
        const vfix::Take& (*take)();
        std::int32_t w, h, cw, ch;
    };
    // Odd sizes round up: (65 + 1) / 2 = 33 and (49 + 1) / 2 = 25.
    const Case cases[] = {
        {"odd 4:2:0", vfix::odd_size, vfix::odd_take, 65, 49, 33, 25},
        {"4:4:4", vfix::yuv444, vfix::take444, 32, 16, 32, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = open_ok(c.file());
        ASSERT_TRUE(h);
        const auto& take = c.take();
        ASSERT_EQ(twk_video_next(h.get(), nullptr), 1);
        std::int32_t cw = 0, ch = 0;
        ASSERT_EQ(twk_video_chroma_size(h.get(), &cw, &ch), 0);
        EXPECT_EQ(cw, c.cw);
        EXPECT_EQ(ch, c.ch);
        std::vector<std::uint8_t> y(static_cast<std::size_t>(c.w * c.h)), u(static_cast<std::size_t>(c.cw * c.ch)),
            v(static_cast<std::size_t>(c.cw * c.ch));
        ASSERT_EQ(twk_video_copy_yuv(h.get(), y.data(), c.w, u.data(), c.cw, v.data(), c.cw), 0);
        EXPECT_EQ(y, take.y[0]);
        EXPECT_EQ(u, take.u[0]);
        EXPECT_EQ(v, take.v[0]);
    }
}

// A 10-bit file opens and decodes, but the copy gives TWK_ERR_PIXFMT and leaves the buffer's 7s
// untouched.
TEST(WrapperPlanes, TenBitIsRefused) {
    auto h = open_ok(vfix::ten_bit());
    ASSERT_TRUE(h);
    ASSERT_EQ(twk_video_next(h.get(), nullptr), 1);
    std::vector<std::uint8_t> y(64 * 48, 7);
    EXPECT_EQ(twk_video_copy_yuv(h.get(), y.data(), 64, nullptr, 0, nullptr, 0), TWK_ERR_PIXFMT);
    for (auto b : y) ASSERT_EQ(b, 7);
}

// A copy of width bytes per row would read past a bit-packed row: the
// wrapper refuses such frames itself, whoever opened them.
TEST(WrapperPlanes, LumaOfPackedFormatsIsRefused) {
    // At width 1024 a bit-packed row is far shorter than 1024 bytes, so twk_pix_fmt_supported
    // reports 0 and the copy fails without writing.
    for (const char* format : {"monob", "rgb4"}) {
        auto h = open_ok(vfix::raw_nut(format, 1024, 16));
        ASSERT_TRUE(h);
        EXPECT_EQ(twk_pix_fmt_supported(info_of(h).pix_fmt), 0) << format;
        EXPECT_STREQ(twk_pix_fmt_name(info_of(h).pix_fmt), format);
        ASSERT_EQ(twk_video_next(h.get(), nullptr), 1);
        std::vector<std::uint8_t> y(1024 * 16, 7);
        EXPECT_EQ(twk_video_copy_luma(h.get(), y.data(), 1024), TWK_ERR_PIXFMT) << format;
        for (auto b : y) ASSERT_EQ(b, 7);
    }
    // These formats each hold a byte-per-pixel luma or gray plane, so the copy succeeds.
    for (const char* format : {"gray", "nv12", "pal8"}) {
        auto h = open_ok(vfix::raw_nut(format, 64, 16));
        ASSERT_TRUE(h);
        EXPECT_EQ(twk_pix_fmt_supported(info_of(h).pix_fmt), 1) << format;
        ASSERT_EQ(twk_video_next(h.get(), nullptr), 1);
        std::vector<std::uint8_t> y(64 * 16, 7);
        EXPECT_EQ(twk_video_copy_luma(h.get(), y.data(), 64), 0) << format;
    }
    // A value outside the known formats is named "unknown".
    EXPECT_STREQ(twk_pix_fmt_name(-1), "unknown");
}

// A raw stream has no container timestamps: nb_frames 0 and INT64_MIN for the start and every pts,
// while the indices still count 0 to 3.
TEST(WrapperNext, RawStreamHasNoTimestamps) {
    auto h = open_ok(vfix::raw_stream());
    ASSERT_TRUE(h);
    const auto info = info_of(h);
    EXPECT_EQ(info.nb_frames, 0);
    EXPECT_EQ(info.start_time, INT64_MIN);
    int frames = 0;
    twk_frame_info_t f;
    while (twk_video_next(h.get(), &f) == 1) {
        EXPECT_EQ(f.pts, INT64_MIN);
        EXPECT_EQ(f.index, frames);
        ++frames;
    }
    EXPECT_EQ(frames, 4);
}

// A file that ends inside a frame: the frames still buffered in the decoder
// come out before the end, and the end stays the end.
TEST(WrapperNext, TruncatedFileDrains) {
    auto h = open_ok(vfix::truncated_stream());
    ASSERT_TRUE(h);
    int frames = 0;
    std::int32_t rc = 0;
    while ((rc = twk_video_next(h.get(), nullptr)) == 1) ++frames;
    EXPECT_EQ(rc, 0);
    // Two or three of the four frames survive the cut.
    EXPECT_GE(frames, 2);
    EXPECT_LT(frames, 4);
    EXPECT_EQ(twk_video_next(h.get(), nullptr), 0);
}

// A stream whose frames change size: a frame of the other size is never
// copied into buffers sized from the stream.
TEST(WrapperNext, FrameOfAnotherSizeIsNotCopied) {
    auto h = open_ok(vfix::size_change());
    ASSERT_TRUE(h);
    const auto info = info_of(h);
    const int W = static_cast<int>(info.width), H = static_cast<int>(info.height);
    // Either of the two frame sizes may be the one reported for the stream.
    ASSERT_TRUE((W == 64 && H == 48) || (W == 32 && H == 32)) << W << "x" << H;
    twk_frame_info_t f;
    int frames = 0, refused = 0;
    while (twk_video_next(h.get(), &f) == 1) {
        ++frames;
        // Exactly the stream's size, guarded by a byte the copy must not touch.
        std::vector<std::uint8_t> y(static_cast<std::size_t>(W * H) + 1, 9);
        if (f.width == W && f.height == H) {
            EXPECT_EQ(twk_video_copy_luma(h.get(), y.data(), W), 0);
            EXPECT_EQ(twk_video_copy_yuv(h.get(), y.data(), W, nullptr, 0, nullptr, 0), 0);
        } else {
            // 64 x 48 frames fit a 32 x 32 stream's stride check yet not its
            // rows (and 32 x 32 ones fit a 64 x 48 stream's stride): refused.
            EXPECT_EQ(twk_video_copy_luma(h.get(), y.data(), std::max(W, f.width)), TWK_ERR_INVALID);
            EXPECT_EQ(twk_video_copy_yuv(h.get(), y.data(), std::max(W, f.width), nullptr, 0, nullptr, 0),
                      TWK_ERR_INVALID);
            // A refused copy writes nothing, the guard byte included.
            for (auto b : y) ASSERT_EQ(b, 9);
            ++refused;
        }
        EXPECT_EQ(y.back(), 9);
    }
    EXPECT_EQ(frames, 6);
    // Six frames, four of 64x48 and two of 32x32: a 64x48 stream refuses the two small ones, a
    // 32x32 stream the four large.
    EXPECT_EQ(refused, W == 64 ? 2 : 4);
}

}  // namespace
