#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "io/depth_decode.hpp"

namespace {

using depth_decode::DepthDecoder;
using depth_decode::DepthStats;

// The capture's usual encoding with a window wide enough to keep every
// non-sentinel code.
DepthDecoder usual(bool full_range = false) { return DepthDecoder::for_encoding(full_range, 5.0, 0.0, 100.0); }

TEST(DepthDecoder, ForEncoding) {
    const DepthDecoder v = DepthDecoder::for_encoding(false, 5.0, 0.2, 4.5);
    EXPECT_EQ(v.sentinel_lo, 16);
    EXPECT_EQ(v.sentinel_hi, 235);
    EXPECT_TRUE(v.video_range);
    EXPECT_TRUE(v.inverted);
    EXPECT_EQ(v.full_scale, 255.0);
    EXPECT_EQ(v.range, 5.0);
    EXPECT_EQ(v.near, 0.2);
    EXPECT_EQ(v.far, 4.5);
    const DepthDecoder f = DepthDecoder::for_encoding(true, 3.0, 0.1, 2.0);
    EXPECT_EQ(f.sentinel_lo, 0);
    EXPECT_EQ(f.sentinel_hi, 255);
    EXPECT_FALSE(f.video_range);
    EXPECT_TRUE(f.inverted);
}

// One code through one decoder: its metres and whether it is kept.
struct CodeCase {
    const char* name;
    friend void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }
    DepthDecoder dec;
    std::uint8_t code;
    double metres;
    bool valid;
};

class DepthCodeTable : public testing::TestWithParam<CodeCase> {};

TEST_P(DepthCodeTable, Decodes) {
    const CodeCase& c = GetParam();
    const std::uint8_t codes[] = {c.code};
    const auto r = c.dec.decode_frame(codes, 1, 1, 0, 0);
    EXPECT_DOUBLE_EQ(r.frame.depth[0], static_cast<float>(c.metres));
    EXPECT_EQ(r.frame.depth[0], static_cast<float>(c.dec.depth_of(c.code)));
    EXPECT_EQ(r.frame.valid[0], c.valid ? 1 : 0);
    EXPECT_EQ(r.stats.kept, c.valid ? 1u : 0u);
    EXPECT_NEAR(c.dec.depth_of(c.code), c.metres, 1e-12);
}

DepthDecoder plain_full() {
    DepthDecoder d = usual(true);
    d.inverted = false;
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepthCodeTable,
    testing::Values(
        // Limited range, inverted: (255 - (c - 16) * 255 / 219) / 51.
        CodeCase{"Limited17", usual(), 17, 4.9771689497716896, true},
        CodeCase{"Limited126", usual(), 126, 2.4885844748858448, true},
        CodeCase{"Limited234", usual(), 234, 0.022831050228310501, true},
        CodeCase{"LimitedLowSentinel", usual(), 16, 5.0, false},
        CodeCase{"LimitedBelowLowSentinel", usual(), 3, 5.0, false},  // expansion clamps at 0
        CodeCase{"LimitedHighSentinel", usual(), 235, 0.0, false},
        CodeCase{"LimitedAboveHighSentinel", usual(), 250, 0.0, false},  // expansion clamps at 255
        // Full range, inverted: (255 - c) / 51.
        CodeCase{"Full1", usual(true), 1, 254.0 / 51.0, true},
        CodeCase{"Full128", usual(true), 128, 127.0 / 51.0, true},
        CodeCase{"Full254", usual(true), 254, 1.0 / 51.0, true},
        CodeCase{"FullLowSentinel", usual(true), 0, 5.0, false},
        CodeCase{"FullHighSentinel", usual(true), 255, 0.0, false},
        // Not inverted, full range: code 0 is 0 m and 255 the whole range.
        CodeCase{"PlainZero", plain_full(), 0, 0.0, false},
        CodeCase{"PlainTop", plain_full(), 255, 5.0, false},
        CodeCase{"PlainMiddle", plain_full(), 51, 1.0, true}),
    [](const testing::TestParamInfo<CodeCase>& i) { return std::string(i.param.name); });

TEST(DepthDecoder, AllSentinelFrame) {
    const std::vector<std::uint8_t> codes(12, 16);
    const auto r = usual().decode_frame(codes, 4, 3, 77, 9);
    EXPECT_EQ(r.stats.pixels, 12u);
    EXPECT_EQ(r.stats.sentinel, 12u);
    EXPECT_EQ(r.stats.kept, 0u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(r.frame.valid[i], 0);
        EXPECT_EQ(r.frame.depth[i], 5.0f);  // stored although rejected
    }
}

TEST(DepthDecoder, WindowBoundsAreInclusive) {
    DepthDecoder d = usual();
    d.near = d.depth_of(200);
    d.far = d.depth_of(50);
    const std::vector<std::uint8_t> codes = {201, 200, 120, 50, 49};
    const auto r = d.decode_frame(codes, 5, 1, 0, 0);
    EXPECT_EQ(r.frame.valid, (std::vector<std::uint8_t>{0, 1, 1, 1, 0}));
    EXPECT_EQ(r.stats.near, 1u);
    EXPECT_EQ(r.stats.far, 1u);
    EXPECT_EQ(r.stats.kept, 3u);
}

