#include "pipeline/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "support/param_name.hpp"

namespace {

struct TickCase {
    std::uint8_t index;
    std::uint8_t count;
    const char* name;
    std::uint64_t done;
    std::uint64_t total;
    std::optional<double> left;
    const char* want;
};

class TickLine : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickLine, BuildsTheLiveLine) {
    const auto& c = GetParam();
    EXPECT_EQ(progress::tick_line(c.index, c.count, c.name, c.done, c.total, c.left), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickLine,
    ::testing::Values(
        TickCase{1, 3, "occupancy", 0, 0, std::nullopt, "[1/3] occupancy 0"},
        // 12.5 % rounds to the even neighbour, and two digits leave a blank.
        TickCase{2, 3, "visibility", 1, 8, std::nullopt, "[2/3] visibility 1/8  12%"},
        TickCase{3, 3, "emit", 5, 5, std::nullopt, "[3/3] emit 5/5 100%"},
        TickCase{1, 3, "occupancy", 600, 480, std::nullopt, "[1/3] occupancy 600/480 125%"},
        TickCase{1, 3, "occupancy", 120, 480, 65.0,
                 "[1/3] occupancy 120/480  25% \u2014 1m 05s left"},
        // 37.5 % rounds to the even 38; a single digit takes two blanks.
        TickCase{1, 3, "occupancy", 3, 8, std::nullopt, "[1/3] occupancy 3/8  38%"},
        TickCase{1, 3, "occupancy", 1, 200, std::nullopt, "[1/3] occupancy 1/200   0%"},
        // A time left without a total is still shown.
        TickCase{1, 3, "occupancy", 7, 0, 3.0, "[1/3] occupancy 7 \u2014 3s left"},
        TickCase{255, 255, "x", std::numeric_limits<std::uint64_t>::max(), 0, std::nullopt,
                 "[255/255] x 18446744073709551615"}),
    [](const auto& info) { return test_support::param_name(info.param.want); });

struct DurationCase {
    double seconds;
    const char* want;
};

class FormatDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatDuration, Formats) {
    EXPECT_EQ(progress::format_duration(GetParam().seconds), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDuration,
    ::testing::Values(DurationCase{0.0, "0s"}, DurationCase{-0.0, "0s"},
                      DurationCase{0.49, "0s"}, DurationCase{0.5, "1s"},
                      DurationCase{59.4, "59s"}, DurationCase{59.5, "1m 00s"},
                      DurationCase{65.0, "1m 05s"}, DurationCase{3599.4, "59m 59s"},
                      DurationCase{3599.5, "1h 00m"}, DurationCase{3779.0, "1h 02m"},
                      DurationCase{7199.0, "1h 59m"}, DurationCase{360000.0, "100h 00m"},
                      DurationCase{-0.1, "?"},
                      DurationCase{std::numeric_limits<double>::quiet_NaN(), "?"},
                      DurationCase{std::numeric_limits<double>::infinity(), "?"},
                      DurationCase{-std::numeric_limits<double>::infinity(), "?"},
                      // Beyond 64 bits the count saturates instead of wrapping.
                      DurationCase{1e300, "5124095576030431h 00m"}),
    [](const auto& info) { return "seconds_" + test_support::param_name(info.param.seconds); });

TEST(NullProgress, AcceptsEveryCall) {
    progress::NullProgress p;
    progress::Progress& base = p;
    base.phase_start(1, 3, "occupancy");
    base.tick(1, 2);
    base.phase_done(1, 3, "occupancy", 0.5);
    base.note(1, "n");
    base.warn("w");
    SUCCEED();
}

}  // namespace
