// quellmark's command line: options, refusals, the usage text and clip lists.
#include <set>

#include "braw/Errors.hpp"
#include "braw/quellmark_options.hpp"
#include "braw/sdk/raw_sdk.hpp"
#include "tests/braw/quellmark/helpers.hpp"
#include "support/param_name.hpp"

namespace {

using namespace qm_test;
using quellmark::CommandLine;

class QuellmarkOptions : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        quellmark::reset_settings();
        braw::ClearErrors();
        std::ofstream(dir_ / "clip.braw") << "x";
    }
    void TearDown() override {
        quellmark::reset_settings();
        braw::ClearErrors();
        ScratchTest::TearDown();
    }
    CommandLine read(std::vector<std::string> args) {
        bool list = false;
        const CommandLine r = quellmark::read_command_line(args, list);
        list_asked_ = list;
        return r;
    }
    std::string clip() const { return (dir_ / "clip.braw").string(); }
    bool list_asked_ = false;
};

TEST_F(QuellmarkOptions, DefaultsWithOnlyAClip) {
    ASSERT_EQ(read({clip()}), CommandLine::Accepted);
    EXPECT_EQ(quellmark::s_compression, Imf::NO_COMPRESSION);
    EXPECT_EQ(quellmark::s_startFrameIndex, 0);
    EXPECT_EQ(quellmark::s_endFrameIndex, 100000);
    EXPECT_EQ(quellmark::s_gamut, 6);
    EXPECT_STREQ(quellmark::Gamut_strings[quellmark::s_gamut], "ACES AP1");
    EXPECT_EQ(quellmark::s_post3dlut, 2);
    EXPECT_EQ(quellmark::s_frameScale, blackmagicRawResolutionScaleFull);
    EXPECT_FALSE(quellmark::s_decodeWithMetadata);
    EXPECT_FALSE(quellmark::s_quiet);
    EXPECT_EQ(quellmark::s_exrFilePrefix, "");
    EXPECT_EQ(quellmark::s_brawFolder, dir_.string() + "/");
    EXPECT_EQ(quellmark::s_brawFiles, std::vector<std::string>{"clip.braw"});
    EXPECT_EQ(quellmark::s_exrFolder, quellmark::s_brawFolder);
    EXPECT_FALSE(braw::HasError());
}

TEST_F(QuellmarkOptions, EveryOptionSetsItsSetting) {
    ASSERT_EQ(read({"-c", "piz", "-s", "10", "-e", "20", "-f", "scale=1", "-h", "12", "-i", "1", "-p", "shot", "-r",
                    "4", "-m", "-q", "-t", clip(), (dir_ / "out").string()}),
              CommandLine::Accepted);
    EXPECT_EQ(quellmark::s_compression, Imf::PIZ_COMPRESSION);
    EXPECT_EQ(quellmark::s_startFrameIndex, 10);
    EXPECT_EQ(quellmark::s_endFrameIndex, 20);
    EXPECT_EQ(quellmark::s_filterString, "scale=1");
    EXPECT_EQ(quellmark::s_gamut, 12);
    EXPECT_EQ(quellmark::s_post3dlut, 1);
    EXPECT_EQ(quellmark::s_exrFilePrefix, "shot");
    EXPECT_EQ(quellmark::s_frameScale, blackmagicRawResolutionScaleQuarter);
    EXPECT_TRUE(quellmark::s_decodeWithMetadata);
    EXPECT_TRUE(quellmark::s_quiet);
    EXPECT_EQ(quellmark::s_exrFolder, (dir_ / "out").string() + "/");
    EXPECT_TRUE(fs::is_directory(dir_ / "out"));
}

struct ValueCase {
    std::vector<std::string> options;
    std::int32_t gamut, lut;
    std::uint32_t scale;
};

class QuellmarkOptionValues : public QuellmarkOptions, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(QuellmarkOptionValues, ReadsWholeIndexValues) {
    auto args = GetParam().options;
    args.push_back(clip());
    ASSERT_EQ(read(args), CommandLine::Accepted) << braw::QueuedErrors().front();
    EXPECT_EQ(quellmark::s_gamut, GetParam().gamut);
    EXPECT_EQ(quellmark::s_post3dlut, GetParam().lut);
    EXPECT_EQ(quellmark::s_frameScale, GetParam().scale);
}

