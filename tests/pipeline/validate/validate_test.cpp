#include "pipeline/validate_depth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace {

using namespace validate_depth;

TEST(RefinePeak, Cases) {
    EXPECT_FALSE(refine_peak({{1, 1}, {2, 2}}));
    EXPECT_NEAR(*refine_peak({{3.8, 0.1}, {3.9, 0.3}, {4.0, 0.2}}), 3.9 + 0.1 * (-0.1) / (-0.6), 1e-12);
    EXPECT_EQ(*refine_peak({{3.8, 0.5}, {3.9, 0.3}, {4.0, 0.2}}), 3.8);
    // Equal maxima: the last one, at the edge, unrefined.
    std::vector<std::pair<double, double>> flat;
    for (int i = 0; i < 25; ++i) flat.emplace_back((38 + i) / 10.0, 0.4);
    EXPECT_EQ(*refine_peak(flat), 6.2);
}

TEST(Bands, PlateauAndSuggestion) {
    std::vector<DepthBand> b = {{0.5, 0.9, 9000}, {1.0, 0.6, 6000}, {1.25, 0.8, 5000}, {1.5, 0.7, 3000},
                                {1.75, 0.5, 2500}, {2.0, 0.1, 1999}};
    const double p = plateau(b);
    EXPECT_EQ(p, 0.8);
    EXPECT_EQ(suggested_max_depth(b, p), 1.75);
    EXPECT_EQ(plateau({{0.5, 0.3, 100}, {0.75, 0.6, 100}}), 0.6);
    EXPECT_EQ(plateau({}), 0.0);
    EXPECT_EQ(suggested_max_depth({{1.5, 0.9, 5000}}, 0.9), 5.0);
}

TEST(Basis, SensesAndDegenerateVectors) {
    auto cam = camera_basis({0, 0, 1}, {0, 1, 0}, ForwardSense::CameraPlusZ);
    ASSERT_TRUE(cam);
    EXPECT_EQ((*cam)[0], (Vec3{-0.0, -0.0, -1}));
    auto view = camera_basis({0, 0, 1}, {0, 1, 0}, ForwardSense::ViewDirection);
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)[0][2], 1);
    EXPECT_FALSE(camera_basis({0, 0, 0}, {0, 1, 0}, ForwardSense::CameraPlusZ));
    EXPECT_FALSE(camera_basis({0, 1, 0}, {0, 2, 0}, ForwardSense::CameraPlusZ));
}

// A flat wall 2 m in front of a camera looking along -Z, as a 4x4 frame.
Frame wall(std::uint8_t code, Vec3 pos = {0, 0, 0}) {
    Frame f;
    f.width = 4;
    f.height = 4;
    f.luma.assign(16, code);
    f.sample.position = pos;
    f.sample.intrinsics = {4, 4, 2, 2, 4, 4};
    f.forward = {0, 0, 1};  // camera +Z: the view is -Z
    f.up = {0, 1, 0};
    return f;
}

TEST(Backproject, CodesAndWindows) {
    const auto& h = hypotheses();
    const DepthWindow test{0.3, 4.5, 0, 255};
    // Full range: code 153 -> (255 - 153) * 5 / 255 = 2 m.
    auto pts = backproject(wall(153), h[2], test);
    ASSERT_EQ(pts.size(), 16u);
    for (auto& p : pts) EXPECT_NEAR(p[2], -2.0, 1e-12);
    EXPECT_NEAR(pts[0][0], (0.5 - 2) / 4 * 2, 1e-12);
    // Codes 0 and 255 are never usable under the test window.
    EXPECT_TRUE(backproject(wall(0), h[2], test).empty());
    EXPECT_TRUE(backproject(wall(255), h[2], test).empty());
    // Video range: code 10 clamps to 0, the full-scale distance, beyond 4.5 m.
    EXPECT_TRUE(backproject(wall(10), h[0], test).empty());
    // The view sense flips the wall behind the camera.
    auto flipped = backproject(wall(153), h[3], test);
    ASSERT_EQ(flipped.size(), 16u);
    EXPECT_NEAR(flipped[0][2], 2.0, 1e-12);
    // A degenerate up vector yields nothing.
    Frame bad = wall(153);
    bad.up = {0, 0, 5};
    EXPECT_TRUE(backproject(bad, h[2], test).empty());
}

