// The value types' readers on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cli/args.hpp"
#include "support/param_name.hpp"

namespace {

struct DoubleCase {
    const char* text;
    double want;  // NaN: refused
    const char* reason = "";
};

class ParseDouble : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(ParseDouble, Reads) {
    const auto& c = GetParam();
    auto r = cli::parse_double(c.text);
    if (std::isnan(c.want)) {
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.reason);
    } else {
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want);
        EXPECT_EQ(std::signbit(*r), std::signbit(c.want));
    }
}

constexpr double kNo = NAN;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDouble,
    ::testing::Values(DoubleCase{"0.05", 0.05}, DoubleCase{"8", 8.0}, DoubleCase{"+1.5", 1.5},
                      DoubleCase{"-0.05", -0.05}, DoubleCase{"-0", -0.0}, DoubleCase{"1e-1", 0.1},
                      DoubleCase{"1E+2", 100.0}, DoubleCase{".5", 0.5}, DoubleCase{"5.", 5.0},
                      DoubleCase{"1e-400", 0.0}, DoubleCase{"", kNo, "cannot parse float from empty string"},
                      DoubleCase{".", kNo, "invalid float literal"},
                      DoubleCase{"+", kNo, "invalid float literal"},
                      DoubleCase{"1e", kNo, "invalid float literal"},
                      DoubleCase{"e5", kNo, "invalid float literal"},
                      DoubleCase{"1.2.3", kNo, "invalid float literal"},
                      DoubleCase{" 1", kNo, "invalid float literal"},
                      DoubleCase{"1 ", kNo, "invalid float literal"},
                      DoubleCase{"1,5", kNo, "invalid float literal"},
                      DoubleCase{"nan", kNo, "invalid float literal"},
                      DoubleCase{"-infinity", kNo, "invalid float literal"},
                      DoubleCase{"1e999", kNo, "invalid float literal"}),
    [](const auto& info) { return "text_" + test_support::spelled_name(info.param.text); });

TEST(ParseU64, ReadsAndRefuses) {
    EXPECT_EQ(cli::parse_u64("0").value(), 0u);
    EXPECT_EQ(cli::parse_u64("+3").value(), 3u);
    EXPECT_EQ(cli::parse_u64("007").value(), 7u);
    EXPECT_EQ(cli::parse_u64("18446744073709551615").value(), 18446744073709551615u);
    EXPECT_EQ(cli::parse_u64("18446744073709551616").error(),
              "number too large to fit in target type");
    EXPECT_EQ(cli::parse_u64("").error(), "cannot parse integer from empty string");
    for (const char* bad : {"-1", "+", "-", "1.5", "1e3", "++1", "0x10", " 1"})
        EXPECT_EQ(cli::parse_u64(bad).error(), "invalid digit found in string") << bad;
    // Digits are read in order: an overflow before a bad character wins.
    EXPECT_EQ(cli::parse_u64("99999999999999999999x").error(),
              "number too large to fit in target type");
}

TEST(ParseU32, IsRangeCheckedAfterReadingASignedValue) {
    EXPECT_EQ(cli::parse_u32("4294967295").value(), 4294967295u);
    EXPECT_EQ(cli::parse_u32("+12").value(), 12u);
    EXPECT_EQ(cli::parse_u32("-0").value(), 0u);
    EXPECT_EQ(cli::parse_u32("4294967296").error(), "4294967296 is not in 0..=4294967295");
    EXPECT_EQ(cli::parse_u32("-1").error(), "-1 is not in 0..=4294967295");
    EXPECT_EQ(cli::parse_u32("+4294967296").error(), "+4294967296 is not in 0..=4294967295");
    EXPECT_EQ(cli::parse_u32("9223372036854775807").error(),
              "9223372036854775807 is not in 0..=4294967295");
    EXPECT_EQ(cli::parse_u32("9223372036854775808").error(),
              "number too large to fit in target type");
    EXPECT_EQ(cli::parse_u32("-9223372036854775808").error(),
              "-9223372036854775808 is not in 0..=4294967295");
    EXPECT_EQ(cli::parse_u32("-9223372036854775809").error(),
              "number too small to fit in target type");
    EXPECT_EQ(cli::parse_u32("").error(), "cannot parse integer from empty string");
    for (const char* bad : {"-", "+", "1.0", "abc", "--1"})
        EXPECT_EQ(cli::parse_u32(bad).error(), "invalid digit found in string") << bad;
}

}  // namespace

