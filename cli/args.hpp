// The command line of the point-cloud program: option tables, the parsed
// records, and a pure parser from the argument list to either the parsed
// command or the exit the program must take (help, version, usage error).
//
// The parser is our own and table-driven: the option tables below are data,
// so the help texts, the usage line and every usage error come from one
// description, and every case of the grammar is a plain unit test.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

// ---------------------------------------------------------------------------
// Option tables

enum class ValueType : std::uint8_t {
    Path,    // any non-empty text, taken as given
    Double,  // decimal floating-point number
    U64,     // decimal digits, optional leading "+"
    U32,     // decimal integer with optional sign, range-checked to 0..=4294967295
    Enum,    // one of the listed value names, case-sensitive
    Flag,    // no value; true when present
    Count,   // no value; counts occurrences
};

struct PossibleValue {
    std::string_view name;
    std::string_view help;
};

struct OptionSpec {
    std::string_view id;          // field name, snake case ("out_json")
    std::string_view long_name;   // "out-json"
    char short_name = 0;          // 'o', or 0 for none
    std::string_view value_name;  // "OUT_JSON" (flags declare one too; never shown)
    ValueType type = ValueType::Path;
    bool required = false;
    bool global = false;
    std::optional<std::string_view> default_text;  // parsed like a given value when absent
    std::string_view help;
    std::string_view long_help;  // empty: the long help shows `help`
    std::span<const PossibleValue> values;
    // The values a number option accepts beyond what its type allows; one
    // outside them is a usage error naming the option, so that a value
    // meaningless to the pipeline is refused before any work starts.
    std::optional<double> above;     // greater than this
    std::optional<double> at_least;  // at least this
    std::optional<double> at_most;   // at most this
    std::string_view below;          // id of an option of the same command this one must be less than

    bool takes_value() const { return type != ValueType::Flag && type != ValueType::Count; }
};

struct CommandSpec {
    std::string_view name;
    std::string_view about;
    std::string_view long_about;  // empty: the long help shows `about`
    std::string_view group;       // the options record's name ("BuildArgs")
    std::span<const OptionSpec> options;
};

// The whole command line: the root command with its two global options,
// and the five subcommands in the order of help.
struct CommandLine {
    CommandSpec root;
    std::vector<CommandSpec> subcommands;
};

inline constexpr std::string_view kProgramName = "tarnwick";
inline constexpr std::string_view kVersion = "0.1.0";
// The root command's description (its options are -v and -q).
const CommandSpec& root_command();
// The five subcommands, from one description built once per process.
std::span<const CommandSpec> subcommands();
const CommandSpec* find_subcommand(std::string_view name);

// ---------------------------------------------------------------------------
// Parsed records

// Enumerated values; the position in each list is how the value is handed
// on to the pipeline.
enum class ViewArg : std::uint8_t { Top, Front, Side };
enum class XyzFormatArg : std::uint8_t { Xyz, XyzRgbInt, XyzRgbFloat };
enum class ColorByArg : std::uint8_t { Rgb, Gray, Height, Frame };

// Each value's name and help text.
PossibleValue to_possible_value(ViewArg v);
PossibleValue to_possible_value(XyzFormatArg v);
PossibleValue to_possible_value(ColorByArg v);

struct BuildArgs {
    std::filesystem::path tracking;
    std::filesystem::path depth;
    std::optional<std::filesystem::path> video;
    std::filesystem::path out;
    std::optional<std::filesystem::path> out_xyz;
    XyzFormatArg xyz_format = XyzFormatArg::XyzRgbInt;
    bool y_up = false;
    double voxel = 0;
    std::optional<std::uint32_t> min_frames;
    double ratio_min = 0;
    std::uint32_t visibility_k_min = 0;
    std::optional<double> occlusion_tau;
    std::optional<double> observation_tau;
    bool no_visibility = false;
    std::uint64_t visibility_frames = 0;
    double min_depth = 0;
    double max_depth = 0;
    bool full_range = false;
    double range_m = 0;
    ColorByArg color_by = ColorByArg::Height;
    std::uint64_t stride = 0;
    std::optional<double> downsample;