INSTANTIATE_TEST_SUITE_P(
    Values, QuellmarkOptionValues,
    ::testing::Values(ValueCase{{"-h", "0"}, 0, 2, blackmagicRawResolutionScaleFull},
                      ValueCase{{"-h", "13"}, 13, 2, blackmagicRawResolutionScaleFull},
                      ValueCase{{"-h", "+5"}, 5, 2, blackmagicRawResolutionScaleFull},
                      ValueCase{{"-i", "2"}, 6, 2, blackmagicRawResolutionScaleFull},
                      ValueCase{{"-i", "0"}, 6, 0, blackmagicRawResolutionScaleFull},
                      ValueCase{{"-r", "2"}, 6, 2, blackmagicRawResolutionScaleHalf},
                      ValueCase{{"-r", "8"}, 6, 2, blackmagicRawResolutionScaleEighth},
                      ValueCase{{"-r", "1"}, 6, 2, blackmagicRawResolutionScaleFull}),
    [](const auto& info) { return test_support::param_name(info.param.options); });

struct RefusalCase {
    std::vector<std::string> args;  // "CLIP" stands for the scratch clip
    std::string message;
};

class QuellmarkRefusals : public QuellmarkOptions, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(QuellmarkRefusals, QueueTheirMessageAndRefuse) {
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(a == "CLIP" ? clip() : a);
    EXPECT_EQ(read(args), CommandLine::Refused);
    const auto queued = braw::QueuedErrors();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuellmarkRefusals,
    ::testing::Values(
        RefusalCase{{"-c", "zip16", "CLIP"}, "Invalid compression method 'zip16' specified with -c option"},
        RefusalCase{{"-c", "ZIP", "CLIP"}, "Invalid compression method 'ZIP' specified with -c option"},
        RefusalCase{{"-c"}, "No compression method specified with -c option"},
        RefusalCase{{"-e"}, "No frame specified with -e option"},
        RefusalCase{{"-e", "12x", "CLIP"}, "Invalid frame index '12x' specified with -e option"},
        RefusalCase{{"-s"}, "No frame specified with -s option"},
        RefusalCase{{"-s", "", "CLIP"}, "Invalid frame index '' specified with -s option"},
        RefusalCase{{"-s", "1.5", "CLIP"}, "Invalid frame index '1.5' specified with -s option"},
        RefusalCase{{"-f"}, "No string specified with -f option"},
        RefusalCase{{"-h"}, "No integer specified with -h option"},
        // The gamut index is read whole: text or a number cut short selects
        // no gamut of its own.
        RefusalCase{{"-h", "14", "CLIP"}, "Invalid gammut '14' specified with -h option: a gamut index is a whole number from 0 to 13"},
        RefusalCase{{"-h", "-1", "CLIP"}, "Invalid gammut '-1' specified with -h option: a gamut index is a whole number from 0 to 13"},
        RefusalCase{{"-h", "abc", "CLIP"}, "Invalid gammut 'abc' specified with -h option: a gamut index is a whole number from 0 to 13"},
        RefusalCase{{"-h", "5x", "CLIP"}, "Invalid gammut '5x' specified with -h option: a gamut index is a whole number from 0 to 13"},
        RefusalCase{{"-i"}, "No integer specified with -i option"},
        RefusalCase{{"-i", "10", "CLIP"}, "Invalid Post3DLUTMode '10' specified with -i option: a Post3DLUTMode index is one digit from 0 to 2"},
        RefusalCase{{"-i", "3", "CLIP"}, "Invalid Post3DLUTMode '3' specified with -i option: a Post3DLUTMode index is one digit from 0 to 2"},
        RefusalCase{{"-i", "x", "CLIP"}, "Invalid Post3DLUTMode 'x' specified with -i option: a Post3DLUTMode index is one digit from 0 to 2"},
        RefusalCase{{"-p"}, "No prefix specified with -p option"},
        RefusalCase{{"-r"}, "No resolution specified with -r option"},
        RefusalCase{{"-r", "3", "CLIP"}, "Invalid resolution '3' specified with -r option"},
        RefusalCase{{"-r", "16", "CLIP"}, "Invalid resolution '16' specified with -r option"},
        RefusalCase{{"-x", "CLIP"}, "Unknown command line argument '-x'"},
        RefusalCase{{"--quiet", "CLIP"}, "Missing option specifier"},
        RefusalCase{{"-", "CLIP"}, "Missing option specifier"},
        RefusalCase{{"-q"}, "Missing required Blackmagic RAW file/folder and exrFolder parameters"},
        RefusalCase{{"CLIP", "a", "b"}, "Invalid number of command line arguments"},
        // A start after the end asks for nothing: refused before any clip is opened.
        RefusalCase{{"-s", "3", "-e", "1", "CLIP"},
                    "Start frame 3 specified with -s option is after end frame 1 specified with -e option"},
        RefusalCase{{"-e", "-4", "CLIP"},
                    "Start frame 0 specified with -s option is after end frame -4 specified with -e option"}),
    [](const auto& info) { return test_support::param_name(info.param.args); });

