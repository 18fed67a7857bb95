// ferrowind end to end: the program run as a wrapper script would run it.

#include "braw/ferrowind.hpp"
#include "braw/ferrowind/frame_size.hpp"

#include "helpers.hpp"

#include <ImfHeader.h>
#include <ImfStandardAttributes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace {

using namespace fwtest;

// Runs the ferrowind program as a child process and checks its exit status, its standard output
// and error text, and the OpenEXR files it writes into a temporary folder. Tests feed it generated
// raw streams in one of three ways: as a file, on standard input (the input name "pipe"), or over
// a local TCP connection (the input name "tcp" with -x). Each written file is read back and its
// pixels are compared with the frame the stream held. Table-driven suites cover option refusals,
// file numbering from -s, -e and -o, runs that write no frame, and the limit of 100000 frames per
// run. The first usage line is kept here so a test can check the start of the usage text on its
// own.
const std::string kUsageFirstLine =
    "usage: ferrowind [-p prefix] [-r fps] [-c comp] [-x port] [-w width] [-h height] [-o offsetframenum] "
    "[-s startframe] [-e endframe] [-q] videoFile exrFolder\n";

// Every pixel of file `name` holds frame `f` of the generated stream.
void expect_frame(const fs::path& file, int f, int w = W, int h = H) {
    // Reads the file back through the helper. The size checks are ASSERTs, so a file of the wrong
    // size stops the function before the pixel loop can index past the image.
    const Image img = read_exr(file);
    ASSERT_EQ(img.width, w) << file;
    ASSERT_EQ(img.height, h) << file;
    // Walks the pixels as one flat index i over w*h. Expected channel index 0 is compared with
    // green, 1 with blue and 2 with red, so the stored channel order is part of what is tested.
    for (int i = 0; i < w * h; ++i) {
        const auto& p = img.pixels[static_cast<std::size_t>(i)];
        EXPECT_EQ(static_cast<float>(p.g), sample(f, 0, i)) << file << " pixel " << i;
        EXPECT_EQ(static_cast<float>(p.b), sample(f, 1, i)) << file << " pixel " << i;
        EXPECT_EQ(static_cast<float>(p.r), sample(f, 2, i)) << file << " pixel " << i;
        // Alpha is compared by its half-float bit pattern rather than as a float, so every pixel
        // must carry exactly that pattern, bit for bit.
        EXPECT_EQ(p.a.bits(), 0x3C00);
    }
}

// Builds expected file names from a prefix and frame numbers, each padded to at least five digits.
// With prefix "frame_" the number 1001 gives "frame__01001.exr": the doubled underscore is the
// prefix's own plus the separator in the format. Numbers wider than five digits print in full.
std::vector<std::string> numbered(const std::string& prefix, std::initializer_list<int> numbers) {
    std::vector<std::string> names;
    for (int n : numbers) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s_%05d.exr", prefix.c_str(), n);
        names.emplace_back(buf);
    }
    return names;
}

// With no arguments the program prints the usage to standard output and exits with status 1. The
// text must equal the library's usage constant, begin with the first line above, end with the -x
// description and hold exactly 12 line breaks.
TEST(FerrowindCli, NoArgumentsPrintsTheUsage) {
    TempDir dir;
    const auto r = run_ferrowind({}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ferrowind::kUsageText);
    EXPECT_TRUE(r.out.starts_with(kUsageFirstLine));
    EXPECT_TRUE(r.out.ends_with("        -x: tcp port to receive video data instead of filename. filename should be tcp\n"));
    EXPECT_EQ(count_of(r.out, "\n"), 12u);
}

// -c ? prints the compression list instead of the usage, still with status 1. This holds both when
// it stands alone and when a full set of other arguments and an input name follow it.
TEST(FerrowindCli, CompressionListInPlaceOfTheUsage) {
    TempDir dir;
    for (const auto& args : {std::vector<std::string>{"-c", "?"},
                             std::vector<std::string>{"-c", "?", "-w", "4", "-h", "2", "x.raw"}}) {
        const auto r = run_ferrowind(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, braw::kCompressionListText);
    }
}

// One row of the refusal table: a command line the program must reject, and the error it must
// print before the usage.
struct Refusal {
    const char* name;
    std::vector<std::string> args; // "@" stands for an existing raw file, "%" for the temp folder
    std::string message;           // the queued message; "" for the usage alone
};

class FerrowindRefusal : public ::testing::TestWithParam<Refusal> {};

// Each refusal runs with a one-frame raw file present in the temp folder, so a row naming "@"
// fails for its own reason and not for a missing input.
TEST_P(FerrowindRefusal, PrintsTheErrorAndTheUsageWithStatus1) {
    const auto& c = GetParam();
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 1));
    std::vector<std::string> args;
    // Rewrites placeholders. "@" becomes the raw file path, and a leading "%" becomes the temp
    // folder, so "%/out" turns into <temp>/out.
    for (auto a : c.args) {
        if (a == "@")
            a = (dir / "in.raw").string();
        else if (a.starts_with("%"))
            a = dir.path().string() + a.substr(1);
        args.push_back(a);
    }
    std::string message = c.message;
    // Replaces each "%" in the expected message with the temp folder path, so messages that quote
    // a path match what the program prints.
    for (auto pos = message.find('%'); pos != std::string::npos; pos = message.find('%', pos))
        message.replace(pos, 1, dir.path().string());
    const auto r = run_ferrowind(args, dir.path());
    EXPECT_EQ(r.status, 1);
    // A queued message prints as "Error: " plus the message and a blank line, then the usage. An
    // empty message means the usage alone, as for height_missing.
    const std::string errors = message.empty() ? "" : "Error: " + message + "\n\n";
    EXPECT_EQ(r.out, errors + ferrowind::kUsageText);
    // A refused command line must not write any EXR file into the temp folder.
    EXPECT_TRUE(exr_names(dir.path()).empty());
}

