#include "io/obj_reader.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using obj_reader::ObjMesh;

error::Result<ObjMesh> parse(const std::string& text) {
    std::istringstream in(text);
    return ObjMesh::parse("scan.obj", in);
}

const std::string kFour = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";

TEST(Obj, FacesAndFans) {
    struct Case {
        std::string faces;
        std::vector<std::array<std::uint32_t, 3>> want;
    } cases[] = {
        {"f 1 2 3 4\n", {{0, 1, 2}, {0, 2, 3}}},
        {"f -1 -2 -3\n", {{3, 2, 1}}},
        {"f 7/3/2 1//2 2/5\n", {}},  // 7 names a later vertex: error, checked below
        {"f 1/3/2 2//2 3/5\n", {{0, 1, 2}}},
        {"f 0 1 2\nf 1 2\nf 1 x 2\nf /1 2 3\nf + 1 2\nf 1 2 99999999999999999999\nf 1 2 3\n", {{0, 1, 2}}},
    };
    for (const auto& c : cases) {
        auto m = parse(kFour + c.faces);
        if (c.faces.starts_with("f 7")) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(), "scan.obj: line 5: face references vertex 7");
            continue;
        }
        ASSERT_TRUE(m) << c.faces << m.error().message();
        EXPECT_EQ(m->faces, c.want) << c.faces;
    }
}

TEST(Obj, Errors) {
    struct Case {
        std::string text;
        std::string msg;
    } cases[] = {
        {kFour + "f 5 1 2\n", "scan.obj: line 5: face references vertex 5"},
        {kFour + "f -5 1 2\n", "scan.obj: line 5: face references vertex -5"},
        {"v 1.0 2.0\n", "scan.obj: line 1: `v` has only 2 coordinates"},
        {"# c\n\nv 1.0 abc 3\n", "scan.obj: line 3: `v` coordinate \"abc\" is not a number"},
        {"v 1 2 3\nvn 0 0 1\nvt 0 0\n# v x\n", "scan.obj: no faces"},
        {"", "scan.obj: no vertices"},
        {"f 1 2 3\n", "scan.obj: line 1: face references vertex 1"},
    };
    for (const auto& c : cases) {
        auto m = parse(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message(), c.msg);
        EXPECT_EQ(m.error().kind(), error::Error::Kind::Invalid);
    }
}

TEST(Obj, WindowsLineEndingsAndTriangles) {
    auto m = parse("v 0 0 0\r\nv +1 0 0\r\nv 0 1e0 0 9\r\ng x\r\nf 1 2 3\r\n");
    ASSERT_TRUE(m);
    auto t = m->triangles();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][1], (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(t[0][2], (std::array<double, 3>{0, 1, 0}));
}

TEST(Obj, MissingFileIsIoError) {
    auto m = ObjMesh::open("/nonexistent/scan.obj");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(m.error().message(), "/nonexistent/scan.obj: No such file or directory (os error 2)");
}

}  // namespace
