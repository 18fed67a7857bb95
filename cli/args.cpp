/*
 * Turns the process's arguments into either a parsed command line (Cli) or an Exit carrying the
 * text, stream and status to end with for help, version or a usage error. Parser walks the
 * arguments once, routing each to the long-option, short-cluster or subcommand handling and
 * storing typed values in Matches under each option's id. After the walk it reports missing
 * required options, parses each absent option's default text exactly as if written, and checks
 * ordered pairs such as a lower and an upper bound. Command::from_arg_matches_mut then takes each
 * value out by id into the typed subcommand records. Help is rendered from the command specs, and
 * Jaro similarity supplies the "tip:" suggestions.
 */
#include "cli/args.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "core/fmt.hpp"

namespace cli {

// ---------------------------------------------------------------------------
// Value readers

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the grammar by hand before converting. ".5" and "5." pass because at least one mantissa
// digit was seen, "1e" and "e5" fail, and "inf" or "nan" fail because they have no digits.
std::expected<double, std::string> parse_double(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse float from empty string");
    // Grammar checked by hand: optional sign, digits with an optional
    // fraction (at least one digit overall), optional exponent. The texts for
    // infinity and not-a-number are refused: every consumer needs a finite
    // value, and a typo should not silently become one of them.
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') ++i;
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::unexpected("invalid float literal");
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::unexpected("invalid float literal");
    }
    if (i != text.size()) return std::unexpected("invalid float literal");
    // strtod rounds correctly and, unlike from_chars, turns an underflow
    // into zero or a subnormal instead of refusing it.
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(copy.c_str(), &end);
    // The grammar check has already passed, but a value too large for a double becomes infinity:
    // "1e400" passes the grammar and is refused here, while "1e-400" becomes zero and is accepted.
    if (end != copy.c_str() + copy.size() || !std::isfinite(v))
        return std::unexpected("invalid float literal");
    return v;
}

// Accepts decimal digits with one optional leading '+'; a lone "+" is not skipped, so it fails as
// a bad digit, and "-5" fails the same way. Leading zeros are allowed: "007" gives 7.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::size_t i = 0;
    if (text[0] == '+' && text.size() > 1) i = 1;
    std::uint64_t v = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Digits are checked in order, so an overflow met before a bad character
    // is reported as the overflow.
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::unexpected("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Refuses when v*10+d would pass the maximum. With v = 1844674407370955161, d = 5 gives
        // (max-5)/10 = v, which is accepted as 18446744073709551615, while d = 6 gives v-1 and is
        // refused.
        if (v > (max - d) / 10) return std::unexpected("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

// Accepts a sign on either side of zero so that "-1" reaches the range check and gets the range
// message, and "-0" is accepted as 0.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    // Read as a signed 64-bit integer first, then range-checked, so -1 is
    // "not in the range" rather than a bad digit.
    std::size_t i = 0;
    bool negative = false;
    if ((text[0] == '+' || text[0] == '-') && text.size() > 1) {
        negative = text[0] == '-';
        i = 1;
    }
    std::int64_t v = 0;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::unexpected("invalid digit found in string");
        const std::int64_t d = text[i] - '0';
        if (!negative) {
            if (v > (max - d) / 10)
                return std::unexpected("number too large to fit in target type");
            v = v * 10 + d;
        } else {
            // Negative digits are subtracted. C++ division truncates toward zero, so (min+d)/10 is
            // the exact bound rounded up, and v below it would pass min after the next step.
            if (v < (min + d) / 10)
                return std::unexpected("number too small to fit in target type");
            v = v * 10 - d;
        }
    }
    // The message quotes the text as written, so "4294967296" and "-1" both read "... is not in
    // 0..=4294967295".
    if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::unexpected(fmt::format("{} is not in 0..=4294967295", text));
    return static_cast<std::uint32_t>(v);
}

// ---------------------------------------------------------------------------
// Parsed records

std::uint8_t verbosity_level(const Cli& cli) {
    // -q beats any number of -v. Otherwise nothing gives 1, -v gives 2, and -vv or more gives 3.
    if (cli.quiet) return 0;
    if (cli.verbose == 0) return 1;
    if (cli.verbose == 1) return 2;
    return 3;
}

