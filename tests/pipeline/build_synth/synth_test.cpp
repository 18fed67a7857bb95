// The build on a synthetic room whose geometry is known: which voxels it
// keeps, which it removes, what it reports, and what `tarnwick build` writes.
#include "io/ply_writer.hpp"
#include "pipeline/build.hpp"
#include "pipeline/build/fixture.hpp"
#include "pipeline/build/recording_progress.hpp"
#include "pipeline/build_internal.hpp"
#include "pipeline/colour.hpp"
#include "tools/twk_synth/scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using testing_build::quote;
using testing_build::RecordingProgress;
using testing_build::TempDir;

// Must equal the --frames given to the shared take, because judge() and the written-points test
// look up the mover's box for each of these frames.
constexpr std::uint64_t kFrames = 100;

// Writes the log beside `dir`, as "<dir>.log", rather than inside it, so the take folder holds
// only what twk_synth makes.
void synth(const fs::path& dir, const std::string& options) {
    const std::string cmd = quote(std::string(TWK_TOOLS_DIR) + "/twk_synth") + " --out " + quote(dir) + " " +
                            options + " >" + quote(dir.string() + ".log") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Uses the file names twk_synth writes. Every other setting keeps the build's defaults, voxel size
// included.
build::Config config_in(const fs::path& dir, const fs::path& out) {
    build::Config c;
    c.tracking = dir / "tracking.jsonl";
    c.depth = dir / "depth.mp4";
    c.out = out;
    return c;
}

bool has_prefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// One take shared by the tests: 100 frames of the orbiting camera with the
// object that walks through the room and leaves.
class SynthTake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        synth(*tmp_ / "take", "--size 256x192 --frames 100 --timecode 11:00:00:00 --colour");
    }
    static void TearDownTestSuite() { delete tmp_; }
    static fs::path take() { return *tmp_ / "take"; }
    static TempDir* tmp_;
};

TempDir* SynthTake::tmp_ = nullptr;

// Voxel counts from judge(). A voxel counted as static surface must also be more than two voxels
// from every box the mover occupies and seen in at least 10 frames. A voxel counted as mover must
// be more than two voxels from any static surface.
struct Judged {
    std::size_t surface = 0;         // static-surface voxels seen in 10+ frames
    std::size_t surface_static = 0;  // of those, decided static
    std::size_t mover = 0;           // the object's voxels away from static surfaces
    std::size_t mover_static = 0;
};

// Runs set-up, pass 1, and pass 2 with the verdict, without writing any file. Each voxel that
// received votes is then classified by the distance from its centre to the known geometry. Frames
// where box_at gives no box add nothing to `mover_boxes`.
Judged judge(const build::Config& cfg) {
    const synth::Scene scene = synth::Scene::standard(true);
    std::vector<synth::Box> mover_boxes;
    for (std::uint64_t k = 0; k < kFrames; ++k)
        if (auto b = scene.mover->box_at(k, kFrames)) mover_boxes.push_back(*b);

    RecordingProgress rec;
    auto s = build::detail::set_up(cfg, rec);
    EXPECT_TRUE(s.has_value());
    auto p1 = build::detail::run_pass1(*s);
    EXPECT_TRUE(p1.has_value());
    auto v = build::detail::run_pass2_and_verdict(*s, *p1);
    EXPECT_TRUE(v.has_value());

    // Half the voxel's space diagonal (sqrt(3)/2 = 0.866...). Any surface that passes through the
    // voxel lies within this distance of its centre. At a 0.05 m voxel this is about 0.043 m.
    const double half_diagonal = cfg.voxel * 0.8660254037844386;
    Judged j;
    for (const auto key : p1->votes.votes.sorted_keys()) {
        const auto c = types::voxel_centre(key, cfg.voxel);
        double to_mover = std::numeric_limits<double>::infinity();
        for (const auto& b : mover_boxes) {
            // A centre inside a box counts as distance 0, so voxels the object filled are counted
            // too.
            to_mover = std::min(to_mover, synth::contains(b, c) ? 0.0 : synth::distance_to_surface(b, c));
        }
        const double to_static = scene.distance_to_static(c);
        // A voxel is kept as static exactly when the verdict's decision holds its key.
        const bool is_static = v->decision.contains(key);
        if (to_static <= half_diagonal && to_mover > 2 * cfg.voxel && p1->votes.votes.get(key) >= 10) {
            ++j.surface;
            j.surface_static += is_static;
        }
        if (to_mover <= half_diagonal && to_static > 2 * cfg.voxel) {
            ++j.mover;
            j.mover_static += is_static;
        }
    }
    return j;
}

