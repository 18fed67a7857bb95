// The command-line grammar as tables of cases: what is accepted and what it
// parses to, and what is refused and with which message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "support/param_name.hpp"

namespace {

using cli::Cli;
using cli::Command;
using cli::Exit;
using Args = std::vector<std::string>;

std::variant<Cli, Exit> run(Args words) {
    words.insert(words.begin(), "/usr/local/bin/tarnwick");
    return cli::parse(words);
}

// The first line of a usage error, without "error: ".
std::string first_line(const Exit& e) {
    const std::string t = e.text;
    const auto nl = t.find('\n');
    return t.substr(0, nl);
}

// ---------------------------------------------------------------------------
// Usage errors

struct ErrorCase {
    Args args;
    std::string first;         // the message's first line
    std::string also = {};     // a further text the message holds, if any
};

class UsageError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UsageError, IsReportedOnStandardErrorWithStatus2) {
    const auto& c = GetParam();
    auto r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const auto& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stream, cli::Stream::Stderr);
    EXPECT_EQ(first_line(e), "error: " + c.first) << e.text;
    if (!c.also.empty()) {
        EXPECT_NE(e.text.find(c.also), std::string::npos) << e.text;
    }
    EXPECT_TRUE(e.text.ends_with("\nFor more information, try '--help'.\n")) << e.text;
    EXPECT_EQ(e.text.find('\x1b'), std::string::npos) << "no styling off a terminal";
}

const std::string kPreview = "preview";