namespace {

// Takes one typed value out of the matches by id; the error names the id
// of a required value that is missing.
template <class T>
std::expected<T, std::string> take(Matches& m, std::string_view id) {
    // A value whose alternative is not T counts as absent. Each taken value is erased, so an id is
    // consumed at most once.
    auto it = m.values.find(id);
    if (it == m.values.end() || !std::holds_alternative<T>(it->second))
        return std::unexpected(
            fmt::format("the following required argument was not provided: {}", id));
    T v = std::move(std::get<T>(it->second));
    m.values.erase(it);
    return v;
}

// Absence is not an error here: an optional option that was not written yields nullopt.
template <class T>
std::optional<T> take_optional(Matches& m, std::string_view id) {
    auto it = m.values.find(id);
    if (it == m.values.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
    T v = std::move(std::get<T>(it->second));
    m.values.erase(it);
    return v;
}

// Flags are stored only when written, and then as true, so absence reads as false.
bool take_flag(Matches& m, std::string_view id) { return take_optional<bool>(m, id).value_or(false); }

// The stored position indexes the option's list of possible values and is cast directly, so the
// enumerators of E must come in the same order as that list.
template <class E>
std::expected<E, std::string> take_enum(Matches& m, std::string_view id) {
    auto v = take<EnumValue>(m, id);
    if (!v) return std::unexpected(v.error());
    return static_cast<E>(v->position);
}

using Path = std::filesystem::path;

// Evaluates expr once; on failure it returns the moved error from the enclosing function, which
// must therefore return an expected with a string error. The do/while(0) makes it one statement.
#define TWK_TAKE(dst, expr)                                   \
    do {                                                      \
        auto r_ = (expr);                                     \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        dst = std::move(*r_);                                 \
    } while (0)

// Options that have default text were already filled in by Parser::run, so take finds them whether
// or not the user wrote them; only options without a default can be absent.
std::expected<BuildArgs, std::string> build_args_from(Matches& m) {
    BuildArgs a;
    TWK_TAKE(a.tracking, take<Path>(m, "tracking"));
    TWK_TAKE(a.depth, take<Path>(m, "depth"));
    a.video = take_optional<Path>(m, "video");
    TWK_TAKE(a.out, take<Path>(m, "out"));
    a.out_xyz = take_optional<Path>(m, "out_xyz");
    TWK_TAKE(a.xyz_format, take_enum<XyzFormatArg>(m, "xyz_format"));
    a.y_up = take_flag(m, "y_up");
    TWK_TAKE(a.voxel, take<double>(m, "voxel"));
    a.min_frames = take_optional<std::uint32_t>(m, "min_frames");
    TWK_TAKE(a.ratio_min, take<double>(m, "ratio_min"));
    TWK_TAKE(a.visibility_k_min, take<std::uint32_t>(m, "visibility_k_min"));
    a.occlusion_tau = take_optional<double>(m, "occlusion_tau");
    a.observation_tau = take_optional<double>(m, "observation_tau");
    a.no_visibility = take_flag(m, "no_visibility");
    TWK_TAKE(a.visibility_frames, take<std::uint64_t>(m, "visibility_frames"));
    TWK_TAKE(a.min_depth, take<double>(m, "min_depth"));
    TWK_TAKE(a.max_depth, take<double>(m, "max_depth"));
    a.full_range = take_flag(m, "full_range");
    TWK_TAKE(a.range_m, take<double>(m, "range_m"));
    TWK_TAKE(a.color_by, take_enum<ColorByArg>(m, "color_by"));
    TWK_TAKE(a.stride, take<std::uint64_t>(m, "stride"));
    a.downsample = take_optional<double>(m, "downsample");
    return a;
}

std::expected<ValidateDepthArgs, std::string> validate_depth_args_from(Matches& m) {
    ValidateDepthArgs a;
    TWK_TAKE(a.tracking, take<Path>(m, "tracking"));
    TWK_TAKE(a.depth, take<Path>(m, "depth"));
    a.scan = take_optional<Path>(m, "scan");
    TWK_TAKE(a.frames, take<std::uint64_t>(m, "frames"));
    TWK_TAKE(a.min_baseline, take<double>(m, "min_baseline"));
    TWK_TAKE(a.voxel, take<double>(m, "voxel"));
    TWK_TAKE(a.min_depth, take<double>(m, "min_depth"));
    TWK_TAKE(a.max_depth, take<double>(m, "max_depth"));
    a.assume_identity = take_flag(m, "assume_identity");
    TWK_TAKE(a.align_range, take<double>(m, "align_range"));
    return a;
}

}  // namespace

// Reached only after the parser has accepted the subcommand name and all its values; an error
// returned here is shown by Parser::run as a usage error with the root usage line.
std::expected<Command, std::string> Command::from_arg_matches_mut(Matches& m) {
    const std::string& name = m.subcommand;
    if (name.empty()) return std::unexpected("a subcommand is required but one was not provided");
    if (name == "info") {
        Info c;
        TWK_TAKE(c.tracking, take<Path>(m, "tracking"));
        return Command{c};
    }
    if (name == "build") {
        Build c;
        TWK_TAKE(c.args, build_args_from(m));
        return Command{std::move(c)};
    }
    if (name == "align") {
        Align c;
        TWK_TAKE(c.scan, take<Path>(m, "scan"));
        TWK_TAKE(c.cloud, take<Path>(m, "cloud"));
        c.out_json = take_optional<Path>(m, "out_json");
        TWK_TAKE(c.scan_samples, take<std::uint64_t>(m, "scan_samples"));
        TWK_TAKE(c.search_range, take<double>(m, "search_range"));
        c.assume_identity = take_flag(m, "assume_identity");
        TWK_TAKE(c.candidates, take<std::uint64_t>(m, "candidates"));
        return Command{std::move(c)};
    }
    if (name == "preview") {
        Preview c;
        TWK_TAKE(c.cloud, take<Path>(m, "cloud"));
        TWK_TAKE(c.out, take<Path>(m, "out"));
        TWK_TAKE(c.view, take_enum<ViewArg>(m, "view"));
        TWK_TAKE(c.width, take<std::uint32_t>(m, "width"));
        c.colour = take_flag(m, "colour");
        c.tracking = take_optional<Path>(m, "tracking");
        TWK_TAKE(c.frame, take<std::uint64_t>(m, "frame"));
        return Command{std::move(c)};
    }
    if (name == "validate-depth") {
        ValidateDepth c;
        TWK_TAKE(c.args, validate_depth_args_from(m));
        return Command{std::move(c)};
    }
    return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", name));
}

#undef TWK_TAKE

// ---------------------------------------------------------------------------
// Styling

bool colour_for(int fd) {
    // Styling is for people at a terminal only: a pipe or a file always gets
    // plain text. The common opt-outs are honoured on a terminal too.
    if (::isatty(fd) != 1) return false;
    // NO_COLOR counts only when set to a non-empty value; CLICOLOR disables only when exactly "0".
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return false;
    const char* clicolor = std::getenv("CLICOLOR");
    if (clicolor && std::string_view(clicolor) == "0") return false;
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return true;
}

namespace {

// Terminal styling of help and usage errors; a no-op when off, so the
// same code produces the plain text that pipes and files receive.
struct Paint {
    // Off by default, so a default-constructed Paint, as short_help and long_help use, always
    // yields plain text.
    bool on = false;

