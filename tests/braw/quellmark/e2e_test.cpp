// quellmark end to end: generated clips through the program, files checked
// with OpenEXR's reader.
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <Imath/half.h>

#include <algorithm>
#include <cmath>

#include "braw/sdk/clip_format.hpp"
#include "tests/braw/quellmark/helpers.hpp"
#include "tools/braw_synth/pattern.hpp"
#include "support/param_name.hpp"

namespace {

using namespace qm_test;

// Substring test on captured output. An empty `part` always matches, and `FaultCase::printed`
// defaults to "" for exactly that reason: cases that print nothing of their own pass that check.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds the expected names in order: prefix, "_", the number zero-padded to five digits, ".exr".
// For example, numbered("A001", 1001, 2) gives A001_01001.exr and A001_01002.exr. Numbers above
// 99999 simply grow wider, so 101001 gives _101001.exr, as the long-clip test expects.
std::vector<std::string> numbered(const std::string& prefix, int first, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char buf[64];
        // %05d pads but never truncates, and 64 bytes holds "_", any int and ".exr", so the name
        // is never cut.
        std::snprintf(buf, sizeof buf, "_%05d.exr", first + i);
        names.push_back(prefix + buf);
    }
    return names;
}

// The layer's box filter: a float sum in row order, divided by the count.
float scaled_sample(std::uint32_t w, std::uint32_t h, unsigned s, std::uint32_t ox, std::uint32_t oy,
                    std::uint32_t c, std::uint64_t frame) {
    // Averages the pattern over the s-by-s source block of output pixel (ox, oy). It adds row by
    // row in float, in the same order the layer is described to use, so the float before rounding
    // to half matches exactly. For example, with w=19, s=4 and ox=1, it sums x 4..7 over y 0..3
    // and divides by 16.
    float sum = 0.0f;
    unsigned n = 0;
    // The min() clamps only when the output is held at one pixel because w or h is below s. In
    // every other case ox < w/s, so the block lies wholly inside the frame. Source columns past
    // (w/s)*s are never sampled; at w=19 and s=8, columns 16 to 18 are dropped.
    for (std::uint32_t y = oy * s; y < std::min(h, (oy + 1) * s); ++y)
        for (std::uint32_t x = ox * s; x < std::min(w, (ox + 1) * s); ++x, ++n) sum += braw_synth::sample(x, y, c, frame);
    return sum / static_cast<float>(n);
}

// Every pixel of the file against the pattern of `frame` at scale `s`.
void expect_pixels(const fs::path& file, std::uint32_t w, std::uint32_t h, unsigned s, std::uint64_t frame) {
    Imf::RgbaInputFile in(file.c_str());
    const auto dw = in.dataWindow();
    // The expected output size is the source size divided by s, rounded down but never below 1.
    // For example, 19x10 at s=8 gives 2x1, and at s=4 gives 4x2.
    const std::uint32_t ow = std::max(1u, w / s), oh = std::max(1u, h / s);
    // The data window is inclusive at both ends, hence the +1. These are ASSERTs because the
    // buffer below is sized from ow and oh, so reading a file of another size must not go on.
    ASSERT_EQ(dw.max.x - dw.min.x + 1, int(ow)) << file;
    ASSERT_EQ(dw.max.y - dw.min.y + 1, int(oh)) << file;
    std::vector<Imf::Rgba> px(std::size_t(ow) * oh);
    // The Rgba frame buffer takes strides in pixels: one pixel along a row, ow pixels from row to
    // row.
    in.setFrameBuffer(px.data(), 1, ow);
    in.readPixels(dw.min.y, dw.max.y);
    for (std::uint32_t y = 0; y < oh; ++y)
        for (std::uint32_t x = 0; x < ow; ++x) {
            const Imf::Rgba& p = px[std::size_t(y) * ow + x];
            // Each expected channel is the float average converted to half. It is then compared
            // bit for bit, not within a tolerance, so any change to the layer's summing order or
            // rounding shows up here.
            const half want[3] = {half(scaled_sample(w, h, s, x, y, 0, frame)),
                                  half(scaled_sample(w, h, s, x, y, 1, frame)),
                                  half(scaled_sample(w, h, s, x, y, 2, frame))};
            // An ASSERT failing inside this void helper returns from the helper only. The calling
            // test goes on, so a loop over frames still checks the remaining files.
            ASSERT_EQ(p.r.bits(), want[0].bits()) << file << " at " << x << "," << y;
            ASSERT_EQ(p.g.bits(), want[1].bits()) << file << " at " << x << "," << y;
            ASSERT_EQ(p.b.bits(), want[2].bits()) << file << " at " << x << "," << y;
            // 0x3C00 is 1.0 in half precision: every pixel must be fully opaque.
            ASSERT_EQ(p.a.bits(), 0x3C00) << file;
        }
}

using Quellmark = ScratchTest;