// Some rows give only an option, such as no_start with just -s. They expect that option's error
// rather than one about missing input and output names, so option values are checked before the
// count of remaining arguments. Rows that also give "@" and "%/out" show the option error still
// wins when the rest of the command line is complete.
const Refusal kRefusals[] = {
    {"exrfolder_missing", {"-w", "4", "-h", "2", "@"}, "exrfolder missing "},
    {"height_missing", {"-w", "1920", "@", "%/out"}, ""},
    // A size of 0 or less is refused with its reason, not the usage alone.
    {"width_zero", {"-w", "0", "-h", "2", "@", "%/out"}, "Invalid width '0' specified with -w option: a width must be at least 1"},
    {"width_negative", {"-w", "-4", "-h", "2", "@", "%/out"}, "Invalid width '-4' specified with -w option: a width must be at least 1"},
    {"height_zero", {"-w", "4", "-h", "0", "@", "%/out"}, "Invalid height '0' specified with -h option: a height must be at least 1"},
    {"height_below_one", {"-w", "4", "-h", "0.9", "@", "%/out"}, "Invalid height '0.9' specified with -h option: a height must be at least 1"},
    {"start_with_text", {"-s", "12x", "-w", "4", "-h", "2", "@", "%/out"}, "Invalid frame index '12x' specified with -s option"},
    {"end_with_text", {"-e", "1.5", "@", "%/out"}, "Invalid frame index '1.5' specified with -e option"},
    {"offset_with_text", {"-o", "x", "@", "%/out"}, "Invalid frame index 'x' specified with -o option"},
    {"f_checked", {"-f", "x"}, "Invalid frame index 'x' specified with -f option"},
    {"start_out_of_long", {"-s", "99999999999999999999"}, "Invalid frame index '99999999999999999999' specified with -s option: beyond the range of a 64-bit integer"},
    {"no_start", {"-s"}, "No frame specified with -s option"},
    {"no_end", {"-e"}, "No frame specified with -e option"},
    {"no_f", {"-f"}, "No frame specified with -f option"},
    {"no_offset", {"-o"}, "No frame specified with -o option"},
    {"no_width", {"-w"}, "No integer specified with -w option"},
    {"no_height", {"-h"}, "No integer specified with -h option"},
    {"no_port", {"-x"}, "No integer specified with -x option"},
    {"no_prefix", {"-p"}, "No prefix specified with -p option"},
    {"no_rate", {"-r"}, "No value specified with -r option"},
    {"no_compression", {"-c"}, "No compression method specified with -c option"},
    {"bad_compression", {"-c", "ZIP"}, "Invalid compression method 'ZIP' specified with -c option"},
    {"bad_width", {"-w", "12px"}, "Invalid width '12px' specified with -w option"},
    {"bad_height", {"-h", "abc"}, "Invalid height 'abc' specified with -h option"},
    {"bad_port", {"-x", "80a"}, "Invalid port '80a' specified with -x option"},
    {"port_beyond_16_bits", {"-x", "70000"}, "Invalid port '70000' specified with -x option: a port must be from 0 to 65535"},
    {"bad_rate", {"-r", "24fps"}, "Invalid framerate '24fps' specified with -r option"},
    // Every file carries the rate: it must be a finite number above 0 that
    // the frames-per-second attribute can hold.
    {"rate_nan", {"-r", "nan"}, "Invalid framerate 'nan' specified with -r option: a frame rate must be a finite number above 0"},
    {"rate_infinite", {"-r", "inf"}, "Invalid framerate 'inf' specified with -r option: a frame rate must be a finite number above 0"},
    {"rate_zero", {"-r", "0"}, "Invalid framerate '0' specified with -r option: a frame rate must be a finite number above 0"},
    {"rate_negative", {"-r", "-25"}, "Invalid framerate '-25' specified with -r option: a frame rate must be a finite number above 0"},
    {"rate_huge", {"-r", "1e30"}, "Invalid framerate '1e30' specified with -r option: too large for the frame rate of an OpenEXR file"},
    {"rate_tiny", {"-r", "1e-30"}, "Invalid framerate '1e-30' specified with -r option: too small for the frame rate of an OpenEXR file"},
    // Read in double precision: a value no float holds is too large or
    // too small, not "infinite" or "0".
    {"rate_beyond_float", {"-r", "1e300", "-w", "4", "-h", "2", "@", "%/out"},
     "Invalid framerate '1e300' specified with -r option: too large for the frame rate of an OpenEXR file"},
    {"rate_below_float", {"-r", "1e-310", "-w", "4", "-h", "2", "@", "%/out"},
     "Invalid framerate '1e-310' specified with -r option: too small for the frame rate of an OpenEXR file"},
    // A start after the end asks for nothing.
    {"start_after_end", {"-s", "3", "-e", "1", "-w", "4", "-h", "2", "@", "%/out"},
     "Start frame 3 specified with -s option is after end frame 1 specified with -e option"},
    {"start_just_after_end", {"-s", "3", "-e", "2", "-w", "4", "-h", "2", "@", "%/out"},
     "Start frame 3 specified with -s option is after end frame 2 specified with -e option"},
    {"end_negative", {"-e", "-1", "-w", "4", "-h", "2", "@", "%/out"},
     "Start frame 0 specified with -s option is after end frame -1 specified with -e option"},
    // A file number below 0 would wrap round to a twenty-digit one.
    {"offset_below_zero", {"-o", "-2000", "-w", "4", "-h", "2", "@", "%/out"},
     "Invalid offset '-2000' specified with -o option: frame 0 would be numbered -999, below 0"},
    // Nor may a number pass what a signed 64-bit integer holds.
    {"offset_beyond_64_bits", {"-o", "9223372036854775807", "-w", "4", "-h", "2", "@", "%/out"},
     "Invalid offset '9223372036854775807' specified with -o option: frame 99999 would be numbered beyond "
     "9223372036854775807"},
    {"offset_one_below_zero", {"-s", "1", "-o", "-1003", "-w", "4", "-h", "2", "@", "%/out"},
     "Invalid offset '-1003' specified with -o option: frame 1 would be numbered -1, below 0"},
    {"long_option", {"-ww", "4"}, "Missing option specifier"},
    {"lone_dash", {"-", "4"}, "Missing option specifier"},
    {"too_many", {"-w", "4", "-h", "2", "@", "%/out", "extra"}, "Invalid number of command line arguments"},
    {"none_left", {"-w", "4", "-h", "2"}, "Missing required Blackmagic RAW file/folder and exrFolder parameters"},
    {"video_missing", {"-w", "4", "-h", "2", "%/none.raw", "%/out"}, "Video file '%/none.raw' not found"},
    {"folder_not_creatable", {"-w", "4", "-h", "2", "@", "%/a/b/c"}, "exrfolder '%/a/b/c' is not valid\nError: Cannot create folder '%/a/b/c': No such file or directory"},
    // Frame sizes: a width beyond 32 bits, and sizes no machine can hold.
    {"width_beyond_int", {"-w", "3e9", "-h", "2"}, "Invalid width '3e9' specified with -w option: larger than 2147483647"},
    {"height_infinite", {"-w", "4", "-h", "inf"}, "Invalid height 'inf' specified with -h option: not a finite number"},
    {"size_overflows_64_bits", {"-w", "2147483647", "-h", "2147483647", "@", "%/out"},
     "Frame size 2147483647 x 2147483647 is too large to be held in memory"},
    {"size_too_large", {"-w", "1000000", "-h", "1000000", "@", "%/out"},
     "Frame size 1000000 x 1000000 is too large to be held in memory"},
};

