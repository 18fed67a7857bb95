#include "braw/Errors.hpp"
#include "braw/ExrWriter.hpp"

#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfTimeCode.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "exrwriter-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::uint16_t bits(half h) { return h.bits(); }

// A small frame whose pixels differ in every channel.
std::vector<Imf::Rgba> test_pixels(int w, int h) {
    std::vector<Imf::Rgba> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto& p = px[static_cast<std::size_t>(y) * w + x];
            p.r = half(0.25f * x);
            p.g = half(0.5f * y);
            p.b = half(static_cast<float>(x + y));
            p.a = half(1.0f);
        }
    return px;
}

struct ReadBack {
    Imf::Header header;
    std::vector<Imf::Rgba> pixels;
};

ReadBack read_back(const fs::path& file) {
    Imf::RgbaInputFile in(file.c_str());
    const auto dw = in.dataWindow();
    const int w = dw.max.x - dw.min.x + 1;
    const int h = dw.max.y - dw.min.y + 1;
    ReadBack rb{in.header(), std::vector<Imf::Rgba>(static_cast<std::size_t>(w) * h)};
    in.setFrameBuffer(rb.pixels.data() - dw.min.x - static_cast<std::ptrdiff_t>(dw.min.y) * w, 1, w);
    in.readPixels(dw.min.y, dw.max.y);
    return rb;
}

TEST(ExrWriter, WritesHalfRgbaWithWindowsLineOrderAndAlwaysPresentAttributes) {
    TempDir dir;
    const int w = 5, h = 3;
    const auto px = test_pixels(w, h);
    braw::ExrMetadata md;
    md.frame_rate = 25.0f;
    braw::ClearErrors();
    ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, md, (dir / "a.exr").string(), Imf::NO_COMPRESSION));
    EXPECT_FALSE(braw::HasError());

    const auto rb = read_back(dir / "a.exr");
    const auto& hd = rb.header;
    EXPECT_EQ(hd.dataWindow().min, Imath::V2i(0, 0));
    EXPECT_EQ(hd.dataWindow().max, Imath::V2i(w - 1, h - 1));
    EXPECT_EQ(hd.displayWindow(), hd.dataWindow());
    EXPECT_EQ(hd.lineOrder(), Imf::INCREASING_Y);
    EXPECT_EQ(hd.compression(), Imf::NO_COMPRESSION);
    EXPECT_FLOAT_EQ(hd.pixelAspectRatio(), 1.0f);
    EXPECT_FLOAT_EQ(hd.screenWindowWidth(), 1.0f);
    EXPECT_EQ(hd.screenWindowCenter(), Imath::V2f(0, 0));

    std::vector<std::string> channels;
    for (auto it = hd.channels().begin(); it != hd.channels().end(); ++it) {
        channels.emplace_back(it.name());
        EXPECT_EQ(it.channel().type, Imf::HALF) << it.name();
    }
    EXPECT_EQ(channels, (std::vector<std::string>{"A", "B", "G", "R"}));

    ASSERT_TRUE(Imf::hasFramesPerSecond(hd));
    EXPECT_EQ(Imf::framesPerSecond(hd).n, 25);
    EXPECT_EQ(Imf::framesPerSecond(hd).d, 1u);
    ASSERT_TRUE(Imf::hasIsoSpeed(hd));
    EXPECT_EQ(Imf::isoSpeed(hd), 0.0f);
    EXPECT_FALSE(Imf::hasTimeCode(hd));
    EXPECT_FALSE(Imf::hasExpTime(hd));
    EXPECT_FALSE(Imf::hasAperture(hd));
    EXPECT_FALSE(Imf::hasFocus(hd));

    ASSERT_EQ(rb.pixels.size(), px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
        EXPECT_EQ(bits(rb.pixels[i].r), bits(px[i].r)) << i;
        EXPECT_EQ(bits(rb.pixels[i].g), bits(px[i].g)) << i;
        EXPECT_EQ(bits(rb.pixels[i].b), bits(px[i].b)) << i;
        EXPECT_EQ(bits(rb.pixels[i].a), 0x3C00) << i;
    }
}