TEST_F(SynthTake, StaticSurfacesKeptAndTheMovingObjectRemoved) {
    auto cfg = config_in(take(), *tmp_ / "unused.ply");
    const Judged j = judge(cfg);
    // The lower bounds make sure both ratios rest on enough voxels to mean something.
    ASSERT_GT(j.surface, 1000u);
    ASSERT_GT(j.mover, 20u);
    EXPECT_GE(static_cast<double>(j.surface_static), 0.99 * static_cast<double>(j.surface))
        << j.surface_static << " of " << j.surface;
    EXPECT_EQ(j.mover_static, 0u) << "of " << j.mover;

    // Without the visibility test the vote count alone keeps the object: the
    // check above is what bites.
    cfg.no_visibility = true;
    const Judged n = judge(cfg);
    EXPECT_GT(n.mover_static, n.mover / 4) << n.mover_static << " of " << n.mover;
}

TEST_F(SynthTake, NotesOfASynchronisedTake) {
    RecordingProgress rec;
    auto cfg = config_in(take(), *tmp_ / "notes.ply");
    auto r = build::run_with(cfg, rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const auto m = rec.messages();
    ASSERT_FALSE(m.empty());
    // Because the timecode pairs the two clocks, the first message is the tracking note and no
    // warning comes before it.
    EXPECT_TRUE(has_prefix(m[0], "N1 tracking: ")) << m[0];  // no warning: the timecode pairs the clocks
    EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](const std::string& s) { return has_prefix(s, "W video and"); }));
    EXPECT_EQ(r->frames, 100u);
    // 1024 header bytes plus 15 bytes for each point reported as written.
    EXPECT_EQ(fs::file_size(cfg.out), 1024 + 15 * r->written);
}

TEST(SynthSetUp, NotesAndWarningsInOrder) {
    struct Case {
        const char* name;
        std::string options;
        std::vector<std::string> first;
        std::string error;
    };
    // Each case lists the prefixes its run's messages must open with, in order. "W" marks a
    // warning and "N1" a level-1 note. A pure time-zone offset of -330 minutes gives no clock
    // warning. A quarter turn is refused before any event, and either the 90° or the 270° message
    // is accepted.
    const std::vector<Case> cases = {
        {"no timecode", "", {"W depth video has no timecode; pinning frame 0 to sample 0", "N1 tracking: "}, ""},
        {"180 degrees",
         "--rotate 180",
         {"N1 depth:    container asks for 180° rotation; applied before back-projection",
          "W depth video has no timecode; pinning frame 0 to sample 0", "N1 tracking: "},
         ""},
        {"a clock offset",
         "--timecode 11:00:00:00 --tracking-lead 0.5",
         {"W video and tracking clocks differ by 0.500 s (12.5 frames) — more than the 2.0 frames a whole-frame "
          "timecode can account for. Check that the depth video and the tracking file are from the same take.",
          "N1 tracking: "},
         ""},
        {"time zone only", "--timecode 11:00:00:00 --utc-offset-minutes -330", {"N1 tracking: "}, ""},
        {"90 degrees", "--rotate 90", {}, "quarter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // A small take with no mover keeps each case quick. Only the container's rotation and
        // clocks differ between cases.
        synth(tmp / "t", "--size 64x48 --frames 16 --no-mover " + c.options);
        RecordingProgress rec;
        auto r = build::run_with(config_in(tmp / "t", tmp / "o.ply"), rec);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().message == build::rotation_refusal("depth video", 90) ||
                        r.error().message == build::rotation_refusal("depth video", 270))
                << r.error().message;
            EXPECT_TRUE(rec.events.empty());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const auto m = rec.messages();
        // Only the opening messages are compared. Any number may follow them.
        ASSERT_GE(m.size(), c.first.size());
        for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_TRUE(has_prefix(m[i], c.first[i])) << m[i];
    }
}

// --- from the shell ---------------------------------------------------------

