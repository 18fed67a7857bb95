#include "pipeline/validate_depth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

#include "core/fmt.hpp"
#include "io/corvane_tracking.hpp"
#include "pipeline/build.hpp"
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
    // Nothing drops: no depth is suggested, and the drop was looked for up
    // to the end of the deepest band from 1.5 m on of 2000 pixels or more,
    // kept to the window.
    EXPECT_FALSE(suggested_max_depth({{1.5, 0.9, 5000}}, 0.9));
    EXPECT_FALSE(suggested_max_depth({}, 0.0));
    EXPECT_EQ(drop_checked_to({{1.5, 0.9, 5000}, {1.75, 0.8, 2000}, {2.0, 0.1, 1999}}, 0.25, 4.5), 2.0);
    EXPECT_EQ(drop_checked_to({{4.25, 0.9, 5000}, {4.5, 0.9, 2500}}, 0.25, 4.5), 4.5);
    EXPECT_FALSE(drop_checked_to({{1.25, 0.9, 5000}, {2.0, 0.9, 1999}}, 0.25, 4.5));
}

TEST(Sweep, PeakAtTheGridsEdge) {
    // 25 pairs over 3.8..6.2 m shaped by `f`.
    const auto sweep = [](auto f) {
        std::vector<std::pair<double, double>> p;
        for (int i = 0; i < 25; ++i) p.emplace_back((38 + i) / 10.0, f((38 + i) / 10.0));
        return p;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> pairs;
        int edge;
    };
    const std::vector<Case> cases = {
        {"a peak at 5 m falling both ways", sweep([](double x) { return 0.8 - 0.2 * std::fabs(x - 5.0); }), 0},
        {"rising to the last", sweep([](double x) { return 0.1 * x; }), 1},
        {"falling from the first", sweep([](double x) { return 1.0 - 0.1 * x; }), -1},
        {"a peak one step inside the upper end", sweep([](double x) { return 0.6 - std::fabs(x - 6.1); }), 1},
        {"a peak one step inside the lower end", sweep([](double x) { return 0.6 - std::fabs(x - 3.9); }), -1},
        {"a peak two steps inside the upper end", sweep([](double x) { return 0.6 - std::fabs(x - 6.0); }), 0},
        // Peaking at 6.0 m, but the end agrees within 2% of it: the sweep
        // does not show the agreement falling beyond the peak.
        {"an end nearly as high", sweep([](double x) { return 0.5 - 0.04 * std::fabs(x - 6.0); }), 1},
        {"an end just below 98%", sweep([](double x) { return 0.5 - 0.06 * std::fabs(x - 6.0); }), 0},
        {"flat: the side refine_peak takes", sweep([](double) { return 0.4; }), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peak_edge(c.pairs), c.edge);
    }
}

TEST(Window, CodesItHoldsAndWhenItIsTooNarrow) {
    // 5 m full scale: a video-range code stands for 5/219 m, a full-range
    // one for 5/255 m.
    EXPECT_EQ(window_codes(2.0, 2.02, true), 1u);   // code 147, 2.009 m
    EXPECT_EQ(window_codes(2.0, 2.02, false), 2u);  // codes 153 and 152
    EXPECT_EQ(window_codes(0.3, 4.5, false), 214u);  // codes 26 to 239
    // Codes 1 to 16 all decode to 5 m in video range: one depth.
    EXPECT_EQ(window_codes(4.99, 5.0, true), 1u);
    EXPECT_EQ(window_codes(3.0, 2.0, true), 0u);
    EXPECT_EQ(codes_needed(0.05), 8u);
    EXPECT_EQ(codes_needed(0.1), 16u);
    EXPECT_EQ(codes_needed(0.01), 8u);
    EXPECT_EQ(codes_needed(std::nan("")), 8u);
    struct Case {
        double min_depth, max_depth, voxel;
        bool refused;
    };
    const Case cases[] = {
        {2.0, 2.02, 0.05, true},  {2.0, 2.1, 0.05, true},  {2.0, 2.2, 0.05, false}, {2.0, 2.2, 0.1, true},
        {2.0, 2.4, 0.1, false},   {0.3, 4.5, 0.05, false}, {3.0, 2.0, 0.05, true},  {4.9, 6.0, 0.05, true},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.min_depth = c.min_depth;
        cfg.max_depth = c.max_depth;
        cfg.voxel = c.voxel;
        const auto why = narrow_window(cfg);
        EXPECT_EQ(why.has_value(), c.refused) << c.min_depth << ".." << c.max_depth << " voxel " << c.voxel;
        if (why) {
            EXPECT_NE(why->find("--min-depth"), std::string::npos) << *why;
            EXPECT_NE(why->find("--max-depth"), std::string::npos) << *why;
        }
    }
}