TEST(ExrWriter, EveryCompressionNameIsWrittenAndReadBack) {
    TempDir dir;
    const int w = 40, h = 20; // a few blocks for the block-based codecs
    const auto px = test_pixels(w, h);
    const char* names[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
    const Imf::Compression expected[] = {
        Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION,   Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
        Imf::PIZ_COMPRESSION, Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION,
        Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};
    for (int i = 0; i < 10; ++i) {
        const auto c = braw::compression_from_name(names[i]);
        ASSERT_TRUE(c.has_value()) << names[i];
        EXPECT_EQ(*c, expected[i]);
        EXPECT_EQ(static_cast<int>(*c), i);
        const auto file = dir / (std::string(names[i]) + ".exr");
        ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, {}, file.string(), *c));
        const auto rb = read_back(file);
        EXPECT_EQ(rb.header.compression(), expected[i]) << names[i];
        // Lossless codecs give back the exact halves.
        if (i <= 4) {
            for (std::size_t k = 0; k < px.size(); ++k)
                ASSERT_EQ(bits(rb.pixels[k].b), bits(px[k].b)) << names[i] << " " << k;
        }
    }
}

TEST(ExrWriter, CompressionNamesAreExactAndCaseSensitive) {
    for (const char* bad : {"ZIP", "Zip", "zip ", " zip", "", "?", "zip16", "b44A"})
        EXPECT_FALSE(braw::compression_from_name(bad).has_value()) << '"' << bad << '"';
}

TEST(ExrWriter, CompressionListHasSixteenLines) {
    const std::string text = braw::kCompressionListText;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
    EXPECT_TRUE(text.starts_with("Compression Options\nnone   no compression.\n"));
    EXPECT_TRUE(text.ends_with("       than dwaa compression.\n"));
}

// One table for every metadata text: what goes in, which attribute comes out.
struct MetaCase {
    const char* name;
    float fps;
    const char* shutter;
    const char* focal;
    const char* aperture;
    const char* timecode;
    // Expectations; NaN means "attribute absent".
    float exp_time;
    float aperture_value;
    float focus;
    int tc[4]; // hours, minutes, seconds, frame; -1 = absent
};

const float kAbsent = std::numeric_limits<float>::quiet_NaN();

const MetaCase kMetaCases[] = {
    {"all", 24.0f, "180\xC2\xB0", "35mm", "f2.8", "01:02:03:04", 180.0f / (24.0f * 360.0f), 2.8f, 0.035f, {1, 2, 3, 4}},
    {"short_timecode", 24.0f, "", "", "", "1:02:03:04", kAbsent, kAbsent, kAbsent, {-1}},
    {"dropframe_separator", 24.0f, "", "", "", "01:02:03;04", kAbsent, kAbsent, kAbsent, {-1}},
    {"hour_out_of_range", 24.0f, "", "", "", "25:00:00:00", kAbsent, kAbsent, kAbsent, {-1}},
    {"frame_out_of_range", 24.0f, "", "", "", "01:00:00:30", kAbsent, kAbsent, kAbsent, {-1}},
    {"shutter_without_degree", 24.0f, "180", "", "", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"shutter_zero", 24.0f, "0\xC2\xB0", "", "", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"fps_zero", 0.0f, "180\xC2\xB0", "", "", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"shutter_fraction", 25.0f, "172.8\xC2\xB0", "", "", "", 172.8f / (25.0f * 360.0f), kAbsent, kAbsent, {-1}},
    {"aperture_slash", 24.0f, "", "", "f/2.8", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"aperture_capital", 24.0f, "", "", "F2.8", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"aperture_trailing", 24.0f, "", "", "f2.8 T", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"aperture_bare_f", 24.0f, "", "", "f", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"aperture_whole", 24.0f, "", "", "f11", "", kAbsent, 11.0f, kAbsent, {-1}},
    {"focus_blank", 24.0f, "", "35 mm", "", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"focus_two_chars", 24.0f, "", "mm", "", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"focus_no_number", 24.0f, "", "xmm", "", "", kAbsent, kAbsent, kAbsent, {-1}},
    {"focus_long", 24.0f, "", "105mm", "", "", kAbsent, kAbsent, 0.105f, {-1}},
    {"timecode_max", 24.0f, "", "", "", "23:59:59:29", kAbsent, kAbsent, kAbsent, {23, 59, 59, 29}},
};

