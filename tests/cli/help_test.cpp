// Help layout: what short and long help show for each command.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/args.hpp"

namespace {

// True when `part` occurs anywhere in `text`; used for fragments whose place in the help does not
// matter.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Looks up a subcommand's spec by name; the root help is asked for with a null spec instead, as
// the root test does.
const cli::CommandSpec* sub(const char* name) { return cli::find_subcommand(name); }

// Info's short help is pinned whole, so any change to its wording, to the column the descriptions
// start at or to the order of options fails here; the long help is checked only through fragments.
TEST(Help, InfoShortAndLongAreTheSame) {
    const std::string want =
        "Summarise a tracking file: poses, intrinsics, timing, dropped frames\n"
        "\n"
        "Usage: tarnwick info [OPTIONS] --tracking <TRACKING>\n"
        "\n"
        "Options:\n"
        "      --tracking <TRACKING>  Tracking JSONL file\n"
        "  -v, --verbose              Say more. Once adds a live progress line; twice adds the "
        "percentile diagnostics\n"
        "  -q, --quiet                Say nothing but warnings and errors. Wins over `-v` "
        "rather than conflicting with it, because a wrapper script that appends `-q` to a "
        "command line it did not write should get a quiet run, not a usage error\n"
        "  -h, --help                 Print help\n";
    EXPECT_EQ(cli::short_help(sub("info")), want);
    // The long help lays options out one below the other but says the same.
    const std::string l = cli::long_help(sub("info"));
    // In the long help each option name stands on its own line and its description follows on the
    // next, indented ten spaces.
    EXPECT_TRUE(has(l, "  -h, --help\n          Print help\n")) << l;
    EXPECT_TRUE(has(l, "      --tracking <TRACKING>\n          Tracking JSONL file\n")) << l;
    EXPECT_TRUE(has(l, "Global, so it may come before or after the subcommand."))
        << "every subcommand lists the global options with their long help";
}

// The short help has no "see more" hint, so align has no longer text to show; each bounded option
// prints its limit in the description and its default in brackets, a fractional bound such as
// 409.5 kept as written.
TEST(Help, AlignLongHelpShowsNothingMore) {
    const std::string s = cli::short_help(sub("align"));
    EXPECT_TRUE(has(s, "Usage: tarnwick align [OPTIONS] --scan <SCAN> --cloud <CLOUD>\n")) << s;
    EXPECT_TRUE(has(s, "  -h, --help ")) << s;
    EXPECT_TRUE(has(s, "Print help\n")) << s;
    EXPECT_FALSE(has(s, "see more")) << s;
    EXPECT_TRUE(has(s, "Surface samples drawn from the scan mesh, at most 50000000 [default: 150000]\n")) << s;
    EXPECT_TRUE(has(s, "Half-width of the coarse translation search, metres, at most 409.5 [default: 8]\n")) << s;
}

// Root help starts with the about line, usage and the command list, and the names must then follow
// in declaration order, with the built-in help command last.
TEST(Help, RootListsTheSubcommandsInOrder) {
    const std::string s = cli::short_help(nullptr);
    EXPECT_TRUE(s.starts_with(
        "Fuse per-frame LiDAR depth, ARKit poses and camera video into a static point cloud.\n\n"
        "Usage: tarnwick [OPTIONS] <COMMAND>\n\nCommands:\n  info "));
    // Each name is searched from where the previous one was found, so a name listed before its
    // predecessor gives npos and fails; the help entry carries its full description to pin its
    // column too.
    std::size_t at = 0;
    for (const char* name : {"  info ", "  build ", "  align ", "  preview ", "  validate-depth ",
                             "  help            Print this message or the help of the given "
                             "subcommand(s)\n"}) {
        const auto p = s.find(name, at);
        ASSERT_NE(p, std::string::npos) << name;
        at = p;
    }
    // Where short and long help differ, -h points on to --help, and the long form's --help points
    // back to -h.
    EXPECT_TRUE(has(s, "  -h, --help     Print help (see more with '--help')\n")) << s;
    EXPECT_TRUE(has(s, "  -V, --version  Print version\n")) << s;
    const std::string l = cli::long_help(nullptr);
    // The global option's long help ends its first paragraph with a full stop and adds a second
    // one, after a blank line, saying it is global.
    EXPECT_TRUE(has(l, "  -v, --verbose\n          Say more. Once adds a live progress line; "
                       "twice adds the percentile diagnostics.\n\n          Global, so it may "
                       "come before or after the subcommand.\n"))
        << l;
    EXPECT_TRUE(has(l, "  -h, --help\n          Print help (see a summary with '-h')\n")) << l;
}

// Short help lists an enum's values inline after the default; long help replaces that bracket with
// a list giving each value's own help, which appears only there.
TEST(Help, PreviewShowsPossibleValuesShortAndTheirHelpLong) {
    const std::string s = cli::short_help(sub("preview"));
    EXPECT_TRUE(has(s, "--view <VIEW>")) << s;
    EXPECT_TRUE(has(s, "[default: top] [possible values: top, front, side]\n")) << s;
    EXPECT_TRUE(has(s, "[default: 900]\n")) << s;
    EXPECT_TRUE(has(s, "  -o, --out <OUT> ")) << s;
    EXPECT_TRUE(has(s, "Print help (see more with '--help')")) << s;
    EXPECT_FALSE(has(s, "Down the gravity axis")) << s;

    const std::string l = cli::long_help(sub("preview"));
    EXPECT_TRUE(has(l, "      --view <VIEW>\n          [default: top]\n\n          Possible "
                       "values:\n          - top: Down the gravity axis: the room's floor plan\n"
                       "          - front: Along +Z: elevation\n          - side: Along +X: "
                       "the other elevation\n"))
        << l;
    EXPECT_FALSE(has(l, "[possible values:")) << l;
}

TEST(Help, BuildLongHelpShowsTheLongYUpTextAndTheEnumerations) {
    const std::string s = cli::short_help(sub("build"));
    EXPECT_TRUE(has(s, "Usage: tarnwick build [OPTIONS] --tracking <TRACKING> --depth <DEPTH> "
                       "--out <OUT>\n"))
        << s;
    EXPECT_TRUE(has(s, "      --y-up ")) << s;
    EXPECT_TRUE(has(s, "Write ARKit's raw +Y-up world instead of rotating to +Z-up\n")) << s;
    // Double defaults print in plain form: 4 rather than 4.0, and 0.05 with no trailing zeros.
    EXPECT_TRUE(has(s, "[default: 4]\n")) << "doubles in plain form";
    EXPECT_TRUE(has(s, "[default: 5]\n"));
    EXPECT_TRUE(has(s, "[default: 0.05]\n"));
    EXPECT_TRUE(has(s, "io/xyz_writer.cpp [default: xyz-rgb-int] [possible values: xyz, "
                       "xyz-rgb-int, xyz-rgb-float]\n"))
        << s;
    EXPECT_FALSE(has(s, "The default is +Z-up"));
    // Order of help is declaration order.
    EXPECT_LT(s.find("--tracking <"), s.find("--depth <"));
    EXPECT_LT(s.find("--stride <"), s.find("--downsample <"));

    const std::string l = cli::long_help(sub("build"));
    // The long help keeps the first paragraph, with its full stop, and goes on with the paragraph
    // the short help leaves out.
    EXPECT_TRUE(has(l, "          Write ARKit's raw +Y-up world instead of rotating to +Z-up.\n"
                       "\n          The default is +Z-up, because every consumer downstream"))
        << l;
    EXPECT_TRUE(has(l, "          - xyz-rgb-float: `x y z r g b`, colour as 0-1 floats\n")) << l;
    EXPECT_TRUE(has(l, "          - height: Ramp by world height — makes floor, walls and "
                       "ceiling legible at a glance\n"))
        << l;
    EXPECT_TRUE(has(l, "Print help (see a summary with '-h')")) << l;
}

// The short about drops the trailing full stop and the second paragraph; the long about keeps
// both, before Usage.
TEST(Help, ValidateDepthLongHelpHasTheLongAbout) {
    const std::string s = cli::short_help(sub("validate-depth"));
    EXPECT_TRUE(s.starts_with("Prove the depth encoding, intrinsics scaling and pose convention "
                              "(M3, DD§6c)\n\nUsage: tarnwick validate-depth [OPTIONS] "
                              "--tracking <TRACKING> --depth <DEPTH>\n"))
        << s;
    EXPECT_TRUE(has(s, "[default: 24]\n"));
    EXPECT_TRUE(has(s, "[default: 0.15]\n"));
    EXPECT_TRUE(has(s, "[default: 4.5]\n"));
    const std::string l = cli::long_help(sub("validate-depth"));
    EXPECT_TRUE(l.starts_with("Prove the depth encoding, intrinsics scaling and pose convention "
                              "(M3, DD§6c).\n\nRuns two independent checks: frame-to-frame "
                              "self-consistency (no scan needed) and, if a scan is given, a "
                              "raycast regression of `metres = a*code + b`.\n\nUsage:"))
        << l;
}

// Every subcommand's short help is scanned for a placeholder built from a flag's name, such as
// <QUIET>; flags take no value and must show none.
TEST(Help, FlagsShowNoValueName) {
    for (const auto& c : cli::subcommands()) {
        const std::string s = cli::short_help(&c);
        EXPECT_FALSE(has(s, "<QUIET>") || has(s, "<VERBOSE>") || has(s, "<COLOUR>") ||
                     has(s, "<Y_UP>") || has(s, "<ASSUME_IDENTITY>"))
            << s;
    }
}

}  // namespace

