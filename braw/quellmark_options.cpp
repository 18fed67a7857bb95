/*
 * Holds quellmark's program-wide settings with their defaults, the usage text and the SDK name
 * tables, and turns the command line into those settings. read_command_line walks the leading
 * options and checks each one before writing its setting. It then checks the frame range and
 * counts the positional arguments. Next it calls list_clips to fill the clip list and settles the
 * output folder, proving that a file can be made there. Last, it refuses any output name that
 * would replace an input clip. Every refusal is queued with braw::SetError and returned as
 * CommandLine::Refused; reset_settings puts the globals back to the same values their initializers
 * give.
 */
#include "braw/quellmark_options.hpp"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "braw/Errors.hpp"
#include "braw/ExrWriter.hpp"
#include "braw/OutputFolder.hpp"
#include "braw/sdk/raw_sdk.hpp"
#include "core/atomic_file.hpp"

namespace quellmark {

// These initializers are the defaults; reset_settings repeats them value for value, so a change to
// one must be made in both places.
Imf::Compression s_compression = Imf::NO_COMPRESSION;
std::int64_t s_startFrameIndex = 0;
// The default end frame; s_endFrameGiven tells a clip loop whether this bound came from the user
// or is only this default.
std::int64_t s_endFrameIndex = 100000;
bool s_endFrameGiven = false;
std::string s_filterString;
// Index 6 of Gamut_strings is "ACES AP1", and index 2 of Post3DLUTMode_strings is "Disabled".
std::int32_t s_gamut = 6;
std::int32_t s_post3dlut = 2;
std::string s_exrFilePrefix;
std::uint32_t s_frameScale = blackmagicRawResolutionScaleFull;
bool s_decodeWithMetadata = false;
bool s_quiet = false;
std::string s_brawFolder;
std::vector<std::string> s_brawFiles;
std::string s_exrFolder;

// Indexed by position; the order matches the numbered Gamma list in the usage text, though the
// spelling differs.
const char* const Gamma_strings[16] = {
    "Blackmagic Design Film", "Blackmagic Design Video", "Blackmagic Design Extended Video",
    "Blackmagic Design Custom", "Linear", "Rec.2100 Hybrid Log Gamma", "Rec.2100 ST2084 (PQ)", "Rec.709",
    "ACEScct", "V-Log", "Canon Log2", "ARRI LogC3", "N-Log", "DaVinci Intermediate", "L-Log", "ARRI LogC4"};
// Fourteen entries, so the gamut indices run from 0 to 13; the -h check below uses that same
// range.
const char* const Gamut_strings[14] = {
    "Blackmagic Design", "Rec.709", "Rec.2020", "DCI-P3 D65", "DCI-P3 Theater", "ACES AP0", "ACES AP1",
    "CIE 1931 XYZ D65", "CIE 1931 XYZ D50 (PCS)", "V-Gamut", "Canon Cinema Gamut", "ARRI Wide Gamut 3",
    "DaVinci Wide Gamut", "ARRI Wide Gamut 4"};
// Three entries, so -i accepts only 0, 1 or 2.
const char* const Post3DLUTMode_strings[3] = {"Embedded", "Sidecar", "Disabled"};

// read_command_line writes only the settings its options name, so a second run in the same process
// must start here or it inherits the first run's choices.
void reset_settings() {
    s_compression = Imf::NO_COMPRESSION;
    s_startFrameIndex = 0;
    s_endFrameIndex = 100000;
    s_endFrameGiven = false;
    s_filterString.clear();
    s_gamut = 6;
    s_post3dlut = 2;
    s_exrFilePrefix.clear();
    s_frameScale = blackmagicRawResolutionScaleFull;
    s_decodeWithMetadata = false;
    s_quiet = false;
    s_brawFolder.clear();
    s_brawFiles.clear();
    s_exrFolder.clear();
}

// The usage and its tables are texts of their own: the listed names differ in
// spacing from the values handed to the SDK.
static const char* const kUsage =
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
    "\n"
    "Gamma\n"
    "0: Blackmagic Design Film\n"
    "1 : Blackmagic Design Video\n"
    "2 : Blackmagic Design Extended Video\n"
    "3 : Blackmagic Design Custom\n"
    "4 : Linear\n"
    "5 : Rec.2100 Hybrid Log Gamma\n"
    "6 : Rec.2100 ST2084(PQ)\n"
    "7 : Rec.709\n"
    "8 : ACEScct\n"
    "9 : V - Log\n"
    "10 : Canon Log2\n"
    "11 : ARRI LogC3\n"
    "12 : N - Log\n"
    "13 : DaVinci Intermediate\n"
    "14 : L - Log\n"
    "15 : ARRI LogC4\n"
    "Gamut\n"
    "0 : Blackmagic Design\n"
    "1 : Rec.709\n"
    "2 : Rec.2020\n"
    "3 : DCI - P3 D65\n"
    "4 : DCI - P3 Theater\n"
    "5 : ACES AP0\n"
    "6 : ACES AP1\n"
    "7 : CIE 1931 XYZ D65\n"
    "8 : CIE 1931 XYZ D50(PCS)\n"
    "9 : V - Gamut\n"
    "10 : Canon Cinema Gamut\n"
    "11 : ARRI Wide Gamut 3\n"
    "12 : DaVinci Wide Gamut\n"
    "13 : ARRI Wide Gamut 4\n"
    "Post3DLUTMode\n"
    "0 : Embedded\n"
    "1 : Sidecar\n"
    "2 : Disabled\n";

void print_usage(std::FILE* out) { std::fputs(kUsage, out); }

namespace {

// A whole decimal integer using up the entire text (one leading '+' or '-'
// allowed): std::from_chars, which, unlike atoi, neither stops at the
// first character that is no digit nor wraps a value too large for the
// type. Returns the reason it is refused (empty when the caller says why,
// as for a value outside [lo, hi]), or nothing.
std::optional<std::string> parse_integer(const std::string& text, std::int64_t lo, std::int64_t hi,
                                         std::int64_t& out) {
    // Examples: "+5" gives 5; "12x" stops early, so end != last and it is refused with an empty
    // reason; "" and "+" leave nothing to read, so from_chars reports invalid_argument.
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // "+-1" is no number: from_chars would read the '-' left after the '+'.
        if (digits.starts_with('-')) return std::string();
    }
    std::int64_t v = 0;
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    const auto [end, ec] = std::from_chars(first, last, v);
    // Trailing text is checked before overflow, so "99999999999999999999x" is refused with an
    // empty reason instead of the range message.
    if (ec == std::errc::invalid_argument || end != last) return std::string();
    if (ec == std::errc::result_out_of_range) return std::string("beyond the range of a 64-bit integer");
    // Both bounds are inclusive, and `out` is written only on success, so a refused value leaves
    // the caller's variable as it was.
    if (v < lo || v > hi) return std::string();
    out = v;
    return std::nullopt;
}

// Appends a '/' only when none ends the text, so "a/" stays "a/" and "a" becomes "a/".
std::string with_slash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

}  // namespace