// Every numeric option at the far ends of what can be typed: each value is
// taken as the setting the row names ("= " and the value), or refused with
// the message that names the option and says why.
struct ExtremeCase {
    const char* option;
    const char* value;
    std::string outcome;
};

class QuellmarkOptionExtremes : public QuellmarkOptions, public ::testing::WithParamInterface<ExtremeCase> {};

TEST_P(QuellmarkOptionExtremes, AreTakenWholeOrRefusedNamingTheOption) {
    const ExtremeCase& c = GetParam();
    const CommandLine r = read({c.option, c.value, clip()});
    const auto queued = braw::QueuedErrors();
    if (!c.outcome.starts_with("= ")) {
        EXPECT_EQ(r, CommandLine::Refused);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0], c.outcome);
        // A refused value leaves the setting as it was.
        EXPECT_EQ(quellmark::s_gamut, 6);
        EXPECT_EQ(quellmark::s_post3dlut, 2);
        return;
    }
    ASSERT_EQ(r, CommandLine::Accepted) << (queued.empty() ? "" : queued[0]);
    const std::string option = c.option;
    const std::int64_t got = option == "-h"   ? quellmark::s_gamut
                             : option == "-i" ? quellmark::s_post3dlut
                             : option == "-s" ? quellmark::s_startFrameIndex
                             : option == "-e" ? quellmark::s_endFrameIndex
                                              : static_cast<std::int64_t>(quellmark::s_frameScale);
    EXPECT_EQ("= " + std::to_string(got), c.outcome);
}

std::string gamut(const char* v) {
    return std::string("Invalid gammut '") + v + "' specified with -h option: a gamut index is a whole number from 0 to 13";
}
std::string lut(const char* v) {
    return std::string("Invalid Post3DLUTMode '") + v +
           "' specified with -i option: a Post3DLUTMode index is one digit from 0 to 2";
}
std::string frame(const char* v, const char* option, bool range = false) {
    return std::string("Invalid frame index '") + v + "' specified with " + option + " option" +
           (range ? ": beyond the range of a 64-bit integer" : "");
}
// Without -e the end frame is 100000.
std::string after_end(const char* v) {
    return std::string("Start frame ") + v + " specified with -s option is after end frame 100000 specified with -e option";
}
std::string res(const char* v) { return std::string("Invalid resolution '") + v + "' specified with -r option"; }

