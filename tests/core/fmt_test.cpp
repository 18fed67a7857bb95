/*
 * Tests fmt's output: placeholder specs for doubles, integers, strings, arrays and booleans,
 * escaped braces, the replacement of invalid UTF-8, and whether plain_double reads back exactly
 * through strtod.
 */
#include "core/fmt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace {

// Pairs the text fmt produced with the text expected, so one loop checks the whole table.
struct Case {
    std::string got;
    std::string want;
};

// Zero padding counts the sign: {:02} of -7 is already two characters wide and gets no zero, while
// {:03} pads it to -07.
TEST(Fmt, PlaceholderForms) {
    const Case cases[] = {
        {fmt::format("{}", 8.0), "8"},
        {fmt::format("{}", 0.05), "0.05"},
        {fmt::format("{:?}", 8.0), "8.0"},
        {fmt::format("{:?}", 0.05), "0.05"},
        {fmt::format("{}", 1e21), "1000000000000000000000"},
        {fmt::format("{}", 1e-7), "0.0000001"},
        {fmt::format("{}", -0.0), "-0"},
        {fmt::format("{:.3}", 2.0), "2.000"},
        {fmt::format("{:.6}", 1.0 / 3.0), "0.333333"},
        {fmt::format("{:.0}", 2.5), "2"},
        {fmt::format("{:>8}", 42), "      42"},
        {fmt::format("{:<6}|", "ab"), "ab    |"},
        {fmt::format("{:^5}|", "ab"), " ab  |"},
        {fmt::format("{:02}", 7), "07"},
        {fmt::format("{:02}", -7), "-7"},
        {fmt::format("{:03}", -7), "-07"},
        {fmt::format("{:+.4}", 1.5), "+1.5000"},
        {fmt::format("{:+.4}", -1.5), "-1.5000"},
        {fmt::format("{:>8.3}", 3.14159), "   3.142"},
        {fmt::format("{:?}", std::string("a\"b\n")), "\"a\\\"b\\n\""},
        {fmt::format("{}", std::array<double, 3>{1.0, 0.5, -2.0}), "[1, 0.5, -2]"},
        {fmt::format("{:.2}", std::array<double, 3>{1.0, 0.5, -2.0}), "[1.00, 0.50, -2.00]"},
        {fmt::format("{{}} {}", 1), "{} 1"},
        {fmt::format("{}", std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {fmt::format("{}", -std::numeric_limits<double>::infinity()), "-inf"},
        {fmt::format("{}", true), "true"},
        {fmt::format("{}", std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {fmt::format("{:>5}: x", 0), "    0: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Fmt, InvalidUtf8BecomesReplacementCharacter) {
    // The lone 0xff byte is not valid UTF-8 and becomes the three-byte replacement sequence; a
    // valid two-byte sequence passes through unchanged.
    EXPECT_EQ(fmt::format("{}", std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(fmt::lossy_utf8("\xC3\xA9"), "\xC3\xA9");
}

TEST(Fmt, PlainDoubleReadsBack) {
    // Exact equality after strtod demands a round trip, down to the smallest subnormal 5e-324.
    for (double v : {0.1, 1.0 / 3.0, 960.0000000000001, 123456.789, 5e-324}) {
        EXPECT_EQ(std::strtod(fmt::plain_double(v).c_str(), nullptr), v);
    }
}

}  // namespace