// Names each generated test after the row's name field, so a failure reports, for example,
// Args/FerrowindRefusal.PrintsTheErrorAndTheUsageWithStatus1/width_zero.
INSTANTIATE_TEST_SUITE_P(Args, FerrowindRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A five-frame file run with rate 24, ZIP compression and a fractional width of 4.9 must give five
// files numbered 1001 to 1005, with stream frame f in file 1001+f. The width 4.9 is accepted,
// whereas the height 0.9 is refused in the table above.
TEST(FerrowindRun, FileFramesBecomeNumberedExrFilesWithAttributes) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 5));
    const auto out = dir / "out";
    const auto r = run_ferrowind({"-r", "24", "-c", "zip", "-w", "4.9", "-h", "2", (dir / "in.raw").string(),
                                  out.string()},
                                 dir.path());
    // Both output streams are attached to the failure message, so a nonzero status shows what the
    // program printed.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(exr_names(out), numbered("frame_", {1001, 1002, 1003, 1004, 1005}));
    for (int f = 0; f < 5; ++f)
        expect_frame(out / numbered("frame_", {1001 + f})[0], f);

    // Reads the first file's header to check the attributes written with each frame. It needs the
    // compression given by -c, a frames-per-second numerator of 24 from -r, an ISO speed of 0, and
    // no time code or exposure time.
    Imf::RgbaInputFile in((out / "frame__01001.exr").c_str());
    const auto& hd = in.header();
    EXPECT_EQ(hd.compression(), Imf::ZIP_COMPRESSION);
    ASSERT_TRUE(Imf::hasFramesPerSecond(hd));
    EXPECT_EQ(Imf::framesPerSecond(hd).n, 24);
    ASSERT_TRUE(Imf::hasIsoSpeed(hd));
    EXPECT_EQ(Imf::isoSpeed(hd), 0.0f);
    EXPECT_FALSE(Imf::hasTimeCode(hd));
    EXPECT_FALSE(Imf::hasExpTime(hd));

    // The standard output text is matched piece by piece, including its exact spelling: the
    // thread-count line first, then the input name, the decode-buffer line, and the read-error
    // message at frame index 5, one past the last frame of the five-frame file.
    EXPECT_TRUE(r.out.starts_with("Default thread count "));
    EXPECT_NE(r.out.find("Transcoding file " + (dir / "in.raw").string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("get decodbuffer\n\n-0 "), std::string::npos);
    EXPECT_NE(r.out.find("readframe return error at frane 5\n\n"), std::string::npos);
    // Every frame the file holds was written: 100 %, not 5 of the default
    // 100000.
    EXPECT_TRUE(r.out.ends_with("Transcoded  File: " + (dir / "in.raw").string() + "  100% OK\n")) << r.out;
    EXPECT_TRUE(r.err.starts_with("Reached end of stream\n")) << r.err;
    EXPECT_NE(r.err.find("\nrc 0\n"), std::string::npos);
    // A run shorter than a second still has a finite, positive rate.
    const auto closing = r.err.find("*************** elapsed secs ");
    ASSERT_NE(closing, std::string::npos) << r.err;
    long secs = -1;
    double fps = -1;
    // sscanf must fill both fields from the closing line: seconds as a long and the rate as a
    // double. Any count other than 2 means the line did not have the expected form.
    ASSERT_EQ(std::sscanf(r.err.c_str() + closing, "*************** elapsed secs %ld %lf fps", &secs, &fps), 2) << r.err;
    EXPECT_TRUE(std::isfinite(fps) && fps > 0) << r.err;
}