// The list is cleared first, so repeated calls do not add to an earlier list.
bool list_clips(const std::string& argument) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path = fs::absolute(fs::path(braw::normalisePath(argument)), ec);
    s_brawFiles.clear();
    // A path that cannot be examined has a status that does not exist, so it is reported as not
    // found.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        braw::SetError("Blackmagic RAW '" + path.string() + "' not found");
        return false;
    }
    // For a folder, only entries whose extension is exactly ".braw" are taken, in the order the
    // directory iterator yields them.
    if (fs::is_directory(status)) {
        s_brawFolder = with_slash(path.string());
        fs::directory_iterator it(path, ec);
        if (ec) {
            braw::SetError("Failed to read folder '" + path.string() + "': " + ec.message());
            return false;
        }
        // When increment fails, the iterator becomes the end iterator, so the loop stops and the
        // error is caught in the check after it.
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            std::error_code entry_ec;
            // Symbolic links are followed: a link to a clip is a clip.
            if (it->is_directory(entry_ec)) continue;
            if (it->path().extension() == ".braw") s_brawFiles.push_back(it->path().filename().string());
        }
        if (ec) {
            braw::SetError("Failed to read folder '" + path.string() + "': " + ec.message());
            return false;
        }
    } else {
        // Anything that exists and is not a folder is taken as a clip, whatever its extension, and
        // its parent becomes the clip folder.
        s_brawFolder = with_slash(path.parent_path().string());
        s_brawFiles.push_back(path.filename().string());
    }
    if (s_brawFiles.empty()) {
        braw::SetError("No Blackmagic RAW files found");
        return false;
    }
    return true;
}