TEST(Consistency, AgreementOfSharedAndDisjointVoxels) {
    const auto& h = hypotheses();
    const DepthWindow test{0.3, 4.5, 0, 255};
    EXPECT_EQ(consistency({}, h[2], test, 0.05).agreement, 0);
    auto one = consistency({wall(153)}, h[2], test, 0.05);
    EXPECT_EQ(one.points, 0u);
    EXPECT_EQ(one.agreement, 0);
    auto same = consistency({wall(153), wall(153)}, h[2], test, 0.05);
    EXPECT_EQ(same.agreement, 1.0);
    EXPECT_EQ(same.points, 16u);
    auto apart = consistency({wall(153), wall(153, {5, 0, 0})}, h[2], test, 0.05);
    EXPECT_EQ(apart.agreement, 0.0);
    EXPECT_EQ(apart.points, 16u);
    auto bands = consistency_by_depth({wall(153), wall(153)}, h[2], {0.3, 5.0, 0, 255}, 0.02, 0.25);
    EXPECT_TRUE(bands.empty());  // 16 pixels are far below a listed band
}

TEST(Fit, LineOutliersAndBands) {
    std::vector<std::pair<double, double>> s;
    // t = 5.365 - 0.02283 * code on 120 samples, plus 20 gross outliers.
    for (int i = 0; i < 120; ++i) {
        const double code = 20 + i;
        s.emplace_back(code, 5.365296803652968 - 0.0228310502283105 * code);
    }
    for (int i = 0; i < 20; ++i) s.emplace_back(100, 9.0);
    auto fit = fit_samples(s);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->samples, 120u) << "every outlier left out, every sample on the line kept";
    EXPECT_EQ(fit->hits, 140u);
    EXPECT_NEAR(fit->a, -0.0228310502283105, 1e-9);
    EXPECT_NEAR(fit->b, 5.365296803652968, 1e-8);
    EXPECT_NEAR(fit->rms, 0, 1e-9);
    EXPECT_FALSE(fit->bands.empty());
    s.resize(99);
    EXPECT_FALSE(fit_samples(s));
    s.emplace_back(30, 4.0);
    EXPECT_TRUE(fit_samples(s)) << "100 samples are enough";
    std::vector<std::pair<double, double>> same(150, {50, 2.0});
    EXPECT_FALSE(fit_samples(same));  // singular: one code only
}

TEST(Fit, AWalkerFillingMostOfTheFrameDoesNotBendTheLine) {
    // The scan holds the room but not the person walking through it: pixels
    // on the person carry codes of 0.6 to 1.6 m while their rays hit the
    // wall behind, 0.3 to 2.5 m further. Such hits outnumber the room's 3:2.
    const double a = -5.0 / 219.0, b = 5.0 + 80.0 / 219.0;
    std::vector<std::pair<double, double>> s;
    for (int i = 0; i < 2000; ++i) {
        const double code = 40 + (i * 7) % 170;
        // Quantisation and pose error: up to 1.2 cm either way.
        s.emplace_back(code, b + a * code + 0.004 * ((i % 7) - 3));
    }
    for (int i = 0; i < 3000; ++i) {
        const double depth = 0.6 + (i % 101) / 100.0;
        const double code = std::round((b - depth) / -a);
        s.emplace_back(code, depth + 0.3 + 2.2 * ((i * 37) % 1000) / 1000.0);
    }
    auto fit = fit_samples(s);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->a / a, 1.0, 0.005);
    EXPECT_NEAR(fit->b, b, 0.01);
    EXPECT_EQ(fit->hits, 5000u);
    EXPECT_NEAR(static_cast<double>(fit->samples), 2000, 20);
    EXPECT_LT(fit->rms, 0.01);
}

// The four results ranked best first, as the hypothesis test orders them.
std::vector<ConsistencyResult> ranked(std::vector<ConsistencyResult> r) {
    std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.agreement > b.agreement; });
    return r;
}

