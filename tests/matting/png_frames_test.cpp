// Frames and mattes go through libpng directly: every kind of PNG loads to
// the pixels OpenCV's reader gives, and every matte is the same bytes as
// OpenCV's encoder writes (the tests compare against OpenCV itself).
#include "matting/png_frames.hpp"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "helpers.hpp"
#include "matting/infer.hpp"

namespace {

using dovrath_test::readFile;
using dovrath_test::TempDir;
using dovrath_test::writeFile;

struct PngKind {
    const char* name;
    int colour;  // PNG_COLOR_TYPE_*
    int depth;
    bool interlaced;
    bool transparent;  // a tRNS chunk
    int orientation;   // an eXIf chunk with this orientation, 0 for none
};

// Writes a `width` x `height` PNG of the kind with deterministic noise for
// samples; palettes and transparency cover every index.
void writeKind(const std::string& path, const PngKind& k, int width, int height) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, k.depth, k.colour, k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::mt19937 rng(static_cast<unsigned>(k.colour * 131 + k.depth * 7 + width));
    std::vector<png_color> palette(256);
    std::vector<png_byte> alphas(256);
    for (int i = 0; i < 256; ++i) {
        palette[i] = {static_cast<png_byte>(rng()), static_cast<png_byte>(rng()), static_cast<png_byte>(rng())};
        alphas[i] = static_cast<png_byte>(rng());
    }
    if (k.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 1 << k.depth);
    if (k.transparent) {
        png_color_16 key{};
        key.gray = 3;
        key.red = 5;
        key.green = 7;
        key.blue = 9;
        if (k.colour == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, alphas.data(), 1 << k.depth, nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (k.orientation != 0) {
        // A little-endian TIFF header and one IFD entry: Orientation (0x112).
        png_byte exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                           static_cast<png_byte>(k.orientation), 0, 0, 0, 0, 0, 0, 0};
        png_set_eXIf_1(png, info, sizeof exif, exif);
    }
    png_write_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(height), std::vector<png_byte>(rowBytes));
    std::vector<png_bytep> pointers;
    for (auto& r : rows) {
        for (auto& b : r) b = static_cast<png_byte>(rng());
        // Some samples equal to the transparent key, where there is one.
        if (rowBytes >= 2 && k.depth == 8 && k.colour == PNG_COLOR_TYPE_GRAY) r[0] = 3;
        pointers.push_back(r.data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

TEST(PngFrames, EveryKindOfPngLoadsAsOpenCvsReaderLoadsIt) {
    const PngKind kinds[] = {
        {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false, 0},
        {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false, 0},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false, 0},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false, 0},
        {"grey8_key", PNG_COLOR_TYPE_GRAY, 8, false, true, 0},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false, 0},
        {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, 0},
        {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false, 0},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, 0},
        {"rgb8_key", PNG_COLOR_TYPE_RGB, 8, false, true, 0},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false, 0},
        {"rgba8", PNG_COLOR_TYPE_RGBA, 8, false, false, 0},
        {"rgba16", PNG_COLOR_TYPE_RGBA, 16, false, false, 0},
        {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false, 0},
        {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false, 0},
        {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, true, 0},
        {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, true, 0},
        {"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, true, false, 0},
        {"grey4_interlaced", PNG_COLOR_TYPE_GRAY, 4, true, false, 0},
        {"rgba16_interlaced", PNG_COLOR_TYPE_RGBA, 16, true, false, 0},
        {"rgb8_exif_rotated", PNG_COLOR_TYPE_RGB, 8, false, false, 6},
        {"rgb8_exif_flipped", PNG_COLOR_TYPE_RGB, 8, false, false, 2},
        {"rgb8_exif_upside_down", PNG_COLOR_TYPE_RGB, 8, false, false, 3},
        {"rgb8_exif_transposed", PNG_COLOR_TYPE_RGB, 8, false, false, 5},
        {"rgb8_exif_left", PNG_COLOR_TYPE_RGB, 8, false, false, 8},
        {"rgb8_exif_9", PNG_COLOR_TYPE_RGB, 8, false, false, 9},
        {"grey8_exif_transverse", PNG_COLOR_TYPE_GRAY, 8, true, false, 7},
    };
    TempDir dir;
    for (const auto& k : kinds) {
        for (const auto& [w, h] : {std::pair{37, 23}, std::pair{1, 1}, std::pair{256, 3}}) {
            const std::string path = (dir.path() / (std::string(k.name) + ".png")).string();
            writeKind(path, k, w, h);
            const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
            ASSERT_FALSE(expected.empty()) << k.name;
            std::string why;
            const cv::Mat got = png_frames::readBgr(path, &why);
            EXPECT_TRUE(sameImage(got, expected)) << k.name << " " << w << "x" << h << ": " << why;
            // And through the frame loader.
            EXPECT_TRUE(sameImage(dovrath::loadFrame(path, &why), expected)) << k.name;
        }
    }
}