class ExrMetadataAttributes : public ::testing::TestWithParam<MetaCase> {};

TEST_P(ExrMetadataAttributes, AddsOnlyWellFormedAttributes) {
    const auto& c = GetParam();
    TempDir dir;
    const auto px = test_pixels(2, 2);
    braw::ExrMetadata md;
    md.frame_rate = c.fps;
    md.iso = 800;
    md.shutter_value = c.shutter;
    md.focal_length = c.focal;
    md.aperture = c.aperture;
    md.timecode = c.timecode;
    braw::ClearErrors();
    const auto file = dir / "m.exr";
    ASSERT_TRUE(braw::WriteRawFrame(px.data(), 2, 2, md, file.string(), Imf::ZIP_COMPRESSION));
    EXPECT_FALSE(braw::HasError()) << "a malformed text never fails a write";
    const auto hd = read_back(file).header;

    ASSERT_TRUE(Imf::hasIsoSpeed(hd));
    EXPECT_EQ(Imf::isoSpeed(hd), 800.0f);
    ASSERT_TRUE(Imf::hasFramesPerSecond(hd));

    auto check = [](bool has, float got, float want, const char* what) {
        if (std::isnan(want)) {
            EXPECT_FALSE(has) << what;
        } else {
            EXPECT_TRUE(has) << what;
            if (has) {
                EXPECT_FLOAT_EQ(got, want) << what;
            }
        }
    };
    check(Imf::hasExpTime(hd), Imf::hasExpTime(hd) ? Imf::expTime(hd) : 0.0f, c.exp_time, "expTime");
    check(Imf::hasAperture(hd), Imf::hasAperture(hd) ? Imf::aperture(hd) : 0.0f, c.aperture_value,
          "aperture");
    check(Imf::hasFocus(hd), Imf::hasFocus(hd) ? Imf::focus(hd) : 0.0f, c.focus, "focus");

    if (c.tc[0] < 0) {
        EXPECT_FALSE(Imf::hasTimeCode(hd));
    } else {
        ASSERT_TRUE(Imf::hasTimeCode(hd));
        const auto tc = Imf::timeCode(hd);
        EXPECT_EQ(tc.hours(), c.tc[0]);
        EXPECT_EQ(tc.minutes(), c.tc[1]);
        EXPECT_EQ(tc.seconds(), c.tc[2]);
        EXPECT_EQ(tc.frame(), c.tc[3]);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ExrMetadataAttributes, ::testing::ValuesIn(kMetaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExrWriter, ExposureIsComputedInSinglePrecision) {
    TempDir dir;
    const auto px = test_pixels(1, 1);
    braw::ExrMetadata md;
    md.frame_rate = 24.0f;
    md.shutter_value = "180\xC2\xB0";
    ASSERT_TRUE(braw::WriteRawFrame(px.data(), 1, 1, md, (dir / "e.exr").string(), Imf::NO_COMPRESSION));
    const float want = 180.0f / (24.0f * 360.0f);
    EXPECT_EQ(Imf::expTime(read_back(dir / "e.exr").header), want);
    EXPECT_NEAR(want, 1.0 / 48.0, 1e-9);
}

TEST(ExrWriter, FrameRateIsGuessedExactly) {
    TempDir dir;
    const auto px = test_pixels(1, 1);
    struct {
        float fps;
        int n;
        unsigned d;
    } cases[] = {{23.976f, 24000, 1001}, {29.97f, 30000, 1001}, {30.0f, 30, 1}, {0.0f, 0, 1}};
    for (const auto& c : cases) {
        braw::ExrMetadata md;
        md.frame_rate = c.fps;
        const auto file = dir / "f.exr";
        ASSERT_TRUE(braw::WriteRawFrame(px.data(), 1, 1, md, file.string(), Imf::NO_COMPRESSION));
        const auto r = Imf::framesPerSecond(read_back(file).header);
        EXPECT_EQ(r.n, c.n) << c.fps;
        EXPECT_EQ(r.d, c.d) << c.fps;
    }
}

TEST(ExrWriter, UnwritableFolderQueuesBothMessagesAndReturnsFalse) {
    TempDir dir;
    const auto px = test_pixels(2, 2);
    braw::ClearErrors();
    EXPECT_FALSE(braw::WriteRawFrame(px.data(), 2, 2, {}, (dir / "missing/sub/x.exr").string(),
                                     Imf::NO_COMPRESSION));
    const auto errors = braw::QueuedErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Failed to write OpenEXR file for frame");
    EXPECT_FALSE(errors[1].empty());
    EXPECT_TRUE(braw::HasError());
    braw::ClearErrors();
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> hidden_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("."))
            names.push_back(e.path().filename().string());
    return names;
}

// The writer hands our own buffer to OpenEXR's frame buffer and writes through
// its own stream: the file must be byte for byte what OpenEXR's RGBA writer
// makes of the same pixels and header.
TEST(ExrWriter, FilesAreByteForByteOpenExrsOwnRgbaFiles) {
    TempDir dir;
    const int w = 67, h = 35; // more than one block of every compression
    const auto px = test_pixels(w, h);
    braw::ExrMetadata md;
    md.frame_rate = 24.0f;
    md.iso = 400;
    for (const char* name : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}) {
        const Imf::Compression c = *braw::compression_from_name(name);
        const fs::path ours = dir / (std::string(name) + "_ours.exr");
        const fs::path theirs = dir / (std::string(name) + "_theirs.exr");
        ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, md, ours.string(), c)) << name;
        Imf::Header header(w, h, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y, c);
        header.zipCompressionLevel() = braw::kZipLevel;
        Imf::addFramesPerSecond(header, Imf::Rational(24, 1));
        Imf::addIsoSpeed(header, 400.0f);
        {
            Imf::RgbaOutputFile out(theirs.c_str(), header, Imf::WRITE_RGBA, 0);
            out.setFrameBuffer(px.data(), 1, static_cast<std::size_t>(w));
            out.writePixels(h);
        }
        EXPECT_EQ(file_bytes(ours), file_bytes(theirs)) << name;
    }
    EXPECT_TRUE(hidden_names(dir.path()).empty());
}

