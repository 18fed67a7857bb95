/*
 * Checks the tracking summary that info::run builds from a JSONL file: its exact layout, the
 * counting and timing lines it adds for odd numbers, the warnings for lines it leaves out and the
 * errors naming the file. It also drives preview_cmd::run on clouds written through PlyWriter,
 * with and without a tracked camera, and compares orthographic views of one room stored +Y-up and
 * +Z-up. InfoTest gives each test its own directory, made in SetUp and removed in TearDown, where
 * write() puts the inputs; render_line and kMeta supply the record lines.
 */
#include "cli/info.hpp"
#include "cli/preview_cmd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "core/fmt.hpp"
#include "io/ply_writer.hpp"

namespace {

namespace fs = std::filesystem;

// One render line with a single track entry: pose, forward, up and principal point are fixed,
// while counter, timestamp, field of view and tag vary; a tag other than camera is counted under
// other tags, not as a camera sample. Doubled braces are literal braces for fmt.
std::string render_line(std::int64_t frmcnt, std::int64_t tstamp, double fov = 60.0, const char* tag = "camera") {
    return fmt::format(
        "{{\"com\":\"render\",\"frmcnt\":{},\"td\":[{{\"tag\":\"{}\",\"tstamp\":{},\"pose\":[0,1.5,0],"
        "\"forward\":[0,0,1],\"up\":[0,1,0],\"xFovDegrees\":{},\"cx\":960,\"cy\":720}}]}}\n",
        frmcnt, tag, tstamp, fov);
}

// Meta line: its 1920x1440 camera size becomes the resolution line, and its id fields are echoed
// as they stand.
const std::string kMeta =
    "{\"com\":\"meta\",\"camerawidth\":1920,\"cameraheight\":1440,\"uuid\":\"u-1\",\"sceneloc\":\"stage\","
    "\"lastscan\":\"scan9\",\"start\":\"2026-01-02\"}\n";

class InfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep the directories of concurrent test processes and of
        // different tests apart.
        dir_ = fs::temp_directory_path() /
               ("twk_info_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Each call truncates and rewrites the file, so a test can reuse one name for every case.
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
    fs::path dir_;
};

TEST_F(InfoTest, SeventeenLineSummary) {
    const std::int64_t t0 = 17000000000000000;
    std::string text = kMeta + "{\"com\":\"anim\"}\n" + render_line(5, t0, 61.5) + render_line(6, t0 + 5000000, 60.25) +
                       render_line(35, t0 + 10000000, 62.0) + "{\"com\":\"weird\"}\n";
    auto p = write("t.jsonl", text);
    auto s = info::run(p);
    ASSERT_TRUE(s) << s.error().message();
    // The fx value is cut from the output itself, between its label and "  cx", so only the layout
    // around it is pinned.
    const std::string want = fmt::format(
        "file            {}\n"
        "device          ?\n"
        "uuid            u-1\n"
        "sceneloc        stage\n"
        "lastscan        scan9\n"
        "start           2026-01-02\n"
        "lines           meta 1 render 3 anim 1 scenelocs 0 objectlocs 0 other 1\n"
        "camera samples  3\n"
        "frmcnt          5..35\n"
        "dropped frames  28 (too many to list)\n"
        "duration        1.000 s\n"
        "measured fps    30.0000\n"
        "first tstamp    17000000000000000 ticks (1700000000.0000 s unix)\n"
        "resolution      1920x1440\n"
        "fx (frame 0)    {}  cx 960.0000  cy 720.0000\n"
        "xFovDegrees     60.25000..62.00000\n"
        "forward sense   CameraPlusZ\n",
        p, s->substr(s->find("fx (frame 0)    ") + 16, s->find("  cx") - s->find("fx (frame 0)    ") - 16));
    EXPECT_EQ(*s, want);
}

// Only one entry is tagged camera, so the range is 9..9, duration and fps carry their
// single-record notes, the dropped list is empty and the face entry comes last under other tags.
TEST_F(InfoTest, OtherTagsLineAndSingleRecord) {
    auto p = write("t.jsonl", kMeta + render_line(9, 100, 70) + render_line(10, 200, 70, "face"));
    auto s = info::run(p);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_NE(s->find("frmcnt          9..9\n"), std::string::npos) << *s;
    EXPECT_NE(s->find("duration        0.000 s (a single camera record)\n"
                      "measured fps    0.0000 (cannot be measured from a single camera record)\n"),
              std::string::npos)
        << *s;
    EXPECT_NE(s->find("xFovDegrees     70.00000..70.00000\n"), std::string::npos);
    EXPECT_NE(s->find("dropped frames  0 []\n"), std::string::npos);
    EXPECT_TRUE(s->ends_with("other tags      [(\"face\", 1)]\n")) << *s;
}

TEST(Dropped, Cases) {
    auto recs = [](std::vector<std::int64_t> c) {
        std::vector<corvane_tracking::RawCameraRecord> r;
        for (auto v : c) {
            corvane_tracking::RawCameraRecord x;
            x.frmcnt = v;
            r.push_back(x);
        }
        return r;
    };
    // 6→9 misses 7 and 8, the repeated 9 adds nothing, 9→12 misses 10 and 11: four. 5→20 misses
    // 14, 5→16 misses 10, and a backward step counts none.
    auto a = info::dropped_frames(recs({5, 6, 9, 9, 12}));
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(a.first, (std::vector<std::int64_t>{7, 8, 10, 11}));
    EXPECT_EQ(info::dropped_frames(recs({5, 20})).count, 14u);
    EXPECT_EQ(info::dropped_frames(recs({5, 16})).count, 10u);
    EXPECT_EQ(info::dropped_frames(recs({9, 5})).count, 0u);
    // A hostile gap across the whole counter range neither overflows nor
    // builds a list of billions.
    auto huge = info::dropped_frames(recs({INT64_MIN, INT64_MAX}));
    // INT64_MAX minus INT64_MIN is 2^64 - 1, UINT64_MAX; the counters strictly between are one
    // fewer.
    EXPECT_EQ(huge.count, UINT64_MAX - 1);
    EXPECT_LE(huge.first.size(), info::kListedDrops + 1);
}

// What the summary sees in a file of well-formed but odd numbers, it says:
// a counter thrown back to the bottom of its range (and the forward jump
// after it counted as dropped frames, without overflowing), a last record an
// hour late, counters that never advance.
TEST_F(InfoTest, OddNumbersAreSaid) {
    // Records are 400,000 ticks apart, 0.04 s, which is 25 fps.
    const std::int64_t t0 = 17000000000000000;
    std::string thrown = kMeta;
    for (int i = 0; i < 10; ++i)
        thrown += render_line(i == 5 ? std::numeric_limits<std::int64_t>::min() : 1000 + i, t0 + i * 400'000LL);
    std::string late = kMeta;
    for (int i = 0; i < 10; ++i) late += render_line(1000 + i, t0 + i * 400'000LL);
    // The eleventh record comes 36·10^9 ticks, 3600 s, after the tenth: duration 3600.36 s and fps
    // 10 / 3600.36 ≈ 0.0028, while the median interval stays 0.04 s, making the gap threshold 3.5
    // × 0.04 = 0.14 s.
    late += render_line(1010, t0 + 9 * 400'000LL + 36'000'000'000LL);
    // Three records with counter 7, 0.04 s apart: a 0.08 s duration but no counter advance to
    // divide by.
    const std::string still = kMeta + render_line(7, t0) + render_line(7, t0 + 400'000) + render_line(7, t0 + 800'000);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;  // lines the summary holds
    };
    const std::vector<Case> cases = {
        {"counter thrown back",
         thrown,
         {"dropped frames  9223372036854776813 (too many to list)\n",
          "frmcnt backward 1 time (first at camera sample 5: -9223372036854775808 after 1004); the dropped frames "
          "above include the counters skipped when it jumps forward again\n"}},
        {"last record an hour late",
         late,
         {"duration        3600.360 s\n",
          "measured fps    0.0028 (first to last record; the median interval between records gives 25.0000, so the "
          "records are not evenly spaced)\n",
          "gaps            1 longer than 0.140 s (3.5 median intervals); the longest 3600.000 s after frmcnt 1009, "
          "0.360 s into the tracking\n"}},
        {"counters that never advance",
         still,
         {"duration        0.080 s\n",
          "measured fps    0.0000 (cannot be measured: the last frame counter is not above the first)\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = info::run(write("t.jsonl", c.text));
        ASSERT_TRUE(s) << s.error().message();
        for (const auto& l : c.lines) EXPECT_NE(s->find(l), std::string::npos) << l << "\nin\n" << *s;
    }
    // An evenly spaced take says none of it.
    auto plain = info::run(write("p.jsonl", kMeta + render_line(1, t0) + render_line(2, t0 + 400'000)));
    ASSERT_TRUE(plain);
    // Two records one counter and 0.04 s apart give exactly 25 fps, with no gap or backward line.
    EXPECT_NE(plain->find("measured fps    25.0000\n"), std::string::npos) << *plain;
    EXPECT_EQ(plain->find("gaps"), std::string::npos);
    EXPECT_EQ(plain->find("backward"), std::string::npos);
}

TEST_F(InfoTest, ErrorsNameTheFile) {
    auto missing = info::run(dir_ / "none.jsonl");
    ASSERT_FALSE(missing);
    // A missing file reports its path, the OS message and the error number.
    EXPECT_EQ(missing.error().message(), (dir_ / "none.jsonl").string() + ": No such file or directory (os error 2)");
    auto bad = info::run(write("b.jsonl", kMeta + "{nope\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), error::Error::Kind::Json);
    EXPECT_EQ(bad.error().message().rfind((dir_ / "b.jsonl").string() + ":2: malformed JSON: ", 0), 0u);
}

// What the reading left out is said on the warning stream, naming the file,
// while the summary counts only what was read.
TEST_F(InfoTest, LinesLeftOutAreWarnedAbout) {
    const std::int64_t t0 = 17000000000000000;
    std::string take = kMeta;
    for (int i = 0; i < 7; ++i) take += render_line(i + 1, t0 + 400000 * i);
    std::string rest;
    for (int i = 7; i < 30; ++i) rest += render_line(i + 1, t0 + 400000 * i);
    struct Case {
        const char* name;
        std::string text;
        std::string samples;  // the summary's line
        std::string warning;  // after "WARNING: " and the path; empty: none
    };
    const std::vector<Case> cases = {
        {"blank line", take + "\n" + rest, "camera samples  7\n",
         ": 23 non-empty lines after line 8 ignored (a blank line ends the file)\n"},
        {"line of NULs", take + std::string(12, '\0') + "\n" + rest, "camera samples  7\n",
         ": 23 non-empty lines after line 8 ignored (a blank line ends the file)\n"},
        {"cut last line", take + rest + "{\"com\":\"render\",\"frmcnt\":31,\"td\":[{\"tag\"",
         "camera samples  30\n", ":32: last line skipped: the file ends inside it (no line feed) and it does not "
                                 "parse: "},
        {"whole file", take + rest, "camera samples  30\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = write("t.jsonl", c.text);
        std::ostringstream err;
        auto s = info::run(p, err);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_NE(s->find(c.samples), std::string::npos) << *s;
        if (c.warning.empty()) {
            EXPECT_EQ(err.str(), "");
        } else {
            const std::string want = "WARNING: " + p.string() + c.warning;
            const std::string got = err.str();
            EXPECT_EQ(got.substr(0, want.size()), want) << got;
            // A single line feed means the case produced exactly one warning line.
            EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
        }
    }
}

// Frame 5 is past the three samples, so the last is used with a warning, reported as pose 2 of 3
// and frmcnt 3; the 64-wide image is 64 × 1440 / 1920 = 48 high and the file is the P6 header plus
// three bytes per pixel.
TEST_F(InfoTest, PreviewFromTrackedCamera) {
    auto t = write("t.jsonl", kMeta + render_line(1, 100) + render_line(2, 200) + render_line(3, 300));
    // Points in front of a camera at (0, 1.5, 0) looking along -Z.
    auto writer = ply_writer::PlyWriter::create(dir_ / "c.ply", {"up_axis=z"});
    ASSERT_TRUE(writer);
    for (int i = 0; i < 50; ++i) {
        // Stored +Z-up: (x, y, z) -> (x, -z, y) of the tracking frame point.
        const std::array<double, 3> world{-0.5 + i * 0.02, 1.5, -3.0};
        ASSERT_TRUE(writer->write_point({world[0], -world[2], world[1]}, {255, 0, 0}));
    }
    ASSERT_TRUE(std::move(*writer).finish());
    cli::Command::Preview a;
    a.cloud = dir_ / "c.ply";
    a.out = dir_ / "p.ppm";
    a.width = 64;
    a.tracking = t;
    a.frame = 5;
    std::ostringstream out, err;
    auto r = preview_cmd::run(a, out, err);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(err.str(), "WARNING: frame 5 is past the end; using the last of 3 samples\n");
    EXPECT_EQ(out.str(), fmt::format("50 points -> {} (camera pose 2 of 3, tracking frame 3, cloud is +Z-up, rotated "
                                     "back to project)\n",
                                     a.out));
    EXPECT_EQ(fs::file_size(a.out), std::string("P6\n64 48\n255\n").size() + 64 * 48 * 3);

    // Frame 2 lies within the three samples, so nothing is warned.
    a.frame = 2;
    std::ostringstream out2, err2;
    ASSERT_TRUE(preview_cmd::run(a, out2, err2));
    EXPECT_EQ(err2.str(), "");

    // Without tracking the summary line drops the pose details.
    a.tracking.reset();
    std::ostringstream out3;
    ASSERT_TRUE(preview_cmd::run(a, out3, err2));
    EXPECT_EQ(out3.str(), fmt::format("50 points -> {}\n", a.out));

    // An output in a directory that does not exist fails with a report whose cause repeats the OS
    // error.
    a.out = dir_ / "missing" / "p.ppm";
    auto bad = preview_cmd::run(a, out3, err2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().report(), fmt::format("Error: {}: No such file or directory (os error 2)\n\nCaused by:\n    "
                                                "No such file or directory (os error 2)\n",
                                                a.out));
}

// Three stores of one room, marked +Y-up, unmarked and marked +Z-up after another comment, must
// give byte-identical images for every view, with and without colour, so an unmarked cloud is read
// as +Y-up.
TEST_F(InfoTest, OrthographicViewsAreTheSameForZUpAndYUpClouds) {
    // One room stored both ways: +Y-up as tracked, and +Z-up as the build
    // writes by default, (x, y, z) -> (x, -z, y). Floor 4 x 3 m, 2.5 m high,
    // a tall cupboard in one corner, coloured by height.
    std::vector<std::array<double, 3>> room;
    // Floor: 41 × 31 points at height 0 across 4 × 3 m.
    for (int i = 0; i <= 40; ++i)
        for (int k = 0; k <= 30; ++k) room.push_back({-2 + 0.1 * i, 0, -1.5 + 0.1 * k});
    // Wall at z = -1.5: 41 × 26 points up to 2.5 m.
    for (int i = 0; i <= 40; ++i)
        for (int j = 0; j <= 25; ++j) room.push_back({-2 + 0.1 * i, 0.1 * j, -1.5});
    // Cupboard: a column of 19 points at x 1.5, z 1.0, up to 1.8 m.
    for (int j = 0; j <= 18; ++j) room.push_back({1.5, 0.1 * j, 1.0});
    auto write_cloud = [&](const std::string& name, const std::vector<std::string>& comments, bool z_up) {
        auto w = ply_writer::PlyWriter::create(dir_ / name, comments);
        EXPECT_TRUE(w);
        for (const auto& p : room) {
            // Red is 100 × height, 0 at the floor up to 250 at 2.5 m, so the cast stays within a
            // byte.
            const std::array<std::uint8_t, 3> rgb{static_cast<std::uint8_t>(100 * p[1]), 50, 200};
            EXPECT_TRUE(w->write_point(z_up ? std::array<double, 3>{p[0], -p[2], p[1]} : p, rgb));
        }
        EXPECT_TRUE(std::move(*w).finish());
        return dir_ / name;
    };
    const auto y_marked = write_cloud("y.ply", {"up_axis=y"}, false);
    const auto unmarked = write_cloud("plain.ply", {}, false);
    const auto z_marked = write_cloud("z.ply", {"built here", "up_axis=z"}, true);
    auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (auto view : {cli::ViewArg::Top, cli::ViewArg::Front, cli::ViewArg::Side}) {
        for (bool colour : {false, true}) {
            std::string images[3];
            int n = 0;
            // Each run overwrites v.ppm, so its bytes are read right after and kept by index n.
            for (const auto& cloud : {y_marked, unmarked, z_marked}) {
                cli::Command::Preview a;
                a.cloud = cloud;
                a.out = dir_ / "v.ppm";
                a.view = view;
                a.width = 80;
                a.colour = colour;
                std::ostringstream out, err;
                auto r = preview_cmd::run(a, out, err);
                ASSERT_TRUE(r) << r.error().report();
                EXPECT_EQ(out.str(), fmt::format("{} points -> {}\n", room.size(), a.out));
                images[n++] = bytes(a.out);
            }
            // The view's enum value and the colour flag are streamed to tell failing combinations
            // apart.
            EXPECT_EQ(images[1], images[0]) << static_cast<int>(view) << colour;
            EXPECT_EQ(images[2], images[0]) << static_cast<int>(view) << colour;
        }
    }
    // From above, the room's 4 x 3 m floor plan.
    cli::Command::Preview top;
    top.cloud = z_marked;
    top.out = dir_ / "top.ppm";
    top.width = 80;
    std::ostringstream out, err;
    ASSERT_TRUE(preview_cmd::run(top, out, err));
    // The top view of the 4 × 3 m floor at width 80 must come out 80 × 60, the plan's own
    // proportions.
    EXPECT_EQ(bytes(top.out).rfind("P6\n80 60\n255\n", 0), 0u);
}

}  // namespace