// Four 9x5 frames give four files numbered from 1001. Clip frame f must land in file 1001+f,
// unscaled, and nothing at all goes to standard output.
TEST_F(Quellmark, WritesEveryFrameNumberedFrom1001WithPatternPixels) {
    synth(dir_ / "A001.braw", {"--frames", "4", "--width", "9", "--height", "5"});
    const Result r = quellmark({"A001.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir_ / "out"), numbered("A001", 1001, 4));
    // numbered(..., 1)[0] is just the single name of file 1001+f.
    for (int f = 0; f < 4; ++f) expect_pixels(dir_ / "out" / numbered("A001", 1001 + f, 1)[0], 9, 5, 1, f);
    EXPECT_TRUE(contains(r.err, "Default thread count "));
    EXPECT_TRUE(contains(r.err, "Transcoding 1 file from folder " + dir_.string() + "/\n"));
    EXPECT_TRUE(contains(r.err, "Decode options \"Linear\" \"ACES AP1\" \"Disabled\"\n"));
    EXPECT_TRUE(contains(r.err, "frame rate 24\n"));
    EXPECT_TRUE(contains(r.err, "Transcoded  File:    1 of    1 A001.braw  100% OK\n"));
    EXPECT_TRUE(contains(r.err, "*************** elapsed secs "));
    EXPECT_EQ(r.out, "");
}

// One -s/-e selection on a 12-frame clip. The fields are the expected first file number and file
// count, and the clip frame that must fill the first file.
struct RangeCase {
    std::vector<std::string> options;
    int first_number, count;
    std::uint64_t first_frame;
};

class QuellmarkRange : public ScratchTest, public ::testing::WithParamInterface<RangeCase> {};

// Whatever frame the range starts at, its first file is numbered 1001. Only that first file's
// pixels are compared, against first_frame.
TEST_P(QuellmarkRange, NumbersTheRangeFrom1001) {
    const RangeCase& c = GetParam();
    synth(dir_ / "c.braw", {"--frames", "12", "--width", "3", "--height", "2"});
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"c.braw", "out"});
    const Result r = quellmark(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir_ / "out"), numbered("c", c.first_number, c.count));
    // The guard leaves out the pixel check for a case that expects no files.
    if (c.count > 0) expect_pixels(dir_ / "out" / numbered("c", 1001, 1)[0], 3, 2, 1, c.first_frame);
}

// Worked cases on a 12-frame clip (frames 0 to 11). -s 10 gives frames 10 and 11, so 2 files. -e 5
// gives frames 0 to 5, so 6 files. -s 3 -e 4 gives 2 files starting at frame 3. -e 100000 lies
// past the clip and still yields all 12. -s 11 -e 11 gives one file holding frame 11.
INSTANTIATE_TEST_SUITE_P(StartEnd, QuellmarkRange,
                         ::testing::Values(RangeCase{{}, 1001, 12, 0}, RangeCase{{"-s", "10"}, 1001, 2, 10},
                                           RangeCase{{"-e", "5"}, 1001, 6, 0},
                                           RangeCase{{"-s", "3", "-e", "4"}, 1001, 2, 3},
                                           RangeCase{{"-e", "100000"}, 1001, 12, 0},
                                           RangeCase{{"-s", "11", "-e", "11"}, 1001, 1, 11}),
                         [](const auto& info) { return test_support::param_name(info.param.options); });

// A start after the end is refused as a usage error before any clip is
// opened: no status 0 for a run that wrote nothing.
TEST_F(Quellmark, EndBeforeStartIsRefusedBeforeAnyClip) {
    synth(dir_ / "c.braw", {"--frames", "10"});
    // The second range has only a negative end, which already lies before the default start frame.
    for (const auto& range : {std::vector<std::string>{"-s", "5", "-e", "2"}, std::vector<std::string>{"-e", "-4"}}) {
        auto args = range;
        args.insert(args.end(), {"c.braw", "out"});
        const Result r = quellmark(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, " specified with -s option is after end frame ")) << r.err;
        EXPECT_FALSE(contains(r.err, "Transcoded  File:")) << r.err;
        // The refusal prints the usage text on standard output, while the reason goes to standard
        // error.
        EXPECT_TRUE(r.out.starts_with("usage: quellmark ")) << r.out;
        // Not even the output folder is made: the refusal comes before any output is touched.
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
}

// A clip whose header holds no frames says so, instead of a range of
// [0, 18446744073709551615].
TEST_F(Quellmark, ClipWithNoFramesSaysSo) {
    synth(dir_ / "c.braw", {"--frames", "0"});
    const Result r = quellmark({"c.braw", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Transcoded  File:    1 of    1 c.braw    0% FAIL\nError: Clip " +
                                    (dir_ / "c.braw").string() + " holds no frames\n\n"))
        << r.err;
    // 18446744073709551615 is 2^64-1, the value a "last frame" of count minus one would wrap to
    // for a count of 0. Compare the [0, 99] range given for 100 frames further down.
    EXPECT_FALSE(contains(r.err, "18446744073709551615")) << r.err;
    EXPECT_TRUE(files_in(dir_ / "out").empty());
}

// Every file carries the clip's frame rate: one that is not a finite number
// above 0 (or too large for the attribute) fails the clip before any frame.
struct RateCase {
    // The parameter's name, used as the test name.
    const char* name;
    const char* fps;  // braw_synth's --fps
    // How the program prints the rate, which need not be the text given to braw_synth: 1e30 prints
    // as 1e+30.
    const char* shown;
    const char* reason;
};

class QuellmarkClipRate : public ScratchTest, public ::testing::WithParamInterface<RateCase> {};