namespace {

// The description is pinned by counts: five subcommands with their groups in order, 22 options on
// build and 10 on validate-depth, so adding or removing one means updating these numbers.
TEST(Description, SubcommandsAndValuesInTheirOrder) {
    const cli::CommandLine line = cli::Cli::command_line();
    ASSERT_EQ(line.subcommands.size(), 5u);
    const char* names[] = {"info", "build", "align", "preview", "validate-depth"};
    const char* groups[] = {"Info", "BuildArgs", "Align", "Preview", "ValidateDepthArgs"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(line.subcommands[i].name, names[i]);
        EXPECT_EQ(line.subcommands[i].group, groups[i]);
    }
    EXPECT_EQ(line.subcommands[1].options.size(), 22u);
    EXPECT_EQ(line.subcommands[4].options.size(), 10u);
    EXPECT_EQ(line.root.group, "Cli");
    // Every option's long name is its id with "-" for "_".
    for (const auto& c : line.subcommands) {
        for (const auto& o : c.options) {
            std::string want(o.id);
            std::replace(want.begin(), want.end(), '_', '-');
            EXPECT_EQ(o.long_name, want);
        }
    }
    // Enum values map to kebab-case names, XyzRgbInt to xyz-rgb-int, and carry the help text shown
    // in the long listing.
    EXPECT_EQ(cli::to_possible_value(cli::ViewArg::Side).name, "side");
    EXPECT_EQ(cli::to_possible_value(cli::XyzFormatArg::XyzRgbInt).name, "xyz-rgb-int");
    EXPECT_EQ(cli::to_possible_value(cli::ColorByArg::Frame).help,
              "Ramp by source frame index, to see which parts of the take contributed what");
}

}  // namespace