// With -q, standard output stays empty and standard error holds only the end-of-stream line, yet
// both frames are still written.
TEST(FerrowindRun, QuietKeepsOnlyTheInputMessages) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 2));
    const auto r = run_ferrowind({"-q", "-w", "4", "-h", "2", (dir / "in.raw").string(), (dir / "out").string()},
                                 dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Reached end of stream\n");
    EXPECT_EQ(exr_names(dir / "out").size(), 2u);
}

// One row of the numbering table. It holds the options placed before the fixed size and paths, the
// frame count of the generated stream, and what the run must write.
struct Numbering {
    const char* name;
    std::vector<std::string> options;
    int frames_in_stream;
    std::vector<int> numbers; // expected file numbers
    int first_frame;          // stream index of the first file
    std::string summary;      // the summary's percent and verdict
};

class FerrowindNumbering : public ::testing::TestWithParam<Numbering> {};

// The names in c.numbers must be exactly the files written. The k-th name in sorted order must
// hold stream frame first_frame + k, which ties each number to the frame actually decoded.
TEST_P(FerrowindNumbering, SkippedFramesKeepTheirNumbers) {
    const auto& c = GetParam();
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, c.frames_in_stream));
    std::vector<std::string> args = c.options;
    for (const auto& a : {"-w", "4", "-h", "2"})
        args.emplace_back(a);
    // The input and output names come last, as the two positional arguments, after the row's
    // options and the fixed -w 4 -h 2.
    args.push_back((dir / "in.raw").string());
    args.push_back((dir / "out").string());
    const auto r = run_ferrowind(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> want;
    for (int n : c.numbers)
        want.push_back(numbered("frame_", {n})[0]);
    ASSERT_EQ(exr_names(dir / "out"), want);
    for (std::size_t k = 0; k < want.size(); ++k)
        expect_frame(dir / "out" / want[k], c.first_frame + static_cast<int>(k));
    EXPECT_TRUE(r.out.ends_with(c.summary + "\n")) << r.out;
}

// Each file number is the stream frame index + 1001 + offset, where the offset defaults to 0. For
// example, with_offset writes frame 10 as 10 + 1001 + 100 = 1111, and start_and_offset_to_zero
// writes frame 2 as 2 + 1001 − 1003 = 0. The end frame is inclusive: -s 10 -e 19 gives ten files,
// 1011 to 1020.
const Numbering kNumberings[] = {
    {"defaults", {}, 3, {1001, 1002, 1003}, 0, "100% OK"},
    {"start_and_end", {"-s", "10", "-e", "19"}, 25, {1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020}, 10, "100% OK"},
    {"with_offset", {"-s", "10", "-e", "12", "-o", "100"}, 15, {1111, 1112, 1113}, 10, "100% OK"},
    {"negative_offset", {"-s", "1", "-e", "2", "-o", "-1000"}, 4, {2, 3}, 1, "100% OK"},
    // The lowest offset allowed numbers the first frame 0.
    {"offset_to_zero", {"-o", "-1001"}, 2, {0, 1}, 0, "100% OK"},
    {"start_and_offset_to_zero", {"-s", "2", "-o", "-1003"}, 4, {0, 1}, 2, "100% OK"},
    // The input ends before the end frame: the frames it held are all there
    // was to write.
    {"end_past_stream", {"-s", "2", "-e", "5"}, 4, {1003, 1004}, 2, "100% OK"},
    {"start_is_end", {"-s", "3", "-e", "3"}, 6, {1004}, 3, "100% OK"},
};

INSTANTIATE_TEST_SUITE_P(Frames, FerrowindNumbering, ::testing::ValuesIn(kNumberings),
                         [](const auto& info) { return std::string(info.param.name); });

// A file's frames are known before the run: the progress counts them, not
// the 100000 a stream may hold.
TEST(FerrowindRun, ProgressCountsTheFramesOfTheFile) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 4));
    // -s 1 on a four-frame file leaves frames 1 to 3, so the first progress line reads "0 of 3".
    // The line is checked with its padding and trailing carriage return. The test also requires
    // that the default count of 100000 never appears.
    const auto r = run_ferrowind({"-z", "-s", "1", "-w", "4", "-h", "2", (dir / "in.raw").string(),
                                  (dir / "out").string()},
                                 dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  0.0% Frame     0 of     3       \r"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("of 100000"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("  100% OK\n")) << r.out;
}