    // Each piece is closed with the reset sequence, so a style never runs into the text after it.
    std::string wrap(std::string_view codes, std::string_view s) const {
        if (!on) return std::string(s);
        return std::string(codes) + std::string(s) + "\x1b[0m";
    }
    std::string header(std::string_view s) const { return wrap("\x1b[1m\x1b[4m", s); }
    std::string literal(std::string_view s) const { return wrap("\x1b[1m", s); }
    std::string error() const { return wrap("\x1b[1m\x1b[31m", "error:"); }
    std::string invalid(std::string_view s) const { return wrap("\x1b[33m", s); }
    std::string valid(std::string_view s) const { return wrap("\x1b[32m", s); }
    std::string tip() const { return wrap("\x1b[32m", "tip:"); }
};

// ---------------------------------------------------------------------------
// Help

const OptionSpec& verbose_option() { return root_command().options[0]; }
// Both accessors rely on the root command listing -v first and -q second.
const OptionSpec& quiet_option() { return root_command().options[1]; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The parser's own entries, described like options so help lays them out
// alike.
constexpr OptionSpec kHelpEntry{.id = "help", .long_name = "help", .short_name = 'h',
                                .value_name = "HELP", .type = ValueType::Flag};
// Listed only at the root (see listed_options). The help entry carries no help text because
// render_help recognises it by address and writes its text from help_entry_text.
constexpr OptionSpec kVersionEntry{.id = "version", .long_name = "version", .short_name = 'V',
                                   .value_name = "VERSION", .type = ValueType::Flag,
                                   .help = "Print version"};
#pragma GCC diagnostic pop

// Why a number lies outside the values its option accepts, if it does.
std::optional<std::string> range_problem(const OptionSpec& o, double v) {
    // Written as negated comparisons so a value exactly on an exclusive bound fails: with above =
    // 0, a value of 0 gives "must be greater than 0". The lower bounds are checked before the
    // upper.
    if (o.above && !(v > *o.above)) return fmt::format("must be greater than {}", *o.above);
    if (o.at_least && !(v >= *o.at_least)) return fmt::format("must be at least {}", *o.at_least);
    if (o.at_most && !(v <= *o.at_most)) return fmt::format("must be at most {}", *o.at_most);
    return std::nullopt;
}

// A value-taking option gives "--name <VALUE>"; a flag gives its long name alone.
std::string usage_form(const OptionSpec& o) {
    std::string s = "--" + std::string(o.long_name);
    if (o.takes_value()) s += " <" + std::string(o.value_name) + ">";
    return s;
}

// How an option is named in a usage error: its usage form, a flag by its
// long name alone.
std::string error_name(const OptionSpec& o) { return usage_form(o); }

// Only required options are spelled out after "[OPTIONS]", so the line shows what must be typed at
// the least.
std::string usage_line(const CommandSpec* sub, std::string_view program, const Paint& p) {
    std::string s = p.literal(program);
    if (sub) {
        s += " " + p.literal(sub->name);
        // Every subcommand also accepts -v, -q and -h, which are optional.
        s += " [OPTIONS]";
        for (const auto& o : sub->options)
            if (o.required) s += " " + p.literal("--" + std::string(o.long_name)) + " <" +
                                 std::string(o.value_name) + ">";
    } else {
        s += " [OPTIONS] <COMMAND>";
    }
    return s;
}

// Whether the long help of a command shows more than its short help.
bool long_differs(const CommandSpec* sub) {
    if (!sub) return true;  // the long help of --verbose
    // Long mode also prints each possible value's description, so possible values alone make the
    // long help differ.
    if (!sub->long_about.empty()) return true;
    for (const auto& o : sub->options)
        if (!o.long_help.empty() || (!o.values.empty())) return true;
    return false;
}

// Lists a subcommand's own options first, then -v, -q and -h, with -V only at the root.
std::vector<const OptionSpec*> listed_options(const CommandSpec* sub) {
    std::vector<const OptionSpec*> out;
    if (sub)
        for (const auto& o : sub->options) out.push_back(&o);
    out.push_back(&verbose_option());
    out.push_back(&quiet_option());
    out.push_back(&kHelpEntry);
    if (!sub) out.push_back(&kVersionEntry);
    return out;
}

std::string help_entry_text(const CommandSpec* sub, bool long_mode) {
    if (!long_differs(sub)) return "Print help";
    return long_mode ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
}

// Options without a short letter get four spaces in its place, so every long name starts in the
// same column.
std::string left_column(const OptionSpec& o, const Paint& p) {
    std::string s = "  ";
    if (o.short_name) {
        s += p.literal(std::string("-") + o.short_name) + ", ";
    } else {
        s += "    ";
    }
    s += p.literal("--" + std::string(o.long_name));
    if (o.takes_value()) s += " <" + std::string(o.value_name) + ">";
    return s;
}

// The width is counted on the unstyled text, because the escape sequences in left_column's result
// add bytes that take no columns. For example "--out <OUT>" gives 2+4+2+3+3+3 = 17.
std::size_t left_width(const OptionSpec& o) {
    std::size_t n = 2 + 4 + 2 + o.long_name.size();
    if (o.takes_value()) n += 3 + o.value_name.size();
    return n;
}

std::string join_names(std::span<const PossibleValue> values) {
    std::string s;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += values[i].name;
    }
    return s;
}

// Empty lines stay unindented so no line ends in spaces, and every line, the last included, ends
// in a newline: "a\n\nb" with n = 2 gives "  a\n\n  b\n".
std::string indent_lines(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty()) out.append(n, ' ');
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Short mode writes one line per option, its text padded to two columns past the widest left
// column. Long mode writes the name line and then the text as paragraphs indented by ten spaces,
// with a blank line between options.
std::string render_help(const CommandSpec* sub, std::string_view program, bool long_mode,
                        const Paint& p) {
    const CommandSpec& cmd = sub ? *sub : root_command();
    std::string out;
    out += (long_mode && !cmd.long_about.empty()) ? cmd.long_about : cmd.about;
    out += "\n\n";
    out += p.header("Usage:") + " " + usage_line(sub, program, p) + "\n";

    if (!sub) {
        out += "\n" + p.header("Commands:") + "\n";
        // Starts at the width of "help" because the help pseudo-command is listed with the
        // subcommands.
        std::size_t w = 4;  // "help"
        for (const auto& c : subcommands()) w = std::max(w, c.name.size());
        auto line = [&](std::string_view name, std::string_view about) {
            out += "  " + p.literal(name) + std::string(w - name.size() + 2, ' ') +
                   std::string(about) + "\n";
        };
        for (const auto& c : subcommands()) line(c.name, c.about);
        line("help", "Print this message or the help of the given subcommand(s)");
    }

    out += "\n" + p.header("Options:") + "\n";
    const auto opts = listed_options(sub);
    if (!long_mode) {
        std::size_t w = 0;
        for (const auto* o : opts) w = std::max(w, left_width(*o));
        for (const auto* o : opts) {
            std::string text;
            auto add = [&](const std::string& part) {
                if (part.empty()) return;
                if (!text.empty()) text += " ";
                text += part;
            };
            add(o == &kHelpEntry ? help_entry_text(sub, false) : std::string(o->help));
            if (o->default_text) add("[default: " + std::string(*o->default_text) + "]");
            if (!o->values.empty()) add("[possible values: " + join_names(o->values) + "]");
            out += left_column(*o, p);
            // Padding is added only when there is text, so an option without help text leaves no
            // trailing spaces.
            if (!text.empty()) out += std::string(w - left_width(*o) + 2, ' ') + text;
            out += "\n";
        }
    } else {
        bool first = true;
        for (const auto* o : opts) {
            if (!first) out += "\n";
            first = false;
            std::string text;
            auto add = [&](const std::string& part) {
                if (part.empty()) return;
                if (!text.empty()) text += "\n\n";
                text += part;
            };
            if (o == &kHelpEntry) {
                add(help_entry_text(sub, true));
            } else {
                // An option without long help shows its short help in long mode too.
                add(std::string(o->long_help.empty() ? o->help : o->long_help));
            }
            if (o->default_text) add("[default: " + std::string(*o->default_text) + "]");
            if (!o->values.empty()) {
                std::string block = "Possible values:";
                for (const auto& v : o->values)
                    block += "\n- " + p.valid(v.name) + ": " + std::string(v.help);
                add(block);
            }
            out += left_column(*o, p) + "\n";
            if (!text.empty()) out += indent_lines(text, 10);
        }
    }
    return out;
}

// The help of the "help" pseudo-subcommand, given for "help -h", "help --help" and "help help".
std::string help_command_help(std::string_view program, const Paint& p) {
    return "Print this message or the help of the given subcommand(s)\n\n" + p.header("Usage:") +
           " " + p.literal(program) + " " + p.literal("help") + " [COMMAND]...\n\n" +
           p.header("Arguments:") + "\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// ---------------------------------------------------------------------------
// Similar names, for the "tip:" lines: the Jaro similarity of two words,
// with the usual threshold.

double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // The match window is half the longer length less one, and never below zero. Lengths 5 and 4
    // give a window of 1; lengths 1 and 1 give 0, so only the same position can match.
    const std::size_t range = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
    std::vector<bool> am(a.size()), bm(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(i + range + 1, b.size());
        for (std::size_t j = lo; j < hi; ++j) {
            // Each character of a is matched greedily to the first unused equal character of b
            // within the window; bm stops a character of b from being matched twice.
            if (bm[j] || a[i] != b[j]) continue;
            am[i] = bm[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    std::size_t t = 0, k = 0;
    // Walks the matched characters of both words in order; each pair that differs is half a
    // transposition, hence t/2 below.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!am[i]) continue;
        while (!bm[k]) ++k;
        if (a[i] != b[k]) ++t;
        ++k;
    }
    const double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(t) / 2.0) / m) /
           3.0;
}

// Only a score strictly above 0.7 qualifies, and a tie keeps the earlier candidate. For example,
// "buld" against "build" has 4 matches and no transpositions, giving (4/4 + 4/5 + 4/4)/3 ≈ 0.93,
// so "build" is suggested.
std::optional<std::string> most_similar(std::string_view word,
                                        const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    double best_score = 0.7;
    for (const auto& c : candidates) {
        const double s = jaro(word, c);
        if (s > best_score) {
            best_score = s;
            best = c;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// The reader

class Parser {
public:
    // The program name shown in usage and help comes from the file name of the first argument, but
    // only when it is non-empty and survives lossy UTF-8 conversion unchanged; otherwise
    // kProgramName stays.
    Parser(std::span<const std::string> args, Styling styling)
        : args_(args), out_paint_{styling.stdout_colour}, err_paint_{styling.stderr_colour} {
        if (!args.empty()) {
            const std::string name = std::filesystem::path(args[0]).filename().string();
            if (!name.empty() && fmt::lossy_utf8(name) == name) program_ = name;
        }
    }

    std::variant<Cli, Exit> run();

private:
    struct Fail {
        Exit exit;
    };

    // A usage error: message, optional extra lines, optional tip, optional
    // usage line, and the closing pointer to --help.
    Exit usage_error(std::string_view message, std::string_view extra = {},
                     std::optional<std::string> tip = std::nullopt, bool with_usage = true) const {
        const Paint& p = err_paint_;
        std::string s = p.error() + " " + std::string(message) + "\n";
        if (!extra.empty()) s += std::string(extra) + "\n";
        if (tip) s += "\n  " + p.tip() + " " + *tip + "\n";
        if (with_usage) s += "\n" + p.header("Usage:") + " " + usage_line(sub_, program_, p) + "\n";
        s += "\nFor more information, try '" + p.literal("--help") + "'.\n";
        // Usage errors go to standard error with status 2; with_usage is false for errors about a
        // single value, which then end with only the --help pointer.
        return Exit{2, Stream::Stderr, std::move(s)};
    }

    Exit help_exit(bool long_mode, const CommandSpec* sub) const {
        // Help is styled by standard output's colour setting, since that is where it goes.
        return Exit{0, Stream::Stdout, render_help(sub, program_, long_mode, out_paint_)};
    }

    Exit pending_error() const {
        return usage_error(fmt::format("a value is required for '{}' but none was supplied",
                                       err_paint_.literal(error_name(*pending_))),
                           {}, std::nullopt, false);
    }

    // A lone "-" is not option-like, so it can be taken as a value; "-5" is, which is why a
    // negative value must be joined with "=".
    static bool option_like(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

    // The options accepted at the current position.
    std::vector<const OptionSpec*> accepted() const {
        // -h, -V and their long forms are not here; long_option and short_cluster handle them
        // before looking options up.
        std::vector<const OptionSpec*> v;
        if (sub_)
            for (const auto& o : sub_->options) v.push_back(&o);
        v.push_back(&verbose_option());
        v.push_back(&quiet_option());
        return v;
    }

    std::optional<Exit> occurrence(const OptionSpec& o, std::optional<std::string_view> attached,
                                   std::size_t& i);
    std::optional<Exit> set_value(const OptionSpec& o, std::string_view text);
    std::optional<Exit> long_option(std::string_view arg, std::size_t& i);
    std::optional<Exit> short_cluster(std::string_view arg, std::size_t& i);
    std::optional<Exit> unknown(std::string_view shown, std::optional<std::string> tip);
    std::optional<Exit> help_subcommand(std::size_t i);
    std::optional<Exit> check_order();

    std::span<const std::string> args_;
    Paint out_paint_, err_paint_;
    std::string program_ = std::string(kProgramName);
    const CommandSpec* sub_ = nullptr;
    Matches matches_;
    std::uint8_t verbose_ = 0;
    bool quiet_ = false;
    // Occurrences in the command being read; -q may stand once on each side
    // of the subcommand, as each side is a command of its own.
    std::map<std::string, int, std::less<>> seen_;
    // An option whose value is still missing because the next argument
    // looked like an option.
    const OptionSpec* pending_ = nullptr;
    // Each number's text as given (or its default), for messages about it.
    std::map<std::string, std::string, std::less<>> texts_;
    // The options the user wrote, as opposed to those that took a default.
    std::set<std::string, std::less<>> given_;
    // Holds the help or version exit that long_option and short_cluster return.
    Exit exit_;
};

// Stores the typed value under the option's id. Numbers also keep their text in texts_ so that
// check_order can quote it. A value that fails to parse or lies out of range becomes a usage error
// without a usage line.
std::optional<Exit> Parser::set_value(const OptionSpec& o, std::string_view text) {
    const std::string id(o.id);
    auto invalid = [&](const std::string& reason) {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}",
                                       err_paint_.invalid(fmt::lossy_utf8(text)),
                                       err_paint_.literal(error_name(o)), reason),
                           {}, std::nullopt, false);
    };
    switch (o.type) {
        case ValueType::Path:
            // An empty path, as in "--name=", counts as no value at all.
            if (text.empty())
                return usage_error(
                    fmt::format("a value is required for '{}' but none was supplied",
                                err_paint_.literal(error_name(o))),
                    {}, std::nullopt, false);
            matches_.values[id] = std::filesystem::path(std::string(text));
            return std::nullopt;
        case ValueType::Double: {
            auto v = parse_double(text);
            if (!v) return invalid(v.error());
            if (auto why = range_problem(o, *v)) return invalid(*why);
            matches_.values[id] = *v;
            texts_[id] = std::string(text);
            return std::nullopt;
        }
        case ValueType::U64: {
            auto v = parse_u64(text);
            if (!v) return invalid(v.error());
            if (auto why = range_problem(o, static_cast<double>(*v))) return invalid(*why);
            matches_.values[id] = *v;
            texts_[id] = std::string(text);
            return std::nullopt;
        }
        case ValueType::U32: {
            auto v = parse_u32(text);
            if (!v) return invalid(v.error());
            if (auto why = range_problem(o, static_cast<double>(*v))) return invalid(*why);
            matches_.values[id] = *v;
            texts_[id] = std::string(text);
            return std::nullopt;
        }
        case ValueType::Enum: {
            // Names match exactly and case-sensitively; the position in the list is stored, which
            // take_enum later casts.
            for (std::size_t k = 0; k < o.values.size(); ++k) {
                if (o.values[k].name == text) {
                    matches_.values[id] = EnumValue{k};
                    return std::nullopt;
                }
            }
            std::string list;
            for (std::size_t k = 0; k < o.values.size(); ++k) {
                if (k) list += ", ";
                list += err_paint_.valid(o.values[k].name);
            }
            std::vector<std::string> names;
            for (const auto& v : o.values) names.emplace_back(v.name);
            std::optional<std::string> tip;
            if (auto s = most_similar(text, names))
                tip = "a similar value exists: '" + err_paint_.valid(*s) + "'";
            return usage_error(fmt::format("invalid value '{}' for '{}'",
                                           err_paint_.invalid(fmt::lossy_utf8(text)),
                                           err_paint_.literal(error_name(o))),
                               "  [possible values: " + list + "]", tip, false);
        }
        // Flags and counts store nothing here, as occurrence records them. A flag's default text
        // reaching here from the defaults pass is ignored.
        case ValueType::Flag:
        case ValueType::Count:
            break;
    }
    return std::nullopt;
}

std::optional<Exit> Parser::occurrence(const OptionSpec& o,
                                       std::optional<std::string_view> attached, std::size_t& i) {
    // A known option stands where the previous option's value should be.
    if (pending_) return pending_error();
    const std::string id(o.id);
    // -v may repeat, so it is not counted in seen_; the count stops at 255 instead of wrapping.
    if (o.type == ValueType::Count) {
        if (attached)
            return usage_error(
                fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                            err_paint_.invalid(fmt::lossy_utf8(*attached)),
                            err_paint_.literal("--" + std::string(o.long_name))));
        if (verbose_ < 255) ++verbose_;
        return std::nullopt;
    }
    // The count is read before the increment, so the first occurrence passes and the second is
    // refused.
    if (seen_[id]++ > 0)
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                       err_paint_.literal(error_name(o))));
    if (o.type == ValueType::Flag) {
        if (attached)
            return usage_error(
                fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                            err_paint_.invalid(fmt::lossy_utf8(*attached)),
                            err_paint_.literal("--" + std::string(o.long_name))));
        // -q is kept in a field rather than in matches_, as it belongs to Cli and not to a
        // subcommand record.
        if (o.id == "quiet") {
            quiet_ = true;
        } else {
            matches_.values[id] = true;
        }
        return std::nullopt;
    }
    if (attached) return set_value(o, *attached);
    if (i + 1 >= args_.size())
        return usage_error(fmt::format("a value is required for '{}' but none was supplied",
                                       err_paint_.literal(error_name(o))),
                           {}, std::nullopt, false);
    const std::string& next = args_[i + 1];
    // The option waits in pending_; if the next argument is an unknown option, unknown adds a tip
    // to join the value with "=", and otherwise pending_error reports the missing value.
    if (option_like(next)) {
        // Never taken as a value: a value beginning with "-" must be joined
        // with "=". What the next argument is decides the error.
        pending_ = &o;
        return std::nullopt;
    }
    ++i;
    return set_value(o, next);
}

