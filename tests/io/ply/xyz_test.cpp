#include "io/xyz_writer.hpp"

#include <gtest/gtest.h>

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

std::string slurp(const fs::path& p) {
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
        EXPECT_EQ(slurp(path), c.line + c.line);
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