std::size_t count_lines_beginning(const std::string& text, const std::string& head) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.rfind(head, 0) == 0 ? 1 : 0;
    return n;
}

TEST(Judgement, EachCaveatNamesTheRuleThatFired) {
    struct Case {
        const char* name;
        PlacementJudgement j;
        std::vector<std::string> warnings;  // how each warning begins, in order
    };
    const std::vector<Case> cases = {
        // {explained, band, within the band, 5-25 cm, near misses on wide surfaces, largest, beyond, level}
        {"right", {0.97, 0.05, 0.97, 0.02, 0.004, 1.0, 0.0, 0.0}, {}},
        {"little on the scan", {0.559, 0.05, 0.559, 0.3, 0.004, 1.0, 0.0, 0.0},
         {"WARNING: the scan's placement puts only 55.9% of the cloud within 5 cm of the scan, the band its own "
          "depth noise gives (a right placement puts 80% or more there)"}},
        {"a noisy take, little within 5 cm, most within its band", {0.70, 0.081, 0.93, 0.29, 0.0, 0.6, 0.0, 0.0},
         {}},
        {"a noisy take, little within its band", {0.50, 0.081, 0.62, 0.29, 0.0, 0.6, 0.0, 0.0},
         {"WARNING: the scan's placement puts only 62.0% of the cloud within 8.1 cm of the scan"}},
        {"near misses though most is on the scan", {0.933, 0.05, 0.933, 0.05, 0.02, 6.2, 0.0, 0.0},
         {"WARNING: the scan's placement leaves 2.0% of the cloud just off the scan on surfaces of 6 m² or more (5 "
          "to 25 cm, each surface averaged over 15 cm; a right placement leaves 1% or less there), though 93.3% "
          "lies within 5 cm"}},
        {"both", {0.6, 0.05, 0.6, 0.3, 0.05, 8.0, 0.0, 0.0},
         {"WARNING: the scan's placement puts only 60.0%", "WARNING: the scan's placement leaves 5.0% of the cloud "
                                                           "just off the scan"}},
        {"outside the scan's room", {0.9, 0.05, 0.9, 0.05, 0.004, 1.0, 0.05, 0.5},
         {"WARNING: the scan's placement leaves the cloud where a capture of the scanned room could hardly have "
          "seen it: 5.0% of it more than 25 cm outside"}},
        {"outside, but well explained", {0.95, 0.05, 0.95, 0.02, 0.004, 1.0, 0.05, 3.0}, {}},
        {"outside, but well explained within its band", {0.85, 0.07, 0.95, 0.12, 0.004, 1.0, 0.05, 3.0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        EXPECT_EQ(report_judgement(c.j, out, err), static_cast<int>(c.warnings.size()));
        std::vector<std::string> lines;
        std::istringstream in(err.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), c.warnings.size()) << err.str();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(c.warnings[i], 0), 0u) << lines[i];
            EXPECT_TRUE(lines[i].ends_with("rerun with --assume-identity if it is already in the capture's frame."))
                << lines[i];
        }
        // One caveat beside the placement for every warning.
        const std::string caveats = out.str();
        EXPECT_EQ(std::count(caveats.begin(), caveats.end(), '\n'), static_cast<long>(c.warnings.size())) << caveats;
        EXPECT_EQ(count_lines_beginning(caveats, "caveat: "), c.warnings.size()) << caveats;
    }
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
        std::string name = info->name();  // "Case/3" for a case of a table
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("twk_validate_" + name + tag + "_" + std::to_string(::getpid()));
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