INSTANTIATE_TEST_SUITE_P(
    Table, QuellmarkOptionExtremes,
    ::testing::Values(
        // -h: an index into the 14 gamuts.
        ExtremeCase{"-h", "0", "= 0"}, ExtremeCase{"-h", "-0", "= 0"}, ExtremeCase{"-h", "13", "= 13"},
        ExtremeCase{"-h", "14", gamut("14")}, ExtremeCase{"-h", "1e-310", gamut("1e-310")},
        ExtremeCase{"-h", "1e18", gamut("1e18")}, ExtremeCase{"-h", "1e30", gamut("1e30")},
        ExtremeCase{"-h", "3.4e38", gamut("3.4e38")}, ExtremeCase{"-h", "-3.4e38", gamut("-3.4e38")},
        ExtremeCase{"-h", "1e300", gamut("1e300")}, ExtremeCase{"-h", "nan", gamut("nan")},
        ExtremeCase{"-h", "inf", gamut("inf")}, ExtremeCase{"-h", "-inf", gamut("-inf")},
        ExtremeCase{"-h", "2147483648", gamut("2147483648")}, ExtremeCase{"-h", "4294967299", gamut("4294967299")},
        ExtremeCase{"-h", "4294967296", gamut("4294967296")},
        ExtremeCase{"-h", "9007199254740992", gamut("9007199254740992")},
        ExtremeCase{"-h", "9223372036854775808", gamut("9223372036854775808")},
        ExtremeCase{"-h", "-1", gamut("-1")}, ExtremeCase{"-h", "3x", gamut("3x")},
        ExtremeCase{"-h", " 3", gamut(" 3")}, ExtremeCase{"-h", "", gamut("")},
        ExtremeCase{"-h", "0x3", gamut("0x3")},
        // -i: one digit, 0 to 2.
        ExtremeCase{"-i", "0", "= 0"}, ExtremeCase{"-i", "2", "= 2"}, ExtremeCase{"-i", "-0", lut("-0")},
        ExtremeCase{"-i", "3", lut("3")}, ExtremeCase{"-i", "1e-310", lut("1e-310")},
        ExtremeCase{"-i", "nan", lut("nan")}, ExtremeCase{"-i", "inf", lut("inf")},
        ExtremeCase{"-i", "4294967298", lut("4294967298")}, ExtremeCase{"-i", "-1", lut("-1")},
        ExtremeCase{"-i", "x", lut("x")},
        // -s and -e: whole 64-bit integers. A start beyond a clip's frames is
        // refused when the clip is opened (see the end-to-end tests).
        ExtremeCase{"-s", "0", "= 0"}, ExtremeCase{"-s", "-0", "= 0"}, ExtremeCase{"-s", "+7", "= 7"},
        ExtremeCase{"-s", "1e-310", frame("1e-310", "-s")}, ExtremeCase{"-s", "1e18", frame("1e18", "-s")},
        ExtremeCase{"-s", "1e30", frame("1e30", "-s")}, ExtremeCase{"-s", "3.4e38", frame("3.4e38", "-s")},
        ExtremeCase{"-s", "-3.4e38", frame("-3.4e38", "-s")}, ExtremeCase{"-s", "1e300", frame("1e300", "-s")},
        ExtremeCase{"-s", "nan", frame("nan", "-s")}, ExtremeCase{"-s", "inf", frame("inf", "-s")},
        ExtremeCase{"-s", "-inf", frame("-inf", "-s")}, ExtremeCase{"-s", "100000", "= 100000"},
        ExtremeCase{"-s", "2147483648", after_end("2147483648")}, ExtremeCase{"-s", "4294967299", after_end("4294967299")},
        ExtremeCase{"-s", "9007199254740992", after_end("9007199254740992")},
        ExtremeCase{"-s", "9223372036854775808", frame("9223372036854775808", "-s", true)},
        ExtremeCase{"-s", "-1", "= -1"}, ExtremeCase{"-s", "12x", frame("12x", "-s")},
        ExtremeCase{"-s", "+-1", frame("+-1", "-s")}, ExtremeCase{"-s", " 1", frame(" 1", "-s")},
        ExtremeCase{"-e", "0", "= 0"}, ExtremeCase{"-e", "-0", "= 0"},
        ExtremeCase{"-e", "1e18", frame("1e18", "-e")}, ExtremeCase{"-e", "nan", frame("nan", "-e")},
        ExtremeCase{"-e", "inf", frame("inf", "-e")}, ExtremeCase{"-e", "4294967299", "= 4294967299"},
        ExtremeCase{"-e", "9223372036854775807", "= 9223372036854775807"},
        ExtremeCase{"-e", "9223372036854775808", frame("9223372036854775808", "-e", true)},
        ExtremeCase{"-e", "-9223372036854775809", frame("-9223372036854775809", "-e", true)},
        ExtremeCase{"-e", "-1",
                    "Start frame 0 specified with -s option is after end frame -1 specified with -e option"},
        // -r: exactly 1, 2, 4 or 8.
        ExtremeCase{"-r", "4", "= " + std::to_string(blackmagicRawResolutionScaleQuarter)},
        ExtremeCase{"-r", "0", res("0")}, ExtremeCase{"-r", "-0", res("-0")}, ExtremeCase{"-r", "2.0", res("2.0")},
        ExtremeCase{"-r", "nan", res("nan")}, ExtremeCase{"-r", "4294967297", res("4294967297")},
        ExtremeCase{"-r", "-1", res("-1")}),
    [](const auto& info) {
        return test_support::param_name(std::string(info.param.option) + " " + info.param.value) + "_" +
               std::to_string(info.index);
    });