// Runs that write no frame end with status 1 and say why: an input that
// is empty, or that ends before the start frame.
struct NoFrame {
    const char* name;
    std::vector<std::string> options;
    int frames;        // frames of the input
    bool pipe;         // given on standard input instead of as a file
    std::string why;   // the queued reason; "%" stands for the temp folder
};

class FerrowindNoFrame : public ::testing::TestWithParam<NoFrame> {};

// Builds the command line as the numbering test does. For a pipe row the input name is "pipe" and
// the raw file is handed to run_ferrowind as standard input; otherwise the file's path is the
// input.
TEST_P(FerrowindNoFrame, IsAnErrorWithItsReason) {
    const auto& c = GetParam();
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, c.frames));
    std::vector<std::string> args = c.options;
    for (const auto& a : {"-w", "4", "-h", "2"})
        args.emplace_back(a);
    args.push_back(c.pipe ? "pipe" : (dir / "in.raw").string());
    args.push_back((dir / "out").string());
    const auto r = run_ferrowind(args, dir.path(), c.pipe ? (dir / "in.raw").string() : "");
    std::string why = c.why;
    // Only the first "%" in the reason is replaced; each reason in kNoFrames holds at most one.
    if (const auto pos = why.find('%'); pos != std::string::npos)
        why.replace(pos, 1, dir.path().string());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string input = c.pipe ? "pipe" : (dir / "in.raw").string();
    // The summary must show 0% FAIL for the same input name, followed directly by the queued error
    // and a blank line.
    EXPECT_NE(r.out.find("Transcoded  File: " + input + "    0% FAIL\nError: " + why + "\n\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(exr_names(dir / "out").empty());
    // No frame and no measurable time: a rate of 0, not "-nan".
    EXPECT_NE(r.err.find("\nrc 1\n"), std::string::npos) << r.err;
    // With no frame written, the closing rate must print as 0.00 fps, and the text "nan" must not
    // appear anywhere on standard error.
    EXPECT_EQ(r.err.find("nan"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 0.00 fps\n"), std::string::npos) << r.err;
}

// The reasons tell an input with no whole frame apart from one that ended before the start frame.
// Frame ranges are 0-based and inclusive, so 5 frames read "0 to 4", and the count word is
// singular for one frame.
const NoFrame kNoFrames[] = {
    {"start_past_file_end", {"-s", "10"}, 5, false,
     "Video file '%/in.raw' holds only 5 frames (0 to 4), none from start frame 10 on: no frame written"},
    {"start_at_file_end", {"-s", "1"}, 1, false,
     "Video file '%/in.raw' holds only 1 frame (0 to 0), none from start frame 1 on: no frame written"},
    {"empty_file", {}, 0, false, "Video file '%/in.raw' holds no whole frame"},
    {"empty_file_with_start", {"-s", "3"}, 0, false, "Video file '%/in.raw' holds no whole frame"},
    {"standard_input_closed", {}, 0, true, "Standard input ended before a whole frame"},
    {"standard_input_ends_before_start", {"-s", "5"}, 3, true,
     "Standard input ended after 3 frames (0 to 2), before start frame 5: no frame written"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, FerrowindNoFrame, ::testing::ValuesIn(kNoFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// -p sets the file name prefix, giving shot_01001.exr for the first frame, and -c piz selects PIZ
// compression. The output folder is given with a trailing slash, which must not change where the
// file is written.
TEST(FerrowindRun, PrefixAndCompressionFromTheCommandLine) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 1));
    const auto r = run_ferrowind({"-p", "shot", "-c", "piz", "-w", "4", "-h", "2", (dir / "in.raw").string(),
                                  (dir / "out").string() + "/"},
                                 dir.path());
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(exr_names(dir / "out"), std::vector<std::string>{"shot_01001.exr"});
    Imf::RgbaInputFile in((dir / "out" / "shot_01001.exr").c_str());
    EXPECT_EQ(in.header().compression(), Imf::PIZ_COMPRESSION);
}

// -t is not an option the program knows. It is skipped without consuming the next argument, so the
// input path after it still counts as the first positional argument and one file is written.
TEST(FerrowindRun, UnknownOptionIsSkippedAndTakesNoValue) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 1));
    const auto r = run_ferrowind({"-w", "4", "-h", "2", "-t", (dir / "in.raw").string(), (dir / "out").string()},
                                 dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(exr_names(dir / "out").size(), 1u);
}

TEST(FerrowindRun, RelativePathsAreMadeAbsolute) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 1));
    // Run from the temporary folder through a shell to set the working folder.
    const std::string cmd = "cd '" + dir.path().string() + "' && '" FERROWIND_BIN "' -w 4 -h 2 .\\\\in.raw ./out > so.txt 2> se.txt";
    // std::system returns 0 here only when the shell, and so the program it ran, exits with status
    // 0. Both output streams go to files in the temp folder for reading back.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string out = read_file(dir / "so.txt");
    EXPECT_NE(out.find("Transcoding file " + dir.path().string() + "/in.raw\n"), std::string::npos) << out;
    EXPECT_EQ(exr_names(dir / "out").size(), 1u);
}

