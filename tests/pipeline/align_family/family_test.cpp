// A fixed handful of cases of the random capture family that
// bench/align_family.sh runs by the hundred, run here through the same
// harness so that CI judges them by the same rules: a whole room seen by an
// orbit must come back right with no warning; a cloud that sees only part
// of its room, or a capture from one spot, must come back right or warned;
// the scan of another room must be warned. Where a case also runs on one
// thread, its output must not change.
//
// These are rooms and poses on which a search of a short list of coarse
// candidates missed the right placement while the trust test passed every
// wrong fit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace {

// Under a sanitizer each align takes several times as long: a sanitized
// build runs only the case marked for it.
using test_support::kSanitized;

struct FamilyCase {
    const char* name;
    const char* words;  // the harness's case words, as its lines print them
    bool sanitized;    // also run in a sanitized build
    bool compare_threads;  // also run on one thread and require the same bytes
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

const FamilyCase kCases[] = {
    // The default room with the scan moved a little: the coarse candidates
    // straddle the truth by 0.4 m and every refinement stops short of it.
    {"DefaultRoomSmallMove", "room=4,2.5,3 yaw=10 offset=0.3,0.05,-0.2 up=z comment=1 path=orbit", true, true},
    // The same move in a longer room, the cloud +Y-up and saved again
    // without its up-axis comment.
    {"LongRoomBareYUp", "room=6,2.5,3 yaw=10 offset=0.3,0.05,-0.2 up=y comment=0 path=orbit", false, false},
    // A hall whose side walls lie beyond the depth range: floor and ceiling
    // fit at any yaw, and the walls that are seen decide.
    {"HallAtIdentity", "room=12,3.5,6 yaw=0 offset=0,0,0 up=z comment=1 path=orbit", false, false},
    // A small room's cloud against the scan of a hall.
    {"ScanOfAnotherRoom", "room=4,2,3 yaw=0 offset=0,0,0 up=z comment=1 path=orbit other=12,3.5,6", false, false},
    // A capture from one spot near a wall, the scan turned far round.
    {"StillCaptureTurned", "room=6,4.5,6 yaw=-135 offset=0.4,0,-0.3 up=z comment=1 path=still", false, false},
    // Case 13 of seed 11 as drawn: a still capture of part of a room, its
    // mover kept. The true placement explains no more of the cloud than one
    // turned a quarter, and the search scores five others above it.
    {"Seed11Case13StillPartial",
     "room=8.6,2.5,6.1 yaw=168.6 offset=1.02,-0.69,1.02 up=z comment=1 path=still variant=frames25", false, false},
    // Case 17 of seed 2 as drawn: a wide room of lossy video, +Y-up, whose
    // side walls are out of reach; the wrong fits sit half a metre along it.
    {"Seed2Case17WideLossy",
     "room=10.7,2.5,3.5 yaw=176.7 offset=2.33,-1.38,0.24 up=y comment=1 path=orbit variant=crf:21", false, false},
    // Case 6 of seed 11 as drawn: the cloud of a larger, taller room
    // against another room's scan, with none of its walls in reach. Floor
    // and furniture fit; what does not (its mover, a patch of its ceiling
    // above the scan's) lies far off, as a mover and stray depth would in a
    // right fit.
    {"Seed11Case6TallerRoomsCloud",
     "room=9.5,3.9,7.3 yaw=40.1 offset=-2.27,2.2,2.26 up=z comment=1 path=orbit other=8.7,2.8,7.9 other_yaw=82.3 "
     "other_offset=1.95,-1.94,0.18",
     false, false},
    // Case 15 of seed 10 as drawn: the same with the cloud's ceiling 60 cm
    // below the scan's, and its up axis unstated.
    {"Seed10Case15LowerCeiling",
     "room=10.8,3.5,8 yaw=-20.4 offset=-2.08,2.18,0.38 up=z comment=0 path=orbit other=9.1,4.1,6.6 other_yaw=3.5 "
     "other_offset=0.56,-1.57,1.62",
     false, false},
    // Case 13 of seed 28 as drawn: a narrow view from one spot. A
    // refinement that drops its farthest tenth drops the few points that
    // fix the fit along the wall, and left the true placement 9 cm off,
    // explaining less than the one turned half round.
    {"Seed28Case13NarrowStill",
     "room=6.5,2.3,4.9 yaw=155.9 offset=0.42,-0.32,2.46 up=y comment=1 path=still variant=fov:48", false, false},
    // Case 14 of seed 28 as drawn: a whole room of heavily compressed depth
    // whose far walls' noise leaves 7% of the cloud 5-25 cm off the scan at
    // the true placement.
    {"Seed28Case14NoisyFarWalls",
     "room=10,4.3,5.4 yaw=-98.5 offset=-2.37,1.43,1.84 up=y comment=1 path=orbit variant=crf:32 range=10", false,
     false},
};

class AlignFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(AlignFamily, RightAndUnwarnedOrWarned) {
    const FamilyCase& c = GetParam();
    if (kSanitized && !c.sanitized) GTEST_SKIP() << "run in the optimised build only";
    test_support::TempDir tmp("twk_align_family_" + std::string(c.name));
    std::vector<std::string> args{std::string(TWK_SOURCE_DIR) + "/bench/align_family.py",
                                  "--tarnwick", TARNWICK_BIN,
                                  "--synth", std::string(TWK_TOOLS_DIR) + "/twk_synth",
                                  "--work", (tmp.path() / "work").string(),
                                  "--jobs", "1", "--threads", "4",
                                  "--case", c.words};
    if (c.compare_threads) args.insert(args.end(), {"--compare-threads", "1"});
    const auto r = test_support::run("/usr/bin/python3", args, tmp.path());
    // 0: every target met; 1: a target missed; anything else: the harness
    // could not make or run the case. The rate of false warnings is a
    // target over many right fits, not one: the case's own line decides.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
    const std::string line = r.out.substr(0, r.out.find('\n'));
    const auto arrow = line.rfind(" => ");
    ASSERT_NE(arrow, std::string::npos) << r.out;
    const std::string verdict = line.substr(arrow + 4);
    EXPECT_EQ(line.find("differs-with"), std::string::npos) << line;
    // No placement the report prints as refined stands apart from the chosen
    // one explaining more than the rival it reports.
    EXPECT_EQ(line.find("rival-understated"), std::string::npos) << line;
    if (line.find(" other=") != std::string::npos) {
        EXPECT_TRUE(verdict == "WARNED" || verdict == "REFUSED") << line;
    } else if (line.find("| whole ") != std::string::npos) {
        EXPECT_EQ(verdict, "RIGHT") << line;
    } else {
        EXPECT_NE(verdict, "WRONG-SILENT") << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Sample, AlignFamily, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FamilyCase>& i) { return std::string(i.param.name); });

}  // namespace