TEST(PngFrames, MattesAreTheBytesOpenCvsEncoderWrites) {
    std::mt19937 rng(20250420);
    std::vector<cv::Mat> images;
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{640, 480}, std::pair{333, 217}}) {
        cv::Mat noise(h, w, CV_8UC1);
        for (auto it = noise.begin<uchar>(); it != noise.end<uchar>(); ++it) *it = static_cast<uchar>(rng());
        images.push_back(noise);
        cv::Mat ramp(h, w, CV_8UC1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ramp.at<uchar>(y, x) = static_cast<uchar>((x * 3 + y) / 4);
        images.push_back(ramp);
        images.push_back(cv::Mat(h, w, CV_8UC1, cv::Scalar(0)));
        images.push_back(cv::Mat(h, w, CV_8UC1, cv::Scalar(255)));
        cv::Mat colour(h, w, CV_8UC3);
        for (auto it = colour.begin<cv::Vec3b>(); it != colour.end<cv::Vec3b>(); ++it)
            *it = cv::Vec3b(static_cast<uchar>(rng()), static_cast<uchar>(rng() % 4), 200);
        images.push_back(colour);
    }
    // A matte as the network gives it: a soft-edged disc, the same bytes
    // in long runs.
    cv::Mat disc(1080, 1920, CV_8UC1);
    for (int y = 0; y < disc.rows; ++y)
        for (int x = 0; x < disc.cols; ++x) {
            const double d = std::hypot(x - 960.0, y - 540.0);
            disc.at<uchar>(y, x) = static_cast<uchar>(std::clamp((400.0 - d) * 8.0, 0.0, 255.0));
        }
    images.push_back(disc);
    // A view into a larger image: rows not packed one after another.
    images.push_back(disc(cv::Rect(3, 5, 101, 77)));
    for (std::size_t i = 0; i < images.size(); ++i) {
        std::vector<uchar> expected, got;
        ASSERT_TRUE(cv::imencode(".png", images[i], expected));
        std::string why;
        ASSERT_TRUE(png_frames::encode(images[i], got, &why)) << why;
        EXPECT_TRUE(got == expected) << "image " << i << " (" << images[i].cols << "x" << images[i].rows << "x"
                                     << images[i].channels() << "): " << got.size() << " bytes, OpenCV "
                                     << expected.size();
    }
    std::vector<uchar> out;
    std::string why;
    EXPECT_FALSE(png_frames::encode(cv::Mat(2, 2, CV_32FC1), out, &why));
    EXPECT_FALSE(why.empty());
}

// Damaged files come back empty with a reason, as OpenCV's reader gives
// nothing for them either.
TEST(PngFrames, DamagedFilesAreRefusedWithAReason) {
    TempDir dir;
    const std::string whole = (dir.path() / "whole.png").string();
    writeKind(whole, {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, 0}, 64, 48);
    const std::string bytes = readFile(whole);
    std::string flipped = bytes;
    flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x55);  // inside IDAT
    std::string badHeader = bytes;
    badHeader[20] = static_cast<char>(badHeader[20] ^ 1);  // the IHDR's CRC no longer matches
    std::string zeroWidth = bytes;
    zeroWidth[16] = zeroWidth[17] = zeroWidth[18] = zeroWidth[19] = 0;
    const std::pair<const char*, std::string> cases[] = {
        {"cut in the pixels", bytes.substr(0, bytes.size() / 2)},
        {"cut in the header", bytes.substr(0, 20)},
        {"only the signature", bytes.substr(0, 8)},
        {"pixels damaged", flipped},
        {"header damaged", badHeader},
        {"no width", zeroWidth},
        {"not a PNG", "GIF89a not a png at all"},
        {"empty", ""},
    };
    for (const auto& [name, content] : cases) {
        const std::string path = (dir.path() / "case.png").string();
        writeFile(path, content);
        std::string why;
        EXPECT_TRUE(png_frames::readBgr(path, &why).empty()) << name;
        EXPECT_FALSE(why.empty()) << name;
        EXPECT_TRUE(cv::imread(path, cv::IMREAD_COLOR).empty()) << name << ": OpenCV reads it";
    }
}

}  // namespace