// What ffmpeg decodes from our files: the same pixels, for the compressions
// whose speed the writer tunes.
TEST(ExrWriter, FfmpegReadsTheSamePixels) {
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const int w = 40, h = 37;
    const auto px = test_pixels(w, h);
    for (const char* name : {"none", "zips", "zip"}) {
        const fs::path file = dir / (std::string(name) + ".exr");
        ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, {}, file.string(), *braw::compression_from_name(name)));
        const std::string command =
            "ffmpeg -v error -i '" + file.string() + "' -f rawvideo -pix_fmt gbrapf32le -";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::vector<float> planes(static_cast<std::size_t>(4 * w * h));
        const std::size_t got = std::fread(planes.data(), sizeof(float), planes.size(), pipe);
        EXPECT_EQ(::pclose(pipe), 0) << name;
        ASSERT_EQ(got, planes.size()) << name;
        const std::size_t n = static_cast<std::size_t>(w * h);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(planes[i], static_cast<float>(px[i].g)) << name << " pixel " << i;
            ASSERT_EQ(planes[n + i], static_cast<float>(px[i].b)) << name << " pixel " << i;
            ASSERT_EQ(planes[2 * n + i], static_cast<float>(px[i].r)) << name << " pixel " << i;
            ASSERT_EQ(planes[3 * n + i], 1.0f) << name << " pixel " << i;
        }
    }
}