// Options must come before the positional arguments: the loop stops at the first argument that is
// empty or does not start with '-'.
CommandLine read_command_line(const std::vector<std::string>& args, bool& compression_list_asked) {
    compression_list_asked = false;
    std::size_t i = 0;
    // The lambda advances i past the option's value, so the loop's ++i moves on to the next
    // option. A value starting with '-' is still taken as a value, as in "-s -5".
    const auto value = [&](std::string& out) {
        if (i + 1 >= args.size()) return false;
        out = args[++i];
        return true;
    };
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
        const std::string& arg = args[i];
        // Only single-letter options are accepted, so "-mq" and a lone "-" are both refused here.
        if (arg.size() != 2) {
            braw::SetError("Missing option specifier");
            return CommandLine::Refused;
        }
        std::string v;
        switch (arg[1]) {
            case 'c':
                if (!value(v)) {
                    braw::SetError("No compression method specified with -c option");
                    return CommandLine::Refused;
                }
                // "-c ?" only raises the flag; parsing carries on, and any refusal that follows
                // still leaves the flag set for the caller.
                if (v == "?") {
                    compression_list_asked = true;
                } else if (auto c = braw::compression_from_name(v)) {
                    s_compression = *c;
                } else {
                    braw::SetError("Invalid compression method '" + v + "' specified with -c option");
                    return CommandLine::Refused;
                }
                break;
            case 'e':
            // The range is the full int64 range, so only the form of the number is checked here;
            // negative frames get through. The parsed value goes straight into the matching
            // global.
            case 's': {
                const char letter = arg[1];
                if (!value(v)) {
                    braw::SetError(std::string("No frame specified with -") + letter + " option");
                    return CommandLine::Refused;
                }
                constexpr auto lo = std::numeric_limits<std::int64_t>::min();
                constexpr auto hi = std::numeric_limits<std::int64_t>::max();
                if (auto why = parse_integer(v, lo, hi, letter == 's' ? s_startFrameIndex : s_endFrameIndex)) {
                    braw::SetError(braw::InvalidOptionValue("frame index", v, letter, *why));
                    return CommandLine::Refused;
                }
                // Set only after a valid value, so a refused -e never marks the end as given.
                if (letter == 'e') s_endFrameGiven = true;
                break;
            }
            case 'f':
                if (!value(v)) {
                    braw::SetError("No string specified with -f option");
                    return CommandLine::Refused;
                }
                s_filterString = v;
                break;
            case 'h': {
                if (!value(v)) {
                    braw::SetError("No integer specified with -h option");
                    return CommandLine::Refused;
                }
                // An index into the gamut table, checked whole: a value
                // atoi would cut short or wrap round selects no gamut.
                std::int64_t g = 0;
                // Any refusal from parse_integer is replaced by this fixed message, which names
                // the accepted range.
                if (parse_integer(v, 0, 13, g)) {
                    braw::SetError(braw::InvalidOptionValue("gammut", v, 'h', "a gamut index is a whole number from 0 to 13"));
                    return CommandLine::Refused;
                }
                s_gamut = static_cast<std::int32_t>(g);
                break;
            }
            case 'i': {
                if (!value(v)) {
                    braw::SetError("No integer specified with -i option");
                    return CommandLine::Refused;
                }
                // One digit, 0 to 2.
                std::int64_t m = 0;
                // The length check refuses "+1", "01" and "-0" before parsing, so only a bare
                // digit from 0 to 2 passes.
                if (v.size() != 1 || parse_integer(v, 0, 2, m)) {
                    braw::SetError(braw::InvalidOptionValue("Post3DLUTMode", v, 'i',
                                                 "a Post3DLUTMode index is one digit from 0 to 2"));
                    return CommandLine::Refused;
                }
                s_post3dlut = static_cast<std::int32_t>(m);
                break;
            }
            case 'm': s_decodeWithMetadata = true; break;
            case 'p':
                if (!value(v)) {
                    braw::SetError("No prefix specified with -p option");
                    return CommandLine::Refused;
                }
                s_exrFilePrefix = v;
                break;
            case 'q': s_quiet = true; break;
            case 'r': {
                if (!value(v)) {
                    braw::SetError("No resolution specified with -r option");
                    return CommandLine::Refused;
                }
                // Only the exact texts "1", "2", "4" and "8" match, so "01" or "16" falls through
                // to 0, which marks no match.
                const std::uint32_t scale = v == "1"   ? blackmagicRawResolutionScaleFull
                                            : v == "2" ? blackmagicRawResolutionScaleHalf
                                            : v == "4" ? blackmagicRawResolutionScaleQuarter
                                            : v == "8" ? blackmagicRawResolutionScaleEighth
                                                       : 0u;
                if (scale == 0) {
                    braw::SetError("Invalid resolution '" + v + "' specified with -r option");
                    return CommandLine::Refused;
                }
                s_frameScale = scale;
                break;
            }
            // -t takes no value and sets nothing here.
            case 't': break;
            default:
                braw::SetError("Unknown command line argument '" + arg + "'");
                return CommandLine::Refused;
        }
    }

    // A start after the end asks for no frame at all.
    if (s_startFrameIndex > s_endFrameIndex) {
        // Equal values pass as a one-frame range. The check also sees the defaults, so "-s 200000"
        // without -e is refused against the end frame of 100000.
        braw::SetError("Start frame " + std::to_string(s_startFrameIndex) + " specified with -s option is after end frame " +
                       std::to_string(s_endFrameIndex) + " specified with -e option");
        return CommandLine::Refused;
    }

    // `left` counts the positional arguments: the clip or folder, then an optional output folder.
    const std::size_t left = args.size() - i;
    if (left >= 3) {
        braw::SetError("Invalid number of command line arguments");
        return CommandLine::Refused;
    }
    if (left == 0) {
        braw::SetError("Missing required Blackmagic RAW file/folder and exrFolder parameters");
        return CommandLine::Refused;
    }
    // The clips are listed before the output folder is settled, because the default folder is
    // s_brawFolder and the same-file check needs the clip's path.
    if (!list_clips(args[i])) return CommandLine::Refused;

    namespace fs = std::filesystem;
    // The folder the files land in: "pipe" and "pipetest" name them in the
    // current folder.
    std::string written_in;
    if (left == 1) {
        s_exrFolder = s_brawFolder;
        written_in = s_exrFolder;
    } else {
        const std::string out = braw::normalisePath(args[i + 1]);
        // These two words are kept as they are, with no slash added. Their frames are named in the
        // current folder, and each name starts with the word (see name_start below).
        if (out == "pipe" || out == "pipetest") {
            s_exrFolder = out;
            written_in = ".";
        } else {
            std::error_code ec;
            const fs::path folder = fs::absolute(fs::path(out), ec);
            const std::string clip = s_brawFolder + s_brawFiles.front();
            // Only a single clip is checked, which catches an output path that is the clip file
            // itself.
            if (s_brawFiles.size() == 1 && atomic_file::same_file(folder, clip)) {
                braw::SetError("exrfolder '" + folder.string() + "' is the Blackmagic RAW file '" + clip + "'");
                return CommandLine::Refused;
            }
            bool ok = !ec;
            // create_directory makes one level only, so a missing parent makes this fail.
            if (ok && !fs::exists(folder, ec)) ok = fs::create_directory(folder, ec) && !ec;
            if (!ok) {
                braw::SetError("exrfolder '" + folder.string() + "' is not valid");
                // Two messages are queued: a general one, and the reason taken from the error code
                // when there is one.
                braw::SetError("Cannot create folder '" + folder.string() + "': " +
                               (ec ? ec.message() : std::string("not a folder")));
                return CommandLine::Refused;
            }
            s_exrFolder = with_slash(folder.string());
            written_in = s_exrFolder;
        }
    }
    // Proves now, not after the first decode, that files can be made there.
    if (const int err = braw::probe_writable_folder(written_in); err != 0) {
        // "." is shown as the absolute current folder, so the message names a real place.
        const std::string shown = written_in == "." ? fs::current_path().string() : written_in;
        braw::SetError("exrfolder '" + shown + "' is not valid");
        braw::SetError("Cannot create a file in folder '" + shown + "': " + std::strerror(err));
        return CommandLine::Refused;
    }

    // With more than one clip, a shared prefix would give every clip the same frame names.
    if (s_brawFiles.size() > 1 && !s_exrFilePrefix.empty()) {
        braw::SetError("-p option may not be used when more than one input Blackmagic RAW file is specified");
        return CommandLine::Refused;
    }

    // No frame file may replace a clip it is made from (a clip given by a
    // frame's name, or linked under one in the output folder).
    std::vector<braw::OutputNames> outputs;
    std::vector<std::string> inputs;
    // For "pipe" and "pipetest" the word itself starts each name; otherwise the folder is passed
    // separately and the name is only the prefix.
    const std::string name_start = written_in == "." ? s_exrFolder : std::string();
    for (const std::string& clip : s_brawFiles) {
        // Without -p, each clip's own stem is its prefix, so "A001.braw" gives frame names that
        // start with "A001".
        const std::string prefix = !s_exrFilePrefix.empty() ? s_exrFilePrefix : fs::path(clip).stem().string();
        outputs.push_back({written_in, name_start + prefix});
        inputs.push_back(s_brawFolder + clip);
    }
    // The first reason returned is queued, and the whole command line is refused.
    if (auto why = braw::output_replacing_input(outputs, inputs)) {
        braw::SetError(*why);
        return CommandLine::Refused;
    }
    return CommandLine::Accepted;
}

}  // namespace quellmark