// Runs the same seven-frame stream once as a file and once on standard input, both with ZIP. The
// two runs must give the same seven names and byte-identical files.
TEST(FerrowindRun, StandardInputGivesTheSameFilesAsTheFile) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 7));
    const auto a = run_ferrowind({"-q", "-c", "zip", "-w", "4", "-h", "2", (dir / "in.raw").string(),
                                  (dir / "from_file").string()},
                                 dir.path());
    const auto b = run_ferrowind({"-q", "-c", "zip", "-w", "4", "-h", "2", "pipe", (dir / "from_pipe").string()},
                                 dir.path(), (dir / "in.raw").string());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    const auto names = exr_names(dir / "from_file");
    ASSERT_EQ(names.size(), 7u);
    ASSERT_EQ(exr_names(dir / "from_pipe"), names);
    for (const auto& n : names)
        EXPECT_EQ(read_file(dir / "from_pipe" / n), read_file(dir / "from_file" / n)) << n;
    // A pipe run under -q reports only the end of the stream on standard error.
    EXPECT_EQ(b.err, "Reached end of stream\n");
}

// One run writes at most 100,000 frames: 100,003 frames of one pixel on
// standard input give 100,000 files, then a warning, shown under -q too,
// and status 1. The run the warning advises (the rest of the input, with
// -o) writes the last three frames after them, replacing none.
TEST(FerrowindRun, InputBeyondTheLimitEndsWithAWarningAndHowToGoOn) {
    TempDir dir;
    // Each one-pixel frame takes 12 bytes, so frame 100000 starts at byte 100000 × 12 = 1200000.
    // That is the offset the warning names and the point where the follow-up input is cut.
    const std::string stream = raw_stream(1, 1, 100003);
    write_file(dir / "in.raw", stream);
    // The long timeout allows for writing 100000 files in one run.
    const auto r = run_ferrowind({"-q", "-w", "1", "-h", "1", "pipe", (dir / "out").string()}, dir.path(),
                                 (dir / "in.raw").string(), std::chrono::seconds(600));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The warning reaches standard error despite -q. It names the last written frame, 99999, and
    // the file numbers 1001 to 101000 (99999 + 1001).
    EXPECT_EQ(r.err, "Warning: stopped after frame 99999, as one run writes at most 100000 frames, and the input goes "
                     "on: 100000 frames written, frame__01001.exr to frame__101000.exr in " +
                         (dir / "out").string() +
                         "\nWarning: frames 100000 on were not written; to write them without replacing these "
                         "files, give another run the input from byte 1200000 on (frame 100000; a file can be cut "
                         "with tail -c +1200001) with -o 100000, which numbers them from frame__101001.exr on, or "
                         "write them into another folder or with another prefix (-p)\n");
    EXPECT_EQ(exr_names(dir / "out").size(), 100000u);
    // No file past the limit may exist: 101001 would be frame 100000.
    EXPECT_FALSE(fs::exists(dir / "out" / "frame__101001.exr"));
    // Keeps the first file's modification time, so the follow-up run can be shown to leave it
    // untouched.
    const auto written = fs::last_write_time(dir / "out" / "frame__01001.exr");

    // The rest of the stream starts at frame 100000. With -o 100000 its frame 0 is numbered 0 +
    // 1001 + 100000 = 101001, just after the last file written.
    write_file(dir / "rest.raw", stream.substr(1200000));
    const auto rest = run_ferrowind({"-q", "-w", "1", "-h", "1", "-o", "100000", "pipe", (dir / "out").string()},
                                    dir.path(), (dir / "rest.raw").string());
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(exr_names(dir / "out").size(), 100003u);
    // An unchanged time shows the follow-up run rewrote none of the earlier files. Its last frame,
    // index 2 of the rest, becomes 101003.
    EXPECT_EQ(fs::last_write_time(dir / "out" / "frame__01001.exr"), written);
    EXPECT_TRUE(fs::exists(dir / "out" / "frame__101003.exr"));
}

// The limit counts from any start frame: 100,010 frames of one pixel with
// -s 1 or -s 5 give 100,000 files and the warning, whatever the start and
// whether the input is a file or a pipe. An end frame the run reaches is
// where the user asked it to stop (no warning); one past the limit is not.
struct FromStartCase {
    const char* name;
    std::vector<std::string> range; // -s, -e
    bool pipe;
    // first_number is the first file's number (start frame + 1001), and files is how many files
    // must exist.
    int first_number, files;
    long long next; // the first frame not written; -1: the range was written whole
};

class FerrowindLimitFromAnyStart : public ::testing::TestWithParam<FromStartCase> {};