// A frame replaces an earlier file of its name only once it is whole; a
// failed write leaves the earlier file and no temporary behind, and names
// the file with the system's reason.
TEST(ExrWriter, EarlierFileIsReplacedOnlyByAWholeFrame) {
    TempDir dir;
    const auto px = test_pixels(4, 3);
    const fs::path name = dir / "frame_01001.exr";
    std::ofstream(name) << "earlier";
    braw::ClearErrors();
    // An impossible size fails inside OpenEXR, after the temporary was made.
    EXPECT_FALSE(braw::WriteRawFrame(px.data(), 4, -3, {}, name.string(), Imf::ZIP_COMPRESSION));
    EXPECT_EQ(file_bytes(name), "earlier");
    EXPECT_TRUE(hidden_names(dir.path()).empty());
    braw::ClearErrors();

    ASSERT_TRUE(braw::WriteRawFrame(px.data(), 4, 3, {}, name.string(), Imf::ZIP_COMPRESSION));
    EXPECT_EQ(read_back(name).pixels.size(), 12u);
    EXPECT_TRUE(hidden_names(dir.path()).empty());

    // A folder in the frame's place: the rename fails.
    fs::create_directory(dir / "frame_01002.exr");
    EXPECT_FALSE(braw::WriteRawFrame(px.data(), 4, 3, {}, (dir / "frame_01002.exr").string(), Imf::NO_COMPRESSION));
    EXPECT_EQ(braw::QueuedErrors(),
              (std::vector<std::string>{"Failed to write OpenEXR file for frame",
                                        "Cannot write file '" + (dir / "frame_01002.exr").string() +
                                            "': Is a directory"}));
    EXPECT_TRUE(hidden_names(dir.path()).empty());
    braw::ClearErrors();
}

// Float-to-half as OpenEXR converts: round to nearest even, overflow to
// infinity of the same sign, NaN stays NaN, tiny values become denormals or
// signed zero. Checked through the whole path: conversion, file, reader.
TEST(ExrWriter, HalfRoundingMatchesOpenExr) {
    struct {
        float in;
        std::uint16_t out;
    } cases[] = {
        {1.0f, 0x3C00},        {-2.0f, 0xC000},       {0.1f, 0x2E66},
        {65504.0f, 0x7BFF},    {65519.0f, 0x7BFF},    {65520.0f, 0x7C00},
        {70000.0f, 0x7C00},    {-70000.0f, 0xFC00},   {1e30f, 0x7C00},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {5.9604645e-8f, 0x0001}, // smallest half denormal
        {2.9802322e-8f, 0x0000}, // exactly half of it: ties to even -> 0
        {4.5e-8f, 0x0001},
        {6.097555e-5f, 0x03FF},  // largest denormal
        {6.1035156e-5f, 0x0400}, // smallest normal
        {1e-10f, 0x0000},        {-1e-10f, 0x8000},     {-0.0f, 0x8000},
        {1.0009766f, 0x3C01},    {1.00048828125f, 0x3C00}, // tie -> even
        {1.00146484375f, 0x3C02}, // tie -> even (up)
        {std::numeric_limits<float>::denorm_min(), 0x0000},
    };
    const std::size_t n = std::size(cases);
    std::vector<float> planes(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        planes[i] = cases[i].in;         // green
        planes[n + i] = -cases[i].in;    // blue
        planes[2 * n + i] = cases[i].in; // red
    }
    std::vector<Imf::Rgba> px(n);
    braw::rgba_from_gbr_planes(planes.data(), px.data(), n);
    TempDir dir;
    ASSERT_TRUE(braw::WriteRawFrame(px.data(), static_cast<int>(n), 1, {}, (dir / "h.exr").string(),
                                    Imf::ZIP_COMPRESSION));
    const auto rb = read_back(dir / "h.exr");
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(bits(rb.pixels[i].r), cases[i].out) << cases[i].in;
        EXPECT_EQ(bits(rb.pixels[i].g), cases[i].out) << cases[i].in;
        EXPECT_EQ(bits(rb.pixels[i].b), cases[i].out ^ 0x8000) << cases[i].in;
        EXPECT_EQ(bits(rb.pixels[i].a), 0x3C00);
        EXPECT_EQ(bits(rb.pixels[i].r), bits(half(cases[i].in))) << "same as Imath";
    }

    // NaN keeps being a NaN, of either sign.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float g[3] = {nan, -nan, 0.0f};
    Imf::Rgba p;
    braw::rgba_from_gbr_planes(g, &p, 1);
    EXPECT_TRUE(p.g.isNan());
    EXPECT_TRUE(p.b.isNan());
    EXPECT_EQ(bits(p.r), 0x0000);
}

// Float bit patterns for the conversion tests: seeded random ones, then the
// half range's edges, ties and denormals of both signs; and the same without
// NaN, so that the whole range is also seen batched.
struct BitPatterns {
    std::vector<std::uint32_t> all, finite;
};