TEST_F(QuellmarkOptions, MissingClipNamesTheAbsolutePath) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    const CommandLine r = read({"./nothing.braw"});
    fs::current_path(cwd);
    EXPECT_EQ(r, CommandLine::Refused);
    EXPECT_EQ(braw::QueuedErrors(),
              std::vector<std::string>{"Blackmagic RAW '" + (dir_ / "nothing.braw").string() + "' not found"});
}

TEST_F(QuellmarkOptions, BackslashesAndLeadingDotAreNormalised) {
    fs::create_directory(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "c.braw") << "x";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    const CommandLine r = read({".\\sub\\c.braw"});
    fs::current_path(cwd);
    ASSERT_EQ(r, CommandLine::Accepted);
    EXPECT_EQ(quellmark::s_brawFolder, (dir_ / "sub").string() + "/");
    EXPECT_EQ(quellmark::s_brawFiles, std::vector<std::string>{"c.braw"});
}

TEST_F(QuellmarkOptions, FolderListsOnlyBrawFilesAsASet) {
    fs::create_directory(dir_ / "in");
    for (const char* n : {"a.braw", "b.BRAW", "notes.txt", "c.braw.txt", "z.braw"}) std::ofstream(dir_ / "in" / n) << "x";
    fs::create_directory(dir_ / "in" / "dir.braw");
    std::ofstream(dir_ / "in" / "dir.braw" / "inner.braw") << "x";
    fs::create_symlink(dir_ / "in" / "a.braw", dir_ / "in" / "link.braw");
    fs::create_directory_symlink(dir_ / "in" / "dir.braw", dir_ / "in" / "dirlink.braw");
    ASSERT_EQ(read({(dir_ / "in").string() + "/"}), CommandLine::Accepted);
    EXPECT_EQ(quellmark::s_brawFolder, (dir_ / "in").string() + "/");
    const std::set<std::string> got(quellmark::s_brawFiles.begin(), quellmark::s_brawFiles.end());
    EXPECT_EQ(got, (std::set<std::string>{"a.braw", "z.braw", "link.braw"}));
    EXPECT_EQ(quellmark::s_brawFiles.size(), 3u);
}

TEST_F(QuellmarkOptions, FolderWithoutClipsIsRefused) {
    fs::create_directory(dir_ / "empty");
    std::ofstream(dir_ / "empty" / "x.mov") << "x";
    EXPECT_EQ(read({(dir_ / "empty").string()}), CommandLine::Refused);
    EXPECT_EQ(braw::QueuedErrors(), std::vector<std::string>{"No Blackmagic RAW files found"});
}

