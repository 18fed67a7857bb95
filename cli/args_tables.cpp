// The option tables of the point-cloud program's command line: pure data.
// Defaults are held as the text help shows and are read like a given value
// when the option is absent, so help can never disagree with behaviour.
#include <array>

#include "cli/args.hpp"
#include "core/placement.hpp"
#include "pipeline/align.hpp"
#include "pipeline/preview.hpp"

// The tables name only the fields each option sets; the rest keep their
// member defaults on purpose, which g++ would otherwise warn about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cli {

namespace {

constexpr ValueType P = ValueType::Path;
constexpr ValueType D = ValueType::Double;
constexpr ValueType U64 = ValueType::U64;
constexpr ValueType U32 = ValueType::U32;
constexpr ValueType E = ValueType::Enum;
constexpr ValueType F = ValueType::Flag;

// Lengths in metres are at most a thousand kilometres: no room, depth sensor
// or search comes near it, and within it every value the build writes into
// its PLY header's comments stays a few characters long (a length of 1e300
// would need hundreds, more than the header holds).
constexpr double kMostMetres = 1'000'000.0;

// The coarse placement search tries every step of its lattice within the
// range on both horizontal axes, and takes at most kMaxTranslations
// translations: a side of sqrt(kMaxTranslations) steps, the range's half of
// it less the centre.
constexpr std::uint64_t isqrt(std::uint64_t n) {
    std::uint64_t r = 0;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}
// The side of the lattice is halved in integers before the conversion, so an even side loses its
// extra step. A side of 9 gives (9 - 1) / 2 = 4 steps either side of the centre, and so does a
// side of 10. The step count times the search cell is the largest half-width whose lattice still
// fits within kMaxTranslations.
constexpr double kMostSearchRange =
    static_cast<double>((isqrt(placement::kMaxTranslations) - 1) / 2) * align::kSearchParams.cell;
// The help texts of search-range and align-range state the limit as 409.5 in words. This assertion
// stops the build if a change to kMaxTranslations or to the search cell moves the limit out of
// 400..410, instead of leaving the help wrong.
static_assert(kMostSearchRange > 400.0 && kMostSearchRange < 410.0);

// Surface samples of the scan: each keeps a point, its normal, a target and
// an entry of the nearest-neighbour index (about a hundred bytes), so fifty
// million already need several gigabytes, and a room's fit gains nothing
// beyond a few hundred thousand.
constexpr double kMostScanSamples = 50'000'000.0;

// --- root --------------------------------------------------------------------

const std::array kRootOptions{
    OptionSpec{.id = "verbose",
               .long_name = "verbose",
               .short_name = 'v',
               .value_name = "VERBOSE",
               .type = ValueType::Count,
               .global = true,
               .help = "Say more. Once adds a live progress line; twice adds the percentile "
                       "diagnostics",
               .long_help = "Say more. Once adds a live progress line; twice adds the percentile "
                            "diagnostics.\n\nGlobal, so it may come before or after the "
                            "subcommand."},
    OptionSpec{.id = "quiet",
               .long_name = "quiet",
               .short_name = 'q',
               .value_name = "QUIET",
               .type = F,
               .global = true,
               .help = "Say nothing but warnings and errors. Wins over `-v` rather than "
                       "conflicting with it, because a wrapper script that appends `-q` to a "
                       "command line it did not write should get a quiet run, not a usage error"},
};

// The root description holds only the two global options. Cli::command_line appends the
// subcommands to it later, through Command::augment_subcommands.
const CommandSpec kRoot{
    .name = kProgramName,
    .about = "Fuse per-frame LiDAR depth, ARKit poses and camera video into a static point cloud.",
    .group = "Cli",
    .options = kRootOptions,
};

// --- info --------------------------------------------------------------------

const std::array kInfoOptions{
    OptionSpec{.id = "tracking", .long_name = "tracking", .value_name = "TRACKING", .type = P,
               .required = true, .help = "Tracking JSONL file"},
};

// --- build -------------------------------------------------------------------

const std::array kXyzFormatValues{
    PossibleValue{"xyz", "`x y z`"},
    PossibleValue{"xyz-rgb-int", "`x y z r g b`, colour as 0-255 integers"},
    PossibleValue{"xyz-rgb-float", "`x y z r g b`, colour as 0-1 floats"},
};

// Rows are matched to enumerators by position: to_possible_value indexes this array by
// ColorByArg's value, and build_config casts that value to build::ColorBy. The row order must
// therefore match both enumerations, as kXyzFormatValues must match XyzFormatArg and the writer's
// XyzFormat.
const std::array kColorByValues{
    PossibleValue{"rgb", "Sample the camera video at the projected pixel. Needs `--video`"},
    PossibleValue{"gray", "Flat light grey"},
    PossibleValue{"height",
                  "Ramp by world height — makes floor, walls and ceiling legible at a glance"},
    PossibleValue{"frame",
                  "Ramp by source frame index, to see which parts of the take contributed what"},
};

// These rows are not named in kSubcommandDescriptions; BuildArgs::augment_args attaches them to
// the build description. Options with no default_text (min-frames, the two tolerances, downsample,
// video, out-xyz) have nothing to read when absent, and their help says what the build uses
// instead. min-depth names max-depth in `.below`, and the defaults 0.3 and 4 keep that order.
const std::array kBuildOptions{
    OptionSpec{.id = "tracking", .long_name = "tracking", .value_name = "TRACKING", .type = P,
               .required = true, .help = "Tracking JSONL file"},
    OptionSpec{.id = "depth", .long_name = "depth", .value_name = "DEPTH", .type = P,
               .required = true,
               .help = "Depth video (H.264/H.265, luma carries the depth codes)"},
    OptionSpec{.id = "video", .long_name = "video", .value_name = "VIDEO", .type = P,
               .help = "Camera video, for colour. Required by `--color-by rgb`"},
    OptionSpec{.id = "out", .long_name = "out", .short_name = 'o', .value_name = "OUT",
               .type = P, .required = true, .help = "Output binary PLY"},
    OptionSpec{.id = "out_xyz", .long_name = "out-xyz", .value_name = "OUT_XYZ", .type = P,
               .help = "Also write an ASCII XYZ file (SynthEyes and similar)"},
    OptionSpec{.id = "xyz_format", .long_name = "xyz-format", .value_name = "XYZ_FORMAT",
               .type = E, .default_text = "xyz-rgb-int",
               .help = "Which ASCII XYZ layout to write. The default matches what SynthEyes' "
                       "Lidar reader documents (8-bit per-vertex colour); the column layout "
                       "itself is still unconfirmed against a real import — see "
                       "io/xyz_writer.cpp",
               .values = kXyzFormatValues},
    OptionSpec{.id = "y_up", .long_name = "y-up", .value_name = "Y_UP", .type = F,
               .help = "Write ARKit's raw +Y-up world instead of rotating to +Z-up",
               .long_help =
                   "Write ARKit's raw +Y-up world instead of rotating to +Z-up.\n\nThe default "
                   "is +Z-up, because every consumer downstream — Blender, SynthEyes, 3ds Max — "
                   "is +Z-up, and ARKit is the only +Y-up thing in the pipeline. Use this when "
                   "you want the cloud in the same frame as the tracking poses (e.g. to project "
                   "it back through a camera with `preview --tracking`)."},
    OptionSpec{.id = "voxel", .long_name = "voxel", .value_name = "VOXEL", .type = D,
               .default_text = "0.05",
               .help = "Voxel edge, metres. Floor is 2-3x the depth quantisation (DD§6d)",
               .above = 0.0, .at_most = kMostMetres},
    OptionSpec{.id = "min_frames", .long_name = "min-frames", .value_name = "MIN_FRAMES",
               .type = U32,
               .help = "Absolute distinct-frame threshold. Omit for auto = 5% of frames, "
                       "clamped to [3, one second of footage] — 30 at 30 fps. On takes of more "
                       "than ~20 s the ceiling is what sets it and the 5% never applies"},
    OptionSpec{.id = "ratio_min", .long_name = "ratio-min", .value_name = "RATIO_MIN",
               .type = D, .default_text = "0.5",
               .help = "Minimum observed/expected for a voxel to count as static (DD§4a)",
               .at_least = 0.0, .at_most = 1.0},
    OptionSpec{.id = "visibility_k_min", .long_name = "visibility-k-min",
               .value_name = "VISIBILITY_K_MIN", .type = U32, .default_text = "5",
               .help = "Expectations a voxel needs before its ratio is trusted"},
    OptionSpec{.id = "occlusion_tau", .long_name = "occlusion-tau",
               .value_name = "OCCLUSION_TAU", .type = D,
               .help = "Override the occlusion tolerance, metres. Derived from the voxel size "
                       "and the depth quantisation when omitted (DD§4b) — an override is for "
                       "experiments, not normal use",
               .at_least = 0.0, .at_most = kMostMetres},
    OptionSpec{.id = "observation_tau", .long_name = "observation-tau",
               .value_name = "OBSERVATION_TAU", .type = D,
               .help = "Override the observation tolerance, metres. Derived as half the voxel "
                       "diagonal plus one depth code when omitted",
               .above = 0.0, .at_most = kMostMetres},
    OptionSpec{.id = "no_visibility", .long_name = "no-visibility",
               .value_name = "NO_VISIBILITY", .type = F,
               .help = "Fall back on the absolute distinct-frame count only"},
    OptionSpec{.id = "visibility_frames", .long_name = "visibility-frames",
               .value_name = "VISIBILITY_FRAMES", .type = U64, .default_text = "800",
               .help = "How many frames the visibility pass samples. Both datasets' removal "
                       "ratios are converged by 800; sampling every frame costs ~10x for under "
                       "half a point"},
    OptionSpec{.id = "min_depth", .long_name = "min-depth", .value_name = "MIN_DEPTH",
               .type = D, .default_text = "0.3", .at_least = 0.0, .at_most = kMostMetres,
               .below = "max_depth"},
    OptionSpec{.id = "max_depth", .long_name = "max-depth", .value_name = "MAX_DEPTH",
               .type = D, .default_text = "4",
               .help = "Default from M3: agreement falls off past 4.0 m on this sensor",
               .at_most = kMostMetres},
    OptionSpec{.id = "full_range", .long_name = "full-range", .value_name = "FULL_RANGE",
               .type = F,
               .help = "Treat the depth codes as full-range instead of limited/video range"},
    OptionSpec{.id = "range_m", .long_name = "range-m", .value_name = "RANGE_M", .type = D,
               .default_text = "5", .help = "Full-scale distance of the depth encoding, metres",
               .above = 0.0, .at_most = kMostMetres},
    OptionSpec{.id = "color_by", .long_name = "color-by", .value_name = "COLOR_BY", .type = E,
               .default_text = "height", .help = "How to colour the output. `rgb` needs `--video`",
               .values = kColorByValues},
    OptionSpec{.id = "stride", .long_name = "stride", .value_name = "STRIDE", .type = U64,
               .default_text = "1",
               .help = "Emit every Nth surviving point, to keep a preview small"},
    OptionSpec{.id = "downsample", .long_name = "downsample", .value_name = "DOWNSAMPLE",
               .type = D,
               .help = "Post-filter downsample: keep at most one point per cell of this size, "
                       "metres (DD§7)",
               .above = 0.0, .at_most = kMostMetres},
};

// --- align -------------------------------------------------------------------

const std::array kAlignOptions{
    OptionSpec{.id = "scan", .long_name = "scan", .value_name = "SCAN", .type = P,
               .required = true, .help = "Room-scan OBJ"},
    OptionSpec{.id = "cloud", .long_name = "cloud", .value_name = "CLOUD", .type = P,
               .required = true, .help = "Static point cloud, binary PLY"},
    OptionSpec{.id = "out_json", .long_name = "out-json", .value_name = "OUT_JSON", .type = P,
               .help = "Write the result as JSON here"},
    OptionSpec{.id = "scan_samples", .long_name = "scan-samples", .value_name = "SCAN_SAMPLES",
               .type = U64, .default_text = "150000",
               .help = "Surface samples drawn from the scan mesh, at most 50000000",
               .at_least = 1.0, .at_most = kMostScanSamples},
    OptionSpec{.id = "search_range", .long_name = "search-range", .value_name = "SEARCH_RANGE",
               .type = D, .default_text = "8",
               .help = "Half-width of the coarse translation search, metres, at most 409.5",
               .at_least = 0.0, .at_most = kMostSearchRange},
    OptionSpec{.id = "assume_identity", .long_name = "assume-identity",
               .value_name = "ASSUME_IDENTITY", .type = F,
               .help = "Skip the coarse search and refine from identity"},
    OptionSpec{.id = "candidates", .long_name = "candidates", .value_name = "CANDIDATES",
               .type = U64, .default_text = "5",
               .help = "Most coarse candidates to refine: the search's best and distinct ones "
                       "scoring at least 90% of it; the fit that explains most of the cloud wins"},
};

// --- preview -----------------------------------------------------------------

const std::array kViewValues{
    PossibleValue{"top", "Down the gravity axis: the room's floor plan"},
    PossibleValue{"front", "Along +Z: elevation"},
    PossibleValue{"side", "Along +X: the other elevation"},
};

// The width ceiling is read from preview::kMaxWidth, so the table follows the renderer's limit
// rather than a copy of it. The view default "top" and the frame default 0 must stay names and
// values the renderer accepts.
const std::array kPreviewOptions{
    OptionSpec{.id = "cloud", .long_name = "cloud", .value_name = "CLOUD", .type = P,
               .required = true, .help = "Input PLY"},
    OptionSpec{.id = "out", .long_name = "out", .short_name = 'o', .value_name = "OUT",
               .type = P, .required = true, .help = "Output PPM"},
    OptionSpec{.id = "view", .long_name = "view", .value_name = "VIEW", .type = E,
               .default_text = "top", .values = kViewValues},
    OptionSpec{.id = "width", .long_name = "width", .value_name = "WIDTH", .type = U32,
               .default_text = "900", .at_least = 1.0,
               .at_most = static_cast<double>(preview::kMaxWidth)},
    OptionSpec{.id = "colour", .long_name = "colour", .value_name = "COLOUR", .type = F,
               .help = "Use each point's colour rather than plain density"},
    OptionSpec{.id = "tracking", .long_name = "tracking", .value_name = "TRACKING", .type = P,
               .help = "Render in perspective from a real camera pose in this tracking file, "
                       "instead of one of the orthographic views. This is the view residual "
                       "haze shows up in"},
    OptionSpec{.id = "frame", .long_name = "frame", .value_name = "FRAME", .type = U64,
               .default_text = "0",
               .help = "Which camera sample to stand at, with `--tracking`. Default is the "
                       "first"},
};

// --- validate-depth ----------------------------------------------------------

const std::array kValidateDepthOptions{
    OptionSpec{.id = "tracking", .long_name = "tracking", .value_name = "TRACKING", .type = P,
               .required = true},
    OptionSpec{.id = "depth", .long_name = "depth", .value_name = "DEPTH", .type = P,
               .required = true},
    OptionSpec{.id = "scan", .long_name = "scan", .value_name = "SCAN", .type = P,
               .help = "Room-scan OBJ. Without it only the self-consistency check runs"},
    OptionSpec{.id = "frames", .long_name = "frames", .value_name = "FRAMES", .type = U64,
               .default_text = "24", .help = "How many frames to sample across the take",
               .at_least = 2.0},
    OptionSpec{.id = "min_baseline", .long_name = "min-baseline", .value_name = "MIN_BASELINE",
               .type = D, .default_text = "0.15",
               .help = "Minimum camera movement between sampled frames, metres — parallax is "
                       "what makes the self-consistency check meaningful",
               .at_least = 0.0, .at_most = kMostMetres},
    OptionSpec{.id = "voxel", .long_name = "voxel", .value_name = "VOXEL", .type = D,
               .default_text = "0.05", .help = "Voxel size for the agreement metric, metres",
               .above = 0.0, .at_most = kMostMetres},
    OptionSpec{.id = "min_depth", .long_name = "min-depth", .value_name = "MIN_DEPTH",
               .type = D, .default_text = "0.3", .at_least = 0.0, .at_most = kMostMetres,
               .below = "max_depth"},
    OptionSpec{.id = "max_depth", .long_name = "max-depth", .value_name = "MAX_DEPTH",
               .type = D, .default_text = "4.5", .at_most = kMostMetres},
    OptionSpec{.id = "assume_identity", .long_name = "assume-identity",
               .value_name = "ASSUME_IDENTITY", .type = F,
               .help = "Skip the coarse scan alignment and assume the scan is already in the "
                       "shoot's frame"},
    OptionSpec{.id = "align_range", .long_name = "align-range", .value_name = "ALIGN_RANGE",
               .type = D, .default_text = "8",
               .help = "Half-width of the coarse alignment's translation search, metres, at most "
                       "409.5",
               .at_least = 0.0, .at_most = kMostSearchRange},
};

// The array's order is the order in which augment_subcommands appends the subcommands. build and
// validate-depth carry no group or options here; they are filled in by matching these exact names
// in augment_subcommands, so renaming one here without changing the comparison there leaves that
// subcommand with no options.
const std::array kSubcommandDescriptions{
    CommandSpec{.name = "info",
                .about = "Summarise a tracking file: poses, intrinsics, timing, dropped frames",
                .group = "Info",
                .options = kInfoOptions},
    CommandSpec{.name = "build",
                .about = "Build a static point cloud from depth + tracking, and write it as "
                         "binary PLY"},
    CommandSpec{.name = "align",
                .about = "Compute the 4DOF offset (tx, ty, tz, yaw) of a room scan against a "
                         "static cloud",
                .group = "Align",
                .options = kAlignOptions},
    CommandSpec{.name = "preview",
                .about = "Render a PLY to a small orthographic image, to sanity-check a cloud "
                         "without Blender",
                .group = "Preview",
                .options = kPreviewOptions},
    CommandSpec{.name = "validate-depth",
                .about = "Prove the depth encoding, intrinsics scaling and pose convention (M3, "
                         "DD§6c)",
                .long_about = "Prove the depth encoding, intrinsics scaling and pose convention "
                              "(M3, DD§6c).\n\nRuns two independent checks: frame-to-frame "
                              "self-consistency (no scan needed) and, if a scan is given, a "
                              "raycast regression of `metres = a*code + b`."},
};

}  // namespace