// The rate is checked before any frame is decoded, so the clip reports 0% and the output folder
// stays empty.
TEST_P(QuellmarkClipRate, IsRefusedBeforeAnyFrame) {
    const RateCase& c = GetParam();
    synth(dir_ / "c.braw", {"--frames", "2", "--fps", c.fps});
    const Result r = quellmark({"c.braw", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: Clip " + (dir_ / "c.braw").string() + " has frame rate " + c.shown + ": " +
                                    c.reason + "\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "c.braw    0% FAIL\n")) << r.err;
    EXPECT_TRUE(files_in(dir_ / "out").empty());
}

// The first four cases are refused as not finite or not above 0. 1e30 is finite and positive, but
// too large for the OpenEXR attribute, so it fails with its own reason.
INSTANTIATE_TEST_SUITE_P(
    Rates, QuellmarkClipRate,
    ::testing::Values(RateCase{"nan", "nan", "nan", "a frame rate must be a finite number above 0"},
                      RateCase{"negative", "-25", "-25", "a frame rate must be a finite number above 0"},
                      RateCase{"zero", "0", "0", "a frame rate must be a finite number above 0"},
                      RateCase{"infinite", "inf", "inf", "a frame rate must be a finite number above 0"},
                      RateCase{"huge", "1e30", "1e+30", "too large for the frame rate of an OpenEXR file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Quiet runs print no summary line, so the errors of a failed clip are
// headed by its name; the good clips around it are still written.
TEST_F(Quellmark, QuietFolderRunNamesTheClipThatFailed) {
    fs::create_directory(dir_ / "in");
    synth(dir_ / "in" / "a.braw", {"--frames", "2"});
    // A text file with the clip extension, which cannot open as a clip.
    std::ofstream(dir_ / "in" / "b.braw") << "not a clip at all";
    const Result r = quellmark({"-q", "in", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Clip " + (dir_ / "in" / "b.braw").string() +
                                    " failed:\nError: Failed to open IBlackmagicRawClip!\n\n"))
        << r.err;
    // Under -q a good clip leaves no line of its own, so its name never appears.
    EXPECT_FALSE(contains(r.err, "a.braw")) << r.err;
    // The failed clip does not stop the good clip beside it from writing both its frames.
    EXPECT_EQ(files_in(dir_ / "out"), numbered("a", 1001, 2));
}

// A clip of 100 frames has valid frames 0 to 99, so -s 100 is one past the end. The message gives
// the range as [0, count-1].
TEST_F(Quellmark, StartAtFrameCountFailsWithTheValidRange) {
    synth(dir_ / "c.braw", {"--frames", "100", "--width", "1", "--height", "1"});
    const Result r = quellmark({"-s", "100", "c.braw", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: Invalid frame 100 specified to decode. Must be in range [0, 99]\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Transcoded  File:    1 of    1 c.braw    0% FAIL\n")) << r.err;
    EXPECT_TRUE(files_in(dir_ / "out").empty());
}

TEST_F(Quellmark, HeaderCarriesTimecodeRateAndCameraMetadata) {
    // The shutter is given as an angle, 172.8 followed by a degree sign. ISO, timecode, focal
    // length and aperture are the camera metadata the header must carry.
    synth(dir_ / "m.braw", {"--frames", "3", "--fps", "23.976", "--iso", "1250", "--timecode", "10:20:30:05",
                            "--shutter", "172.8\xC2\xB0", "--focal", "50mm", "--aperture", "f4"});
    // With -s 2 the first file m_01001.exr holds clip frame 2, and its header is checked.
    const Result r = quellmark({"-s", "2", "m.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "frame rate 23.976\n")) << r.err;
    Imf::RgbaInputFile in((dir_ / "out" / "m_01001.exr").c_str());
    const Imf::Header& h = in.header();
    ASSERT_TRUE(Imf::hasTimeCode(h));
    EXPECT_EQ(Imf::timeCode(h).hours(), 10);
    EXPECT_EQ(Imf::timeCode(h).minutes(), 20);
    EXPECT_EQ(Imf::timeCode(h).seconds(), 30);
    // The timecode's frame field is 7: the clip's 10:20:30:05 plus the start frame 2. The timecode
    // follows the frame written, not the clip's first frame.
    EXPECT_EQ(Imf::timeCode(h).frame(), 7);
    ASSERT_TRUE(Imf::hasFramesPerSecond(h));
    // 23.976 is stored as the exact NTSC rational 24000/1001, not as a rounded value.
    EXPECT_EQ(Imf::framesPerSecond(h).n, 24000);
    EXPECT_EQ(Imf::framesPerSecond(h).d, 1001u);
    ASSERT_TRUE(Imf::hasExpTime(h));
    // The exposure time is derived from the shutter angle as angle / (fps × 360). Here 172.8 /
    // (23.976 × 360) ≈ 0.02002 seconds.
    EXPECT_FLOAT_EQ(Imf::expTime(h), 172.8f / (23.976f * 360.0f));
    ASSERT_TRUE(Imf::hasIsoSpeed(h));
    EXPECT_EQ(Imf::isoSpeed(h), 1250.0f);
    ASSERT_TRUE(Imf::hasAperture(h));
    EXPECT_FLOAT_EQ(Imf::aperture(h), 4.0f);
    ASSERT_TRUE(Imf::hasFocus(h));
    // 50mm arrives as 0.05, the millimetres divided by 1000.
    EXPECT_FLOAT_EQ(Imf::focus(h), 0.05f);
    // With no -c option, files are written uncompressed.
    EXPECT_EQ(h.compression(), Imf::NO_COMPRESSION);
}

TEST_F(Quellmark, MissingMetadataLeavesItsAttributesOut) {
    synth(dir_ / "m.braw",
          {"--frames", "1", "--iso", "0", "--timecode", "", "--shutter", "", "--focal", "", "--aperture", ""});
    const Result r = quellmark({"-c", "zip", "m.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    Imf::RgbaInputFile in((dir_ / "out" / "m_01001.exr").c_str());
    const Imf::Header& h = in.header();
    EXPECT_FALSE(Imf::hasTimeCode(h));
    EXPECT_FALSE(Imf::hasExpTime(h));
    EXPECT_FALSE(Imf::hasAperture(h));
    EXPECT_FALSE(Imf::hasFocus(h));
    ASSERT_TRUE(Imf::hasIsoSpeed(h));
    // An ISO of 0 is still written, as 0, unlike the empty text fields, whose attributes are left
    // out altogether.
    EXPECT_EQ(Imf::isoSpeed(h), 0.0f);
    EXPECT_TRUE(Imf::hasFramesPerSecond(h));
    EXPECT_EQ(h.compression(), Imf::ZIP_COMPRESSION);
    // 8 by 6 is the size braw_synth makes when no --width or --height is given, as this check
    // assumes.
    expect_pixels(dir_ / "out" / "m_01001.exr", 8, 6, 1, 0);
}

class QuellmarkScale : public ScratchTest, public ::testing::WithParamInterface<unsigned> {};

// The 19x10 clip is chosen so that neither side divides by 4 or 8, which exercises the dropped
// edge columns and rows. File s_01002.exr holds clip frame 1.
TEST_P(QuellmarkScale, ResolutionScaleReallyScales) {
    const unsigned s = GetParam();
    synth(dir_ / "s.braw", {"--frames", "2", "--width", "19", "--height", "10"});
    const Result r = quellmark({"-r", std::to_string(s), "s.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_pixels(dir_ / "out" / "s_01002.exr", 19, 10, s, 1);
}

INSTANTIATE_TEST_SUITE_P(Scales, QuellmarkScale, ::testing::Values(1u, 2u, 4u, 8u),
                         [](const auto& info) { return "r" + std::to_string(info.param); });

TEST_F(Quellmark, FolderOfClipsWritesEachUnderItsOwnPrefix) {
    fs::create_directory(dir_ / "clips");
    synth(dir_ / "clips" / "A.braw", {"--frames", "2"});
    synth(dir_ / "clips" / "B.braw", {"--frames", "3"});
    std::ofstream(dir_ / "clips" / "notes.txt") << "not a clip";
    // With only the folder given, the files are written into that same folder.
    const Result r = quellmark({"clips"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto expected = numbered("A", 1001, 2);
    for (auto& n : numbered("B", 1001, 3)) expected.push_back(n);
    // The clips and notes.txt stay in the folder beside the new files. notes.txt is not counted as
    // a clip: the run reports 2 files.
    expected.insert(expected.end(), {"A.braw", "B.braw", "notes.txt"});
    // Sorted, so the expected list compares in the same order as the listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir_ / "clips"), expected);
    EXPECT_TRUE(contains(r.err, "Transcoding 2 files from folder " + (dir_ / "clips").string() + "/\n"));
    EXPECT_TRUE(contains(r.err, " of    2 A.braw  100% OK\n")) << r.err;
    EXPECT_TRUE(contains(r.err, " of    2 B.braw  100% OK\n")) << r.err;
}

// Only the last extension is removed: take.2.braw gives the prefix take.2, and a name with no
// extension is used whole.
TEST_F(Quellmark, PrefixIsTheClipNameWithoutItsLastExtension) {
    synth(dir_ / "take.2.braw", {"--frames", "1"});
    synth(dir_ / "noext", {"--frames", "1"});
    ASSERT_EQ(quellmark({"take.2.braw", "out"}).status, 0);
    ASSERT_EQ(quellmark({"noext", "out"}).status, 0);
    // Both runs write into the same folder, and neither run's file replaces the other's.
    EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"noext_01001.exr", "take.2_01001.exr"}));
}

TEST_F(Quellmark, PrefixAndPipeOutput) {
    synth(dir_ / "A001.braw", {"--frames", "2"});
    // -p replaces the clip name as the prefix.
    Result r = quellmark({"-p", "shot", "A001.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir_ / "out"), numbered("shot", 1001, 2));
    fs::create_directory(dir_ / "cwd");
    // With the output argument "pipe", the files go to the working directory. "pipe" is put in
    // front of the clip name: pipeA001_01001.exr.
    r = quellmark({(dir_ / "A001.braw").string(), "pipe"}, "", dir_ / "cwd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir_ / "cwd"), numbered("pipeA001", 1001, 2));
}

TEST_F(Quellmark, QuietModeKeepsOnlyDecodeOptionsRateAndErrors) {
    synth(dir_ / "q.braw", {"--frames", "2"});
    const Result r = quellmark({"-q", "q.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Under -q, standard error holds exactly these two lines and nothing else.
    EXPECT_EQ(r.err, "Decode options \"Linear\" \"ACES AP1\" \"Disabled\"\nframe rate 24\n");
    EXPECT_EQ(files_in(dir_ / "out").size(), 2u);
}

TEST_F(Quellmark, ClipMetadataModeSetsNoDecodeOptions) {
    synth(dir_ / "q.braw", {"--frames", "1", "--header-faults", "0x1"});
    // The clip cannot give its processing attributes, which -m never asks for.
    const Result r = quellmark({"-m", "-h", "1", "q.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "Decode options"));
    EXPECT_EQ(files_in(dir_ / "out").size(), 1u);
}

TEST_F(Quellmark, GamutAndLutModeAreHandedOverByName) {
    synth(dir_ / "q.braw", {"--frames", "1"});
    // -h 12 and -i 0 appear in the options line under the names shown below, not as the numbers
    // given.
    const Result r = quellmark({"-h", "12", "-i", "0", "q.braw", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Decode options \"Linear\" \"DaVinci Wide Gamut\" \"Embedded\"\n")) << r.err;
}

TEST_F(Quellmark, MissingFrameLeavesAGapAndIsNoError) {
    // Clip frame 2 is marked missing in the clip.
    synth(dir_ / "g.braw", {"--frames", "4", "--frame-faults", "2:" + std::to_string(clip_format::kMissing)});
    const Result r = quellmark({"g.braw", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The skipped frame leaves a gap in the numbering: file 01003 is absent, and clip frame 3
    // still goes to 01004 (the pixel check below confirms it). The status stays 0.
    EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"g_01001.exr", "g_01002.exr", "g_01004.exr"}));
    EXPECT_TRUE(contains(r.err, "g.braw  100% - Done with 1 frames skipped\n")) << r.err;
    expect_pixels(dir_ / "out" / "g_01004.exr", 8, 6, 1, 3);
}

TEST_F(Quellmark, DeviceMemoryFrameIsCopiedButNotWritten) {
    // Frame 1 arrives in device memory, so file 01002 is never written, and the run still ends
    // with status 0.
    synth(dir_ / "g.braw", {"--frames", "3", "--frame-faults", "1:" + std::to_string(clip_format::kDeviceMemory)});
    const Result r = quellmark({"g.braw", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"g_01001.exr", "g_01003.exr"}));
}

// Every frame that is not written although nothing failed is named, with
// the file it would have been, quiet or not; the close counts them: the
// summary line, or under -q a line of its own (there is no summary then).
struct SkipCase {
    const char* name;
    std::vector<std::string> options;
    // Each entry is "frame:bits", passed as its own --frame-faults option.
    std::vector<std::string> faults;  // --frame-faults values
    std::vector<std::string> files;
    // One expected warning per skipped frame, in the order they must appear.
    std::vector<std::string> warnings;  // after "Warning: <clip>: "
    // The line that must directly follow the warnings: the summary line, or under -q the count
    // line.
    std::string closing;
};

class QuellmarkSkip : public ScratchTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(QuellmarkSkip, NamesEachSkippedFrameAndCountsThem) {
    const SkipCase& c = GetParam();
    std::vector<std::string> synth_options{"--width", "32", "--height", "18", "--frames", "12"};
    for (const auto& f : c.faults) {
        synth_options.push_back("--frame-faults");
        synth_options.push_back(f);
    }
    synth(dir_ / "ff.braw", synth_options);
    std::vector<std::string> args = c.options;
    args.push_back("ff.braw");
    // The trailing slash shows that the OUT/ placeholder is filled with the folder and a single
    // slash.
    args.push_back("out/");
    const Result r = quellmark(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir_ / "out"), c.files);
    // CLIP and OUT/ stand for the clip's and the output folder's paths.
    const auto fill = [&](std::string text) {
        // Only the first occurrence of each mark is replaced. Each warning names the clip once and
        // the output folder once.
        for (const auto& [mark, path] : {std::pair{std::string("CLIP"), (dir_ / "ff.braw").string()},
                                          std::pair{std::string("OUT/"), (dir_ / "out").string() + "/"}})
            if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), path);
        return text;
    };
    std::string want;
    for (const auto& w : c.warnings) want += fill("Warning: CLIP: " + w + "\n");
    // The warnings must appear back to back, in the listed order, directly before the closing
    // line, not merely somewhere in the output.
    EXPECT_TRUE(contains(r.err, want + fill(c.closing))) << r.err;
}

// The fault bits as decimal text, for the "frame:bits" values.
const std::string kMissingBits = std::to_string(clip_format::kMissing);
const std::string kDeviceBits = std::to_string(clip_format::kDeviceMemory);

// Worked cases. In the quiet case, frame 5 is missing, so file 01006 is absent: 11 of 12 frames
// written. In the second case, -s 1 -e 5 maps frames 1 to 5 onto files 01001 to 01005. The faults
// are given for frames 4 then 2, yet the warnings must come in frame order, 2 then 4, leaving
// 01001, 01003 and 01005.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuellmarkSkip,
    ::testing::Values(
        SkipCase{"QuietRunNamesTheFrame",
                 {"-q"},
                 {"5:" + kMissingBits},
                 {"ff_01001.exr", "ff_01002.exr", "ff_01003.exr", "ff_01004.exr", "ff_01005.exr", "ff_01007.exr",
                  "ff_01008.exr", "ff_01009.exr", "ff_01010.exr", "ff_01011.exr", "ff_01012.exr"},
                 {"frame 5 could not be read and was skipped: OUT/ff_01006.exr was not written"},
                 "Warning: CLIP: 1 frame skipped, 11 of 12 frames written\n"},
        SkipCase{"SummaryCountsThemInFrameOrder",
                 {"-s", "1", "-e", "5"},
                 {"4:" + kDeviceBits, "2:" + kMissingBits},
                 {"ff_01001.exr", "ff_01003.exr", "ff_01005.exr"},
                 {"frame 2 could not be read and was skipped: OUT/ff_01002.exr was not written",
                  "frame 4 came in GPU memory, which this build does not write, and was skipped: "
                  "OUT/ff_01004.exr was not written"},
                 "Transcoded  File:    1 of    1 ff.braw  100% - Done with 2 frames skipped\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The default end frame stops a run on a long clip: a clip of 100,005
// frames of one pixel is written as 100,001 files, then a warning (quiet or
// not) says what was written and how to write the rest, and the status is 1.
// The run it advises writes the rest beside them, replacing none.
TEST_F(Quellmark, LongClipStopsAtTheDefaultEndAndSaysHowToWriteTheRest) {
#if defined(__SANITIZE_THREAD__)
    // Two minutes of 100,000 frames under ThreadSanitizer would add nothing
    // to the stop's own threaded test (QuellmarkEnd, in process).
    GTEST_SKIP() << "run end to end in the other builds";
#endif
    // 100005 frames of one pixel each. This is the smallest clip that runs past the default end
    // frame with a few frames left over.
    synth(dir_ / "long.braw", {"--frames", "100005", "--width", "1", "--height", "1"});
    // Frames 0 to 100000 are written, which is 100001 files, 01001 to 101001 (1001 + 100000).
    // Frames 100001 to 100004 are left, and the status is 1.
    const Result r = quellmark({"-q", "long.braw", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string clip = (dir_ / "long.braw").string();
    EXPECT_TRUE(contains(r.err, "Warning: " + clip +
                                    " holds 100005 frames, more than this run writes: it stopped at frame 100000 (the "
                                    "default end frame, -e 100000) after writing 100001 frames, long_01001.exr to "
                                    "long_101001.exr in " +
                                    (dir_ / "out").string() +
                                    "\nWarning: frames 100001 to 100004 were not written; to write them, run again "
                                    "with -s 100001 -e 100004 into another folder or with another prefix (-p): each "
                                    "run numbers its files from 01001, so the same folder and prefix would replace "
                                    "these files\n"))
        << r.err;
    EXPECT_EQ(files_in(dir_ / "out").size(), 100001u);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "long_101001.exr"));
    // The first file's time is kept so the advised second run can be shown to leave it untouched.
    const auto written = fs::last_write_time(dir_ / "out" / "long_01001.exr");

    // The advised run writes frames 100001 to 100004 as rest_01001 to rest_01004. The other prefix
    // keeps it from clashing with the long_ files.
    const Result rest = quellmark({"-q", "-s", "100001", "-e", "100004", "-p", "rest", "long.braw", "out"});
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_FALSE(contains(rest.err, "Warning")) << rest.err;
    // 100001 + 4 = 100005 files: none replaced, none missing.
    EXPECT_EQ(files_in(dir_ / "out").size(), 100005u);
    EXPECT_EQ(fs::last_write_time(dir_ / "out" / "long_01001.exr"), written);
    // rest_01004.exr is the fourth frame of that run, clip frame 100001 + 3 = 100004.
    expect_pixels(dir_ / "out" / "rest_01004.exr", 1, 1, 1, 100004);
}

struct FaultCase {
    const char* name;
    // Selects whether the bits go to --header-faults, or to --frame-faults as "1:bits".
    bool header;               // header bits, else bits of frame 1
    std::uint32_t bits;
    std::vector<std::string> messages;  // queued, in order
    // Text that must appear somewhere on standard error. The empty default always matches.
    const char* printed = "";           // a text of its own on standard error
};

class QuellmarkFault : public ScratchTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault fails its clip with the expected messages; the run goes on with
// the next clip, which is written, and ends with status 1.
TEST_P(QuellmarkFault, FailsTheClipAndGoesOn) {
    const FaultCase& c = GetParam();
    fs::create_directory(dir_ / "in");
    const std::string bits = std::to_string(c.bits);
    synth(dir_ / "in" / "bad.braw",
          {"--frames", "4", c.header ? "--header-faults" : "--frame-faults", c.header ? bits : "1:" + bits});
    synth(dir_ / "in" / "good.braw", {"--frames", "2"});
    const Result r = quellmark({"in", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string queued;
    for (const auto& m : c.messages) queued += "Error: " + m + "\n";
    EXPECT_TRUE(contains(r.err, "bad.braw  ")) << r.err;
    // The queued messages follow the FAIL line directly, one "Error:" line each in order, and end
    // with a blank line.
    EXPECT_TRUE(contains(r.err, "% FAIL\n" + queued + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, c.printed)) << r.err;
    EXPECT_TRUE(contains(r.err, "good.braw  100% OK\n")) << r.err;
    const auto files = files_in(dir_ / "out");
    // Exactly one copy of each of good's two files, whatever the failed clip left behind.
    EXPECT_TRUE(std::count(files.begin(), files.end(), "good_01001.exr") == 1 &&
                std::count(files.begin(), files.end(), "good_01002.exr") == 1);
}

using namespace clip_format;
// Header faults fail the clip before decoding. For Gamma and Gamut, `printed` is the part of the
// Decode options line that still appears. Most frame faults are queued only as the read or
// processing phase failing, FrameAttributes adds its own line first, and ReadJob and ReadSubmit
// carry their own message.
INSTANTIATE_TEST_SUITE_P(
    Switches, QuellmarkFault,
    ::testing::Values(
        FaultCase{"NoClipAttributes", true, kNoProcessingAttributes,
                  {"Failed to get IBlackmagicRawClipProcessingAttributes interface"}},
        FaultCase{"Gamma", true, kGammaRejected, {"Failed to set AttributeGamma"}, "Decode options \"Linear\" "},
        FaultCase{"Gamut", true, kGamutRejected, {"Failed to set AttributeGamut"}, "\"Linear\" \"ACES AP1\" "},
        FaultCase{"LutMode", true, kLutModeRejected, {"Failed to set 3DLUT disabled"}},
        FaultCase{"FrameCount", true, kNoFrameCount, {"Failed to get clip frame count!"}},
        FaultCase{"FrameRate", true, kNoFrameRate, {"Failed to get frameRate metadata", "Failed to get clip metadata!"}},
        FaultCase{"ReadFails", false, kReadFails, {"Decode read phase failed"}},
        FaultCase{"FrameAttributes", false, kNoFrameAttributes,
                  {"Failed to get IBlackmagicRawFrameProcessingAttributes interface", "Decode read phase failed"}},
        FaultCase{"Iso", false, kNoIso, {"Decode read phase failed"}},
        FaultCase{"Timecode", false, kNoTimecode, {"Decode read phase failed"}},
        FaultCase{"Metadata", false, kNoMetadata, {"Decode read phase failed"}},
        FaultCase{"Format", false, kFormatRejected, {"Decode read phase failed"}},
        FaultCase{"Scale", false, kScaleRejected, {"Decode read phase failed"}},
        FaultCase{"ProcessJob", false, kNoProcessJob, {"Decode read phase failed"}},
        FaultCase{"ProcessSubmit", false, kProcessSubmitFails, {"Decode read phase failed"}},
        FaultCase{"ProcessFails", false, kProcessFails, {"Decode processing phase failed"}},
        FaultCase{"ImageQuery", false, kImageQueryFails, {"Decode processing phase failed"}},
        FaultCase{"ReadJob", false, kNoReadJob, {"Failed to create IBlackmagicRawJob!"}},
        FaultCase{"ReadSubmit", false, kReadSubmitFails, {"Failed to submit IBlackmagicRawJob!"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Quellmark, DamagedClipFailsToOpen) {
    fs::create_directory(dir_ / "in");
    // A three-frame clip cut short by the --cut option, which must fail to open just like the text
    // file beside it.
    synth(dir_ / "in" / "cut.braw", {"--frames", "3", "--cut", "5"});
    std::ofstream(dir_ / "in" / "text.braw") << "not a clip at all";
    const Result r = quellmark({"in", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "cut.braw    0% FAIL\nError: Failed to open IBlackmagicRawClip!\n\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "text.braw    0% FAIL\nError: Failed to open IBlackmagicRawClip!\n\n")) << r.err;
}

TEST_F(Quellmark, HeaderWhoseFrameSizeWrapsFailsToOpen) {
    // 2^31 x 2^31 pixels: a frame record of 3 x 2^64 + 136 bytes, which
    // wraps to 136 in 64 bits and would pass for this 184-byte file.
    auto bytes = clip_format::encode_header({1u << 31, 1u << 31, 24.0f, 1, 0});
    // resize pads with zeros to 184 bytes, the size the wrapped 136-byte record would pass for.
    bytes.resize(184, 0);
    std::ofstream(dir_ / "wrap.braw", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const Result r = quellmark({"wrap.braw", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Error: Failed to open IBlackmagicRawClip!\n")) << r.err;
}

TEST_F(Quellmark, ThreeFailedClipsInARowAbortTheRun) {
    fs::create_directory(dir_ / "in");
    // Four files that cannot open as clips.
    for (const char* n : {"a", "b", "c", "d"}) std::ofstream(dir_ / "in" / (std::string(n) + ".braw")) << "junk";
    const Result r = quellmark({"-q", "in", "out"});
    EXPECT_EQ(r.status, 1);
    const std::string open_failed = "Error: Failed to open IBlackmagicRawClip!\n\n";
    std::size_t count = 0;
    // Counts every "Failed to open" block. Exactly three are expected: the fourth clip is never
    // tried.
    for (std::size_t p = r.err.find(open_failed); p != std::string::npos; p = r.err.find(open_failed, p + 1)) ++count;
    EXPECT_EQ(count, 3u) << r.err;
    // The abort line comes right after the third failure's message and ends the output.
    EXPECT_TRUE(r.err.ends_with(open_failed + "Transcoding aborted due to error count\n")) << r.err;
}

TEST_F(Quellmark, AGoodClipResetsTheRunOfFailures) {
    // Listing order is the folder's: put one good clip among failing ones and
    // check that an abort never happens with fewer than three failures in a row.
    fs::create_directory(dir_ / "in");
    // Two failing clips and one good one. In any listing order, at most two failures come in a
    // row.
    for (const char* n : {"a", "b"}) std::ofstream(dir_ / "in" / (std::string(n) + ".braw")) << "junk";
    synth(dir_ / "in" / "g.braw", {"--frames", "1"});
    const Result r = quellmark({"-q", "in", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.err, "Transcoding aborted due to error count")) << r.err;
    // The good clip is written whatever its place in the listing.
    EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"g_01001.exr"}));
}

struct SetupCase {
    const char* faults;
    const char* text;  // as printed
};

class QuellmarkSetup : public ScratchTest, public ::testing::WithParamInterface<SetupCase> {};

// Each case sets BRAW_SDK_FAULTS in the program's environment. Every setup fault ends the run
// before the "Transcoding" line, with status 1 and no files.
TEST_P(QuellmarkSetup, FailedSetUpEndsTheRunBeforeAnyClip) {
    synth(dir_ / "c.braw", {"--frames", "1"});
    const Result r = quellmark({"c.braw", "out"}, std::string("BRAW_SDK_FAULTS=") + GetParam().faults);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(GetParam().text)) << r.err;
    EXPECT_FALSE(contains(r.err, "Transcoding 1 file"));
    EXPECT_TRUE(files_in(dir_ / "out").empty());
}

// The last two setup failures are printed in a form of their own: a blank line, then the message,
// with no "Error:" in front.
INSTANTIATE_TEST_SUITE_P(
    Faults, QuellmarkSetup,
    ::testing::Values(SetupCase{"search", "Error: Failed to create IBlackmagicRawFactory!\n\n"},
                      SetupCase{"codec", "Error: Failed to create IBlackmagicRaw!\n\n"},
                      SetupCase{"config", "Error: Failed to get IBlackmagicRawConfiguration!\n\n"},
                      SetupCase{"pipeline", "Error: Failed to get pipeline parameters!\n\n"},
                      SetupCase{"cputhreads", "Error: Failed SetCPUThreads!\n\n"},
                      SetupCase{"callback", "Error: Failed to set IBlackmagicRawCallback!\n\n"},
                      SetupCase{"configex", "\nFailed to get IBlackmagicRawConfigurationEx!\n"},
                      SetupCase{"resmgr", "\nFailed to get IBlackmagicRawResourceManager!\n"}),
    [](const auto& info) { return std::string(info.param.faults); });

TEST_F(Quellmark, FactoryFallsBackToTheLibrariesFolder) {
    fs::create_directories(dir_ / "Libraries");
    fs::create_directories(dir_ / "x" / "y");
    synth(dir_ / "c.braw", {"--frames", "1"});
    // The run starts from x/y with a Libraries folder at dir_, and full paths are passed because
    // the working directory changed. With the first lookup faulted by "search", the factory is
    // still found and the clip written.
    Result r = quellmark({(dir_ / "c.braw").string(), (dir_ / "out").string()}, "BRAW_SDK_FAULTS=search", dir_ / "x" / "y");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir_ / "out"), (std::vector<std::string>{"c_01001.exr"}));
    // Adding the "path" fault takes away the fallback too, so creating the factory fails and the
    // run ends with status 1.
    r = quellmark({(dir_ / "c.braw").string(), (dir_ / "out").string()}, "BRAW_SDK_FAULTS=search,path", dir_ / "x" / "y");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: Failed to create IBlackmagicRawFactory!\n")) << r.err;
}

TEST_F(Quellmark, PipelinePreparationFailureSkipsTheClipWithoutSummary) {
    fs::create_directory(dir_ / "in");
    for (const char* n : {"a", "b", "c", "d"}) synth(dir_ / "in" / (std::string(n) + ".braw"), {"--frames", "1"});
    // Every clip fails pipeline preparation, and no summary line is printed for any of them. With
    // four clips, the third failure in a row aborts the run.
    const Result r = quellmark({"in", "out"}, "BRAW_SDK_FAULTS=prepare");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.err, "Transcoded  File:")) << r.err;
    EXPECT_TRUE(contains(r.err, "Error: Failed to clear cached resources\n\nTranscoding aborted due to error count\n"))
        << r.err;
}

TEST_F(Quellmark, OverlongFileNameIsRefusedNotCut) {
    synth(dir_ / "c.braw", {"--frames", "2"});
    // 1020 bytes of prefix plus "_01001.exr" (10 bytes) is already 1030, more than the 1023
    // allowed.
    const std::string prefix(1020, 'p');
    const Result r = quellmark({"-p", prefix, "c.braw", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "is longer than 1023 bytes")) << r.err;
    // The name is refused whole, never shortened, so no file at all is written.
    EXPECT_TRUE(files_in(dir_ / "out").empty());
}

TEST_F(Quellmark, FailedWriteFailsTheClip) {
    synth(dir_ / "c.braw", {"--frames", "3"});
    // A folder where the second frame's file should go cannot be written.
    fs::create_directories(dir_ / "out" / "c_01002.exr");
    const Result r = quellmark({"c.braw", "out"});
    EXPECT_EQ(r.status, 1);
    // The write error carries the code the writer returned, printed as a number.
    EXPECT_TRUE(contains(r.err, "Error writing raw frame: -2147483640\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "% FAIL\nError: Failed to write OpenEXR file for frame\nError: ")) << r.err;
    // The first frame's file, written before the failure, stays in place.
    EXPECT_TRUE(fs::exists(dir_ / "out" / "c_01001.exr"));
}

// Many small frames with the layer's workers slowed at random: the callbacks,
// the ring and the writers must hand every frame over exactly once. Runs
// under ThreadSanitizer in the sanitizer build.
TEST_F(Quellmark, ManySmallFramesWithJitteredWorkers) {
    // 120 tiny frames so that many handovers happen quickly. BRAW_SDK_JITTER_US slows the layer's
    // workers at random to shuffle the order of callbacks.
    synth(dir_ / "many.braw", {"--frames", "120", "--width", "4", "--height", "3"});
    const Result r = quellmark({"-q", "many.braw", "out"}, "BRAW_SDK_JITTER_US=2000");
    ASSERT_EQ(r.status, 0) << r.err;
    // Exactly the 120 names, in sequence: no frame lost or written twice.
    EXPECT_EQ(files_in(dir_ / "out"), numbered("many", 1001, 120));
    // The first, a middle and the last frame are checked by pixels, so a frame landing in another
    // frame's file is caught.
    for (int f : {0, 57, 119}) expect_pixels(dir_ / "out" / numbered("many", 1001 + f, 1)[0], 4, 3, 1, f);
}

// An error mid-clip with frames still inside the SDK: the run must finish,
// and the next clip must be complete and undisturbed.
TEST_F(Quellmark, ErrorWithFramesInFlightNeitherHangsNorLeaks) {
    fs::create_directory(dir_ / "in");
    synth(dir_ / "in" / "a.braw",
          {"--frames", "40", "--width", "16", "--height", "16", "--frame-faults", "5:" + std::to_string(kReadFails)});
    synth(dir_ / "in" / "b.braw", {"--frames", "30", "--width", "4", "--height", "4"});
    const Result r = quellmark({"-q", "in", "out"}, "BRAW_SDK_JITTER_US=3000");
    EXPECT_EQ(r.status, 1) << r.err;
    const auto files = files_in(dir_ / "out");
    // All 30 frames of the next clip are written, whatever the failed clip left.
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& n) { return n.starts_with("b_"); }), 30);
    // b's first and last files hold b's own frames, not frames left over from a.
    for (int f : {0, 29}) expect_pixels(dir_ / "out" / numbered("b", 1001 + f, 1)[0], 4, 4, 1, f);
}

// A frame still being processed when its clip fails must end inside that
// clip: it may not land in the next clip's ring or counters.
TEST_F(Quellmark, SlowFrameOfAFailedClipEndsBeforeTheNextClip) {
    fs::create_directory(dir_ / "in");
    // Frame 0 is slow to process and frame 1 fails to read, so the clip fails while frame 0 is
    // still being processed.
    synth(dir_ / "in" / "a.braw", {"--frames", "4", "--frame-faults", "0:" + std::to_string(kSlowProcess),
                                   "--frame-faults", "1:" + std::to_string(kReadFails)});
    synth(dir_ / "in" / "b.braw", {"--frames", "6", "--width", "4", "--height", "4"});
    const Result r = quellmark({"in", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "b.braw  100% OK\n")) << r.err;
    const auto files = files_in(dir_ / "out");
    // All six frames of b are written despite a's slow frame still being in flight when b began.
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& n) { return n.starts_with("b_"); }), 6);
    // The slow frame was already inside the SDK: it is still written.
    EXPECT_EQ(std::count(files.begin(), files.end(), "a_01001.exr"), 1);
}

}  // namespace