std::optional<Exit> Parser::unknown(std::string_view shown, std::optional<std::string> tip) {
    // For "--name -1", the "-1" is unknown while --name is pending, so the tip reads "to pass '-1'
    // as a value, use '--name=-1'".
    if (pending_ && !tip)
        tip = fmt::format("to pass '{}' as a value, use '--{}={}'", fmt::lossy_utf8(shown),
                          pending_->long_name, fmt::lossy_utf8(shown));
    return usage_error(fmt::format("unexpected argument '{}' found",
                                   err_paint_.invalid(fmt::lossy_utf8(shown))),
                       {}, tip);
}

std::optional<Exit> Parser::long_option(std::string_view arg, std::size_t& i) {
    const std::string_view body = arg.substr(2);
    // The split is at the first '=', so "--name=a=b" gives the value "a=b".
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);

    // --help and --version act before any option lookup, but a pending value still takes
    // precedence over them.
    if (pending_ && (name == "help" || (name == "version" && !sub_))) return pending_error();
    if (attached && (name == "help" || (name == "version" && !sub_)))
        return usage_error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                        err_paint_.invalid(fmt::lossy_utf8(*attached)),
                        err_paint_.literal("--" + std::string(name))));
    if (name == "help") {
        exit_ = help_exit(true, sub_);
        return exit_;
    }
    if (name == "version" && !sub_) {
        exit_ = Exit{0, Stream::Stdout, std::string(kProgramName) + " " + std::string(kVersion) + "\n"};
        return exit_;
    }
    for (const auto* o : accepted())
        if (o->long_name == name) return occurrence(*o, attached, i);

    // Suggestions include help, and version at the root, since those are accepted too.
    std::vector<std::string> names;
    for (const auto* o : accepted()) names.push_back(std::string(o->long_name));
    names.emplace_back("help");
    if (!sub_) names.emplace_back("version");
    std::optional<std::string> tip;
    if (auto s = most_similar(name, names))
        tip = "a similar argument exists: '" + err_paint_.valid("--" + *s) + "'";
    return unknown("--" + std::string(name), tip);
}

