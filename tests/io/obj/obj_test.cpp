#include "io/obj_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <unistd.h>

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
    // The faces dropped are counted, from the first of them on.
    auto m = parse(kFour + "f 0 1 2\nf 1 2\nf 1 x 2\nf /1 2 3\nf + 1 2\nf 1 2 99999999999999999999\nf 1 2 3\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dropped_faces, 6u);
    EXPECT_EQ(m->first_dropped_line, 5u);
    EXPECT_EQ(m->warnings(), std::vector<std::string>{
                                 "scan.obj: 6 faces dropped (the first on line 5): a face needs three or more "
                                 "corners, each naming a vertex by a whole number other than 0"});
    auto whole = parse(kFour + "f 1 2 3 4\n");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->dropped_faces, 0u);
    EXPECT_TRUE(whole->warnings().empty());
}

// A "#" ends what any line says, and a backslash at the end of a line joins
// the next to it, whatever the statement; errors name the line a statement
// begins on.
TEST(Obj, TrailingCommentsAndContinuationsOnEveryLineKind) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::array<std::uint32_t, 3>> faces;
        std::size_t vertices = 4;
        std::uint64_t dropped = 0;
    } cases[] = {
        {"comment_after_face", kFour + "f 3 4 1 2  # wall\n", {{2, 3, 0}, {2, 0, 1}}},
        {"comment_without_blank", kFour + "f 1 2 3#wall\n", {{0, 1, 2}}},
        {"comment_after_vertex", "v 0 0 0 # origin\nv 1 0 0\nv 0 1 0\t#\nf 1 2 3\n", {{0, 1, 2}}, 3},
        {"comment_after_other_statements", kFour + "g walls # all four\nusemtl x#y\nvn 0 0 1 # up\nf 1 2 3\n",
         {{0, 1, 2}}},
        {"face_split_in_two", kFour + "f 1 2 \\\n 3 4\n", {{0, 1, 2}, {0, 2, 3}}},
        {"face_split_without_blanks", kFour + "f 1 2\\\n3\n", {{0, 1, 2}}},
        {"face_split_in_three_with_comments", kFour + "f 1 \\  # first\n2 \\\n3 # last\n", {{0, 1, 2}}},
        {"vertex_split", "v 0 0 0\nv 1 \\\n 0 0\nv 0 1 0\nf 1 2 3\n", {{0, 1, 2}}, 3},
        {"windows_endings", kFour + "f 1 2 \\\r\n3 # c\r\n", {{0, 1, 2}}},
        {"continuation_at_the_end", kFour + "f 1 2 3 \\\n", {{0, 1, 2}}},
        {"continuation_into_a_blank_line", kFour + "f 1 2 3 \\\n\nf 2 3 4\n", {{0, 1, 2}, {1, 2, 3}}},
        // A comment that ends in a backslash (a Windows folder) continues
        // nothing: the face after it stands.
        {"comment_ending_in_backslash", kFour + "# from C:\\scans\\\nf 1 2 3\n", {{0, 1, 2}}},
        {"face_cut_by_a_comment_is_dropped", kFour + "f 1 2 # 3 4\nf 2 3 4\n", {{1, 2, 3}}, 4, 1},
    };
    for (const auto& c : cases) {
        auto m = parse(c.text);
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        EXPECT_EQ(m->faces, c.faces) << c.name;
        EXPECT_EQ(m->vertices.size(), c.vertices) << c.name;
        EXPECT_EQ(m->dropped_faces, c.dropped) << c.name;
    }
    auto split = parse("v 0 0 0\nv 1 \\\n 2 \\\n 3\nv 0 1 0\nf 1 2 3\n");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->vertices[1], (std::array<double, 3>{1, 2, 3}));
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
        {kFour + "# f 1 2 3\nvn 0 0 1 # f 1 2 3\n", "scan.obj: no faces"},
        // Faces there are, but none usable: that is said, not "no faces".
        {kFour + "f 1 2\nf 0 1 2\n",
         "scan.obj: no usable faces: all 2 faces were dropped (the first on line 5): a face needs three or more "
         "corners, each naming a vertex by a whole number other than 0"},
        {kFour + "\nf 1 x 2 # wall\n",
         "scan.obj: no usable faces: all 1 face was dropped (the first on line 6): a face needs three or more "
         "corners, each naming a vertex by a whole number other than 0"},
        // A statement over several lines is named by its first.
        {"v 0 0 0\nv 1 \\\n 0\n", "scan.obj: line 2: `v` has only 2 coordinates"},
        {"v 0 0 0\nv 1 \\\n x 0\n", "scan.obj: line 2: `v` coordinate \"x\" is not a number"},
        {kFour + "f 1 2 \\\n 3 \\\n 9\n", "scan.obj: line 5: face references vertex 9"},
        {"v 1 2 # 3\n", "scan.obj: line 1: `v` has only 2 coordinates"},
        {"", "scan.obj: no vertices"},
        {"f 1 2 3\n", "scan.obj: line 1: face references vertex 1"},
        // Beyond a double's range: refused as too large, the value shown.
        {"v 0 0 0\nv 1e400 0 0\n", "scan.obj: line 2: `v` coordinate \"1e400\" is too large (magnitude above 1.8e308)"},
        {"v 0 -1.8e308 0\n", "scan.obj: line 1: `v` coordinate \"-1.8e308\" is too large (magnitude above 1.8e308)"},
        {"v 0 0 123456.7e304\n",
         "scan.obj: line 1: `v` coordinate \"123456.7e304\" is too large (magnitude above 1.8e308)"},
        {"v 0 0 1e99999999999999999999\n",
         "scan.obj: line 1: `v` coordinate \"1e99999999999999999999\" is too large (magnitude above 1.8e308)"},
    };
    for (const auto& c : cases) {
        auto m = parse(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message(), c.msg);
        EXPECT_EQ(m.error().kind(), error::Error::Kind::Invalid);
    }
}