// Each of these three functions uses the enumerator's underlying value as the row index, so the
// enumerators must be declared in the rows' order. ViewArg's value 1, for example, yields the
// "front" row. There is no bound check, so the value must be one of the declared enumerators.
PossibleValue to_possible_value(ViewArg v) { return kViewValues[static_cast<std::size_t>(v)]; }
PossibleValue to_possible_value(XyzFormatArg v) {
    return kXyzFormatValues[static_cast<std::size_t>(v)];
}
PossibleValue to_possible_value(ColorByArg v) {
    return kColorByValues[static_cast<std::size_t>(v)];
}

// The description comes in by value and keeps its name and about text from
// kSubcommandDescriptions; only the group and the option table are replaced. The returned copy is
// what augment_subcommands appends.
CommandSpec BuildArgs::augment_args(CommandSpec sub) {
    sub.group = "BuildArgs";
    sub.options = kBuildOptions;
    return sub;
}

// Does the same as BuildArgs::augment_args, so validate-depth keeps its long_about from the
// descriptions table and gains its options here.
CommandSpec ValidateDepthArgs::augment_args(CommandSpec sub) {
    sub.group = "ValidateDepthArgs";
    sub.options = kValidateDepthOptions;
    return sub;
}

// Every description in the table is appended exactly once, in table order, after any subcommands
// already in `root`. A name matching neither branch is copied with the group and options it
// already carries.
CommandLine Command::augment_subcommands(CommandLine root) {
    for (const auto& d : kSubcommandDescriptions) {
        if (d.name == "build") {
            root.subcommands.push_back(BuildArgs::augment_args(d));
        } else if (d.name == "validate-depth") {
            root.subcommands.push_back(ValidateDepthArgs::augment_args(d));
        } else {
            root.subcommands.push_back(d);
        }
    }
    return root;
}

// Starts from the root with an empty subcommand list, so each call builds a fresh line.
// subcommands() calls this once and keeps the result.
CommandLine Cli::command_line() { return Command::augment_subcommands(CommandLine{kRoot, {}}); }

// The reference is to a namespace-scope object, so it stays valid for the whole run.
const CommandSpec& root_command() { return kRoot; }

// The local static is initialised on the first call, and the language makes that initialisation
// happen once even across threads. Because `line` lives until the program ends, the returned span
// and the pointers find_subcommand hands out stay valid.
std::span<const CommandSpec> subcommands() {
    // Built once; help, the parser and every later description share it.
    static const CommandLine line = Cli::command_line();
    return line.subcommands;
}

// A linear, case-sensitive search over the cached list. "Build" or an empty name finds nothing and
// returns nullptr, which the caller must test before use.
const CommandSpec* find_subcommand(std::string_view name) {
    for (const auto& c : subcommands())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace cli