TEST(Undecided, TooFewFramesNoDepthNoAgreementOrATieDecideNothing) {
    const Config cfg;  // window 0.30..4.50 m, baseline 0.15 m
    struct Case {
        const char* name;
        std::size_t frames;
        std::vector<ConsistencyResult> results;
        std::string why;  // how the reason begins; empty: decided
    };
    const std::vector<Case> cases = {
        {"one frame", 1, {{0, 0, 16}, {0, 0, 16}, {0, 0, 16}, {0, 0, 16}},
         "only 1 frame could be sampled, and the check compares frames with each other: it needs at least 2 taken "
         "from camera positions 0.15 m or more apart (--min-baseline)."},
        {"no depth in the window", 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         "no scored frame gave a depth between 0.30 and 4.50 m under any hypothesis"},
        {"nothing in common", 3, {{0, 500, 40}, {0, 500, 40}, {0, 480, 40}, {0, 480, 40}},
         "under no hypothesis did a point of one frame land in a voxel another frame occupies"},
        {"a tie at the top", 6, {{0.6, 500, 40}, {0.6, 500, 40}, {0.3, 480, 40}, {0.1, 480, 40}},
         "the best two hypotheses agree equally (60.0%), so the frames cannot tell them apart; the sampled cameras "
         "lie at most 0.50 m apart"},
        // As the report shows them: 99.9% against 99.9% is a tie, and
        // 100.0% against 99.9% is not.
        {"equal to a tenth of a percent", 24, {{0.99941, 5000, 40}, {0.99862, 5000, 40}, {0.99, 480, 40}, {0.98, 480, 40}},
         "the best two hypotheses agree equally (99.9%)"},
        {"a tenth of a percent apart", 24, {{0.99951, 5000, 40}, {0.99949, 5000, 40}, {0.99, 480, 40}, {0.98, 480, 40}},
         ""},
        {"a tie below the best", 6, {{0.6, 500, 40}, {0.3, 500, 40}, {0.3, 480, 40}, {0.0, 480, 40}}, ""},
        {"a narrow lead", 6, {{0.6, 500, 40}, {0.599, 500, 40}, {0.3, 480, 40}, {0.1, 480, 40}}, ""},
        {"two frames that agree", 2, {{0.9, 500, 40}, {0.2, 500, 40}, {0.1, 480, 40}, {0.0, 480, 40}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto why = undecided(cfg, c.frames, ranked(c.results), 0.5);
        if (c.why.empty()) {
            EXPECT_FALSE(why.has_value()) << *why;
            continue;
        }
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(why->rfind(c.why, 0), 0u) << *why;
    }
}

TEST(Undecided, FramesThatEveryInterpretationMatchesEquallyAreATie) {
    // The same wall from the same place twice: every hypothesis agrees 100%.
    // And two walls 5 m apart: none agrees at all.
    const DepthWindow test{0.3, 4.5, 0, 255};
    for (const auto& [frames, why] :
         {std::pair{std::vector<Frame>{wall(153), wall(153)}, std::string("the best two hypotheses agree equally (100.0%)")},
          std::pair{std::vector<Frame>{wall(153), wall(153, {5, 0, 0})}, std::string("under no hypothesis did")}}) {
        std::vector<ConsistencyResult> results;
        for (const auto& h : hypotheses()) results.push_back(consistency(frames, h, test, 0.05));
        const auto r = undecided(Config{}, frames.size(), ranked(results), 0.0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rfind(why, 0), 0u) << *r;
    }
}

// A camera that stands still offers one frame to compare: the report says
// the check is inconclusive and why, locks nothing, and the run fails.
TEST(ValidateRun, StillCameraIsInconclusiveAndLocksNothing) {
    test_support::TempDir tmp("twk_validate_still");
    const auto made = test_support::run(std::string(TWK_TOOLS_DIR) + "/twk_synth",
                                        {"--out", "take", "--no-mover", "--path", "still", "--frames", "40",
                                         "--timecode", "10:00:00:00"},
                                        tmp.path());
    ASSERT_EQ(made.status, 0) << made.err;
    Config cfg;
    cfg.tracking = tmp.path() / "take" / "tracking.jsonl";
    cfg.depth = tmp.path() / "take" / "depth.mp4";
    std::ostringstream out, err;
    const auto r = run(cfg, out, err);
    ASSERT_FALSE(r.has_value()) << out.str();
    EXPECT_EQ(r.error().message, "the depth check is inconclusive (see the report); nothing was locked");
    const std::string report = out.str();
    EXPECT_NE(report.find("\nsampled 1 frames (indices 0..0), camera baseline span 0.00 m\n"), std::string::npos)
        << report;
    // The ranking of equal scores keeps the table order, as before.
    EXPECT_NE(report.find("\nbest: video-range + forward=camera+Z  (0.0% vs 0.0% for the runner-up)\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\n\ncheck inconclusive: only 1 frame could be sampled, and the check compares frames "
                          "with each other: it needs at least 2 taken from camera positions 0.15 m or more apart "
                          "(--min-baseline). The camera moved too little during the take, or too few of its frames "
                          "have a camera pose.\n"),
              std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("\nnothing locked: no encoding or pose convention was proven\n")) << report;
    EXPECT_EQ(report.find("locked encoding"), std::string::npos) << report;
    EXPECT_EQ(report.find("full-scale sweep"), std::string::npos) << report;
    EXPECT_EQ(report.find("locked pose convention"), std::string::npos) << report;
    EXPECT_EQ(err.str(), "");

    // Without the baseline rule the same take offers 24 frames from nearly
    // one place: every interpretation makes them agree alike, and the best
    // two tie as reported.
    cfg.min_baseline = 0;
    std::ostringstream out2, err2;
    const auto r2 = run(cfg, out2, err2);
    ASSERT_FALSE(r2.has_value()) << out2.str();
    const std::string tied = out2.str();
    EXPECT_NE(tied.find("\nsampled 24 frames (indices 0..23), camera baseline span 0.01 m\n"), std::string::npos)
        << tied;
    EXPECT_NE(tied.find("\n\ncheck inconclusive: the best two hypotheses agree equally ("), std::string::npos) << tied;
    EXPECT_TRUE(tied.ends_with("\nnothing locked: no encoding or pose convention was proven\n")) << tied;
    EXPECT_EQ(tied.find("locked encoding"), std::string::npos) << tied;
}

namespace fs = std::filesystem;

// A synthetic capture made for the test in a folder of its own.
class Capture {
public:
    // `tag` tells apart the captures of one test.
    explicit Capture(const std::vector<std::string>& synth_args, const std::string& tag = "") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("twk_validate_" + std::string(info->name()) + tag + "_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::vector<std::string> args{"--out", (dir_ / "take").string()};
        args.insert(args.end(), synth_args.begin(), synth_args.end());
        const auto r = test_support::run(std::string(TWK_TOOLS_DIR) + "/twk_synth", args, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    ~Capture() { fs::remove_all(dir_); }
    fs::path at(const std::string& name) const { return dir_ / "take" / name; }

    Config config() const {
        Config c;
        c.tracking = at("tracking.jsonl");
        c.depth = at("depth.mp4");
        c.scan = at("scan.obj");
        return c;
    }

private:
    fs::path dir_;
};

// The pose of the refinement the report marks as chosen, looked for in
// every refinement list (a second search prints a second one); none unless
// exactly one is marked.
struct Chosen {
    double yaw = 0, tx = 0, ty = 0, tz = 0;
};
std::optional<Chosen> chosen_refinement(const std::string& out) {
    std::optional<Chosen> found;
    int marked = 0;
    for (auto block = out.find("\nICP refinement ("); block != std::string::npos;
         block = out.find("\nICP refinement (", block + 1)) {
        // The list's lines follow the heading, each indented by two spaces.
        for (auto line = out.find('\n', block + 1); line != std::string::npos && out.compare(line, 3, "\n  ") == 0;
             line = out.find('\n', line + 1)) {
            if (out.compare(line, 4, "\n  *") != 0) continue;
            Chosen c;
            int index = 0;
            if (std::sscanf(out.c_str() + line, "\n  *%d: yaw %lf deg  t [%lf %lf %lf]", &index, &c.yaw, &c.tx, &c.ty,
                            &c.tz) != 5)
                return std::nullopt;
            found = c;
            ++marked;
        }
    }
    if (marked != 1) return std::nullopt;
    return found;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// A capture that saw its floor: one search places the scan, its best
// refinement is marked, and no caveat is given.
TEST(ScanPlacement, OneSearchPlacesTheScanWhenTheCaptureSawItsFloor) {
    const Capture take({"--no-mover", "--obj", "--frames", "60", "--obj-yaw", "20", "--obj-offset", "0.5,0,-0.3"});
    Config cfg = take.config();
    cfg.frames = 8;
    cfg.align_range = 2;
    std::ostringstream out, err;
    auto r = run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string text = out.str();
    EXPECT_EQ(count_of(text, "\ncoarse 4DOF search ("), 1u) << text;
    EXPECT_EQ(count_of(text, "\nICP refinement ("), 1u) << text;
    EXPECT_EQ(text.find("caveat"), std::string::npos) << text;
    EXPECT_EQ(err.str().find("placement"), std::string::npos) << err.str();
    const auto chosen = chosen_refinement(text);
    ASSERT_TRUE(chosen) << text;
    EXPECT_NEAR(std::remainder(chosen->yaw - 20.0, 360.0), 0, 1.0) << text;
    EXPECT_NEAR(chosen->ty, 0.0, 0.05) << text;
    EXPECT_NE(text.find("\nfit: metres = "), std::string::npos) << text;
}

// A 7 x 3 x 5 m furnished room whose capture looks up at the walls and the
// ceiling for its first 45%, with a person-sized box carried through it
// early on: the sampled frames (the first 300 or so of 500) see next to no
// floor, so the cloud's lowest dense height is its ceiling. The search must
// still put the scan where it belongs, and the regression must then find the
// encoding's line.
TEST(ScanPlacement, FoundWhenTheSampledFramesSawLittleFloor) {
    const Capture take({"--room", "7,3,5", "--frames", "500", "--path", "high-first", "--mover-size", "0.5,1.8,0.4",
                        "--mover-leave", "0.4", "--obj", "--obj-yaw", "35", "--obj-offset", "0.8,0,-0.5"});
    Config cfg = take.config();
    cfg.align_range = 2;
    std::ostringstream out, err;
    auto r = run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string text = out.str();
    // The floors' offset (the cloud's ceiling taken for its floor) is wrong;
    // the other heights at which the height profiles match are searched in
    // the same search, and one of them places the scan.
    EXPECT_EQ(count_of(text, "\ncoarse 4DOF search ("), 1u) << text;
    EXPECT_EQ(text.find("caveat"), std::string::npos) << text;
    const auto chosen = chosen_refinement(text);
    ASSERT_TRUE(chosen) << text;
    // The room is nearly symmetric under a half turn about its centre, where
    // the capture starts: either way round is a placement.
    EXPECT_NEAR(std::remainder(chosen->yaw - 35.0, 180.0), 0, 1.0) << text;
    EXPECT_NEAR(chosen->tx, 0.8, 0.05) << text;
    EXPECT_NEAR(chosen->ty, 0.0, 0.05) << text;
    EXPECT_NEAR(chosen->tz, -0.5, 0.05) << text;
    const auto at = text.find("\nfit: metres = ");
    ASSERT_NE(at, std::string::npos) << text;
    double a = 0, b = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "\nfit: metres = %lf * code + %lf", &a, &b), 2);
    EXPECT_NEAR(a / (-5.0 / 219.0), 1.0, 0.02) << text;
    EXPECT_NEAR(b, 5.0 + 80.0 / 219.0, 0.05) << text;
}

// The scan of another room: the search still returns its best placement,
// but the cloud lies mostly off the scan there and the depth samples off the
// fitted line, and the report says so beside the placement and the fit.
TEST(ScanPlacement, AScanOfAnotherRoomIsPlacedWithACaveat) {
    const Capture take({"--no-mover", "--frames", "60"});
    const Capture hall({"--no-mover", "--obj", "--frames", "2", "--room", "12,3.5,6"}, "_hall");
    Config cfg = take.config();
    cfg.scan = hall.at("scan.obj");
    cfg.frames = 8;
    cfg.align_range = 4;
    std::ostringstream out, err;
    auto r = run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string text = out.str();
    ASSERT_TRUE(chosen_refinement(text)) << text;
    EXPECT_NE(text.find("\ncaveat: the placement puts only "), std::string::npos) << text;
    EXPECT_NE(err.str().find("WARNING: the scan's placement puts only "), std::string::npos) << err.str();
}

// A scan far outside the searched range: no pose puts any point at the
// scan's heights, and the report says so instead of listing corners of the
// search as candidates.
TEST(ScanPlacement, NoneFoundIsReportedAsSuch) {
    const Capture take({"--no-mover", "--obj", "--frames", "60", "--obj-offset", "40,0,40"});
    Config cfg = take.config();
    cfg.frames = 8;
    cfg.align_range = 2;
    std::ostringstream out, err;
    auto r = run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string text = out.str();
    EXPECT_NE(text.find(") found no placement: no pose put any point of the cloud at the scan's heights. Rerun with "
                        "--assume-identity if the scan is already in the capture's frame, or with more --frames so "
                        "that the cloud covers more of the room.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("  *0: yaw"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nfit: "), std::string::npos) << text;
    EXPECT_EQ(text.find("ICP refinement"), std::string::npos) << text;
}

}  // namespace