BitPatterns conversion_patterns(std::uint32_t state) {
    BitPatterns p;
    for (int i = 0; i < 30000; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        p.all.push_back(state);
    }
    for (std::uint32_t base : {0x477FE000u, 0x477FF000u, 0x38800000u, 0x33800000u, 0x33000000u, 0x3F801000u,
                               0x7F800000u, 0x7FC00000u, 0x7F800001u, 0x00000001u, 0x00000000u})
        for (std::uint32_t d = 0; d < 64; ++d)
            for (std::uint32_t sign : {0u, 0x80000000u})
                p.all.push_back((base + d) | sign);
    for (auto v : p.all)
        if ((v & 0x7F800000u) != 0x7F800000u || (v & 0x007FFFFFu) == 0)
            p.finite.push_back(v);
    return p;
}

// Every float bit pattern class, in blocks long enough for any batched path:
// the planes conversion must give Imath's halves bit for bit.
TEST(ExrWriter, PlaneConversionMatchesImathForAnyBitPattern) {
    const auto [patterns, finite] = conversion_patterns(20250420u);
    for (const auto* set : {&patterns, &finite}) {
        // Odd lengths leave a tail after any batch.
        const std::size_t n = set->size() / 3;
        std::vector<float> planes(3 * n);
        std::memcpy(planes.data(), set->data(), planes.size() * sizeof(float));
        std::vector<Imf::Rgba> out(n);
        braw::rgba_from_gbr_planes(planes.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(bits(out[i].g), bits(half(planes[i]))) << std::hex << (*set)[i];
            ASSERT_EQ(bits(out[i].b), bits(half(planes[n + i]))) << std::hex << (*set)[n + i];
            ASSERT_EQ(bits(out[i].r), bits(half(planes[2 * n + i]))) << std::hex << (*set)[2 * n + i];
            ASSERT_EQ(bits(out[i].a), 0x3C00);
        }
    }
}

// A line from interleaved floats: the channels in name order, each a run of
// the line's halves, alpha 1.0, overflow to infinity.
TEST(ExrWriter, InterleavedRgbLineHoldsTheChannelsInNameOrder) {
    const float rgb[6] = {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 65520.0f};
    std::uint16_t line[8] = {};
    braw::scan_line_from_interleaved_rgb(rgb, reinterpret_cast<char*>(line), 2);
    const std::uint16_t want[8] = {0x3C00, 0x3C00,                        // A
                                   bits(half(3.0f)), 0x7C00,              // B
                                   bits(half(2.0f)), bits(half(0.5f)),    // G
                                   bits(half(1.0f)), bits(half(-1.0f))};  // R
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(line[i], want[i]) << i;
}

TEST(ExrWriter, FileNamesHaveAtLeastFiveDigits) {
    EXPECT_EQ(braw::ExrFrameFileName("/out/", "frame_", 1001), "/out/frame__01001.exr");
    EXPECT_EQ(braw::ExrFrameFileName("/out/", "shot", 7), "/out/shot_00007.exr");
    EXPECT_EQ(braw::ExrFrameFileName("/o/", "p", 101000), "/o/p_101000.exr");
    EXPECT_EQ(braw::ExrFrameFileName("/o/", "", 18446744073709551615ull),
              "/o/_18446744073709551615.exr");
}

TEST(FrameBuffer, GrowsToExactSizeAndNeverShrinks) {
    braw::HalfRgbaBuffer buf;
    EXPECT_EQ(buf.capacity, 0u);
    ASSERT_TRUE(buf.ensure(12));
    EXPECT_EQ(buf.capacity, 12u);
    const auto* first = buf.data.get();
    ASSERT_TRUE(buf.ensure(6));
    EXPECT_EQ(buf.capacity, 12u);
    EXPECT_EQ(buf.data.get(), first);
    ASSERT_TRUE(buf.ensure(20));
    EXPECT_EQ(buf.capacity, 20u);

    braw::FrameBuffer<float> floats;
    ASSERT_TRUE(floats.ensure(5, true));
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(floats.data[i], 0.0f);
}

} // namespace