// Runs a 100010-frame one-pixel stream with the row's -s and -e, given as a file or on standard
// input. It then checks the run of file names and, unless next is -1, the exact two-line warning.
TEST_P(FerrowindLimitFromAnyStart, WritesTheLimitAndSaysWhatIsLeft) {
    const FromStartCase& c = GetParam();
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(1, 1, 100010));
    std::vector<std::string> args = {"-q", "-w", "1", "-h", "1"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    args.push_back(c.pipe ? "pipe" : (dir / "in.raw").string());
    args.push_back((dir / "out").string());
    const auto r = run_ferrowind(args, dir.path(), c.pipe ? (dir / "in.raw").string() : "", std::chrono::seconds(600));
    const auto names = exr_names(dir / "out");
    ASSERT_EQ(names.size(), static_cast<std::size_t>(c.files)) << r.err;
    // Formats a file number as the program does with the default prefix, widening past five digits
    // for numbers from 100000 on.
    const auto name = [](long long n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "frame__%05lld.exr", n);
        return std::string(buf);
    };
    // Numbered on from the start frame, with no gap (the names sort as text).
    const std::string first = name(c.first_number), last = name(c.first_number + c.files - 1);
    EXPECT_TRUE(fs::exists(dir / "out" / first));
    EXPECT_TRUE(fs::exists(dir / "out" / last));
    // Neither the number before the first file nor the one after the last may exist. Together with
    // the file count, this rules out gaps and extra files.
    EXPECT_FALSE(fs::exists(dir / "out" / name(c.first_number - 1)));
    EXPECT_FALSE(fs::exists(dir / "out" / name(c.first_number + c.files)));
    if (c.next < 0) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    // Each one-pixel frame is 12 bytes, so the first unwritten frame starts at byte 12 × next.
    // tail -c counts bytes from 1, hence byte + 1.
    const long long byte = 12 * c.next;
    // In the follow-up run the warning advises, frame 0 with -o next is numbered next + 1001. The
    // last frame this run wrote is next − 1.
    EXPECT_EQ(r.err, "Warning: stopped after frame " + std::to_string(c.next - 1) +
                         ", as one run writes at most 100000 frames, and the input goes on: 100000 frames written, " +
                         first + " to " + last + " in " + (dir / "out").string() +
                         "\nWarning: frames " + std::to_string(c.next) +
                         " on were not written; to write them without replacing these files, give another run the "
                         "input from byte " +
                         std::to_string(byte) + " on (frame " + std::to_string(c.next) +
                         "; a file can be cut with tail -c +" + std::to_string(byte + 1) + ") with -o " +
                         std::to_string(c.next) + ", which numbers them from " + name(c.next + 1001) +
                         " on, or write them into another folder or with another prefix (-p)\n");
}

// With -s 1 the run writes frames 1 to 100000 as files 1002 to 101001 and stops before frame
// 100001. With -s 5 -e 100006 it still hits the limit, at frame 100005. With -s 5 -e 100004 it
// asks for exactly 100000 frames, so the run ends normally with status 0 and an empty standard
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FerrowindLimitFromAnyStart,
    ::testing::Values(FromStartCase{"StartOneFromAFile", {"-s", "1"}, false, 1002, 100000, 100001},
                      FromStartCase{"StartFiveFromAPipe", {"-s", "5"}, true, 1006, 100000, 100005},
                      FromStartCase{"EndFramePastTheLimit", {"-s", "5", "-e", "100006"}, false, 1006, 100000, 100005},
                      FromStartCase{"EndFrameAtTheLimit", {"-s", "5", "-e", "100004"}, true, 1006, 100000, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder given as the input opens but cannot be read as a stream. The run fails with a read
// error, a FAIL summary and rc 1.
TEST(FerrowindRun, ReadErrorEndsWithStatus1) {
    TempDir dir;
    fs::create_directory(dir / "not_a_file");
    const auto r = run_ferrowind({"-w", "4", "-h", "2", (dir / "not_a_file").string(), (dir / "out").string()},
                                 dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Failed to read from stream\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("% FAIL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\nrc 1\n"), std::string::npos);
}

TEST(FerrowindRun, WriteFailureStopsTheRunWithStatus1) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 3));
    // A folder where the first frame's file should go makes that write fail.
    fs::create_directories(dir / "out" / "frame__01001.exr");
    const auto r = run_ferrowind({"-w", "4", "-h", "2", (dir / "in.raw").string(), (dir / "out").string()},
                                 dir.path());
    // The first write fails and the run stops with status 1. It reports both the EXR write failure
    // and the raw-frame write failure.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Failed to write OpenEXR file for frame\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error: WriteRawFrame Failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("% FAIL\n"), std::string::npos);
}

// A start frame of 100000 is just past the decodable range [0, 99999]. A start of -1 reaches the
// range check as 18446744073709551615, the largest unsigned 64-bit value, and is printed that way.
// Neither case writes a file.
TEST(FerrowindRun, StartFrameOutOfRangeReadsNothing) {
    struct {
        const char* start;
        const char* shown;
    } cases[] = {{"100000", "100000"}, {"-1", "18446744073709551615"}};
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "in.raw", raw_stream(W, H, 1));
        const auto r = run_ferrowind({"-s", c.start, "-w", "4", "-h", "2", (dir / "in.raw").string(),
                                      (dir / "out").string()},
                                     dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("Error: Invalid frame ") + c.shown +
                             " specified to decode. Must be in range [0, 99999]\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(exr_names(dir / "out").empty());
    }
}

