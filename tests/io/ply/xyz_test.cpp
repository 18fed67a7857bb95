#include "io/xyz_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Tmp {
    fs::path dir;
    Tmp() {
        std::string t = (fs::temp_directory_path() / "twk_xyz_XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~Tmp() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(XyzWriter, FormatTable) {
    struct Case {
        xyz_writer::XyzFormat format;
        std::array<double, 3> p;
        std::array<std::uint8_t, 3> c;
        std::string line;
    };
    const std::vector<Case> cases = {
        {xyz_writer::XyzFormat::Positions, {1, -0.5, 2.25}, {255, 128, 0}, "1.000000 -0.500000 2.250000\n"},
        {xyz_writer::XyzFormat::XyzRgbInt, {1, -0.5, 2.25}, {255, 128, 0}, "1.000000 -0.500000 2.250000 255 128 0\n"},
        {xyz_writer::XyzFormat::XyzRgbFloat, {1, -0.5, 2.25}, {255, 128, 0},
         "1.000000 -0.500000 2.250000 1.000000 0.501961 0.000000\n"},
        {xyz_writer::XyzFormat::Positions, {1e20, -0.0, 0.0000004}, {0, 0, 0},
         "100000000000000000000.000000 -0.000000 0.000000\n"},
        {xyz_writer::XyzFormat::XyzRgbInt, {-1234.5678915, 0.1, 7}, {0, 9, 10},
         "-1234.567892 0.100000 7.000000 0 9 10\n"},
    };
    Tmp tmp;
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto path = tmp.dir / ("p" + std::to_string(i++) + ".xyz");
        auto w = xyz_writer::XyzWriter::create(path, c.format);
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->write_point(c.p, c.c).has_value());
        ASSERT_TRUE(w->write_point(c.p, c.c).has_value());
        auto n = std::move(*w).finish();
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 2u);
        EXPECT_EQ(read_whole(path), c.line + c.line);
    }
}

TEST(XyzWriter, EmptyAndNames) {
    Tmp tmp;
    auto w = xyz_writer::XyzWriter::create(tmp.dir / "e.xyz", xyz_writer::XyzFormat::XyzRgbInt);
    ASSERT_TRUE(w.has_value());
    auto n = std::move(*w).finish();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(fs::exists(tmp.dir / "e.xyz"));
    EXPECT_EQ(fs::file_size(tmp.dir / "e.xyz"), 0u);
    EXPECT_EQ(xyz_writer::format_name(xyz_writer::XyzFormat::Positions), "Positions");
    EXPECT_EQ(xyz_writer::format_name(xyz_writer::XyzFormat::XyzRgbInt), "XyzRgbInt");
    EXPECT_EQ(xyz_writer::format_name(xyz_writer::XyzFormat::XyzRgbFloat), "XyzRgbFloat");
}

TEST(XyzWriter, LargestDoubleFitsAndFailuresNameTheFile) {
    Tmp tmp;
    auto w = xyz_writer::XyzWriter::create(tmp.dir / "m.xyz", xyz_writer::XyzFormat::XyzRgbFloat);
    ASSERT_TRUE(w.has_value());
    const double m = std::numeric_limits<double>::max();
    ASSERT_TRUE(w->write_point({-m, -m, -m}, {1, 2, 3}).has_value());
    ASSERT_TRUE(std::move(*w).finish().has_value());
    EXPECT_GT(fs::file_size(tmp.dir / "m.xyz"), 900u);

    auto missing = xyz_writer::XyzWriter::create(tmp.dir / "no" / "x.xyz", xyz_writer::XyzFormat::Positions);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(missing.error().message(), (tmp.dir / "no" / "x.xyz").string() + ": No such file or directory (os error 2)");

    if (fs::exists("/dev/full")) {
        auto full = xyz_writer::XyzWriter::create("/dev/full", xyz_writer::XyzFormat::Positions);
        ASSERT_TRUE(full.has_value());
        ASSERT_TRUE(full->write_point({1, 2, 3}, {0, 0, 0}).has_value());
        auto r = std::move(*full).finish();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "/dev/full: No space left on device (os error 28)");
    }
}

}  // namespace

