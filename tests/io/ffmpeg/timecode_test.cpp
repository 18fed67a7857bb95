// Timecode texts as they come from files: read without overflow, and turned
// into the time of day of the first frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "io/ffmpeg/wrapper_detail.hpp"

namespace {

using ffmpeg::detail::scan_timecode;
using ffmpeg::detail::timecode_seconds;

TEST(TimecodeSeconds, Table) {
    struct Case {
        const char* text;
        int rate_num;
        int rate_den;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"01:00:00;12", 24, 1, 3600.5},
        {"00:00:10:06", 0, 0, 10.2},     // no usable rate: 30 frames per second
        {"00:00:10:06", 30, 0, 10.2},
        {"00:00:10:06", -25, 1, 10.2},
        {"01:02:03:04", 25, 1, 3723.16},
        {"10:00:00:12", 25, 1, 36000.48},
        {"00:00:00:15", 30000, 1001, 15.0 / (30000.0 / 1001.0)},
        {" 1: 2: 3:4", 25, 1, 3723.16},  // blanks before numbers read as by %d
        {"+1:00:00:00", 25, 1, 3600.0},
        {"01:00:00:00 trailing", 25, 1, 3600.0},
        {"-1:00:00:00", 25, 1, std::nullopt},
        {"00:-1:00:00", 25, 1, std::nullopt},
        {"00:00:00:-1", 25, 1, std::nullopt},
        {"10:00:00.05", 25, 1, std::nullopt},  // separator neither ':' nor ';'
        {"10:00:00", 25, 1, std::nullopt},
        {"10:00", 25, 1, std::nullopt},
        {"", 25, 1, std::nullopt},
        {"aa:bb:cc:dd", 25, 1, std::nullopt},
        {"10 :00:00:00", 25, 1, std::nullopt},  // a literal ':' does not skip blanks
        {"01:00:00:", 25, 1, std::nullopt},
        {"2147483647:00:00:00", 25, 1, 2147483647.0 * 3600.0},
        // Out of range for the fields: unusable, never a wrapped number.
        {"2147483648:00:00:00", 25, 1, std::nullopt},
        {"99999999999999999999:00:00:00", 25, 1, std::nullopt},
        {"00:00:00:99999999999999999999999", 25, 1, std::nullopt},
        {"-2147483649:00:00:00", 25, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = timecode_seconds(c.text, c.rate_num, c.rate_den);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.text;
        }
    }
}

TEST(ScanTimecode, ReadsFieldsAndSeparator) {
    const auto f = scan_timecode("12:34:56;07");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->hours, 12);
    EXPECT_EQ(f->minutes, 34);
    EXPECT_EQ(f->seconds, 56);
    EXPECT_EQ(f->separator, ';');
    EXPECT_EQ(f->frames, 7);

    // The separator is any one character, a blank included; the number after
    // it may again be preceded by blanks.
    const auto g = scan_timecode("-2147483648:0:0x 5");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->hours, -2147483648LL);
    EXPECT_EQ(g->separator, 'x');
    EXPECT_EQ(g->frames, 5);
}

}  // namespace