// For example "-vq" gives two flags, and "-ofile", "-o=file" and "-o file" all give the value
// "file" to a value-taking -o.
std::optional<Exit> Parser::short_cluster(std::string_view arg, std::size_t& i) {
    // Flags may be grouped behind one dash; a value-taking option takes the
    // rest of the group (after an optional "=") or the next argument.
    for (std::size_t k = 1; k < arg.size(); ++k) {
        const char c = arg[k];
        // An '=' is only met here as the first letter, as in "-=x", since an '=' after a flag is
        // taken as that flag's attached value; the whole word is reported.
        if (c == '=' ) {
            return unknown(arg, std::nullopt);
        }
        if (pending_ && (c == 'h' || (c == 'V' && !sub_))) return pending_error();
        if (c == 'h') {
            exit_ = help_exit(false, sub_);
            return exit_;
        }
        if (c == 'V' && !sub_) {
            exit_ = Exit{0, Stream::Stdout, std::string(kProgramName) + " " + std::string(kVersion) + "\n"};
            return exit_;
        }
        const OptionSpec* found = nullptr;
        for (const auto* o : accepted())
            if (o->short_name == c) found = o;
        if (!found) {
            // The whole word when it starts with the unknown letter (so a
            // negative number is shown as written), else the letter alone.
            return unknown(k == 1 ? std::string(arg) : std::string("-") + c, std::nullopt);
        }
        std::optional<std::string_view> attached;
        std::string_view rest = arg.substr(k + 1);
        if (!found->takes_value()) {
            if (!rest.empty() && rest[0] == '=') attached = rest.substr(1);
            if (auto e = occurrence(*found, attached, i)) return e;
            if (attached) return std::nullopt;
            continue;
        }
        // A value-taking letter ends the cluster. "-o=" leaves an empty attached value, which a
        // path option refuses as missing.
        if (!rest.empty()) {
            if (rest[0] == '=') rest = rest.substr(1);
            attached = rest;
        }
        return occurrence(*found, attached, i);
    }
    return std::nullopt;
}