    // The subcommand with the build options added, in the order of help.
    static CommandSpec augment_args(CommandSpec sub);
};

struct ValidateDepthArgs {
    std::filesystem::path tracking;
    std::filesystem::path depth;
    std::optional<std::filesystem::path> scan;
    std::uint64_t frames = 0;
    double min_baseline = 0;
    double voxel = 0;
    double min_depth = 0;
    double max_depth = 0;
    bool assume_identity = false;
    double align_range = 0;

    static CommandSpec augment_args(CommandSpec sub);
};

// A parsed value, typed by its option's value type.
struct EnumValue {
    std::size_t position = 0;  // in the option's list of possible values
};
struct CountValue {
    std::uint8_t count = 0;
};
using Value = std::variant<std::monostate, std::filesystem::path, double, std::uint64_t,
                           std::uint32_t, EnumValue, bool, CountValue>;

// What the parser read: the chosen subcommand's name and every option's
// value by id (defaults already filled in).
struct Matches {
    std::string subcommand;
    std::map<std::string, Value, std::less<>> values;
};

struct Command {
    struct Info {
        std::filesystem::path tracking;
    };
    struct Build {
        BuildArgs args;
    };
    struct Align {
        std::filesystem::path scan;
        std::filesystem::path cloud;
        std::optional<std::filesystem::path> out_json;
        std::uint64_t scan_samples = 0;
        double search_range = 0;
        bool assume_identity = false;
        std::uint64_t candidates = 0;
    };
    struct Preview {
        std::filesystem::path cloud;
        std::filesystem::path out;
        ViewArg view = ViewArg::Top;
        std::uint32_t width = 0;
        bool colour = false;
        std::optional<std::filesystem::path> tracking;
        std::uint64_t frame = 0;
    };
    struct ValidateDepth {
        ValidateDepthArgs args;
    };

    std::variant<Info, Build, Align, Preview, ValidateDepth> value;

    // The root with the five subcommands appended, each with its options.
    static CommandLine augment_subcommands(CommandLine root);

    // Picks the variant by the subcommand's name and takes every value out
    // of the matches by id; the error is the message of a usage error.
    static std::expected<Command, std::string> from_arg_matches_mut(Matches& m);
};

struct Cli {
    std::uint8_t verbose = 0;
    bool quiet = false;
    Command command;

    // A fresh description of the whole command line.
    static CommandLine command_line();
};

// 0 with -q, else 1, 2 or 3 for none, one, or two or more -v.
std::uint8_t verbosity_level(const Cli& cli);

// ---------------------------------------------------------------------------
// Parsing

enum class Stream : std::uint8_t { Stdout, Stderr };

// The parser ends the process instead of returning a command: help or
// version (status 0, standard output) or a usage error (status 2, standard
// error), with the exact text to print.
struct Exit {
    int status = 0;
    Stream stream = Stream::Stdout;
    std::string text;
};

// Whether each stream gets terminal styling (decided by the caller from
// the terminal test and the usual colour conventions).
struct Styling {
    bool stdout_colour = false;
    bool stderr_colour = false;
};

// args[0] is the program's path; its last component names the program in
// usage and help texts when it is valid UTF-8.
std::variant<Cli, Exit> parse(std::span<const std::string> args, Styling styling = {});

// Whether a stream gets styling: only when it is a terminal, and not when
// the usual opt-outs say otherwise (NO_COLOR set and not empty, CLICOLOR=0,
// TERM=dumb).
bool colour_for(int fd);

// Help texts, plain (no styling); exposed for tests.
std::string short_help(const CommandSpec* sub, std::string_view program = kProgramName);
std::string long_help(const CommandSpec* sub, std::string_view program = kProgramName);

// The value types' readers; the error is the reason a usage error gives.
std::expected<double, std::string> parse_double(std::string_view text);
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

}  // namespace cli