namespace {

// Every attribute a frame can carry, so that the header written next to the
// writer's own scan lines is the whole of it.
braw::ExrMetadata full_metadata() {
    braw::ExrMetadata md;
    md.frame_rate = 23.976f;
    md.iso = 800;
    md.shutter_value = "172.8\xC2\xB0";
    md.focal_length = "35mm";
    md.aperture = "f2.8";
    md.timecode = "01:02:03:04";
    return md;
}

// What OpenEXR's own RGBA writer makes of `pixels` under the header of `ours`.
std::string openexr_bytes(const fs::path& ours, const Imf::Rgba* pixels, int w, int h, const fs::path& theirs) {
    const Imf::Header header = Imf::RgbaInputFile(ours.c_str()).header();
    {
        Imf::RgbaOutputFile out(theirs.c_str(), header, Imf::WRITE_RGBA, 0);
        out.setFrameBuffer(pixels, 1, static_cast<std::size_t>(w));
        out.writePixels(h);
    }
    return file_bytes(theirs);
}

} // namespace

// Without compression the writer lays out the file itself: at every width
// (a tail after the batched pixels, a line longer than the write buffer) the
// bytes are OpenEXR's own.
TEST(ExrWriter, UncompressedFilesAreOpenExrsOwnAtEverySize) {
    TempDir dir;
    const std::pair<int, int> sizes[] = {{1, 1}, {7, 3}, {8, 2}, {9, 4}, {67, 35}, {140000, 2}};
    for (const auto& [w, h] : sizes) {
        const auto px = test_pixels(w, h);
        const fs::path ours = dir / "ours.exr";
        ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, full_metadata(), ours.string(), Imf::NO_COMPRESSION));
        EXPECT_EQ(file_bytes(ours), openexr_bytes(ours, px.data(), w, h, dir / "theirs.exr")) << w << "x" << h;
        const ReadBack rb = read_back(ours);
        ASSERT_TRUE(rb.header.findTypedAttribute<Imf::TimeCodeAttribute>("timeCode"));
        EXPECT_EQ(rb.header.typedAttribute<Imf::TimeCodeAttribute>("timeCode").value().hours(), 1);
    }
    EXPECT_TRUE(hidden_names(dir.path()).empty());
}

// Lines made from float rows as they are written give the file the halves
// converted first would give, bit for bit, whatever the floats hold.
TEST(ExrWriter, LinesFromFloatRowsMatchConvertedPixels) {
    TempDir dir;
    const auto [patterns, finite] = conversion_patterns(4242u);
    const int w = 37; // batches and a tail on every row
    const int h = static_cast<int>(patterns.size() / (3 * w));
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<float> planes(3 * n);
    std::memcpy(planes.data(), patterns.data(), planes.size() * sizeof(float));
    std::vector<Imf::Rgba> px(n);
    braw::rgba_from_gbr_planes(planes.data(), px.data(), n);
    const fs::path converted = dir / "converted.exr", lines = dir / "lines.exr";
    ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, full_metadata(), converted.string(), Imf::NO_COMPRESSION));
    const auto row = [&](int plane, std::size_t y) { return planes.data() + plane * n + y * w; };
    ASSERT_EQ(braw::WriteUncompressedFrame(
                  [&](std::size_t y, char* line) {
                      braw::scan_line_from_gbr_rows(row(0, y), row(1, y), row(2, y), line, w);
                      return true;
                  },
                  w, h, full_metadata(), lines.string()),
              braw::WriteOutcome::Written);
    EXPECT_EQ(file_bytes(lines), file_bytes(converted));
}