// Always returns an Exit: the help text with status 0 or a usage error. "help build extra" is
// refused as an unrecognized subcommand 'extra', and a -h or --help anywhere after "help" gives
// the help command's own help.
std::optional<Exit> Parser::help_subcommand(std::size_t i) {
    // "help" alone: the root's long help; "help <sub>": that subcommand's.
    const CommandSpec* target = nullptr;
    bool help_of_help = false;
    for (std::size_t k = i + 1; k < args_.size(); ++k) {
        const std::string& w = args_[k];
        if (w == "-h" || w == "--help")
            return Exit{0, Stream::Stdout, help_command_help(program_, out_paint_)};
        if (option_like(w)) return unknown(w, std::nullopt);
        if (target || help_of_help) {
            return usage_error(fmt::format("unrecognized subcommand '{}'",
                                           err_paint_.invalid(fmt::lossy_utf8(w))));
        }
        if (w == "help") {
            help_of_help = true;
            continue;
        }
        target = find_subcommand(w);
        if (!target) {
            std::vector<std::string> names;
            for (const auto& c : subcommands()) names.emplace_back(c.name);
            std::optional<std::string> tip;
            if (auto s = most_similar(w, names))
                tip = "a similar subcommand exists: '" + err_paint_.valid(*s) + "'";
            return usage_error(fmt::format("unrecognized subcommand '{}'",
                                           err_paint_.invalid(fmt::lossy_utf8(w))),
                               {}, tip);
        }
    }
    if (help_of_help) return Exit{0, Stream::Stdout, help_command_help(program_, out_paint_)};
    return help_exit(true, target);
}