// Numbers too small for a double are numbers all the same: they read as
// zero of their sign. Denormals, the largest double and the extremes of a
// float read as themselves; NaN and infinities are numbers the samplers
// leave out later.
TEST(Obj, ExtremeCoordinatesAreRead) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.00001e-320", 0.0},
        {"-.5e-400", -0.0},
        {"1e-99999999999999999999", 0.0},
        {"1e-310", 1e-310},
        {"4.9e-324", 4.9e-324},
        {"-0", -0.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"3.4e38", 3.4e38},
        {"-3.4028234663852886e38", -3.4028234663852886e38},
        {"1e18", 1e18},
        {"1e30", 1e30},
        {"inf", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        auto m = parse(std::string("v 0 ") + c.text + " 1\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
        ASSERT_TRUE(m) << c.text << ": " << m.error().message();
        const double got = m->vertices[0][1];
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text;
    }
    auto m = parse("v 0 nan 1\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::isnan(m->vertices[0][1]));
}

TEST(Obj, WindowsLineEndingsAndTriangles) {
    auto m = parse("v 0 0 0\r\nv +1 0 0\r\nv 0 1e0 0 9\r\ng x\r\nf 1 2 3\r\n");
    ASSERT_TRUE(m);
    auto t = m->triangles();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][1], (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(t[0][2], (std::array<double, 3>{0, 1, 0}));
}

// Read from a file, the faces dropped are said as a warning where the
// caller asks (standard error by default), naming the file.
TEST(Obj, OpenSaysTheFacesItDropped) {
    const auto path = std::filesystem::temp_directory_path() / ("twk_obj_" + std::to_string(::getpid()) + ".obj");
    {
        std::ofstream f(path);
        f << kFour << "f 1 2 3\nf 1 2\nf 1 2 0\n";
    }
    std::ostringstream warnings;
    auto m = ObjMesh::open(path, &warnings);
    ASSERT_TRUE(m);
    EXPECT_EQ(warnings.str(), "WARNING: " + path.string() +
                                  ": 2 faces dropped (the first on line 6): a face needs three or more corners, "
                                  "each naming a vertex by a whole number other than 0\n");
    testing::internal::CaptureStderr();
    auto quiet = ObjMesh::open(path, nullptr);
    auto loud = ObjMesh::open(path);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(quiet && loud);
    EXPECT_EQ(err, warnings.str());
    std::filesystem::remove(path);
}

TEST(Obj, MissingFileIsIoError) {
    auto m = ObjMesh::open("/nonexistent/scan.obj");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), error::Error::Kind::Io);
    EXPECT_EQ(m.error().message(), "/nonexistent/scan.obj: No such file or directory (os error 2)");
}

}  // namespace
