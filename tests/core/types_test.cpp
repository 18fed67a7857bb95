#include "core/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(VoxelKey, Edges) {
    const double v = 0.05;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::array<double, 3> p;
        std::optional<std::uint64_t> key;
    } cases[] = {
        {{0, 0, 0}, 4611688217451692032ull},
        {{-0.0, -0.0, -0.0}, 4611688217451692032ull},
        {{-52428.8, -52428.8, -52428.8}, 0ull},
        {{52428.8, 0, 0}, std::nullopt},
        {{nan, 0, 0}, std::nullopt},
        {{0, inf, 0}, std::nullopt},
        {{0, 0, -1e300}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(types::voxel_key(c.p, v), c.key);
    auto k = types::voxel_key({52428.76, 0, 0}, v);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k >> 42, 2097151u);
    auto m = types::voxel_key({0, 0, -0.000001}, v);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m & types::kVoxelFieldMask, 1048575u);
}

TEST(VoxelKey, CentreAndOrder) {
    auto c = types::voxel_centre(4611688217451692032ull, 0.05);
    EXPECT_EQ(c, (std::array<double, 3>{0.025, 0.025, 0.025}));
    // Key order is lexicographic in (x, y, z) index.
    auto a = *types::voxel_key({-1, 5, 5}, 0.05);
    auto b = *types::voxel_key({0, -5, -5}, 0.05);
    EXPECT_LT(a, b);
}

TEST(Saturate, Conversions) {
    EXPECT_EQ(sat::to_i64(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(sat::to_i64(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(sat::to_i64(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sat::to_u32(-5.0), 0u);
    EXPECT_EQ(sat::to_i32(3.9), 3);
    EXPECT_EQ(sat::add(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::max());
}

}  // namespace

namespace {

TEST(WithinReach, FiniteAndNoFartherThanTheBound) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double far = types::kFarthestCoordinate;
    struct Case {
        std::array<double, 3> p;
        bool within;
    };
    const Case cases[] = {
        {{0, 0, 0}, true},
        {{-0.0, 4.9e-324, -4.9e-324}, true},
        {{far, -far, far}, true},
        {{std::nextafter(far, inf), 0, 0}, false},
        {{0, -std::nextafter(far, inf), 0}, false},
        {{0, 0, 1e18}, false},
        {{0, 0, 3.4e38}, false},
        {{0, 0, -3.4e38}, false},
        {{inf, 0, 0}, false},
        {{0, -inf, 0}, false},
        {{0, 0, nan}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p[0] << " " << c.p[1] << " " << c.p[2]);
        EXPECT_EQ(types::within_reach(c.p), c.within);
    }
}

}  // namespace