std::optional<Exit> Parser::check_order() {
    // A pair such as --min-depth and --max-depth must leave a range between
    // them; the message blames the one the user wrote, the lower bound when
    // both were written.
    for (const auto& lo : sub_->options) {
        if (lo.below.empty()) continue;
        const OptionSpec* hi = nullptr;
        for (const auto& o : sub_->options)
            if (o.id == lo.below) hi = &o;
        if (!hi) continue;
        const auto a = matches_.values.find(lo.id);
        const auto b = matches_.values.find(hi->id);
        if (a == matches_.values.end() || b == matches_.values.end()) continue;
        const double* va = std::get_if<double>(&a->second);
        const double* vb = std::get_if<double>(&b->second);
        if (!va || !vb || *va < *vb) continue;
        // Both texts exist because set_value stored them, for written values and defaults alike.
        const std::string& ta = texts_[std::string(lo.id)];
        const std::string& tb = texts_[std::string(hi->id)];
        // If only the upper bound was written, it is the one blamed, as "must be greater than" the
        // lower bound's default text; in every other case the lower bound is blamed.
        if (given_.contains(lo.id) || !given_.contains(hi->id)) {
            return usage_error(fmt::format("invalid value '{}' for '{}': must be less than --{} ({})",
                                           err_paint_.invalid(fmt::lossy_utf8(ta)),
                                           err_paint_.literal(error_name(lo)), hi->long_name, tb),
                               {}, std::nullopt, false);
        }
        return usage_error(fmt::format("invalid value '{}' for '{}': must be greater than --{} ({})",
                                       err_paint_.invalid(fmt::lossy_utf8(tb)),
                                       err_paint_.literal(error_name(*hi)), lo.long_name, ta),
                           {}, std::nullopt, false);
    }
    return std::nullopt;
}