TEST_F(QuellmarkOptions, UnreadableFolderIsRefusedNamingIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::create_directory(dir_ / "locked");
    std::ofstream(dir_ / "locked" / "a.braw") << "x";
    fs::permissions(dir_ / "locked", fs::perms::none);
    const CommandLine r = read({(dir_ / "locked").string()});
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    EXPECT_EQ(r, CommandLine::Refused);
    ASSERT_EQ(braw::QueuedErrors().size(), 1u);
    EXPECT_TRUE(braw::QueuedErrors()[0].starts_with("Failed to read folder '" + (dir_ / "locked").string() + "'"));
}

TEST_F(QuellmarkOptions, ASingleFileIsAClipWhateverItsExtension) {
    std::ofstream(dir_ / "clip.mov") << "x";
    ASSERT_EQ(read({(dir_ / "clip.mov").string()}), CommandLine::Accepted);
    EXPECT_EQ(quellmark::s_brawFiles, std::vector<std::string>{"clip.mov"});
}

TEST_F(QuellmarkOptions, PrefixWithSeveralClipsIsRefused) {
    fs::create_directory(dir_ / "in");
    for (const char* n : {"a.braw", "b.braw"}) std::ofstream(dir_ / "in" / n) << "x";
    EXPECT_EQ(read({"-p", "shot", (dir_ / "in").string()}), CommandLine::Refused);
    EXPECT_EQ(braw::QueuedErrors(), std::vector<std::string>{
                                        "-p option may not be used when more than one input Blackmagic RAW file is "
                                        "specified"});
}

TEST_F(QuellmarkOptions, PipeOutputIsKeptAsWritten) {
    for (const char* out : {"pipe", "pipetest", "./pipe"}) {
        quellmark::reset_settings();
        ASSERT_EQ(read({clip(), out}), CommandLine::Accepted) << out;
        EXPECT_EQ(quellmark::s_exrFolder, std::string(out).ends_with("test") ? "pipetest" : "pipe");
    }
}

TEST_F(QuellmarkOptions, OutputFolderThatCannotBeMadeIsRefused) {
    const std::string bad = (dir_ / "clip.braw" / "out").string();
    EXPECT_EQ(read({clip(), bad}), CommandLine::Refused);
    EXPECT_EQ(braw::QueuedErrors(), (std::vector<std::string>{"exrfolder '" + bad + "' is not valid",
                                                              "Cannot create folder '" + bad + "': Not a directory"}));
}

TEST_F(QuellmarkOptions, CompressionListIsNotedWhenAsked) {
    ASSERT_EQ(read({"-c", "?", clip()}), CommandLine::Accepted);
    EXPECT_TRUE(list_asked_);
    EXPECT_EQ(quellmark::s_compression, Imf::NO_COMPRESSION);
}

// The usage is the program's own text, spacing and all.
const char* const kExpectedUsage =
    "usage: quellmark [-h gamut] [-i post3dlut] [-p prefix] [-r res] [-c comp] [-m] [-f filter] [-s startframe] "
    "[-e endframe] [-q] [-t] brawFile [exrFolder]\n"
    "where:\n"
    "  brawFile: input Blackmagic RAW file or folder containing Blackmagic RAW file(s)\n"
    " exrFolder: folder to store generated exr files. Default is brawFile folder\n"
    "        -h: integer index into Gamut string table\n"
    "        -i: integer index into Post3dLUTMode string table\n"
    "        -p: prefix for exr files. Default is the filename of the corresponding Blackmagic RAW file\n"
    "        -r: res is 1, 2, 4, 8 which correspond to full size (default), 1/2 size, 1/4 size and 1/8 size "
    "respectively\n"
    "        -c: specify compression method for exr file. Default is none. -c ? will list compression choices\n"
    "        -m: use clip metadata for decoding. Default is linear gamma and ACES AP0 gamut\n"
    "        -f: ffmpeg filter string\n"
    "        -s: frame is the zero based frame index for starting conversion\n"
    "        -e: frame is the zero based frame index for ending conversion inclusive\n"
    "        -q: is quiet mode where no feedback is displayed during transcoding\n"
    "        -t: Print timecode of frame and exit\n"
    "            -f and -p options are not valid if transcoding more then one Blackmagic RAW file\n"
    "\nGamma\n0: Blackmagic Design Film\n1 : Blackmagic Design Video\n2 : Blackmagic Design Extended Video\n"
    "3 : Blackmagic Design Custom\n4 : Linear\n5 : Rec.2100 Hybrid Log Gamma\n6 : Rec.2100 ST2084(PQ)\n"
    "7 : Rec.709\n8 : ACEScct\n9 : V - Log\n10 : Canon Log2\n11 : ARRI LogC3\n12 : N - Log\n"
    "13 : DaVinci Intermediate\n14 : L - Log\n15 : ARRI LogC4\n"
    "Gamut\n0 : Blackmagic Design\n1 : Rec.709\n2 : Rec.2020\n3 : DCI - P3 D65\n4 : DCI - P3 Theater\n"
    "5 : ACES AP0\n6 : ACES AP1\n7 : CIE 1931 XYZ D65\n8 : CIE 1931 XYZ D50(PCS)\n9 : V - Gamut\n"
    "10 : Canon Cinema Gamut\n11 : ARRI Wide Gamut 3\n12 : DaVinci Wide Gamut\n13 : ARRI Wide Gamut 4\n"
    "Post3DLUTMode\n0 : Embedded\n1 : Sidecar\n2 : Disabled\n";

