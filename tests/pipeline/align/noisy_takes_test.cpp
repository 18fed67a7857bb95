// A right placement of a real take is not doubted for its depth noise, nor
// for a piece of furniture moved since the scan; the cloud of another room
// still is. The measures first, on clouds drawn from known surfaces; then
// whole captures from the generator's realistic sensor and scans.
#include "pipeline/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "room_maker.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"

namespace {

namespace fs = std::filesystem;
using room_maker::Box;
using room_maker::Room;
using Vec3 = std::array<double, 3>;

// `points` points of `surfaces`, each moved by normal noise of `sigma` on
// every axis.
std::vector<Vec3> noisy(const std::vector<bvh::Triangle>& surfaces, std::uint64_t points, double sigma,
                        std::uint64_t seed) {
    auto cloud = bvh::sample_surface(surfaces, points, seed);
    std::mt19937_64 rng(seed * 7 + 1);
    std::normal_distribution<double> n(0.0, sigma);
    for (auto& p : cloud)
        for (double& v : p) v += n(rng);
    return cloud;
}

// A bare room 10 x 3 x 8 m with a cabinet by one wall, as the scan has it.
Room scanned() {
    Room r;
    r.w = 10;
    r.h = 3;
    r.d = 8;
    r.furniture.push_back({{3.0, 0, -2.0}, {3.8, 1.8, -1.4}});
    return r;
}

// The cloud's depth spread is the thickness of its surfaces, whatever the
// number of threads: it is what the noise put there.
TEST(NoisyTakes, DepthSpreadIsTheThicknessOfTheCloudsSurfaces) {
    const auto surfaces = room_maker::surfaces(scanned());
    for (const double sigma : {0.003, 0.01, 0.03}) {
        SCOPED_TRACE(sigma);
        const auto cloud = noisy(surfaces, 200000, sigma, 11);
        workers::Pool one(1);
        const double spread = align::depth_spread(cloud, one);
        EXPECT_GT(spread, 0.8 * sigma);
        EXPECT_LT(spread, 1.25 * sigma);
        for (unsigned threads : {2u, 5u}) {
            workers::Pool pool(threads);
            EXPECT_EQ(align::depth_spread(cloud, pool), spread) << threads << " threads";
        }
    }
    workers::Pool pool(2);
    EXPECT_EQ(align::depth_spread({}, pool), 0.0);
}

// The band is 5 cm for a clean take, wider for a noisy one, never more than
// 10 cm; the reports give it in centimetres to a tenth.
TEST(NoisyTakes, NoiseBandAndItsText) {
    const struct {
        double spread, band;
        const char* text;
    } cases[] = {
        {0.0, 0.05, "5"}, {0.01, 0.05, "5"}, {0.03, 0.075, "7.5"}, {0.0325, 0.08125, "8.1"}, {0.06, 0.10, "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spread);
        EXPECT_DOUBLE_EQ(align::noise_band(c.spread), c.band);
        EXPECT_EQ(align::cm_text(align::noise_band(c.spread)), c.text);
    }
}

// The near-miss rule on clouds placed as they are against the scanned room,
// each judged by its own noise band:
// - a noisy take placed right leaves many points 5-25 cm off and no
//   surface off: nothing to doubt;
// - the cabinet moved 25 cm since the scan leaves its faces off, a surface
//   of a few m², smaller than the rule weighs;
// - a like room 40 cm longer leaves its end walls 20 cm off: whole walls,
//   poorly explained however much the rest explains.
TEST(NoisyTakes, NearMissesAreWeighedBySurfaceAndNoise) {
    const auto scan = bvh::sample_surface_oriented(room_maker::surfaces(scanned()), 150000, 5);
    const icp::NearestIndex index(scan);
    Room moved = scanned();
    moved.furniture[0] = {{2.75, 0, -2.0}, {3.55, 1.8, -1.4}};
    Room longer = scanned();
    longer.w = 10.4;
    const struct {
        const char* what;
        Room room;
        double sigma;
        double most_near, least_largest, most_largest;
        bool poorly;
    } cases[] = {
        {"a noisy take placed right", scanned(), 0.035, 0.002, 0.0, 0.5, false},
        {"the cabinet moved since the scan", moved, 0.01, 0.05, 0.8, 5.0, false},
        {"a like room 40 cm longer", longer, 0.01, 1.0, 8.0, 100.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cloud = noisy(room_maker::surfaces(c.room), 200000, c.sigma, 17);
        workers::Pool one(1);
        const double band = align::noise_band(align::depth_spread(cloud, one));
        const double in_band = align::explained_within(cloud, index, scan, icp::Pose4Dof{}, one, band);
        const align::NearMisses near = align::near_misses(cloud, index, scan, icp::Pose4Dof{}, one, band);
        EXPECT_LE(near.share, c.most_near);
        EXPECT_GE(near.largest, c.least_largest);
        EXPECT_LE(near.largest, c.most_largest);
        EXPECT_LE(near.wide, near.share);
        EXPECT_EQ(near.wide > 0, near.largest >= align::kMinMissArea);
        EXPECT_EQ(align::poorly_explained(in_band, near.wide), c.poorly)
            << "within " << band << " m: " << in_band << ", near misses " << near.share << ", on wide surfaces "
            << near.wide << ", largest " << near.largest << " m²";
        for (unsigned threads : {2u, 5u}) {
            workers::Pool pool(threads);
            const align::NearMisses again = align::near_misses(cloud, index, scan, icp::Pose4Dof{}, pool, band);
            EXPECT_EQ(again.share, near.share) << threads << " threads";
            EXPECT_EQ(again.largest, near.largest) << threads << " threads";
            EXPECT_EQ(again.wide, near.wide) << threads << " threads";
        }
    }
    // The noisy take leaves much of itself more than 5 cm off: within 5 cm
    // it would be poorly explained, within its own band it is not.
    const auto cloud = noisy(room_maker::surfaces(scanned()), 200000, 0.05, 23);
    workers::Pool pool(3);
    // Even judged at 5 cm, a surface scattered that far lies on the scan
    // once its whole thickness is averaged; the points nearest a stray one
    // lean its way.
    EXPECT_LT(align::near_misses(cloud, index, scan, icp::Pose4Dof{}, pool, align::kExplainedDistance).share, 0.005);
    const double band = align::noise_band(align::depth_spread(cloud, pool));
    EXPECT_GT(band, align::kExplainedDistance);
    EXPECT_LT(align::explained_share(cloud, index, scan, icp::Pose4Dof{}, pool), align::kMinExplained);
    EXPECT_GE(align::explained_within(cloud, index, scan, icp::Pose4Dof{}, pool, band), align::kMinExplained);
}

// A take of a furnished room 5.6 x 2.7 x 4.4 m read by the generator's
// realistic sensor, its depth encoded at crf 26 and built at 5 cm voxels, and
// a scan of the room made apart from it (rounded, rough, re-tessellated, a
// piece of furniture moved). Two thirds of the cloud lie within 5 cm of the
// scan at the true placement and a tenth of it stays 5-25 cm off with the
// noise averaged over a ball about each point: the placement is right and
// must be trusted. The scan of a like room, 0.6 m wider and 0.4 m shallower,
// must not be.
class NoisyTake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir("twk_align_noisy_take");
        // Under a sanitizer the take and its aligns take minutes.
        if (test_support::kSanitized) return;
        const fs::path take = dir_->path() / "take";
        const std::string synth = std::string(TWK_TOOLS_DIR) + "/twk_synth";
        auto made = test_support::run(synth,
                                      {"--out", take.string(), "--size", "256x192", "--frames", "60", "--sensor",
                                       "realistic", "--obj", "--scan", "realistic", "--seed", "77", "--room",
                                       "5.6,2.7,4.4", "--obj-yaw", "57", "--obj-offset", "0.6,-0.4,1.1", "--crf", "26"},
                                      dir_->path());
        ASSERT_EQ(made.status, 0) << made.err;
        made = test_support::run(synth,
                                 {"--out", (dir_->path() / "other").string(), "--size", "64x48", "--frames", "2",
                                  "--obj", "--scan", "realistic", "--seed", "78", "--room", "6.2,2.7,4.0", "--obj-yaw",
                                  "20", "--obj-offset", "0.3,0,0.2"},
                                 dir_->path());
        ASSERT_EQ(made.status, 0) << made.err;
        const auto built = test_support::run(TARNWICK_BIN,
                                             {"build", "-q", "--tracking", "tracking.jsonl", "--depth", "depth.mp4",
                                              "-o", "cloud.ply", "--downsample", "0.05"},
                                             take);
        ASSERT_EQ(built.status, 0) << built.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path take() { return dir_->path() / "take"; }
    static align::Config config(const fs::path& scan) {
        align::Config cfg;
        cfg.scan = scan;
        cfg.cloud = take() / "cloud.ply";
        return cfg;
    }
    static test_support::TempDir* dir_;
};
test_support::TempDir* NoisyTake::dir_ = nullptr;

TEST_F(NoisyTake, TheRightPlacementIsNotDoubted) {
    if (test_support::kSanitized) GTEST_SKIP() << "run in the optimised build only";
    std::ostringstream out, err;
    const auto r = align::run(config(take() / "scan.obj"), out, err);
    ASSERT_TRUE(r) << r.error().report();
    const auto truth = nlohmann::json::parse(test_support::slurp(take() / "truth.json"))["obj"];
    const std::vector<double> offset = truth["offset"].get<std::vector<double>>();
    ASSERT_EQ(offset.size(), 3u);
    const auto& t = r->transform;
    EXPECT_NEAR(std::remainder(align::yaw_degrees(t.yaw) - truth["yaw_deg"].get<double>(), 360.0), 0, 1.0);
    EXPECT_LT(std::hypot(t.tx - offset[0], t.ty - offset[1], t.tz - offset[2]), 0.15) << out.str();
    // The take is as noisy as it is meant to be: within 5 cm alone the
    // placement would be poorly explained.
    EXPECT_LT(r->explained, align::kMinExplained) << out.str();
    EXPECT_GT(r->band, align::kExplainedDistance) << out.str();
    EXPECT_FALSE(r->warned) << err.str() << out.str();
    EXPECT_EQ(err.str().find("WARNING"), std::string::npos) << err.str();
}

TEST_F(NoisyTake, ALikeRoomsScanIsDoubted) {
    if (test_support::kSanitized) GTEST_SKIP() << "run in the optimised build only";
    std::ostringstream out, err;
    const auto r = align::run(config(dir_->path() / "other" / "scan.obj"), out, err);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->warned) << out.str();
    EXPECT_NE(err.str().find("WARNING: this placement leaves"), std::string::npos) << err.str() << out.str();
}

}  // namespace