TEST(DepthDecoder, JudgedOnTheDoubleNotTheStoredFloat) {
    // Find a code whose float rounds up; put near exactly at that float so
    // the stored value equals near while the true depth lies below it.
    DepthDecoder d = usual();
    int found = -1;
    for (int c = 17; c < 235 && found < 0; ++c) {
        const double m = d.depth_of(static_cast<std::uint8_t>(c));
        if (static_cast<double>(static_cast<float>(m)) > m) found = c;
    }
    ASSERT_GE(found, 0);
    const double m = d.depth_of(static_cast<std::uint8_t>(found));
    d.near = static_cast<double>(static_cast<float>(m));
    const std::uint8_t codes[] = {static_cast<std::uint8_t>(found)};
    const auto r = d.decode_frame(codes, 1, 1, 0, 0);
    EXPECT_EQ(static_cast<double>(r.frame.depth[0]), d.near);
    EXPECT_EQ(r.frame.valid[0], 0);
    EXPECT_EQ(r.stats.near, 1u);
}

TEST(DepthDecoder, EmptyFrame) {
    const auto r = usual().decode_frame({}, 0, 0, 5, 6);
    EXPECT_TRUE(r.frame.depth.empty());
    EXPECT_TRUE(r.frame.valid.empty());
    EXPECT_EQ(r.stats, DepthStats{});
    EXPECT_EQ(r.frame.tstamp, 5);
    EXPECT_EQ(r.frame.index, 6u);
}

TEST(DepthDecoder, RowMajorWithTimestampAndIndex) {
    DepthDecoder d = usual(true);
    d.near = 1.0;
    d.far = 4.0;
    // Row 0: sentinel, kept, far; row 1: near, kept, sentinel.
    const std::vector<std::uint8_t> codes = {0, 100, 10, 250, 128, 255};
    const auto r = d.decode_frame(codes, 3, 2, -123456789, 42);
    EXPECT_EQ(r.frame.width, 3u);
    EXPECT_EQ(r.frame.height, 2u);
    EXPECT_EQ(r.frame.tstamp, -123456789);
    EXPECT_EQ(r.frame.index, 42u);
    EXPECT_EQ(r.frame.valid, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(r.frame.depth[1], static_cast<float>(155.0 / 51.0));
    const DepthStats want{6, 2, 1, 1, 0, 2};
    EXPECT_EQ(r.stats, want);
    EXPECT_EQ(r.stats.pixels, r.stats.sentinel + r.stats.near + r.stats.far + r.stats.masked + r.stats.kept);
}

TEST(DepthDecoder, ShortCodeArrayRejectsTheRest) {
    const std::vector<std::uint8_t> codes = {100, 100};
    const auto r = usual().decode_frame(codes, 2, 2, 0, 0);
    EXPECT_EQ(r.frame.valid, (std::vector<std::uint8_t>{1, 1, 0, 0}));
    EXPECT_EQ(r.frame.depth[3], 0.0f);
    EXPECT_EQ(r.stats.pixels, 4u);
    EXPECT_EQ(r.stats.kept, 2u);
    EXPECT_EQ(r.stats.sentinel, 2u);
}

TEST(DepthDecoder, HugeRangeStoresInfinityWithoutUndefinedConversion) {
    DepthDecoder d = usual(true);
    d.range = 1e300;
    d.far = 1e301;
    const std::uint8_t codes[] = {1};
    const auto r = d.decode_frame(codes, 1, 1, 0, 0);
    EXPECT_TRUE(std::isinf(r.frame.depth[0]));
    EXPECT_EQ(r.frame.valid[0], 1);  // judged on the finite double
}

// Every code under several encodings against the rule written out per pixel.
TEST(DepthDecoder, EveryCodeFollowsThePerPixelRule) {
    std::vector<DepthDecoder> decs = {usual(), usual(true), DepthDecoder::for_encoding(false, 5.0, 0.5, 3.0),
                                      DepthDecoder::for_encoding(true, 7.5, 1.0, 2.0)};
    DepthDecoder upright = DepthDecoder::for_encoding(false, 4.0, 0.3, 3.9);
    upright.inverted = false;
    upright.full_scale = 200.0;
    decs.push_back(upright);
    std::vector<std::uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<std::uint8_t>(c);
    for (const DepthDecoder& d : decs) {
        const auto r = d.decode_frame(codes, 16, 16, 0, 0);
        DepthStats want;
        want.pixels = 256;
        for (int c = 0; c < 256; ++c) {
            double e = c;
            if (d.video_range) e = std::clamp((static_cast<double>(c) - 16.0) * 255.0 / 219.0, 0.0, 255.0);
            const double v = d.inverted ? d.full_scale - e : e;
            const double m = v / (d.full_scale / d.range);
            EXPECT_EQ(r.frame.depth[c], static_cast<float>(m)) << c;
            bool ok = false;
            if (c <= d.sentinel_lo || c >= d.sentinel_hi)
                ++want.sentinel;
            else if (m < d.near)
                ++want.near;
            else if (m > d.far)
                ++want.far;
            else {
                ok = true;
                ++want.kept;
            }
            EXPECT_EQ(r.frame.valid[c], ok ? 1 : 0) << c;
        }
        EXPECT_EQ(r.stats, want);
    }
}

TEST(DepthStats, Sums) {
    DepthStats a{10, 1, 2, 3, 0, 4};
    a += DepthStats{5, 1, 1, 1, 0, 2};
    EXPECT_EQ(a, (DepthStats{15, 2, 3, 4, 0, 6}));
}

}  // namespace