TEST_F(QuellmarkOptions, NoArgumentsPrintsTheUsage) {
    const Result r = quellmark({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kExpectedUsage);
    EXPECT_EQ(r.err, "");
}

TEST_F(QuellmarkOptions, RefusedRunPrintsErrorsThenUsage) {
    const Result r = quellmark({"-r", "3", "clip.braw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Invalid resolution '3' specified with -r option\n\n");
    EXPECT_EQ(r.out, kExpectedUsage);
}

TEST_F(QuellmarkOptions, StartAfterEndIsAUsageError) {
    const Result r = quellmark({"-s", "3", "-e", "1", "clip.braw", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Start frame 3 specified with -s option is after end frame 1 specified with -e option\n\n");
    EXPECT_EQ(r.out, kExpectedUsage);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// A start equal to the end is one frame, not an error.
TEST_F(QuellmarkOptions, StartEqualToEndIsAccepted) {
    EXPECT_EQ(read({"-s", "4", "-e", "4", clip()}), CommandLine::Accepted);
    EXPECT_FALSE(braw::HasError());
}

TEST_F(QuellmarkOptions, RefusedRunAfterCompressionQueryPrintsOnlyTheList) {
    const Result r = quellmark({"-c", "?", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Compression Options\nnone   no compression.\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("       than dwaa compression.\n")) << r.out;
}

TEST_F(QuellmarkOptions, NameTablesHoldTheSdkValues) {
    EXPECT_STREQ(quellmark::Gamma_strings[4], "Linear");
    EXPECT_STREQ(quellmark::Gamma_strings[6], "Rec.2100 ST2084 (PQ)");
    EXPECT_STREQ(quellmark::Gamma_strings[15], "ARRI LogC4");
    EXPECT_STREQ(quellmark::Gamut_strings[5], "ACES AP0");
    EXPECT_STREQ(quellmark::Gamut_strings[8], "CIE 1931 XYZ D50 (PCS)");
    EXPECT_STREQ(quellmark::Gamut_strings[13], "ARRI Wide Gamut 4");
    EXPECT_STREQ(quellmark::Post3DLUTMode_strings[2], "Disabled");
}

// The whole program: a gamut index atoi would have read as 3 is a usage
// error, status 1, before any clip is opened.
TEST_F(QuellmarkOptions, GamutBeyondItsTableIsAUsageError) {
    for (const char* v : {"4294967299", "nan", "1e300", "inf"}) {
        const Result r = quellmark({"-h", v, "clip.braw", "out"});
        EXPECT_EQ(r.status, 1) << v;
        EXPECT_EQ(r.err, "Error: " + gamut(v) + "\n\n") << v;
        EXPECT_EQ(r.out, kExpectedUsage) << v;
        EXPECT_FALSE(fs::exists(dir_ / "out")) << v;
    }
}

}  // namespace
