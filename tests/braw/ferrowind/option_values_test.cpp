// ferrowind's numeric options at the far ends of what can be typed: each value
// is either taken as the setting the row names, or refused with the message
// that names the option and says why, before any frame is read.

#include "braw/Errors.hpp"
#include "braw/ferrowind.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace {

using namespace fwtest;

struct OptionValue {
    const char* option; // "-w", "-h", "-x", "-r", "-s", "-e", "-o", "-f"
    const char* value;
    // Accepted: "= " and the setting as the test prints it. Refused: the
    // first queued message.
    std::string outcome;
};

std::string setting_of(const ferrowind::Settings& st, const std::string& option) {
    char buf[64];
    switch (option[1]) {
    case 'w': return "= " + std::to_string(st.width);
    case 'h': return "= " + std::to_string(st.height);
    case 'x': return "= " + std::to_string(st.port);
    case 'r':
        std::snprintf(buf, sizeof buf, "= %.9g", static_cast<double>(st.fps));
        return buf;
    case 's': return "= " + std::to_string(st.startFrameIndex);
    case 'e': return "= " + std::to_string(st.endFrameIndex);
    case 'o': return "= " + std::to_string(st.offsetFrame);
    default: return "= ";
    }
}

class FerrowindOptionValue : public ::testing::TestWithParam<OptionValue> {};

// The option comes after a valid -w and -h, so that a row about either is
// the one that counts; the input is standard input, which any frame size
// fits.
TEST_P(FerrowindOptionValue, IsTakenOrRefusedNamingTheOption) {
    const OptionValue& c = GetParam();
    TempDir dir;
    const std::string out = (dir / "out").string();
    const char* argv[] = {"ferrowind", "-w", "4", "-h", "2", c.option, c.value, "pipe", out.c_str()};
    braw::ClearErrors();
    ferrowind::Settings st;
    const auto outcome = ferrowind::ParseCommandLine(9, argv, st);
    const auto queued = braw::QueuedErrors();
    braw::ClearErrors();
    if (c.outcome.starts_with("= ")) {
        EXPECT_EQ(outcome, ferrowind::ParseOutcome::Run) << (queued.empty() ? "" : queued.front());
        EXPECT_EQ(setting_of(st, c.option), c.outcome);
    } else {
        EXPECT_EQ(outcome, ferrowind::ParseOutcome::Refused);
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(queued.front(), c.outcome);
    }
}

std::string invalid(const char* what, const char* value, const char* option, const char* why = "") {
    return std::string("Invalid ") + what + " '" + value + "' specified with " + option + " option" +
           (*why ? std::string(": ") + why : "");
}

// Sizes: at least one pixel and at most 2^31 - 1 each way, finite.
std::string width_refusal(const char* v, const char* why = "") { return invalid("width", v, "-w", why); }
std::string height_refusal(const char* v, const char* why = "") { return invalid("height", v, "-h", why); }
std::string X(const char* v, const char* why = "") { return invalid("port", v, "-x", why); }
std::string R(const char* v, const char* why = "") { return invalid("framerate", v, "-r", why); }
std::string F(const char* v, const char* option, const char* why = "") {
    return invalid("frame index", v, option, why);
}

const char* const kWidthLow = "a width must be at least 1";
const char* const kHeightLow = "a height must be at least 1";
const char* const kSizeHigh = "larger than 2147483647";
const char* const kNotFinite = "not a finite number";
const char* const kPort = "a port must be from 0 to 65535";
const char* const kRateAbove0 = "a frame rate must be a finite number above 0";
const char* const kRateLarge = "too large for the frame rate of an OpenEXR file";
const char* const kRateSmall = "too small for the frame rate of an OpenEXR file";
const char* const k64 = "beyond the range of a 64-bit integer";