TEST(FerrowindRun, MissingInputFileAfterTheChecks) {
    // "pipe" and "tcp" are never checked for existence; "tcp" without a port
    // is opened as a file.
    TempDir dir;
    const auto r = run_ferrowind({"-w", "4", "-h", "2", "tcp", (dir / "out").string()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Failed to open video file\n"), std::string::npos) << r.out;
    // The open failure shows on both streams: the summary error on standard output, and the first
    // line of standard error naming the file.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: Unable to open file tcp");
}

// A small sender on 127.0.0.1 feeding the running program.
class FerrowindTcp : public ::testing::Test {
protected:
    // Starts the program listening on a free port, connects, sends the payload and closes the
    // socket so the program sees the end of its input, then waits for the exit. EXPECT is used
    // rather than ASSERT because googletest's fatal assertions only work in functions returning
    // void.
    Result run_with_sender(const std::string& payload, const fs::path& out) {
        const int port = free_port();
        Process p({FERROWIND_BIN, "-q", "-x", std::to_string(port), "-w", "4", "-h", "2", "tcp", out.string()},
                  dir.path());
        // A negative descriptor means the connection failed. The send is then skipped, but the
        // process is still waited for.
        const int fd = connect_with_retry(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_TRUE(send_all(fd, payload));
            ::close(fd);
        }
        return p.wait();
    }
    // Each test gets its own temporary folder, which serves as the program's working folder and
    // holds its output.
    TempDir dir;
};

// Closing the connection after three whole frames ends the input normally: status 0, files 1001 to
// 1003, and only the peer-closed line on standard error under -q.
TEST_F(FerrowindTcp, ClientSendsFramesAndCloses) {
    const auto r = run_with_sender(raw_stream(W, H, 3), dir / "out");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(exr_names(dir / "out"), numbered("frame_", {1001, 1002, 1003}));
    for (int f = 0; f < 3; ++f)
        expect_frame(dir / "out" / numbered("frame_", {1001 + f})[0], f);
    EXPECT_EQ(r.err, "Connection closed by peer\n");
}

// A client that connects and closes without sending: no frame, status 1.
TEST_F(FerrowindTcp, ClientSendingNothingIsAnError) {
    // An empty payload: the client connects and closes at once, so the program receives no byte at
    // all.
    const auto r = run_with_sender("", dir / "out");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Error: The TCP client closed the connection before sending a whole frame\n\n");
    EXPECT_EQ(r.err, "Connection closed by peer\n");
    EXPECT_TRUE(exr_names(dir / "out").empty());
}

// With -s 4, the two frames sent (0 and 1) both come before the start frame. Nothing is written,
// and the reason names the frames that were received.
TEST_F(FerrowindTcp, ClientEndingBeforeTheStartFrameIsAnError) {
    const int port = free_port();
    Process p({FERROWIND_BIN, "-q", "-s", "4", "-x", std::to_string(port), "-w", "4", "-h", "2", "tcp",
               (dir / "out").string()},
              dir.path());
    const int fd = connect_with_retry(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, raw_stream(W, H, 2)));
    ::close(fd);
    const auto r = p.wait();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Error: The TCP client closed the connection after 2 frames (0 to 1), before start frame 4: "
                     "no frame written\n\n");
    EXPECT_TRUE(exr_names(dir / "out").empty());
}

// A port another program holds: the bind fails with the system's reason.
TEST_F(FerrowindTcp, PortInUseNamesTheReason) {
    // A socket bound and listening on the chosen port holds it for the whole run and is closed
    // afterwards. The program's bind fails, and its message carries the system's reason text.
    const int port = free_port();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const auto r = run_ferrowind({"-q", "-x", std::to_string(port), "-w", "4", "-h", "2", "tcp",
                                  (dir / "out").string()},
                                 dir.path());
    ::close(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Unable to bind TCP socket to port " + std::to_string(port) +
                         ": Address already in use\n");
    // Under -q the only standard output is the queued receive error and its blank line.
    EXPECT_EQ(r.out, "Error: Failed to receive tcp data\n\n");
}

TEST_F(FerrowindTcp, StreamEndingInsideAFrameFailsAfterTheWholeFrames) {
    // Sends one whole frame plus the first 48 bytes of the next. A 4 × 2 frame here is 96 bytes,
    // so half of the second frame arrives and is dropped, while the whole frame before it is still
    // written.
    const auto r = run_with_sender(raw_stream(W, H, 1) + raw_frame(W, H, 1).substr(0, 48), dir / "out");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Error: Stream ended inside frame 1: 48 of 96 bytes received, and that part of a frame was dropped\n\n");
    ASSERT_EQ(exr_names(dir / "out"), numbered("frame_", {1001}));
    expect_frame(dir / "out" / "frame__01001.exr", 0);
    EXPECT_EQ(r.err, "Connection closed by peer\nDropped incomplete last frame: 48 of 96 bytes received\n");
}

} // namespace

namespace {

TEST(FerrowindTcpAccept, AcceptFailureEndsAtOnceWithStatus1) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's own checks need spare file descriptors,
    // which this test takes away.
    GTEST_SKIP() << "not under AddressSanitizer/UndefinedBehaviorSanitizer";
#endif
    fwtest::TempDir dir;
    const int port = fwtest::free_port();
    // With no descriptor left for the client, accept itself fails: the run
    // must end with a failure at once rather than wait out five minutes.
    // Descriptors inherited from the test runner are closed first, so that
    // only the listening socket fits under the limit.
    const std::string cmd =
        "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; fi; done; "
        "ulimit -n 4; exec '" FERROWIND_BIN "' -q -x " +
        std::to_string(port) + " -w 4 -h 2 tcp '" + (dir / "out").string() + "'";
    // The shell first closes every descriptor above 2 it inherited, then limits the program to 4
    // descriptors. Standard input, output and error plus the listening socket fill those 4, so
    // accept gets none. exec replaces the shell, so the exit status is the program's own.
    fwtest::Process p({"/bin/bash", "-c", cmd}, dir.path());
    // The 60-second wait fails the test well before the five-minute wait the run must avoid.
    const auto r = p.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1);
    // The failure reaches standard error with the system's reason text, and -q leaves standard
    // output empty.
    EXPECT_EQ(r.err, "Error: Failed to accept TCP connection: Too many open files\n");
    EXPECT_EQ(r.out, "");
}

} // namespace