std::string read_output(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only the exit code is returned. The streams stay in `dir`/stdout and `dir`/stderr for the caller
// to read.
int tarnwick(const fs::path& dir, const std::string& args) {
    const std::string cmd = quote(TARNWICK_BIN) + " " + args + " >" + quote(dir / "stdout") + " 2>" +
                            quote(dir / "stderr") + " </dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST_F(SynthTake, EveryWrittenPointLiesOnStaticGeometry) {
    const fs::path out = *tmp_ / "shell.ply";
    ASSERT_EQ(tarnwick(tmp_->path(), "-q build --tracking " + quote(take() / "tracking.jsonl") + " --depth " +
                                  quote(take() / "depth.mp4") + " -o " + quote(out)),
              0)
        << read_output(*tmp_ / "stderr");
    EXPECT_EQ(read_output(*tmp_ / "stdout"), "");
    auto pts = ply_writer::read_ply(out);
    ASSERT_TRUE(pts.has_value());
    ASSERT_GT(pts->size(), 100'000u);
    EXPECT_EQ(fs::file_size(out), 1024 + 15 * pts->size());
    const synth::Scene scene = synth::Scene::standard(true);
    std::vector<synth::Box> mover_boxes;
    for (std::uint64_t k = 0; k < kFrames; ++k)
        if (auto b = scene.mover->box_at(k, kFrames)) mover_boxes.push_back(*b);
    std::size_t far = 0;
    double worst = 0;
    for (const auto& p : *pts) {
        // Written +Z-up: (x, y, z) of the room became (x, -z, y).
        const synth::Vec3 world{p.x, p.z, -p.y};
        const double d = scene.distance_to_static(world);
        if (d <= 0.015) continue;
        // The only exception the voxel grid allows: the moving object's own
        // surface where it shares a static voxel with the floor or a wall
        // (its foot on the floor), never farther than that voxel reaches.
        ++far;
        worst = std::max(worst, d);
        double to_mover = std::numeric_limits<double>::infinity();
        for (const auto& b : mover_boxes) to_mover = std::min(to_mover, synth::distance_to_surface(b, world));
        ASSERT_LE(to_mover, 0.015) << world[0] << " " << world[1] << " " << world[2];
        // A full voxel diagonal at 0.05 m, about 0.087 m, is the farthest a point on the mover can
        // lie from static geometry while sharing a static voxel.
        ASSERT_LE(d, 0.05 * std::sqrt(3.0)) << world[0] << " " << world[1] << " " << world[2];
    }
    // Such exceptions must stay under 0.1% of all written points.
    EXPECT_LT(static_cast<double>(far), 0.001 * static_cast<double>(pts->size())) << far << ", worst " << worst;
}

TEST_F(SynthTake, CameraVideoGivesEachWallItsColour) {
    const fs::path out = *tmp_ / "rgb.ply";
    ASSERT_EQ(tarnwick(tmp_->path(), "build --y-up --color-by rgb --tracking " + quote(take() / "tracking.jsonl") +
                                  " --depth " + quote(take() / "depth.mp4") + " --video " +
                                  quote(take() / "colour.mp4") + " -o " + quote(out)),
              0)
        << read_output(*tmp_ / "stderr");
    // With 100 depth frames and the synthetic colour video, every frame must pair exactly.
    EXPECT_TRUE(read_output(*tmp_ / "stdout").find("        rgb pairing: 100 matched, 0 unmatched, worst skew 0.0000 s\n") !=
                std::string::npos)
        << read_output(*tmp_ / "stdout");
    auto pts = ply_writer::read_ply(out);
    ASSERT_TRUE(pts.has_value());
    const synth::Scene scene = synth::Scene::standard(false);
    const synth::Box& room = scene.statics[0];
    // For each face of the room: points on it, away from its edges and from
    // the furniture, carry its colour.
    std::array<std::size_t, 6> seen{}, right{};
    for (const auto& p : *pts) {
        // Written with --y-up, so the points are already in room coordinates and no remap is
        // needed.
        const synth::Vec3 w{p.x, p.y, p.z};
        for (int face = 0; face < 6; ++face) {
            // face / 2 picks the axis and face parity picks the plane. Face 3, for example, is the
            // room's maximum-y wall.
            const int axis = face / 2;
            const double plane = face % 2 == 0 ? room.min[axis] : room.max[axis];
            if (std::fabs(w[axis] - plane) > 0.015) continue;
            bool inner = true;
            for (int a = 0; a < 3; ++a) {
                if (a == axis) continue;
                // Points within 15 cm of the face's edges or of any other static box are skipped.
                inner = inner && w[a] > room.min[a] + 0.15 && w[a] < room.max[a] - 0.15;
            }
            for (std::size_t b = 1; b < scene.statics.size(); ++b) {
                inner = inner && synth::distance_to_surface(scene.statics[b], w) > 0.15;
            }
            if (!inner) continue;
            ++seen[static_cast<std::size_t>(face)];
            const auto& want = scene.room_face_colours[static_cast<std::size_t>(face)];
            // Each channel may differ from the face's colour by at most 6 levels.
            const bool close = std::abs(p.red - want[0]) <= 6 && std::abs(p.green - want[1]) <= 6 &&
                               std::abs(p.blue - want[2]) <= 6;
            right[static_cast<std::size_t>(face)] += close;
        }
    }
    for (int face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        if (seen[face] == 0) continue;  // not every face need be in view
        EXPECT_GE(static_cast<double>(right[face]), 0.98 * static_cast<double>(seen[face]))
            << right[face] << " of " << seen[face];
    }
    // At least four faces must have more than 100 inner points, so the check cannot pass on faces
    // that were barely seen.
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](std::size_t n) { return n > 100; }), 4);
}

}  // namespace
