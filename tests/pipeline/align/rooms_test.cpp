// align on captures of rooms of many shapes, made by the generator and fused
// by the build as a user would: every cloud, written +Z-up or +Y-up, with or
// without its up-axis comment, must land where the generator put the scan.
// Long rooms are the hard part: seen from above, a half or quarter turn of
// the room scores nearly as well as the right pose, and a room read on its
// side nearly as well as upright.
#include "pipeline/align.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/ply_writer.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace {

namespace fs = std::filesystem;

// Under a sanitizer every run takes several times as long; the whole table
// runs in the optimised build, and a sanitized build runs the cases marked
// for it: one room whose right pose ranks low on the coarse grid, one whose
// bare clouds read on their side once fitted nearly as well as upright.
using test_support::kSanitized;

struct RoomCase {
    const char* room;  // --room W,H,D; empty for the generator's default room
    bool moved;        // the scan turned by 30 degrees and shifted
    bool sanitized = false;  // also run in a sanitized build
    std::string name() const {
        std::string n = *room ? std::string("Room") + room : std::string("DefaultRoom");
        for (char& c : n)
            if (c == ',') c = 'x';
            else if (c == '.') c = '_';
        return n + (moved ? "_Moved" : "_InPlace");
    }
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name(); }

// The header of a PLY with its up-axis comment blanked out, as a cloud saved
// again by software that drops comments: the word is overwritten with blanks,
// so the header keeps its size and stays valid.
void drop_up_axis_comment(const fs::path& from, const fs::path& to) {
    std::string bytes = test_support::slurp(from);
    const auto end = bytes.find("end_header\n");
    ASSERT_NE(end, std::string::npos);
    for (const char* word : {"up_axis=z", "up_axis=y"})
        for (auto at = bytes.find(word); at != std::string::npos && at < end; at = bytes.find(word, at))
            bytes.replace(at, 9, 9, ' ');
    std::ofstream(to, std::ios::binary) << bytes;
    auto comments = ply_writer::read_ply_comments(to);
    ASSERT_TRUE(comments);
    for (const auto& c : *comments) ASSERT_EQ(c.find("up_axis"), std::string::npos) << c;
}

class AlignRooms : public ::testing::TestWithParam<RoomCase> {};

TEST_P(AlignRooms, EveryCloudLandsOnTheScan) {
    const RoomCase& c = GetParam();
    if (kSanitized && !c.sanitized) GTEST_SKIP() << "run in the optimised build only";
    test_support::TempDir tmp("twk_align_rooms_" + c.name());
    const fs::path take = tmp.path() / "take";
    // Small frames and a short take keep the case affordable; the rooms'
    // likenesses under a turn do not depend on the resolution.
    std::vector<std::string> synth{"--out", take.string(), "--size", "128x96", "--frames", "40", "--obj"};
    if (*c.room) synth.insert(synth.end(), {"--room", c.room});
    if (c.moved) synth.insert(synth.end(), {"--obj-yaw", "30", "--obj-offset", "0.5,0.1,-0.3"});
    const auto made = test_support::run(std::string(TWK_TOOLS_DIR) + "/twk_synth", synth, tmp.path());
    ASSERT_EQ(made.status, 0) << made.err;

    // The transform align reports maps the cloud (the capture's frame) onto
    // the scan, which the generator moved by its OBJ transform.
    const auto truth = nlohmann::json::parse(test_support::slurp(take / "truth.json"))["obj"];
    const double yaw = truth["yaw_deg"].get<double>();
    const std::vector<double> offset = truth["offset"].get<std::vector<double>>();
    ASSERT_EQ(offset.size(), 3u);

    struct Cloud {
        std::string file;
        char up;
        bool comment;
    };
    for (const bool y_up : {false, true}) {
        const std::string file = y_up ? "y.ply" : "z.ply";
        std::vector<std::string> args{"build", "-q", "--tracking", "tracking.jsonl", "--depth", "depth.mp4", "-o", file};
        if (y_up) args.push_back("--y-up");
        const auto built = test_support::run(TARNWICK_BIN, args, take);
        ASSERT_EQ(built.status, 0) << built.err;
        drop_up_axis_comment(take / file, take / ("bare-" + file));
    }
    const Cloud clouds[] = {{"z.ply", 'z', true}, {"bare-z.ply", 'z', false},
                            {"y.ply", 'y', true}, {"bare-y.ply", 'y', false}};
    for (const Cloud& cloud : clouds) {
        SCOPED_TRACE(cloud.file);
        align::Config cfg;  // otherwise the command's defaults
        cfg.scan = take / "scan.obj";
        cfg.cloud = take / cloud.file;
        std::ostringstream out, err;
        const auto r = align::run(cfg, out, err);
        if (!r) {
            // Without the comment, an honest refusal that names the up axis
            // is an answer too; with it, there is no excuse.
            EXPECT_FALSE(cloud.comment) << r.error().report() << "\n" << out.str();
            EXPECT_NE(r.error().report().find("up axis"), std::string::npos) << r.error().report();
            continue;
        }
        const auto& t = r->transform;
        EXPECT_EQ(r->cloud_up_axis, std::string(1, cloud.up)) << out.str();
        EXPECT_NEAR(std::remainder(align::yaw_degrees(t.yaw) - yaw, 360.0), 0, 1.0) << out.str();
        EXPECT_LT(std::hypot(t.tx - offset[0], t.ty - offset[1], t.tz - offset[2]), 0.15) << out.str();
        EXPECT_EQ(err.str().find("not trustworthy"), std::string::npos) << err.str();
        // A right fit of a room its capture saw is judged as such.
        EXPECT_EQ(err.str().find("WARNING: this placement"), std::string::npos) << err.str() << out.str();
        EXPECT_EQ(err.str().find("WARNING: another placement"), std::string::npos) << err.str() << out.str();
        EXPECT_FALSE(r->warned && cloud.comment) << err.str();
    }
}

// The generator's default room and five others, long ones among them, each
// with the scan where the capture is and moved away from it.
const RoomCase kRooms[] = {
    {"", false},        {"", true},         {"8,3,4", false, true}, {"8,3,4", true},
    {"4,3,9", false},   {"4,3,9", true},    {"5,2.6,8", false},     {"5,2.6,8", true, true},
    {"9,3,5", false},   {"9,3,5", true},    {"6,3,5", false},       {"6,3,5", true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, AlignRooms, ::testing::ValuesIn(kRooms),
                         [](const ::testing::TestParamInfo<RoomCase>& i) { return i.param.name(); });

}  // namespace