// The fast formatter against the C library's "%.6f", which the lines must
// match byte for byte.
namespace {

std::string printf6(double v) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string fast6(double v) {
    char buf[512];
    return std::string(buf, xyz_writer::format_fixed6(buf, v));
}

TEST(FormatFixed6, EdgeValuesMatchPrintf) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {
        0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.25, 1e-7, -1e-7, 4.9999999e-7, 5e-7, 5.0000001e-7, -5e-7,
        1.5e-6, 2.5e-6, 0.0078125, -0.0078125, 0.0234375, 1.0078125, 3.0390625, 1024.0078125, 1e-300,
        -1e-300, 4.9406564584124654e-324, -4.9406564584124654e-324, 2.2250738585072014e-308,
        0.1, 0.2, 0.3, 123.456789, -98765.4321, 999999.9999995, 999999999999.9, 999999999999.9999,
        -999999999999.9999, 1e12, -1e12, 1e12 + 0.5, 1e15, 1e20, -1e20, 1.7976931348623157e308,
        -1.7976931348623157e308, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(), 0.0000005, 0.0000015, 0.0000025, 1.0000005, 2.0000005,
    };
    for (const double v : values) EXPECT_EQ(fast6(v), printf6(v)) << "value " << v;
}

TEST(FormatFixed6, RandomValuesOfEveryScaleMatchPrintf) {
    // Random bit patterns cover every exponent; scaled integers land on the
    // rounding ties (odd multiples of 2^-7 and friends) and on round values.
    std::uint64_t state = 0x243F6A8885A308D3ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 300000; ++i) {
        const double bits = std::bit_cast<double>(next());
        ASSERT_EQ(fast6(bits), printf6(bits)) << std::hexfloat << bits;
        const double metres = static_cast<double>(static_cast<std::int64_t>(next() % 20000001) - 10000000) / 1e6;
        ASSERT_EQ(fast6(metres), printf6(metres)) << std::hexfloat << metres;
        const double tie = static_cast<double>(static_cast<std::int64_t>(next() % 2000001) - 1000000) / 128.0;
        ASSERT_EQ(fast6(tie), printf6(tie)) << std::hexfloat << tie;
        const double f = static_cast<double>(static_cast<float>(metres * 3.7));
        ASSERT_EQ(fast6(f), printf6(f)) << std::hexfloat << f;
    }
}

TEST(FormatLine, EveryColourMatchesTheTemplates) {
    const std::array<double, 3> p{-1.25, 0.0078125, 1e20};
    for (int c = 0; c < 256; ++c) {
        const std::array<std::uint8_t, 3> colour{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(255 - c),
                                                 static_cast<std::uint8_t>(c / 2)};
        char want[2048];
        char got[xyz_writer::kMaxLine];
        int n = std::snprintf(want, sizeof want, "%.6f %.6f %.6f\n", p[0], p[1], p[2]);
        EXPECT_EQ(std::string(got, xyz_writer::format_line(got, xyz_writer::XyzFormat::Positions, p, colour)),
                  std::string(want, static_cast<std::size_t>(n)));
        n = std::snprintf(want, sizeof want, "%.6f %.6f %.6f %u %u %u\n", p[0], p[1], p[2], unsigned{colour[0]},
                              unsigned{colour[1]}, unsigned{colour[2]});
        EXPECT_EQ(std::string(got, xyz_writer::format_line(got, xyz_writer::XyzFormat::XyzRgbInt, p, colour)),
                  std::string(want, static_cast<std::size_t>(n)));
        n = std::snprintf(want, sizeof want, "%.6f %.6f %.6f %.6f %.6f %.6f\n", p[0], p[1], p[2], colour[0] / 255.0,
                          colour[1] / 255.0, colour[2] / 255.0);
        EXPECT_EQ(std::string(got, xyz_writer::format_line(got, xyz_writer::XyzFormat::XyzRgbFloat, p, colour)),
                  std::string(want, static_cast<std::size_t>(n)));
    }
}

TEST(FormatLine, LargestCoordinatesFitTheLine) {
    const double big = -std::numeric_limits<double>::max();
    char got[xyz_writer::kMaxLine];
    const std::size_t n =
        xyz_writer::format_line(got, xyz_writer::XyzFormat::XyzRgbFloat, {big, big, big}, {255, 255, 255});
    EXPECT_LE(n, xyz_writer::kMaxLine);
    const std::string line(got, n);
    EXPECT_EQ(line.substr(0, printf6(big).size() + 1), printf6(big) + " ");
    EXPECT_EQ(line.substr(line.size() - 28), " 1.000000 1.000000 1.000000\n");
}

}  // namespace
