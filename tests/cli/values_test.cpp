// The value types' readers on their own.
#include <gtest/gtest.h>

#include <cmath>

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