// ---------------------------------------------------------------------------
// Every number option of every subcommand against extreme values, each given
// as --name=value: accepted, or a usage error (status 2) that names the
// option and says why, decided before any work.

namespace {

using Args = std::vector<std::string>;

// The values, in the order of each row's outcome codes.
const std::vector<std::string> kExtremes = {"0",      "-0",    "1e-310", "1e18", "1e30",
                                            "3.4e38", "-3.4e38", "1e300", "NaN",  "inf",
                                            "-inf",   "2147483648", "9007199254740992",
                                            "9223372036854775808", "-1"};

// Outcome codes, one per value: a accepted; f not a number ("invalid float
// literal"); d not an unsigned integer; t too large to read; r outside
// 0..=4294967295; g, l, m below, at or under `lo`, above `hi`; o not above
// the other end of a depth range.
struct ExtremeRow {
    const char* command;
    const char* option;  // long name
    const char* codes;
    const char* lo = "";
    const char* hi = "";
    friend void PrintTo(const ExtremeRow& r, std::ostream* os) { *os << r.command << " --" << r.option; }
};

Args required_args(const std::string& command) {
    if (command == "build") return {"--tracking", "t.jsonl", "--depth", "d.mp4", "-o", "c.ply"};
    if (command == "align") return {"--scan", "s.obj", "--cloud", "c.ply"};
    if (command == "preview") return {"--cloud", "c.ply", "-o", "p.ppm"};
    return {"--tracking", "t.jsonl", "--depth", "d.mp4"};
}

std::string reason_of(const ExtremeRow& row, char code) {
    switch (code) {
        case 'f': return "invalid float literal";
        case 'd': return "invalid digit found in string";
        case 't': return "number too large to fit in target type";
        case 'r': return "is not in 0..=4294967295";
        case 'g': return std::string("must be greater than ") + row.lo;
        case 'l': return std::string("must be at least ") + row.lo;
        case 'm': return std::string("must be at most ") + row.hi;
        case 'o': return "must be greater than --min-depth (0.3)";
        default: return "?";
    }
}

class ExtremeValues : public ::testing::TestWithParam<ExtremeRow> {};

TEST_P(ExtremeValues, AreAcceptedOrRefusedNamingTheOption) {
    const ExtremeRow& row = GetParam();
    ASSERT_EQ(std::string(row.codes).size(), kExtremes.size());
    for (std::size_t i = 0; i < kExtremes.size(); ++i) {
        const std::string& value = kExtremes[i];
        const char code = row.codes[i];
        SCOPED_TRACE(value);
        Args words{"/usr/local/bin/tarnwick", row.command};
        for (auto& w : required_args(row.command)) words.push_back(w);
        words.push_back(std::string("--") + row.option + "=" + value);
        const auto r = cli::parse(words);
        if (code == 'a') {
            EXPECT_TRUE(std::holds_alternative<cli::Cli>(r)) << std::get<cli::Exit>(r).text;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<cli::Exit>(r));
        const auto& e = std::get<cli::Exit>(r);
        EXPECT_EQ(e.status, 2);
        const std::string first = e.text.substr(0, e.text.find('\n'));
        const std::string named = "error: invalid value '" + value + "' for '--" + row.option + " <";
        EXPECT_EQ(first.rfind(named, 0), 0u) << first;
        EXPECT_NE(first.find(reason_of(row, code)), std::string::npos) << first;
    }
}

//                                       0 -0 1e-310 1e18 1e30 3.4e38 -3.4e38 1e300 NaN inf -inf 2^31 2^53 2^63 -1
INSTANTIATE_TEST_SUITE_P(
    EveryNumberOption, ExtremeValues,
    ::testing::Values(ExtremeRow{"build", "voxel", "ggammmgmfffmmmg", "0", "1000000"},
                      ExtremeRow{"build", "min-frames", "aadddddddddartr"},
                      ExtremeRow{"build", "ratio-min", "aaammmlmfffmmml", "0", "1"},
                      ExtremeRow{"build", "visibility-k-min", "aadddddddddartr"},
                      ExtremeRow{"build", "occlusion-tau", "aaammmlmfffmmml", "0", "1000000"},
                      ExtremeRow{"build", "observation-tau", "ggammmgmfffmmmg", "0", "1000000"},
                      ExtremeRow{"build", "visibility-frames", "addddddddddaaad"},
                      ExtremeRow{"build", "min-depth", "aaammmlmfffmmml", "0", "1000000"},
                      ExtremeRow{"build", "max-depth", "ooommmomfffmmmo", "", "1000000"},
                      ExtremeRow{"build", "range-m", "ggammmgmfffmmmg", "0", "1000000"},
                      ExtremeRow{"build", "stride", "addddddddddaaad"},
                      ExtremeRow{"build", "downsample", "ggammmgmfffmmmg", "0", "1000000"},
                      ExtremeRow{"align", "scan-samples", "lddddddddddmmmd", "1", "50000000"},
                      ExtremeRow{"align", "search-range", "aaammmlmfffmmml", "0", "409.5"},
                      ExtremeRow{"align", "candidates", "addddddddddaaad"},
                      ExtremeRow{"preview", "width", "lldddddddddmrtr", "1", "8192"},
                      ExtremeRow{"preview", "frame", "addddddddddaaad"},
                      ExtremeRow{"validate-depth", "frames", "lddddddddddaaad", "2"},
                      ExtremeRow{"validate-depth", "min-baseline", "aaammmlmfffmmml", "0", "1000000"},
                      ExtremeRow{"validate-depth", "voxel", "ggammmgmfffmmmg", "0", "1000000"},
                      ExtremeRow{"validate-depth", "min-depth", "aaammmlmfffmmml", "0", "1000000"},
                      ExtremeRow{"validate-depth", "max-depth", "ooommmomfffmmmo", "", "1000000"},
                      ExtremeRow{"validate-depth", "align-range", "aaammmlmfffmmml", "0", "409.5"}),
    [](const auto& info) {
        std::string n = std::string(info.param.command) + "_" + info.param.option;
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    });

// Every number option of every subcommand has a row above: an option added
// without one fails here.
TEST(ExtremeValues, EveryNumberOptionHasARow) {
    std::set<std::string> rows;
    for (const auto& r : {"build voxel", "build min-frames", "build ratio-min", "build visibility-k-min",
                          "build occlusion-tau", "build observation-tau", "build visibility-frames",
                          "build min-depth", "build max-depth", "build range-m", "build stride", "build downsample",
                          "align scan-samples", "align search-range", "align candidates", "preview width",
                          "preview frame", "validate-depth frames", "validate-depth min-baseline",
                          "validate-depth voxel", "validate-depth min-depth", "validate-depth max-depth",
                          "validate-depth align-range"})
        rows.insert(r);
    std::set<std::string> options;
    for (const auto& c : cli::subcommands())
        for (const auto& o : c.options)
            if (o.type == cli::ValueType::Double || o.type == cli::ValueType::U64 || o.type == cli::ValueType::U32)
                options.insert(std::string(c.name) + " " + std::string(o.long_name));
    EXPECT_EQ(options, rows);
}

}  // namespace