// ---- what the report says about the encoding, read back ----

// The text of the line that begins with `head` (after a line feed), without
// its line feed; empty when there is none.
std::string line_of(const std::string& text, const std::string& head) {
    const auto at = text.find("\n" + head);
    if (at == std::string::npos) return "";
    const auto end = text.find('\n', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// The range mode a line names first after `head`: "video-range" or
// "full-range".
std::string mode_after(const std::string& line, const std::string& head) {
    if (line.rfind(head, 0) != 0) return "";
    const std::string rest = line.substr(head.size());
    for (const char* m : {"video-range", "full-range"})
        if (rest.rfind(m, 0) == 0) return m;
    return "";
}

// -1 or +1 when the sweep lines of `mode` say its peak is at the grid's
// lower or upper edge, 0 when they do not, 2 when the mode has no lines.
int sweep_edge(const std::string& text, const std::string& mode) {
    const std::string head = fmt::format("\n{:<12} peak at range_m = ", mode);
    auto at = text.find(head);
    if (at == std::string::npos) return 2;
    int edge = 0;
    // Its lines: the peak line, then those indented by 13 blanks.
    for (auto line = text.find('\n', at + 1); line != std::string::npos && text.compare(line + 1, 13, std::string(13, ' ')) == 0;
         line = text.find('\n', line + 1)) {
        const std::string l = text.substr(line + 1, text.find('\n', line + 1) - line - 1);
        if (l.find("peaks at or near the grid's lower edge") != std::string::npos) edge = -1;
        if (l.find("peaks at or near the grid's upper edge") != std::string::npos) edge = 1;
    }
    return edge;
}

// The bands of the "self-consistency by distance" table.
std::vector<DepthBand> band_table(const std::string& text) {
    std::vector<DepthBand> bands;
    auto at = text.find("\n== self-consistency by distance");
    if (at == std::string::npos) return bands;
    for (auto line = text.find('\n', at + 1); line != std::string::npos; line = text.find('\n', line + 1)) {
        double start = 0, end = 0, pct = 0;
        if (std::sscanf(text.c_str() + line + 1, "  %lf-%lf m %lf%%", &start, &end, &pct) != 3) break;
        const auto px = text.find(" px)", line + 1);
        const auto open = text.rfind('(', px);
        bands.push_back({start, pct / 100.0, std::stoull(text.substr(open + 1, px - open - 1))});
    }
    return bands;
}

// A capture of known encoding: the report names as best the encoding it
// locks, and that is the capture's; it says when the sweep's peak lies at
// the grid's edge (the capture's full scale beyond the grid); its band table
// keeps to the window; and its suggestion names a drop only where a band
// drops below 70% of the plateau, and says "no drop" otherwise.
struct EncodingCase {
    const char* name;
    std::vector<std::string> synth;  // beyond the common small capture
    std::string mode;                // the capture's range mode
    int edge;                        // where the locked sweep's peak lies
    double max_depth = 4.5;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, BestIsLockedEdgeNotedBandsInWindowDropOnlyWhereItDrops) {
    const EncodingCase& c = GetParam();
    std::vector<std::string> args{"--size", "128x96", "--frames", "60", "--no-mover"};
    args.insert(args.end(), c.synth.begin(), c.synth.end());
    const Capture take(args);
    Config cfg = take.config();
    cfg.scan.reset();
    cfg.frames = 12;
    cfg.max_depth = c.max_depth;
    std::ostringstream out, err;
    auto r = run(cfg, out, err);
    const std::string text = out.str();
    ASSERT_TRUE(r) << r.error().report() << "\n" << text;

    const std::string best = mode_after(line_of(text, "best: "), "best: ");
    const std::string locked = mode_after(line_of(text, "locked encoding: "), "locked encoding: ");
    EXPECT_EQ(best, locked) << text;
    EXPECT_EQ(locked, c.mode) << text;

    EXPECT_EQ(sweep_edge(text, c.mode), c.edge) << text;
    const std::string lock_line = line_of(text, "locked encoding: ");
    const char* edge_words[] = {", at or near the grid's lower edge, ", "", ", at or near the grid's upper edge, "};
    if (c.edge != 0) {
        EXPECT_NE(lock_line.find(edge_words[c.edge + 1]), std::string::npos) << lock_line;
    } else {
        EXPECT_EQ(lock_line.find("edge"), std::string::npos) << lock_line;
    }

    const auto bands = band_table(text);
    ASSERT_FALSE(bands.empty()) << text;
    for (const auto& b : bands) {
        EXPECT_GT(b.start + 0.25, cfg.min_depth) << text;
        EXPECT_LE(b.start, cfg.max_depth) << text;
    }

    const std::string plat_line = line_of(text, "plateau agreement ");
    double plat = 0;
    ASSERT_EQ(std::sscanf(plat_line.c_str(), "plateau agreement %lf%%", &plat), 1) << plat_line;
    plat /= 100.0;
    // The first band that drops, from the figures as printed (to a tenth of
    // a percent): a band within that rounding of the threshold before any
    // clear drop leaves the drop undecided here, and only the wording of
    // the rest is checked.
    std::optional<double> drop;
    bool undecided_here = false;
    for (const auto& b : bands) {
        if (!(b.start >= 1.5 && b.pixels >= 2000)) continue;
        if (std::fabs(b.agreement - 0.7 * plat) < 0.0015) {
            undecided_here = true;
            break;
        }
        if (b.agreement < 0.7 * plat) {
            drop = b.start;
            break;
        }
    }
    if (undecided_here) {
        EXPECT_TRUE(plat_line.find("; drops below 70% of it at ") != std::string::npos ||
                    plat_line.find("; no drop") != std::string::npos)
            << plat_line;
    } else if (drop) {
        EXPECT_EQ(plat_line, fmt::format("plateau agreement {:.1}%; drops below 70% of it at {:.2} m -> suggested "
                                         "max_depth",
                                         plat * 100, *drop));
    } else {
        EXPECT_EQ(plat_line.rfind(fmt::format("plateau agreement {:.1}%; no drop", plat * 100), 0), 0u) << plat_line;
        EXPECT_EQ(plat_line.find("suggested max_depth"), std::string::npos) << plat_line;
    }
    if (c.max_depth < 4.5) {
        EXPECT_FALSE(drop) << "the window ends before the capture's drop: " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, Encoding,
    ::testing::Values(
        EncodingCase{"video_3_5", {"--full-scale", "3.5"}, "video-range", -1},
        EncodingCase{"full_3_5", {"--full-range", "--full-scale", "3.5"}, "full-range", -1},
        EncodingCase{"video_5", {}, "video-range", 0},
        EncodingCase{"full_5", {"--full-range"}, "full-range", 0},
        EncodingCase{"video_8", {"--full-scale", "8"}, "video-range", 1},
        EncodingCase{"full_8", {"--full-range", "--full-scale", "8"}, "full-range", 1},
        EncodingCase{"video_3_5_lossy", {"--full-scale", "3.5", "--crf", "28"}, "video-range", -1},
        EncodingCase{"full_8_lossy", {"--full-range", "--full-scale", "8", "--crf", "28"}, "full-range", 1},
        EncodingCase{"video_5_noisy", {"--noise", "0.01"}, "video-range", 0},
        // The window ends at 2.5 m, before the depth at which the capture's
        // agreement drops: nothing drops within it.
        EncodingCase{"video_5_window_to_2_5", {}, "video-range", 0, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

// A window of one or two depth codes cannot tell the range modes apart: the
// check refuses it before sampling, naming both options, and locks nothing.
TEST(ValidateRun, AWindowOfAFewCodesIsInconclusive) {
    const Capture take({"--size", "128x96", "--frames", "20", "--no-mover"});
    Config cfg = take.config();
    cfg.scan.reset();
    cfg.min_depth = 2;
    cfg.max_depth = 2.02;
    std::ostringstream out, err;
    const auto r = run(cfg, out, err);
    ASSERT_FALSE(r.has_value()) << out.str();
    EXPECT_EQ(r.error().message, "the depth check is inconclusive (see the report); nothing was locked");
    const std::string text = out.str();
    EXPECT_NE(text.find("\n\ncheck inconclusive: the depth window from --min-depth 2.00 m to --max-depth 2.02 m "
                        "holds 1 depth code in video range and 2 in full range: too few to tell the range modes "
                        "apart."),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("Widen the window with --min-depth and --max-depth.\nnothing locked: no encoding or "
                               "pose convention was proven\n"))
        << text;
    EXPECT_EQ(text.find("best:"), std::string::npos) << text;
    EXPECT_EQ(text.find("locked encoding"), std::string::npos) << text;
    EXPECT_EQ(text.find("sampled"), std::string::npos) << text;
}

// ---- the placement's share is the cloud's own ----

using Triangle = std::array<Vec3, 3>;

// The distance from p to triangle t (closest point by the triangle's
// regions).
double distance_to(const Vec3& p, const Triangle& t) {
    const auto sub = [](const Vec3& a, const Vec3& b) { return Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    const auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const auto at = [&](const Vec3& o, const Vec3& u, double s, const Vec3& v, double w) {
        return Vec3{o[0] + s * u[0] + w * v[0], o[1] + s * u[1] + w * v[1], o[2] + s * u[2] + w * v[2]};
    };
    const Vec3 &a = t[0], &b = t[1], &c = t[2];
    const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    Vec3 q;
    const Vec3 bp = sub(p, b), cp = sub(p, c);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp), d5 = dot(ab, cp), d6 = dot(ac, cp);
    const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    if (d1 <= 0 && d2 <= 0) q = a;
    else if (d3 >= 0 && d4 <= d3) q = b;
    else if (d6 >= 0 && d5 <= d6) q = c;
    else if (vc <= 0 && d1 >= 0 && d3 <= 0) q = at(a, ab, d1 / (d1 - d3), ac, 0);
    else if (vb <= 0 && d2 >= 0 && d6 <= 0) q = at(a, ab, 0, ac, d2 / (d2 - d6));
    else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        q = at(b, sub(c, b), w, ab, 0);
    } else {
        const double den = 1.0 / (va + vb + vc);
        q = at(a, ab, vb * den, ac, vc * den);
    }
    const Vec3 d = sub(p, q);
    return std::sqrt(dot(d, d));
}

// A noisy capture of the scanned room, placed right: the share the report
// gives the placement is that of the whole cloud, counted here point by
// point against the scan's triangles, not that of one point per voxel, which
// weighs every stray depth alone in its voxel like a voxel of wall. No
// caveat is given.
TEST(ScanPlacement, TheShareIsTheClouds) {
    const Capture take({"--size", "128x96", "--frames", "60", "--no-mover", "--noise", "0.03", "--obj", "--obj-yaw",
                        "20", "--obj-offset", "0.5,0,-0.3"});
    Config cfg = take.config();
    cfg.frames = 8;
    cfg.align_range = 2;
    std::ostringstream out, err;
    auto r = run(cfg, out, err);
    ASSERT_TRUE(r) << r.error().report();
    const std::string text = out.str();
    const auto chosen = chosen_refinement(text);
    ASSERT_TRUE(chosen) << text;
    EXPECT_NEAR(chosen->yaw, 20.0, 1.0) << text;
    const auto line = text.find("\n  *", text.find("\nICP refinement ("));
    const auto at = text.find("explains ", line);
    ASSERT_NE(at, std::string::npos) << text;
    const double reported = std::stod(text.substr(at + 9)) / 100.0;
    EXPECT_EQ(text.find("caveat"), std::string::npos) << text;
    EXPECT_EQ(err.str().find("placement"), std::string::npos) << err.str();

    // The cloud as the report builds it: the sampled frames under the
    // locked interpretation (video range, forward = camera +Z), placed by
    // the chosen pose as printed.
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(cfg.tracking);
    ASSERT_TRUE(tracking);
    align::ClockPairing clock = build::pair_clocks(tracking->samples(), std::nullopt);
    clock.residual = 0;
    auto frames = sample_frames(cfg.depth, *tracking, clock, cfg.frames, cfg.min_baseline);
    ASSERT_TRUE(frames);
    auto scan = load_scan(*cfg.scan);
    ASSERT_TRUE(scan);
    const auto& triangles = scan->second.triangles;
    const double yaw = chosen->yaw * std::numbers::pi / 180.0;
    const double cs = std::cos(yaw), sn = std::sin(yaw);
    std::uint64_t points = 0, near = 0;
    for (const auto& f : *frames)
        for (const Vec3& p : backproject(f, hypotheses()[0], {cfg.min_depth, cfg.max_depth, 0, 255})) {
            const Vec3 q{cs * p[0] + sn * p[2] + chosen->tx, p[1] + chosen->ty, cs * p[2] - sn * p[0] + chosen->tz};
            ++points;
            double d = std::numeric_limits<double>::infinity();
            for (const auto& t : triangles) d = std::min(d, distance_to(q, t));
            if (d <= 0.05) ++near;
        }
    ASSERT_GT(points, 10000u);
    const double counted = static_cast<double>(near) / static_cast<double>(points);
    EXPECT_GT(counted, 0.85) << "the capture's depth noise of 3 cm leaves most points within 5 cm";
    EXPECT_NEAR(reported, counted, 0.015) << text;
}


// Every table keeps to the window given: with the window 1.6 to 2.6 m, the
// bands by distance and the regression's residual bands list no depth
// outside it.
TEST(ScanPlacement, TablesKeepToTheWindow) {
    const Capture take({"--size", "128x96", "--frames", "60", "--no-mover", "--obj"});
    Config cfg = take.config();
    cfg.frames = 12;
    cfg.min_depth = 1.6;
    cfg.max_depth = 2.6;
    cfg.assume_identity = true;
    std::ostringstream out, err;
    auto r = run(cfg, out, err);
    const std::string text = out.str();
    ASSERT_TRUE(r) << r.error().report() << "\n" << text;
    const auto bands = band_table(text);
    ASSERT_FALSE(bands.empty()) << text;
    for (const auto& b : bands) {
        EXPECT_GT(b.start + 0.25, cfg.min_depth) << text;
        EXPECT_LE(b.start, cfg.max_depth) << text;
    }
    const auto at = text.find("\nresidual rms by distance band:\n");
    ASSERT_NE(at, std::string::npos) << text;
    int listed = 0;
    for (auto line = text.find('\n', at + 1); line != std::string::npos; line = text.find('\n', line + 1)) {
        double start = 0, end = 0;
        if (std::sscanf(text.c_str() + line + 1, "  %lf-%lf m  rms", &start, &end) != 2) break;
        ++listed;
        EXPECT_GT(end, cfg.min_depth) << text;
        EXPECT_LE(start, cfg.max_depth) << text;
    }
    EXPECT_GT(listed, 0) << text;
}

}  // namespace