// A source that gives up (its input cut short) leaves no file and no
// temporary, keeps an earlier file of the name, and adds no message of the
// writer's to the source's own.
TEST(ExrWriter, StoppedSourceLeavesNothingBehind) {
    TempDir dir;
    const fs::path name = dir / "frame_01001.exr";
    std::ofstream(name) << "earlier";
    braw::ClearErrors();
    const auto px = test_pixels(16, 9);
    const auto outcome = braw::WriteUncompressedFrame(
        [&](std::size_t y, char* line) {
            if (y == 5) {
                braw::SetError("input cut short");
                return false;
            }
            braw::scan_line_from_rgba(px.data() + y * 16, line, 16);
            return true;
        },
        16, 9, {}, name.string());
    EXPECT_EQ(outcome, braw::WriteOutcome::SourceFailed);
    EXPECT_EQ(braw::QueuedErrors(), std::vector<std::string>{"input cut short"});
    EXPECT_EQ(file_bytes(name), "earlier");
    EXPECT_TRUE(hidden_names(dir.path()).empty());
    braw::ClearErrors();

    // A write failure is the writer's, with WriteRawFrame's messages.
    fs::create_directory(dir / "frame_01002.exr");
    EXPECT_EQ(braw::WriteUncompressedFrame([](std::size_t, char*) { return true; }, 4, 3, {},
                                           (dir / "frame_01002.exr").string()),
              braw::WriteOutcome::WriteFailed);
    EXPECT_EQ(braw::QueuedErrors().size(), 2u);
    braw::ClearErrors();
}

// A line made from interleaved floats holds Imath's halves, channel by
// channel, for every bit pattern and at every alignment of a batch.
TEST(ExrWriter, LineFromInterleavedRgbMatchesImathForAnyBitPattern) {
    const auto [patterns, finite] = conversion_patterns(31337u);
    for (const auto* set : {&patterns, &finite})
        for (std::size_t skip : {0u, 1u, 2u}) {
            const std::size_t w = (set->size() - skip) / 3 - 1; // a tail after the last batch
            std::vector<float> rgb(3 * w);
            std::memcpy(rgb.data(), set->data() + skip, rgb.size() * sizeof(float));
            std::vector<char> line(8 * w);
            braw::scan_line_from_interleaved_rgb(rgb.data(), line.data(), w);
            const auto at = [&](int channel, std::size_t x) { // channels in name order A, B, G, R
                std::uint16_t v;
                std::memcpy(&v, line.data() + 2 * (channel * w + x), 2);
                return v;
            };
            for (std::size_t x = 0; x < w; ++x) {
                ASSERT_EQ(at(3, x), bits(half(rgb[3 * x]))) << std::hex << (*set)[skip + 3 * x];
                ASSERT_EQ(at(2, x), bits(half(rgb[3 * x + 1])));
                ASSERT_EQ(at(1, x), bits(half(rgb[3 * x + 2])));
                ASSERT_EQ(at(0, x), 0x3C00);
            }
        }
}

// A frame held as scan-line chunks gives, with every compression, the file
// the same pixels give as RGBA.
TEST(ExrWriter, ChunkFramesGiveTheFilesOfRgbaFrames) {
    TempDir dir;
    const int w = 67, h = 35; // more than one block of every compression
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const auto [patterns, finite] = conversion_patterns(2718u);
    std::vector<float> rgb(3 * n);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        std::memcpy(&rgb[i], &patterns[i % patterns.size()], sizeof(float));
    std::vector<Imf::Rgba> px(n);
    for (std::size_t i = 0; i < n; ++i)
        px[i] = Imf::Rgba(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 1.0f);
    braw::ScanLineFrameBuffer chunks;
    ASSERT_TRUE(chunks.ensure(h * braw::scan_line_chunk_bytes(w)));
    for (int y = 0; y < h; ++y)
        braw::scan_line_from_interleaved_rgb(rgb.data() + 3 * std::size_t(y) * w,
                                             chunks.data.get() + y * braw::scan_line_chunk_bytes(w) + 8, w);
    for (const char* name : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}) {
        const Imf::Compression c = *braw::compression_from_name(name);
        const fs::path chunked = dir / (std::string(name) + "_chunks.exr");
        const fs::path rgba = dir / (std::string(name) + "_rgba.exr");
        ASSERT_TRUE(braw::WriteScanLineFrame(chunks.data.get(), w, h, full_metadata(), chunked.string(), c)) << name;
        ASSERT_TRUE(braw::WriteRawFrame(px.data(), w, h, full_metadata(), rgba.string(), c)) << name;
        EXPECT_TRUE(file_bytes(chunked) == file_bytes(rgba)) << name;
    }
    EXPECT_TRUE(hidden_names(dir.path()).empty());
}