INSTANTIATE_TEST_SUITE_P(
    Grammar, UsageError,
    ::testing::Values(
        // Subcommands
        ErrorCase{{"-q"}, "'tarnwick' requires a subcommand but one was not provided",
                  "Usage: tarnwick [OPTIONS] <COMMAND>"},
        ErrorCase{{"-v", "-v"}, "'tarnwick' requires a subcommand but one was not provided"},
        ErrorCase{{"bulid"}, "unrecognized subcommand 'bulid'", "tip:"},
        ErrorCase{{"Info"}, "unrecognized subcommand 'Info'"},
        ErrorCase{{"inf"}, "unrecognized subcommand 'inf'"},
        ErrorCase{{"help", "nope"}, "unrecognized subcommand 'nope'"},
        // Required options, listed in declaration order
        ErrorCase{{"info"}, "the following required arguments were not provided:",
                  "\n  --tracking <TRACKING>\n"},
        ErrorCase{{"build", "-o", "x.ply"},
                  "the following required arguments were not provided:",
                  "\n  --tracking <TRACKING>\n  --depth <DEPTH>\n\nUsage: tarnwick build"},
        ErrorCase{{"build", "--tracking", "t", "--depth", "d"},
                  "the following required arguments were not provided:", "\n  --out <OUT>\n"},
        ErrorCase{{"validate-depth", "--depth", "d"},
                  "the following required arguments were not provided:",
                  "\n  --tracking <TRACKING>\n\n"},
        // Values that are missing or empty
        ErrorCase{{"info", "--tracking"},
                  "a value is required for '--tracking <TRACKING>' but none was supplied"},
        ErrorCase{{"info", "--tracking="},
                  "a value is required for '--tracking <TRACKING>' but none was supplied"},
        ErrorCase{{"info", "--tracking", ""},
                  "a value is required for '--tracking <TRACKING>' but none was supplied"},
        ErrorCase{{"build", "--voxel", "--stride", "2"},
                  "a value is required for '--voxel <VOXEL>' but none was supplied"},
        ErrorCase{{"build", "--voxel="},
                  "invalid value '' for '--voxel <VOXEL>': cannot parse float from empty string"},
        ErrorCase{{"build", "--stride="},
                  "invalid value '' for '--stride <STRIDE>': cannot parse integer from empty "
                  "string"},
        // A word beginning with "-" is never a value
        ErrorCase{{"preview", "--width", "-1"}, "unexpected argument '-1' found",
                  "'--width=-1'"},
        ErrorCase{{"align", "--search-range", "-2"}, "unexpected argument '-2' found"},
        ErrorCase{{"build", "--voxel", "-0.05"}, "unexpected argument '-0.05' found"},
        // Unknown options and words
        ErrorCase{{"info", "--trackin", "x"}, "unexpected argument '--trackin' found",
                  "a similar argument exists: '--tracking'"},
        ErrorCase{{"info", "--TRACKING", "x"}, "unexpected argument '--TRACKING' found"},
        ErrorCase{{"info", "--tracking", "a", "extra"}, "unexpected argument 'extra' found"},
        ErrorCase{{"info", "--tracking", "a", "--", "b"}, "unexpected argument 'b' found"},
        ErrorCase{{"info", "--tracking", "a", "-x"}, "unexpected argument '-x' found"},
        ErrorCase{{"info", "--tracking", "a", "-vx"}, "unexpected argument '-x' found"},
        ErrorCase{{"build", "-V"}, "unexpected argument '-V' found"},
        ErrorCase{{"build", "--version"}, "unexpected argument '--version' found"},
        ErrorCase{{"build", "--out-x", "a"}, "unexpected argument '--out-x' found"},
        ErrorCase{{"--tracking", "a", "info"}, "unexpected argument '--tracking' found"},
        ErrorCase{{"info", "help"}, "unexpected argument 'help' found"},
        // Flags take no value and most things occur once
        ErrorCase{{"preview", "--colour=yes"},
                  "unexpected value 'yes' for '--colour' found; no more were expected"},
        ErrorCase{{"build", "--y-up=true"},
                  "unexpected value 'true' for '--y-up' found; no more were expected"},
        ErrorCase{{"info", "-q=1"},
                  "unexpected value '1' for '--quiet' found; no more were expected"},
        ErrorCase{{"info", "--verbose=2"},
                  "unexpected value '2' for '--verbose' found; no more were expected"},
        ErrorCase{{"validate-depth", "--assume-identity", "yes"},
                  "unexpected argument 'yes' found"},
        ErrorCase{{"preview", "--colour", "--colour"},
                  "the argument '--colour' cannot be used multiple times"},
        ErrorCase{{"preview", "--cloud", "a", "--cloud", "b"},
                  "the argument '--cloud <CLOUD>' cannot be used multiple times"},
        ErrorCase{{"build", "--y-up", "--y-up"},
                  "the argument '--y-up' cannot be used multiple times"},
        ErrorCase{{"preview", "-o", "a", "--out", "b"},
                  "the argument '--out <OUT>' cannot be used multiple times"},
        ErrorCase{{"info", "-q", "--tracking", "t", "-q"},
                  "the argument '--quiet' cannot be used multiple times"},
        ErrorCase{{"-qq", "info"}, "the argument '--quiet' cannot be used multiple times"},
        // Values their type refuses
        ErrorCase{{"preview", "--cloud", "c", "-o", "o", "--view", "Top"},
                  "invalid value 'Top' for '--view <VIEW>'",
                  "\n  [possible values: top, front, side]\n"},
        ErrorCase{{"build", "--color-by", "RGB"}, "invalid value 'RGB' for '--color-by <COLOR_BY>'",
                  "[possible values: rgb, gray, height, frame]"},
        ErrorCase{{"build", "--color-by", "grey"},
                  "invalid value 'grey' for '--color-by <COLOR_BY>'"},
        ErrorCase{{"build", "--xyz-format", "xyz_rgb_float"},
                  "invalid value 'xyz_rgb_float' for '--xyz-format <XYZ_FORMAT>'",
                  "[possible values: xyz, xyz-rgb-int, xyz-rgb-float]"},
        ErrorCase{{"preview", "--width", "4294967296"},
                  "invalid value '4294967296' for '--width <WIDTH>': 4294967296 is not in "
                  "0..=4294967295"},
        ErrorCase{{"preview", "--width=-1"},
                  "invalid value '-1' for '--width <WIDTH>': -1 is not in 0..=4294967295"},
        ErrorCase{{"preview", "--width", "99999999999999999999"},
                  "invalid value '99999999999999999999' for '--width <WIDTH>': number too "
                  "large to fit in target type"},
        ErrorCase{{"preview", "--width=-99999999999999999999"},
                  "invalid value '-99999999999999999999' for '--width <WIDTH>': number too "
                  "small to fit in target type"},
        ErrorCase{{"preview", "--width", "9.5"},
                  "invalid value '9.5' for '--width <WIDTH>': invalid digit found in string"},
        ErrorCase{{"build", "--min-frames", "4294967296"},
                  "invalid value '4294967296' for '--min-frames <MIN_FRAMES>': 4294967296 is "
                  "not in 0..=4294967295"},
        ErrorCase{{"preview", "--frame", "1.5"},
                  "invalid value '1.5' for '--frame <FRAME>': invalid digit found in string"},
        ErrorCase{{"align", "--scan-samples=-5"},
                  "invalid value '-5' for '--scan-samples <SCAN_SAMPLES>': invalid digit found "
                  "in string"},
        ErrorCase{{"align", "--candidates", "18446744073709551616"},
                  "invalid value '18446744073709551616' for '--candidates <CANDIDATES>': "
                  "number too large to fit in target type"},
        ErrorCase{{"validate-depth", "--frames", "2.5"},
                  "invalid value '2.5' for '--frames <FRAMES>': invalid digit found in string"},
        ErrorCase{{"validate-depth", "--frames=-1"},
                  "invalid value '-1' for '--frames <FRAMES>': invalid digit found in string"},
        ErrorCase{{"build", "--voxel", "abc"},
                  "invalid value 'abc' for '--voxel <VOXEL>': invalid float literal"},
        ErrorCase{{"build", "--voxel", "inf"},
                  "invalid value 'inf' for '--voxel <VOXEL>': invalid float literal"},
        ErrorCase{{"build", "--voxel", "1e400"},
                  "invalid value '1e400' for '--voxel <VOXEL>': invalid float literal"},
        ErrorCase{{"build", "--voxel", "0x10"},
                  "invalid value '0x10' for '--voxel <VOXEL>': invalid float literal"},
        // An error met before -h wins over it
        ErrorCase{{"build", "--voxel", "abc", "-h"},
                  "invalid value 'abc' for '--voxel <VOXEL>': invalid float literal"},
        ErrorCase{{"build", "--voxel", "-h"},
                  "a value is required for '--voxel <VOXEL>' but none was supplied"},
        ErrorCase{{"info", "--nope", "--help"}, "unexpected argument '--nope' found"},
        // Numbers their option cannot use: refused before any file is read
        ErrorCase{{"build", "--voxel=-0.05"},
                  "invalid value '-0.05' for '--voxel <VOXEL>': must be greater than 0"},
        ErrorCase{{"build", "--voxel", "0"},
                  "invalid value '0' for '--voxel <VOXEL>': must be greater than 0"},
        ErrorCase{{"build", "--range-m", "0e3"},
                  "invalid value '0e3' for '--range-m <RANGE_M>': must be greater than 0"},
        ErrorCase{{"build", "--downsample", "0"},
                  "invalid value '0' for '--downsample <DOWNSAMPLE>': must be greater than 0"},
        ErrorCase{{"build", "--ratio-min", "1.5"},
                  "invalid value '1.5' for '--ratio-min <RATIO_MIN>': must be at most 1"},
        ErrorCase{{"build", "--ratio-min=-0.1"},
                  "invalid value '-0.1' for '--ratio-min <RATIO_MIN>': must be at least 0"},
        ErrorCase{{"build", "--occlusion-tau=-1"},
                  "invalid value '-1' for '--occlusion-tau <OCCLUSION_TAU>': must be at least 0"},
        ErrorCase{{"build", "--observation-tau", "0"},
                  "invalid value '0' for '--observation-tau <OBSERVATION_TAU>': must be greater "
                  "than 0"},
        ErrorCase{{"build", "--min-depth=-0.5"},
                  "invalid value '-0.5' for '--min-depth <MIN_DEPTH>': must be at least 0"},
        ErrorCase{{"build", "--tracking", "t", "--depth", "d", "-o", "o", "--min-depth", "3",
                   "--max-depth", "1"},
                  "invalid value '3' for '--min-depth <MIN_DEPTH>': must be less than "
                  "--max-depth (1)"},
        ErrorCase{{"build", "--tracking", "t", "--depth", "d", "-o", "o", "--min-depth", "2",
                   "--max-depth", "2.0"},
                  "invalid value '2' for '--min-depth <MIN_DEPTH>': must be less than "
                  "--max-depth (2.0)"},
        ErrorCase{{"build", "--tracking", "t", "--depth", "d", "-o", "o", "--min-depth", "4.5"},
                  "invalid value '4.5' for '--min-depth <MIN_DEPTH>': must be less than "
                  "--max-depth (4)"},
        ErrorCase{{"build", "--tracking", "t", "--depth", "d", "-o", "o", "--max-depth", "0.2"},
                  "invalid value '0.2' for '--max-depth <MAX_DEPTH>': must be greater than "
                  "--min-depth (0.3)"},
        ErrorCase{{"align", "--scan-samples", "0"},
                  "invalid value '0' for '--scan-samples <SCAN_SAMPLES>': must be at least 1"},
        ErrorCase{{"align", "--search-range=-2"},
                  "invalid value '-2' for '--search-range <SEARCH_RANGE>': must be at least 0"},
        ErrorCase{{"preview", "--width", "0"},
                  "invalid value '0' for '--width <WIDTH>': must be at least 1"},
        ErrorCase{{"preview", "--width=-0"},
                  "invalid value '-0' for '--width <WIDTH>': must be at least 1"},
        ErrorCase{{"preview", "--width", "8193"},
                  "invalid value '8193' for '--width <WIDTH>': must be at most 8192"},
        ErrorCase{{"preview", "--width", "268435456"},
                  "invalid value '268435456' for '--width <WIDTH>': must be at most 8192"},
        ErrorCase{{"validate-depth", "--frames", "1"},
                  "invalid value '1' for '--frames <FRAMES>': must be at least 2"},
        ErrorCase{{"validate-depth", "--min-baseline=-1"},
                  "invalid value '-1' for '--min-baseline <MIN_BASELINE>': must be at least 0"},
        ErrorCase{{"validate-depth", "--voxel", "0"},
                  "invalid value '0' for '--voxel <VOXEL>': must be greater than 0"},
        ErrorCase{{"validate-depth", "--align-range=-1"},
                  "invalid value '-1' for '--align-range <ALIGN_RANGE>': must be at least 0"},
        ErrorCase{{"validate-depth", "--tracking", "t", "--depth", "d", "--min-depth", "5"},
                  "invalid value '5' for '--min-depth <MIN_DEPTH>': must be less than "
                  "--max-depth (4.5)"}),
    // The same words can be spelt two ways ("--width 0", "--width=0"): the
    // position keeps the names apart.
    [](const auto& info) {
        return test_support::param_name(info.param.args) + "_" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------
// Accepted command lines

struct AcceptCase {
    const char* what;
    Args args;
    std::function<void(const Cli&)> check;
};

class Accepted : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accepted, ParsesTo) {
    const auto& c = GetParam();
    auto r = run(c.args);
    if (auto* e = std::get_if<Exit>(&r)) FAIL() << c.what << ": " << e->text;
    c.check(std::get<Cli>(r));
}

const Args kBuildMin = {"build", "--tracking", "t.jsonl", "--depth", "d.mp4", "-o", "out.ply"};

Args build_with(std::initializer_list<std::string> more) {
    Args a = kBuildMin;
    a.insert(a.end(), more);
    return a;
}

const Args kPreviewMin = {"preview", "--cloud", "c.ply", "-o", "p.ppm"};

Args preview_with(std::initializer_list<std::string> more) {
    Args a = kPreviewMin;
    a.insert(a.end(), more);
    return a;
}

const cli::BuildArgs& build_of(const Cli& c) {
    return std::get<Command::Build>(c.command.value).args;
}
const Command::Preview& preview_of(const Cli& c) {
    return std::get<Command::Preview>(c.command.value);
}
const Command::Align& align_of(const Cli& c) { return std::get<Command::Align>(c.command.value); }
const cli::ValidateDepthArgs& vd_of(const Cli& c) {
    return std::get<Command::ValidateDepth>(c.command.value).args;
}

void level_is(const Cli& c, int verbose, bool quiet, int level) {
    EXPECT_EQ(c.verbose, verbose);
    EXPECT_EQ(c.quiet, quiet);
    EXPECT_EQ(cli::verbosity_level(c), level);
}

Args many_v(int n) {
    Args a;
    for (int i = 0; i < n; ++i) a.push_back("-v");
    a.push_back("info");
    a.push_back("--tracking");
    a.push_back("t");
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, Accepted,
    ::testing::Values(
        // Verbosity: counted on both sides of the subcommand
        AcceptCase{"none", {"info", "--tracking", "t"}, [](const Cli& c) { level_is(c, 0, false, 1); }},
        AcceptCase{"two before", {"-v", "-v", "info", "--tracking", "t"},
                   [](const Cli& c) { level_is(c, 2, false, 3); }},
        AcceptCase{"two after", {"info", "--tracking", "t", "-v", "--verbose"},
                   [](const Cli& c) { level_is(c, 2, false, 3); }},
        AcceptCase{"one each side", {"-v", "info", "-v", "--tracking", "t"},
                   [](const Cli& c) { level_is(c, 2, false, 3); }},
        AcceptCase{"grouped", {"-vv", "info", "--tracking", "t", "-vv"},
                   [](const Cli& c) { level_is(c, 4, false, 3); }},
        AcceptCase{"one after build's options", build_with({"-v"}),
                   [](const Cli& c) { level_is(c, 1, false, 2); }},
        AcceptCase{"quiet wins", {"-q", "-v", "info", "-v", "--tracking", "t"},
                   [](const Cli& c) { level_is(c, 2, true, 0); }},
        AcceptCase{"quiet grouped", {"-qvv", "info", "--tracking", "t"},
                   [](const Cli& c) { level_is(c, 2, true, 0); }},
        AcceptCase{"quiet once on each side", {"-q", "info", "--tracking", "t", "-q"},
                   [](const Cli& c) { level_is(c, 0, true, 0); }},
        AcceptCase{"count stops at 255", many_v(300), [](const Cli& c) { level_is(c, 255, false, 3); }},
        AcceptCase{"info", {"info", "--tracking=a b.jsonl"},
                   [](const Cli& c) {
                       EXPECT_EQ(std::get<Command::Info>(c.command.value).tracking, "a b.jsonl");
                   }},
        // The five spellings of preview's output
        AcceptCase{"-o sep", preview_with({}), [](const Cli& c) { EXPECT_EQ(preview_of(c).out, "p.ppm"); }},
        AcceptCase{"-o attached", {"preview", "--cloud", "c", "-op.ppm"},
                   [](const Cli& c) { EXPECT_EQ(preview_of(c).out, "p.ppm"); }},
        AcceptCase{"-o=", {"preview", "--cloud", "c", "-o=p.ppm"},
                   [](const Cli& c) { EXPECT_EQ(preview_of(c).out, "p.ppm"); }},
        AcceptCase{"--out sep", {"preview", "--cloud", "c", "--out", "p.ppm"},
                   [](const Cli& c) { EXPECT_EQ(preview_of(c).out, "p.ppm"); }},
        AcceptCase{"--out=", {"preview", "--cloud", "c", "--out=p.ppm"},
                   [](const Cli& c) { EXPECT_EQ(preview_of(c).out, "p.ppm"); }},
        AcceptCase{"-vo grouped", {"preview", "--cloud", "c", "-vo", "p.ppm"},
                   [](const Cli& c) {
                       EXPECT_EQ(preview_of(c).out, "p.ppm");
                       EXPECT_EQ(c.verbose, 1);
                   }},
        AcceptCase{"lone dash is a value", {"preview", "--cloud", "-", "-o", "-"},
                   [](const Cli& c) {
                       EXPECT_EQ(preview_of(c).cloud, "-");
                       EXPECT_EQ(preview_of(c).out, "-");
                   }},
        AcceptCase{"value with = inside", {"preview", "--cloud=a=b", "-o", "x"},
                   [](const Cli& c) { EXPECT_EQ(preview_of(c).cloud, "a=b"); }},
        // Preview values and defaults
        AcceptCase{"preview defaults", preview_with({}),
                   [](const Cli& c) {
                       const auto& p = preview_of(c);
                       EXPECT_EQ(p.cloud, "c.ply");
                       EXPECT_EQ(p.view, cli::ViewArg::Top);
                       EXPECT_EQ(p.width, 900u);
                       EXPECT_FALSE(p.colour);
                       EXPECT_FALSE(p.tracking);
                       EXPECT_EQ(p.frame, 0u);
                   }},
        AcceptCase{"preview values",
                   preview_with({"--view=side", "--width", "8192", "--colour", "--tracking",
                                 "t.jsonl", "--frame", "+3"}),
                   [](const Cli& c) {
                       const auto& p = preview_of(c);
                       EXPECT_EQ(p.view, cli::ViewArg::Side);
                       EXPECT_EQ(p.width, 8192u);
                       EXPECT_TRUE(p.colour);
                       EXPECT_EQ(p.tracking, std::filesystem::path("t.jsonl"));
                       EXPECT_EQ(p.frame, 3u);
                   }},
        AcceptCase{"width with sign", preview_with({"--width", "+1"}),
                   [](const Cli& c) { EXPECT_EQ(preview_of(c).width, 1u); }},
        // Align
        AcceptCase{"align defaults", {"align", "--scan", "s.obj", "--cloud", "c.ply"},
                   [](const Cli& c) {
                       const auto& a = align_of(c);
                       EXPECT_EQ(a.scan, "s.obj");
                       EXPECT_EQ(a.cloud, "c.ply");
                       EXPECT_FALSE(a.out_json);
                       EXPECT_EQ(a.scan_samples, 150000u);
                       EXPECT_EQ(a.search_range, 8.0);
                       EXPECT_FALSE(a.assume_identity);
                       EXPECT_EQ(a.candidates, 5u);
                   }},
        AcceptCase{"align values",
                   {"align", "--cloud", "c", "--scan", "s", "--search-range=-0", "--out-json",
                    "r.json", "--assume-identity", "--candidates", "0", "--scan-samples",
                    "50000000"},
                   [](const Cli& c) {
                       const auto& a = align_of(c);
                       EXPECT_EQ(a.search_range, 0.0);  // -0 is no negative range
                       EXPECT_EQ(a.out_json, std::filesystem::path("r.json"));
                       EXPECT_TRUE(a.assume_identity);
                       EXPECT_EQ(a.candidates, 0u);
                       EXPECT_EQ(a.scan_samples, 50000000u);  // the most it takes
                   }},
        AcceptCase{"exponent", {"align", "--cloud", "c", "--scan", "s", "--search-range", "1e1"},
                   [](const Cli& c) { EXPECT_EQ(align_of(c).search_range, 10.0); }},
        // Build
        AcceptCase{"build defaults", kBuildMin,
                   [](const Cli& c) {
                       const auto& b = build_of(c);
                       EXPECT_EQ(b.tracking, "t.jsonl");
                       EXPECT_EQ(b.depth, "d.mp4");
                       EXPECT_EQ(b.out, "out.ply");
                       EXPECT_FALSE(b.video);
                       EXPECT_FALSE(b.out_xyz);
                       EXPECT_EQ(b.xyz_format, cli::XyzFormatArg::XyzRgbInt);
                       EXPECT_FALSE(b.y_up);
                       EXPECT_EQ(b.voxel, 0.05);
                       EXPECT_FALSE(b.min_frames);
                       EXPECT_EQ(b.ratio_min, 0.5);
                       EXPECT_EQ(b.visibility_k_min, 5u);
                       EXPECT_FALSE(b.occlusion_tau);
                       EXPECT_FALSE(b.observation_tau);
                       EXPECT_FALSE(b.no_visibility);
                       EXPECT_EQ(b.visibility_frames, 800u);
                       EXPECT_EQ(b.min_depth, 0.3);
                       EXPECT_EQ(b.max_depth, 4.0);
                       EXPECT_FALSE(b.full_range);
                       EXPECT_EQ(b.range_m, 5.0);
                       EXPECT_EQ(b.color_by, cli::ColorByArg::Height);
                       EXPECT_EQ(b.stride, 1u);
                       EXPECT_FALSE(b.downsample);
                   }},
        AcceptCase{"build values",
                   build_with({"--video", "v.mov", "--out-xyz", "o.xyz", "--xyz-format",
                               "xyz-rgb-float", "--y-up", "--voxel=0.07", "--min-frames", "0",
                               "--ratio-min", "0.25", "--visibility-k-min", "7",
                               "--occlusion-tau", "0.1", "--observation-tau", ".2",
                               "--no-visibility", "--visibility-frames", "0", "--min-depth", "1.",
                               "--max-depth", "3.5", "--full-range", "--range-m", "6",
                               "--color-by", "frame", "--stride", "0", "--downsample", "0.02"}),
                   [](const Cli& c) {
                       const auto& b = build_of(c);
                       EXPECT_EQ(b.video, std::filesystem::path("v.mov"));
                       EXPECT_EQ(b.out_xyz, std::filesystem::path("o.xyz"));
                       EXPECT_EQ(b.xyz_format, cli::XyzFormatArg::XyzRgbFloat);
                       EXPECT_TRUE(b.y_up);
                       EXPECT_EQ(b.voxel, 0.07);
                       EXPECT_EQ(b.min_frames, std::optional<std::uint32_t>(0));
                       EXPECT_EQ(b.ratio_min, 0.25);
                       EXPECT_EQ(b.visibility_k_min, 7u);
                       EXPECT_EQ(b.occlusion_tau, std::optional<double>(0.1));
                       EXPECT_EQ(b.observation_tau, std::optional<double>(0.2));
                       EXPECT_TRUE(b.no_visibility);
                       EXPECT_EQ(b.visibility_frames, 0u);
                       EXPECT_EQ(b.min_depth, 1.0);
                       EXPECT_EQ(b.max_depth, 3.5);
                       EXPECT_TRUE(b.full_range);
                       EXPECT_EQ(b.range_m, 6.0);
                       EXPECT_EQ(b.color_by, cli::ColorByArg::Frame);
                       EXPECT_EQ(b.stride, 0u);
                       EXPECT_EQ(b.downsample, std::optional<double>(0.02));
                   }},
        AcceptCase{"min-frames upper limit", build_with({"--min-frames=4294967295"}),
                   [](const Cli& c) { EXPECT_EQ(build_of(c).min_frames, 4294967295u); }},
        AcceptCase{"options in any order",
                   {"build", "-o", "o", "--color-by", "rgb", "--depth", "d", "--tracking", "t"},
                   [](const Cli& c) { EXPECT_EQ(build_of(c).color_by, cli::ColorByArg::Rgb); }},
        AcceptCase{"gray", build_with({"--color-by", "gray"}),
                   [](const Cli& c) { EXPECT_EQ(build_of(c).color_by, cli::ColorByArg::Gray); }},
        AcceptCase{"xyz", build_with({"--xyz-format=xyz"}),
                   [](const Cli& c) { EXPECT_EQ(build_of(c).xyz_format, cli::XyzFormatArg::Xyz); }},
        // Validate-depth
        AcceptCase{"validate-depth defaults", {"validate-depth", "--tracking", "t", "--depth", "d"},
                   [](const Cli& c) {
                       const auto& v = vd_of(c);
                       EXPECT_EQ(v.tracking, "t");
                       EXPECT_EQ(v.depth, "d");
                       EXPECT_FALSE(v.scan);
                       EXPECT_EQ(v.frames, 24u);
                       EXPECT_EQ(v.min_baseline, 0.15);
                       EXPECT_EQ(v.voxel, 0.05);
                       EXPECT_EQ(v.min_depth, 0.3);
                       EXPECT_EQ(v.max_depth, 4.5);
                       EXPECT_FALSE(v.assume_identity);
                       EXPECT_EQ(v.align_range, 8.0);
                   }},
        AcceptCase{"validate-depth values",
                   {"validate-depth", "--tracking", "t", "--depth", "d", "--scan", "s.obj",
                    "--min-baseline", "1e-1", "--assume-identity", "--frames", "+7",
                    "--align-range", "2E0"},
                   [](const Cli& c) {
                       const auto& v = vd_of(c);
                       EXPECT_EQ(v.scan, std::filesystem::path("s.obj"));
                       EXPECT_EQ(v.min_baseline, 0.1);
                       EXPECT_TRUE(v.assume_identity);
                       EXPECT_EQ(v.frames, 7u);
                       EXPECT_EQ(v.align_range, 2.0);
                   }},
        // Paths are taken as given, even when not valid UTF-8
        AcceptCase{"non-UTF-8 path", {"info", "--tracking", "take\xff.jsonl"},
                   [](const Cli& c) {
                       EXPECT_EQ(std::get<Command::Info>(c.command.value).tracking.string(),
                                 "take\xff.jsonl");
                   }},
        AcceptCase{"trailing terminator", {"info", "--tracking", "t", "--"},
                   [](const Cli& c) { EXPECT_EQ(c.verbose, 0); }}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) {
        std::string n;
        for (char ch : std::string(info.param.what))
            n += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
        return n + "_" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------
// Help and version

struct HelpCase {
    Args args;
    std::string want;  // the exact text
};

class HelpOrVersion : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpOrVersion, PrintsOnStandardOutputWithStatus0) {
    auto r = run(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const auto& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.stream, cli::Stream::Stdout);
    EXPECT_EQ(e.text, GetParam().want);
}

const auto* sub(const char* name) { return cli::find_subcommand(name); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HelpOrVersion,
    ::testing::Values(HelpCase{{"-V"}, "tarnwick 0.1.0\n"},
                      HelpCase{{"--version"}, "tarnwick 0.1.0\n"},
                      HelpCase{{"-v", "-V", "nope"}, "tarnwick 0.1.0\n"},
                      HelpCase{{"-h"}, cli::short_help(nullptr)},
                      HelpCase{{"-vh"}, cli::short_help(nullptr)},
                      HelpCase{{"--help"}, cli::long_help(nullptr)},
                      HelpCase{{"help"}, cli::long_help(nullptr)},
                      HelpCase{{"help", "preview"}, cli::long_help(sub("preview"))},
                      HelpCase{{"preview", "--help"}, cli::long_help(sub("preview"))},
                      HelpCase{{"preview", "-h"}, cli::short_help(sub("preview"))},
                      // Help ends the reading even with required options missing
                      HelpCase{{"build", "-h", "--bogus"}, cli::short_help(sub("build"))},
                      HelpCase{{"build", "--voxel", "0.1", "--help"}, cli::long_help(sub("build"))},
                      HelpCase{{"-q", "validate-depth", "-h"}, cli::short_help(sub("validate-depth"))}),
    [](const auto& info) {
        return test_support::param_name(info.param.args) + "_" + std::to_string(info.index);
    });

TEST(NoArguments, PrintsTheShortHelpAsAnError) {
    auto r = cli::parse(Args{"tarnwick"});
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const auto& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stream, cli::Stream::Stderr);
    EXPECT_EQ(e.text, cli::short_help(nullptr));
}

TEST(ProgramName, ComesFromTheLastComponentWhenValidUtf8) {
    auto name_in_usage = [](std::string argv0) {
        auto r = cli::parse(Args{argv0, "info"});
        return std::get<Exit>(r).text;
    };
    EXPECT_NE(name_in_usage("/opt/x/twk").find("Usage: twk info [OPTIONS]"), std::string::npos);
    EXPECT_NE(name_in_usage("/opt/x/tw\xffk").find("Usage: tarnwick info [OPTIONS]"),
              std::string::npos);
    // -V always names the command itself.
    auto v = cli::parse(Args{"/opt/x/twk", "-V"});
    EXPECT_EQ(std::get<Exit>(v).text, "tarnwick 0.1.0\n");
}

TEST(Styling, ColoursOnlyTheStreamThatIsATerminal) {
    auto err = cli::parse(Args{"tarnwick", "info"}, cli::Styling{false, true});
    EXPECT_NE(std::get<Exit>(err).text.find("\x1b["), std::string::npos);
    auto help = cli::parse(Args{"tarnwick", "-h"}, cli::Styling{false, true});
    EXPECT_EQ(std::get<Exit>(help).text.find('\x1b'), std::string::npos);
    auto help2 = cli::parse(Args{"tarnwick", "-h"}, cli::Styling{true, false});
    EXPECT_NE(std::get<Exit>(help2).text.find("\x1b["), std::string::npos);
}

// ---------------------------------------------------------------------------
// Turning matches into a command

TEST(FromArgMatches, ReportsWhatIsMissing) {
    cli::Matches none;
    EXPECT_EQ(Command::from_arg_matches_mut(none).error(),
              "a subcommand is required but one was not provided");
    cli::Matches bad;
    bad.subcommand = "frobnicate";
    EXPECT_EQ(Command::from_arg_matches_mut(bad).error(),
              "the subcommand 'frobnicate' wasn't recognized");
    cli::Matches info;
    info.subcommand = "info";
    EXPECT_EQ(Command::from_arg_matches_mut(info).error(),
              "the following required argument was not provided: tracking");
    cli::Matches build;
    build.subcommand = "build";
    build.values["tracking"] = std::filesystem::path("t");
    build.values["depth"] = std::filesystem::path("d");
    build.values["out"] = std::filesystem::path("o");
    EXPECT_EQ(Command::from_arg_matches_mut(build).error(),
              "the following required argument was not provided: xyz_format");
}

}  // namespace