const OptionValue kValues[] = {
    // -w: strtod, the integer part kept.
    {"-w", "0", width_refusal("0", kWidthLow)},
    {"-w", "-0", width_refusal("-0", kWidthLow)},
    {"-w", "1e-310", width_refusal("1e-310", kWidthLow)},
    {"-w", "0.999", width_refusal("0.999", kWidthLow)},
    {"-w", "1.9", "= 1"},
    {"-w", "1e3", "= 1000"},
    {"-w", "1e18", width_refusal("1e18", kSizeHigh)},
    {"-w", "1e30", width_refusal("1e30", kSizeHigh)},
    {"-w", "3.4e38", width_refusal("3.4e38", kSizeHigh)},
    {"-w", "-3.4e38", width_refusal("-3.4e38", kWidthLow)},
    {"-w", "1e300", width_refusal("1e300", kSizeHigh)},
    {"-w", "1e400", width_refusal("1e400", kNotFinite)},
    {"-w", "nan", width_refusal("nan", kNotFinite)},
    {"-w", "inf", width_refusal("inf", kNotFinite)},
    {"-w", "-inf", width_refusal("-inf", kNotFinite)},
    {"-w", "2147483648", width_refusal("2147483648", kSizeHigh)},
    {"-w", "4294967299", width_refusal("4294967299", kSizeHigh)},
    {"-w", "9007199254740992", width_refusal("9007199254740992", kSizeHigh)},
    {"-w", "9223372036854775808", width_refusal("9223372036854775808", kSizeHigh)},
    {"-w", "-1", width_refusal("-1", kWidthLow)},
    {"-w", "12px", width_refusal("12px")},
    {"-w", "", width_refusal("")},
    // The largest width is read; its frames do not fit in memory.
    {"-w", "2147483647", "Frame size 2147483647 x 2 is too large to be held in memory"},
    // -h likewise.
    {"-h", "0", height_refusal("0", kHeightLow)},
    {"-h", "-0", height_refusal("-0", kHeightLow)},
    {"-h", "1e-310", height_refusal("1e-310", kHeightLow)},
    {"-h", "1e18", height_refusal("1e18", kSizeHigh)},
    {"-h", "1e30", height_refusal("1e30", kSizeHigh)},
    {"-h", "3.4e38", height_refusal("3.4e38", kSizeHigh)},
    {"-h", "-3.4e38", height_refusal("-3.4e38", kHeightLow)},
    {"-h", "1e300", height_refusal("1e300", kSizeHigh)},
    {"-h", "nan", height_refusal("nan", kNotFinite)},
    {"-h", "inf", height_refusal("inf", kNotFinite)},
    {"-h", "-inf", height_refusal("-inf", kNotFinite)},
    {"-h", "2147483648", height_refusal("2147483648", kSizeHigh)},
    {"-h", "4294967299", height_refusal("4294967299", kSizeHigh)},
    {"-h", "9007199254740992", height_refusal("9007199254740992", kSizeHigh)},
    {"-h", "9223372036854775808", height_refusal("9223372036854775808", kSizeHigh)},
    {"-h", "-1", height_refusal("-1", kHeightLow)},
    {"-h", "2x", height_refusal("2x")},
    {"-h", "1080", "= 1080"},
    {"-h", "2147483647", "Frame size 4 x 2147483647 is too large to be held in memory"},
    // -x: a port from 0 (no TCP) to 65535.
    {"-x", "0", "= 0"},
    {"-x", "-0", "= 0"},
    {"-x", "1e-310", "= 0"},
    {"-x", "65535", "= 65535"},
    {"-x", "65536", X("65536", kPort)},
    {"-x", "1e18", X("1e18", kPort)},
    {"-x", "1e30", X("1e30", kPort)},
    {"-x", "3.4e38", X("3.4e38", kPort)},
    {"-x", "-3.4e38", X("-3.4e38", kPort)},
    {"-x", "1e300", X("1e300", kPort)},
    {"-x", "nan", X("nan", kNotFinite)},
    {"-x", "inf", X("inf", kNotFinite)},
    {"-x", "-inf", X("-inf", kNotFinite)},
    {"-x", "2147483648", X("2147483648", kPort)},
    {"-x", "4294967299", X("4294967299", kPort)},
    {"-x", "9007199254740992", X("9007199254740992", kPort)},
    {"-x", "9223372036854775808", X("9223372036854775808", kPort)},
    {"-x", "-1", X("-1", kPort)},
    {"-x", "80a", X("80a")},
    // -r: read in double precision, then it must be a 32-bit float an
    // OpenEXR file's frame rate can carry.
    {"-r", "0", R("0", kRateAbove0)},
    {"-r", "-0", R("-0", kRateAbove0)},
    {"-r", "1e-310", R("1e-310", kRateSmall)},
    {"-r", "1e-400", R("1e-400", kRateSmall)},
    {"-r", "1e-40", R("1e-40", kRateSmall)},
    {"-r", "23.976", "= 23.9759998"},
    {"-r", "1e9", "= 1e+09"},
    {"-r", "1e18", R("1e18", kRateLarge)},
    {"-r", "1e30", R("1e30", kRateLarge)},
    {"-r", "3.4e38", R("3.4e38", kRateLarge)},
    {"-r", "3.5e38", R("3.5e38", kRateLarge)},
    {"-r", "-3.4e38", R("-3.4e38", kRateAbove0)},
    {"-r", "1e300", R("1e300", kRateLarge)},
    {"-r", "1e400", R("1e400", kRateLarge)},
    {"-r", "nan", R("nan", kRateAbove0)},
    {"-r", "inf", R("inf", kRateAbove0)},
    {"-r", "-inf", R("-inf", kRateAbove0)},
    {"-r", "2147483648", R("2147483648", kRateLarge)},
    {"-r", "4294967299", R("4294967299", kRateLarge)},
    {"-r", "9007199254740992", R("9007199254740992", kRateLarge)},
    {"-r", "9223372036854775808", R("9223372036854775808", kRateLarge)},
    {"-r", "-1", R("-1", kRateAbove0)},
    {"-r", "25fps", R("25fps")},
    // -s: a whole decimal integer; a start outside 0 to 99999 is refused by
    // the run (see the end-to-end tests), before any frame is read.
    {"-s", "0", "= 0"},
    {"-s", "-0", "= 0"},
    {"-s", "1e-310", F("1e-310", "-s")},
    {"-s", "1e18", F("1e18", "-s")},
    {"-s", "1e30", F("1e30", "-s")},
    {"-s", "3.4e38", F("3.4e38", "-s")},
    {"-s", "-3.4e38", F("-3.4e38", "-s")},
    {"-s", "1e300", F("1e300", "-s")},
    {"-s", "nan", F("nan", "-s")},
    {"-s", "inf", F("inf", "-s")},
    {"-s", "-inf", F("-inf", "-s")},
    {"-s", "2147483648", "= 2147483648"},
    {"-s", "4294967299", "= 4294967299"},
    {"-s", "9007199254740992", "= 9007199254740992"},
    {"-s", "9223372036854775807", "= 9223372036854775807"},
    {"-s", "9223372036854775808", F("9223372036854775808", "-s", k64)},
    {"-s", "-9223372036854775809", F("-9223372036854775809", "-s", k64)},
    {"-s", "-1", "= -1"},
    {"-s", "12x", F("12x", "-s")},
    // -e: any 64-bit end at or after the start.
    {"-e", "0", "= 0"},
    {"-e", "-0", "= 0"},
    {"-e", "1e18", F("1e18", "-e")},
    {"-e", "nan", F("nan", "-e")},
    {"-e", "inf", F("inf", "-e")},
    {"-e", "2147483648", "= 2147483648"},
    {"-e", "4294967299", "= 4294967299"},
    {"-e", "9007199254740992", "= 9007199254740992"},
    {"-e", "9223372036854775807", "= 9223372036854775807"},
    {"-e", "9223372036854775808", F("9223372036854775808", "-e", k64)},
    {"-e", "-1", "Start frame 0 specified with -s option is after end frame -1 specified with -e option"},
    {"-e", "1.5", F("1.5", "-e")},
    // -o: every frame number the run can write lies from 0 to 2^63 - 1.
    {"-o", "0", "= 0"},
    {"-o", "-0", "= 0"},
    {"-o", "1e18", F("1e18", "-o")},
    {"-o", "nan", F("nan", "-o")},
    {"-o", "-1", "= -1"},
    {"-o", "-1001", "= -1001"},
    {"-o", "-1002", "Invalid offset '-1002' specified with -o option: frame 0 would be numbered -1, below 0"},
    {"-o", "2147483648", "= 2147483648"},
    {"-o", "4294967299", "= 4294967299"},
    {"-o", "9007199254740992", "= 9007199254740992"},
    {"-o", "9223372036854674807", "= 9223372036854674807"},
    {"-o", "9223372036854674808",
     "Invalid offset '9223372036854674808' specified with -o option: frame 99999 would be numbered beyond "
     "9223372036854775807"},
    {"-o", "9223372036854775807",
     "Invalid offset '9223372036854775807' specified with -o option: frame 99999 would be numbered beyond "
     "9223372036854775807"},
    {"-o", "9223372036854775808", F("9223372036854775808", "-o", k64)},
    {"-o", "-9223372036854775808",
     "Invalid offset '-9223372036854775808' specified with -o option: frame 0 would be numbered "
     "-9223372036854774807, below 0"},
    {"-o", "7x", F("7x", "-o")},
    // -f: checked as a frame index, then not used.
    {"-f", "0", "= "},
    {"-f", "9223372036854775807", "= "},
    {"-f", "9223372036854775808", F("9223372036854775808", "-f", k64)},
    {"-f", "1e18", F("1e18", "-f")},
    {"-f", "nan", F("nan", "-f")},
};

std::string row_name(const ::testing::TestParamInfo<OptionValue>& info) {
    std::string name = std::string(info.param.option + 1) + "_";
    for (const char c : std::string(info.param.value)) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else
            name += c == '-' ? 'm' : c == '.' ? 'p' : c == '+' ? 'P' : '_';
    }
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Extremes, FerrowindOptionValue, ::testing::ValuesIn(kValues), row_name);

// A whole run with an offset near the top: the numbers of its files are
// written out whole, beyond five digits, and follow the stream.
TEST(FerrowindOptionValueRun, OffsetNearTheTopNumbersFilesWhole) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(4, 2, 2));
    const auto r = run_ferrowind({"-q", "-o", "9223372036854674807", "-w", "4", "-h", "2",
                                  (dir / "in.raw").string(), (dir / "out").string()},
                                 dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(exr_names(dir / "out"),
              (std::vector<std::string>{"frame__9223372036854675808.exr", "frame__9223372036854675809.exr"}));
}

} // namespace