std::variant<Cli, Exit> Parser::run() {
    // With no arguments beyond the program name, the root's short help is the error text, with
    // status 2 on standard error.
    if (args_.size() <= 1) {
        // Nothing at all to go on: show what there is, as an error.
        return Exit{2, Stream::Stderr, render_help(nullptr, program_, false, err_paint_)};
    }
    bool after_terminator = false;
    for (std::size_t i = 1; i < args_.size(); ++i) {
        const std::string& arg = args_[i];
        std::optional<Exit> e;
        // Nothing takes positional arguments, so every word after "--" is unexpected.
        if (after_terminator) {
            e = unknown(arg, std::nullopt);
        } else if (arg == "--") {
            if (pending_) {
                e = pending_error();
            } else {
                after_terminator = true;
                continue;
            }
        } else if (arg.size() > 2 && arg.starts_with("--")) {
            e = long_option(arg, i);
        } else if (option_like(arg)) {
            e = short_cluster(arg, i);
        } else if (!sub_) {
            if (arg == "help") {
                // Dereferencing is sound because help_subcommand returns an Exit on every path;
                // the remaining arguments are read by it, not by this loop.
                return *help_subcommand(i);
            }
            sub_ = find_subcommand(arg);
            if (sub_) {
                matches_.subcommand = arg;
                // The option counts restart for the subcommand's side.
                seen_.clear();
                continue;
            }
            std::vector<std::string> names;
            for (const auto& c : subcommands()) names.emplace_back(c.name);
            names.emplace_back("help");
            std::optional<std::string> tip;
            if (auto s = most_similar(arg, names))
                tip = "a similar subcommand exists: '" + err_paint_.valid(*s) + "'";
            e = usage_error(fmt::format("unrecognized subcommand '{}'",
                                        err_paint_.invalid(fmt::lossy_utf8(arg))),
                            {}, tip);
        } else {
            e = unknown(arg, std::nullopt);
        }
        if (e) return *e;
    }
    // An option still waiting when the arguments run out is reported here, since no later argument
    // could supply its value.
    if (pending_) return pending_error();
    if (!sub_) {
        std::string list;
        for (const auto& c : subcommands()) list += std::string(c.name) + ", ";
        list += "help";
        return usage_error(fmt::format("'{}' requires a subcommand but one was not provided",
                                       err_paint_.literal(program_)),
                           "  [subcommands: " + list + "]");
    }

    std::string missing;
    for (const auto& o : sub_->options)
        if (o.required && !matches_.values.contains(o.id))
            missing += "\n  " + err_paint_.literal(usage_form(o));
    if (!missing.empty())
        return usage_error("the following required arguments were not provided:" + missing);

    // Defaults are read exactly as if the user had written them.
    for (const auto& o : sub_->options)
        if (matches_.values.contains(o.id)) given_.insert(std::string(o.id));
    // given_ was filled just before this loop, so it names only what the user wrote; check_order
    // relies on that to decide which bound to blame. A default text that fails to parse becomes a
    // usage error like a typed value.
    for (const auto& o : sub_->options) {
        if (!o.default_text || matches_.values.contains(o.id)) continue;
        if (auto e = set_value(o, *o.default_text)) return *e;
    }
    // Runs after the defaults are filled, so a default can be either side of a pair.
    if (auto e = check_order()) return *e;

    Cli cli;
    cli.verbose = verbose_;
    cli.quiet = quiet_;
    auto cmd = Command::from_arg_matches_mut(matches_);
    if (!cmd) {
        sub_ = nullptr;  // formatted with the root command's usage
        return usage_error(cmd.error());
    }
    cli.command = std::move(*cmd);
    return cli;
}

}  // namespace

// Plain text whatever the terminal, as Paint{} is off.
std::string short_help(const CommandSpec* sub, std::string_view program) {
    return render_help(sub, program, false, Paint{});
}

std::string long_help(const CommandSpec* sub, std::string_view program) {
    return render_help(sub, program, true, Paint{});
}

// A fresh Parser per call, so parse holds no state between calls.
std::variant<Cli, Exit> parse(std::span<const std::string> args, Styling styling) {
    Parser p(args, styling);
    return p.run();
}

}  // namespace cli
