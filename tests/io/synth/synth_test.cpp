// The synthetic-capture generator: its geometry against analytic distances,
// its depth code against the decoder's formula, and the files it writes
// decoded back with the packaged ffmpeg.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/twk_synth/scene.hpp"

namespace {

namespace fs = std::filesystem;
using synth::Vec3;

const std::string kTool = std::string(TWK_TOOLS_DIR) + "/twk_synth";

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("twk_synth_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                 std::to_string(::getpid()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

int run(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Luma planes of every frame of a video, in display orientation, through
// ffmpeg's own decoder (which applies the display matrix).
// A full-range stream needs the scaler told so, or ffmpeg squeezes the
// codes into limited range on the way out.
std::vector<std::vector<std::uint8_t>> decode_luma(const fs::path& video, std::size_t w, std::size_t h,
                                                   bool full_range = false) {
    const fs::path raw = video.parent_path() / "decoded.yuv";
    const std::string keep = full_range ? " -vf scale=in_range=pc:out_range=pc" : "";
    EXPECT_EQ(run("ffmpeg -nostdin -y -loglevel error -i '" + video.string() + "'" + keep +
                  " -f rawvideo -pix_fmt yuv420p '" + raw.string() + "'"),
              0);
    const std::vector<std::uint8_t> all = read_file(raw);
    const std::size_t frame = w * h * 3 / 2;
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t off = 0; off + frame <= all.size(); off += frame)
        out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(off),
                         all.begin() + static_cast<std::ptrdiff_t>(off + w * h));
    EXPECT_EQ(all.size() % frame, 0u);
    return out;
}

// The codes the generator means to write for frame k (display orientation).
std::vector<std::uint8_t> expected_codes(std::uint32_t w, std::uint32_t h, std::uint64_t k,
                                         std::uint64_t frames, int fps, bool mover,
                                         synth::DepthCode code,
                                         synth::PathKind path = synth::PathKind::Orbit) {
    const synth::Scene scene = synth::Scene::standard(mover);
    const types::Intrinsics K = synth::depth_intrinsics(w * 15 / 2, h * 15 / 2, 63.0, w, h);
    const double duration = static_cast<double>(frames) / fps;
    const synth::TrackedPose p = synth::camera_pose(path, static_cast<double>(k) / fps, duration);
    const synth::Rendered r = synth::render(scene, k, frames, *synth::rotation_from(p), p.position, K);
    std::vector<std::uint8_t> out(r.depth.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = code.encode(r.depth[i]);
    return out;
}

std::vector<nlohmann::json> read_jsonl(const fs::path& p) {
    std::ifstream f(p);
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(f, line)) out.push_back(nlohmann::json::parse(line));
    return out;
}

Vec3 vec_of(const nlohmann::json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

// --- geometry ------------------------------------------------------------------

types::Intrinsics small_intrinsics() { return synth::depth_intrinsics(1920, 1440, 63.0, 256, 192); }

TEST(SynthGeometry, CameraLookingStraightDownSeesTheFloorAtItsHeight) {
    // forward = +Y (camera +Z up, so the view is -Y), up = -Z.
    const synth::TrackedPose p{{0.0, 1.25, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, -1.0}};
    const auto R = synth::rotation_from(p);
    ASSERT_TRUE(R);
    // Camera z axis (third column) is the view direction -Y.
    EXPECT_EQ((*R)[2], 0.0);
    EXPECT_EQ((*R)[5], -1.0);
    EXPECT_EQ((*R)[8], 0.0);
    const synth::Rendered r = synth::render(synth::Scene::standard(false), 0, 1, *R, p.position, small_intrinsics());
    for (double d : r.depth) ASSERT_DOUBLE_EQ(d, 1.25);
}

TEST(SynthGeometry, WallDepthMatchesThePlaneIntersection) {
    // Yawed and pitched towards the -z wall: depth along the camera axis to
    // the plane z = -1.5 is (-1.5 - Pz) / dir_z with dir's camera z = 1.
    constexpr double kDeg = 3.14159265358979323846 / 180.0;
    const double yaw = 20 * kDeg, pitch = 10 * kDeg;
    const Vec3 view{std::sin(yaw) * std::cos(pitch), std::sin(pitch), -std::cos(yaw) * std::cos(pitch)};
    const synth::TrackedPose p{{0.3, 1.2, 0.2}, synth::scale(view, -1.0), {0.0, 1.0, 0.0}};
    const auto R = synth::rotation_from(p);
    ASSERT_TRUE(R);
    const types::Intrinsics K = small_intrinsics();
    const synth::Rendered r = synth::render(synth::Scene::standard(false), 0, 1, *R, p.position, K);
    int checked = 0;
    for (std::uint32_t row = 0; row < 192; row += 7)
        for (std::uint32_t col = 0; col < 256; col += 9) {
            // Independent of the renderer: the pixel ray from the intrinsics
            // and the camera axes as columns of R.
            const double xc = (col + 0.5 - K.cx) / K.fx, yc = (row + 0.5 - K.cy) / K.fy;
            Vec3 dir{};
            for (int a = 0; a < 3; ++a) dir[a] = (*R)[3 * a] * xc + (*R)[3 * a + 1] * yc + (*R)[3 * a + 2];
            const double t = (-1.5 - p.position[2]) / dir[2];
            const Vec3 hit = synth::add(p.position, synth::scale(dir, t));
            // Only pixels whose ray meets the open part of that wall.
            if (hit[0] < -1.99 || hit[0] > 1.99 || hit[1] < 0.01 || hit[1] > 2.49) continue;
            if (hit[0] < -0.75 && hit[1] < 0.8) continue;  // behind the table
            ASSERT_NEAR(r.depth[row * 256 + col], t, 1e-12) << col << "," << row;
            ++checked;
        }
    EXPECT_GT(checked, 200);
}

TEST(SynthGeometry, MoverIsThereThenGone) {
    // Camera in front of the mover's first position, looking down -z.
    const synth::Scene scene = synth::Scene::standard(true);
    const synth::TrackedPose p{{-0.35, 0.8, 1.0}, {0.0, 0.0, 1.0}, {0.0, 1.0, 0.0}};
    const auto R = synth::rotation_from(p);
    const types::Intrinsics K = small_intrinsics();
    const std::size_t centre = 96 * 256 + 128;
    const std::uint64_t n = 100;
    // Frame 0: the mover's front face at z = 0.15 + 0.15.
    EXPECT_NEAR(synth::render(scene, 0, n, *R, p.position, K).depth[centre], 1.0 - 0.3, 1e-12);
    ASSERT_EQ(scene.mover->present_frames(n), 55u);
    EXPECT_TRUE(scene.mover->box_at(54, n));
    EXPECT_FALSE(scene.mover->box_at(55, n));
    // After it left: the -z wall.
    EXPECT_NEAR(synth::render(scene, 99, n, *R, p.position, K).depth[centre], 2.5, 1e-12);
}

TEST(SynthGeometry, DistanceToStaticSurfaces) {
    const synth::Scene scene = synth::Scene::standard(true);
    EXPECT_NEAR(scene.distance_to_static({0.0, 0.01, 0.0}), 0.01, 1e-12);   // above the floor
    EXPECT_NEAR(scene.distance_to_static({0.5, 1.5, 0.0}), 1.0, 1e-12);     // below the ceiling
    EXPECT_NEAR(scene.distance_to_static({0.0, 1.25, 0.0}), std::sqrt(0.8 * 0.8 + 0.5 * 0.5 + 0.6 * 0.6),
                1e-12);  // nearest: the table's top corner
    EXPECT_NEAR(scene.distance_to_static({-1.2, 0.76, -1.0}), 0.01, 1e-12); // above the table
    EXPECT_NEAR(scene.distance_to_static({-1.2, 0.7, -1.0}), 0.05, 1e-12);  // inside the table
}

TEST(SynthGeometry, OrbitSeesFromWidelySpreadPlaces) {
    // Positions over a take span more than a metre in both x and z, and
    // every rotation is a proper right-handed basis.
    double minx = 1e9, maxx = -1e9, minz = 1e9, maxz = -1e9;
    for (int k = 0; k < 100; ++k) {
        const auto p = synth::camera_pose(synth::PathKind::Orbit, k / 25.0, 4.0);
        minx = std::min(minx, p.position[0]);
        maxx = std::max(maxx, p.position[0]);
        minz = std::min(minz, p.position[2]);
        maxz = std::max(maxz, p.position[2]);
        const auto R = synth::rotation_from(p);
        ASSERT_TRUE(R);
        const Vec3 x{(*R)[0], (*R)[3], (*R)[6]}, y{(*R)[1], (*R)[4], (*R)[7]}, z{(*R)[2], (*R)[5], (*R)[8]};
        const Vec3 xy = synth::cross(x, y);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(xy[a], z[a], 1e-12);
        // The camera is never inside furniture.
        for (std::size_t b = 1; b < synth::Scene::standard(false).statics.size(); ++b)
            EXPECT_FALSE(synth::contains(synth::Scene::standard(false).statics[b], p.position));
    }
    EXPECT_GT(maxx - minx, 1.0);
    EXPECT_GT(maxz - minz, 1.0);
}

// --- depth code --------------------------------------------------------------------

TEST(SynthDepthCode, DecodesBackWithinHalfAStep) {
    for (const bool full : {false, true})
        for (const double scale : {5.0, 4.0}) {
            const synth::DepthCode c{full, scale};
            // One code step in metres: limited range spreads 255 steps over 219.
            const double step = c.quantum() * (full ? 1.0 : 255.0 / 219.0);
            for (double d = 0.3; d < scale - step; d += 0.0137) {
                const std::uint8_t code = c.encode(d);
                ASSERT_FALSE(c.is_sentinel(code)) << d;
                ASSERT_LE(std::fabs(c.decode(code) - d), step / 2 + 1e-12) << d;
            }
            EXPECT_EQ(c.encode(scale), c.no_depth());
            EXPECT_EQ(c.encode(scale + 1), c.no_depth());
            EXPECT_EQ(c.encode(std::numeric_limits<double>::infinity()), c.no_depth());
            EXPECT_TRUE(c.is_sentinel(c.no_depth()));
        }
}

TEST(SynthDepthCode, AgreesWithTheDecoderFormula) {
    const synth::DepthCode limited{false, 5.0};
    EXPECT_NEAR(limited.decode(17), 4.9771689, 1e-6);
    EXPECT_NEAR(limited.decode(126), 2.4885844, 1e-6);
    EXPECT_NEAR(limited.decode(234), 0.0228310, 1e-6);
    EXPECT_EQ(limited.encode(limited.decode(126)), 126);
    const synth::DepthCode full{true, 5.0};
    EXPECT_EQ(full.encode(1.0), 204);  // 255 - 51
    EXPECT_DOUBLE_EQ(full.decode(204), 1.0);
}

TEST(SynthNoise, SeededStandardNormal) {
    synth::Gaussian a(5), b(5);
    double sum = 0, sum2 = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double x = a.next();
        ASSERT_EQ(x, b.next());
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum2 += x * x;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(std::sqrt(sum2 / n), 1.0, 0.01);
}

// --- the program ---------------------------------------------------------------------

TEST(SynthTool, WritesAConsistentCapture) {
    TempDir dir;
    const std::uint32_t W = 64, H = 48;
    const std::uint64_t N = 12;
    ASSERT_EQ(run(kTool + " --out '" + dir.path().string() +
                  "' --size 64x48 --frames 12 --timecode 18:30:05:05 --colour --obj --obj-yaw 90"
                  " --obj-offset 1,2,3 --keep-raw"),
              0);
    for (const char* f : {"depth.mp4", "tracking.jsonl", "colour.mp4", "scan.obj", "truth.json", "codes.yuv"})
        EXPECT_TRUE(fs::exists(dir.path() / f)) << f;
    EXPECT_FALSE(fs::exists(dir.path() / "colour.yuv"));

    // The video decodes to exactly the codes fed to the encoder, and those
    // are the known scene's.
    const auto raw = read_file(dir.path() / "codes.yuv");
    const auto luma = decode_luma(dir.path() / "depth.mp4", W, H);
    ASSERT_EQ(luma.size(), N);
    ASSERT_EQ(raw.size(), N * W * H * 3 / 2);
    const synth::DepthCode code{false, 5.0};
    for (std::uint64_t k = 0; k < N; ++k) {
        const std::vector<std::uint8_t> fed(raw.begin() + static_cast<std::ptrdiff_t>(k * W * H * 3 / 2),
                                            raw.begin() + static_cast<std::ptrdiff_t>(k * W * H * 3 / 2 + W * H));
        ASSERT_EQ(luma[k], fed) << "frame " << k;
        ASSERT_EQ(luma[k], expected_codes(W, H, k, N, 25, true, code)) << "frame " << k;
    }

    // Tracking: one meta line, then samples every 400,000 ticks from the
    // timecode's instant in UTC (local time 18:30:05 + 5 frames, offset 60
    // minutes), one past the last frame.
    const auto lines = read_jsonl(dir.path() / "tracking.jsonl");
    ASSERT_EQ(lines.size(), 1 + N + 1);
    EXPECT_EQ(lines[0]["com"], "meta");
    EXPECT_EQ(lines[0]["camerawidth"], 480);
    EXPECT_EQ(lines[0]["cameraheight"], 360);
    const std::int64_t first = lines[1]["td"][0]["tstamp"].get<std::int64_t>();
    EXPECT_EQ(first, synth::kBaseDayTicks + (17 * 3600 + 30 * 60 + 5) * 10'000'000LL + 2'000'000);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& td = lines[i]["td"][0];
        EXPECT_EQ(lines[i]["com"], "render");
        EXPECT_EQ(td["tag"], "camera");
        EXPECT_EQ(td["tstamp"].get<std::int64_t>(), first + static_cast<std::int64_t>(i - 1) * 400'000);
        EXPECT_EQ(lines[i]["frmcnt"].get<std::int64_t>(), 999 + static_cast<std::int64_t>(i));
        // "forward" is opposite to the view direction the frame was rendered with.
        const auto p = synth::camera_pose(synth::PathKind::Orbit, (i - 1) / 25.0, N / 25.0);
        EXPECT_EQ(vec_of(td["pose"]), p.position);
        EXPECT_EQ(vec_of(td["forward"]), p.forward);
        EXPECT_EQ(vec_of(td["up"]), p.up);
        EXPECT_EQ(td["xFovDegrees"].get<double>(), 63.0);
        EXPECT_EQ(td["cx"].get<double>(), 240.0);
        EXPECT_EQ(td["cy"].get<double>(), 180.0);
    }

    // The clock pairing rule the build uses lands frame 0 on the first sample.
    {
        const double tc = 18 * 3600 + 30 * 60 + 5 + 5 / 25.0;
        const double t = static_cast<double>(first) / 1e7;
        double tod = std::fmod(t, 86400.0);
        if (tod < 0) tod += 86400.0;
        double d = tc - tod;
        while (d > 50400) d -= 86400;
        while (d <= -43200) d += 86400;
        const double offset = std::round(d / 900) * 900;
        EXPECT_EQ(offset, 3600.0);
        const auto start = static_cast<std::int64_t>(std::round((t + (d - offset)) * 1e7));
        EXPECT_LE(std::llabs(start - first), 8);
    }

    // Ground truth.
    std::ifstream tf(dir.path() / "truth.json");
    const nlohmann::json truth = nlohmann::json::parse(tf);
    EXPECT_EQ(truth["static_boxes"].size(), 4u);
    EXPECT_EQ(truth["static_boxes"][0]["name"], "room");
    EXPECT_EQ(truth["mover"]["present_frames"], synth::Scene::standard(true).mover->present_frames(N));
    EXPECT_EQ(truth["mover"]["boxes"].size(), truth["mover"]["present_frames"].get<std::size_t>());
    EXPECT_EQ(truth["video"]["timecode"], "18:30:05:05");
    EXPECT_EQ(truth["clock"]["frame0_tstamp"], first);
    EXPECT_EQ(truth["obj"]["yaw_deg"], 90.0);

    // OBJ: 4 boxes of 8 corners and 6 quads; yaw 90 maps (x, y, z) to
    // (z + 1, y + 2, -x + 3).
    std::ifstream of(dir.path() / "scan.obj");
    std::string line;
    std::vector<Vec3> v;
    int faces = 0;
    while (std::getline(of, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "v") {
            Vec3 p;
            ls >> p[0] >> p[1] >> p[2];
            v.push_back(p);
        } else if (tag == "f") {
            ++faces;
        }
    }
    ASSERT_EQ(v.size(), 32u);
    EXPECT_EQ(faces, 24);
    // First corner of the room: (-2, 0, -1.5).
    EXPECT_NEAR(v[0][0], -1.5 + 1, 1e-12);
    EXPECT_NEAR(v[0][1], 0 + 2, 1e-12);
    EXPECT_NEAR(v[0][2], 2 + 3, 1e-12);

    // The colour video decodes; its luma is flat inside surfaces.
    const auto colour = decode_luma(dir.path() / "colour.mp4", W, H);
    EXPECT_EQ(colour.size(), N);
}

struct RotateCase {
    int tag;
    std::uint32_t coded_w, coded_h;
};

class SynthRotate : public ::testing::TestWithParam<RotateCase> {};

TEST_P(SynthRotate, DisplayOrientationShowsTheRenderedFrame) {
    TempDir dir;
    const RotateCase c = GetParam();
    ASSERT_EQ(run(kTool + " --out '" + dir.path().string() + "' --size 64x48 --frames 3 --no-mover --rotate " +
                  std::to_string(c.tag)),
              0);
    const auto luma = decode_luma(dir.path() / "depth.mp4", 64, 48);
    ASSERT_EQ(luma.size(), 3u);
    for (std::uint64_t k = 0; k < 3; ++k)
        EXPECT_EQ(luma[k], expected_codes(64, 48, k, 3, 25, false, synth::DepthCode{})) << "frame " << k;
    std::ifstream tf(dir.path() / "truth.json");
    const nlohmann::json truth = nlohmann::json::parse(tf);
    EXPECT_EQ(truth["video"]["coded_width"], c.coded_w);
    EXPECT_EQ(truth["video"]["coded_height"], c.coded_h);
}

INSTANTIATE_TEST_SUITE_P(Tags, SynthRotate,
                         ::testing::Values(RotateCase{90, 48, 64}, RotateCase{180, 64, 48},
                                           RotateCase{270, 48, 64}),
                         [](const auto& info) { return "rotate" + std::to_string(info.param.tag); });

TEST(SynthTool, FullRangeHevcAndStillPath) {
    TempDir dir;
    ASSERT_EQ(run(kTool + " --out '" + dir.path().string() +
                  "' --size 64x48 --frames 4 --full-range --full-scale 4 --hevc --path still"),
              0);
    ASSERT_TRUE(fs::exists(dir.path() / "depth.mov"));
    const auto luma = decode_luma(dir.path() / "depth.mov", 64, 48, true);
    ASSERT_EQ(luma.size(), 4u);
    for (std::uint64_t k = 0; k < 4; ++k)
        EXPECT_EQ(luma[k], expected_codes(64, 48, k, 4, 25, true, synth::DepthCode{true, 4.0},
                                          synth::PathKind::Still))
            << "frame " << k;
    // Without a timecode the tracking starts at the default instant.
    const auto lines = read_jsonl(dir.path() / "tracking.jsonl");
    EXPECT_EQ(lines[1]["td"][0]["tstamp"].get<std::int64_t>(),
              synth::kBaseDayTicks + synth::kDefaultStartSeconds * 10'000'000LL);
}

TEST(SynthTool, TrackingLeadAndRate) {
    TempDir dir;
    ASSERT_EQ(run(kTool + " --out '" + dir.path().string() +
                  "' --size 64x48 --frames 5 --tracking-lead 0.5 --tracking-rate 50"),
              0);
    const auto lines = read_jsonl(dir.path() / "tracking.jsonl");
    const std::int64_t frame0 = synth::kBaseDayTicks + synth::kDefaultStartSeconds * 10'000'000LL;
    EXPECT_EQ(lines[1]["td"][0]["tstamp"].get<std::int64_t>(), frame0 - 5'000'000);
    EXPECT_EQ(lines[2]["td"][0]["tstamp"].get<std::int64_t>(), frame0 - 5'000'000 + 200'000);
    // The last sample lies past the last frame (frame 4 at 0.16 s).
    EXPECT_GT(lines.back()["td"][0]["tstamp"].get<std::int64_t>(), frame0 + 1'600'000);
}

TEST(SynthTool, LossyEncodingDriftsOnlyALittle) {
    TempDir dir;
    ASSERT_EQ(run(kTool + " --out '" + dir.path().string() + "' --size 64x48 --frames 4 --crf 28 --keep-raw"), 0);
    const auto raw = read_file(dir.path() / "codes.yuv");
    const auto luma = decode_luma(dir.path() / "depth.mp4", 64, 48);
    ASSERT_EQ(luma.size(), 4u);
    std::size_t differ = 0;
    double total = 0;
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 64 * 48; ++i) {
            const int d = std::abs(int(luma[k][i]) - int(raw[k * 64 * 48 * 3 / 2 + i]));
            differ += d > 0;
            total += d;
        }
    EXPECT_GT(differ, 0u);
    EXPECT_LT(total / (4 * 64 * 48), 3.0);
}

TEST(SynthTool, NoiseAndAMoverThatStays) {
    TempDir dir;
    ASSERT_EQ(run(kTool + " --out '" + dir.path().string() +
                  "' --size 64x48 --frames 4 --noise 0.03 --mover-leave 1 --keep-raw"),
              0);
    const auto raw = read_file(dir.path() / "codes.yuv");
    std::size_t differ = 0;
    double total = 0;
    // Frames 0 to 2 (before 55% of the take) show the mover either way.
    for (std::uint64_t k = 0; k < 3; ++k) {
        const auto clean = expected_codes(64, 48, k, 4, 25, true, synth::DepthCode{});
        for (std::size_t i = 0; i < clean.size(); ++i) {
            const int d = std::abs(int(raw[k * 64 * 48 * 3 / 2 + i]) - int(clean[i]));
            differ += d > 0;
            total += d;
        }
    }
    // 3 cm is about 1.3 code steps: most codes move, by a step or two.
    EXPECT_GT(differ, 3u * 64 * 48 / 2);
    EXPECT_LT(total / (3 * 64 * 48), 3.0);
    std::ifstream tf(dir.path() / "truth.json");
    const nlohmann::json truth = nlohmann::json::parse(tf);
    EXPECT_EQ(truth["mover"]["present_frames"], 4);
    EXPECT_EQ(truth["depth_code"]["noise_sd_m"], 0.03);
}

TEST(SynthTool, UsageAndWriteErrors) {
    TempDir dir;
    const std::string out = " --out '" + dir.path().string() + "'";
    EXPECT_EQ(run(kTool + " --help"), 0);
    EXPECT_EQ(run(kTool), 2);
    EXPECT_EQ(run(kTool + out + " --size 65x48"), 2);
    EXPECT_EQ(run(kTool + out + " --frames 0"), 2);
    EXPECT_EQ(run(kTool + out + " --rotate 45"), 2);
    EXPECT_EQ(run(kTool + out + " --timecode 10:00:00:25"), 2);
    EXPECT_EQ(run(kTool + out + " --bogus"), 2);
    EXPECT_EQ(run(kTool + out + " --frames"), 2);
    EXPECT_EQ(run(kTool + out + " --crf 20 --hevc"), 2);
    EXPECT_EQ(run(kTool + out + " --obj-offset 1,2"), 2);
    EXPECT_EQ(run(kTool + out + " --mover-leave 0"), 2);
    EXPECT_EQ(run(kTool + out + " --noise -1"), 2);
    EXPECT_EQ(run(kTool + out + " --room 3.9,2.5,3"), 2);  // the furniture would stand outside
    EXPECT_EQ(run(kTool + out + " --room 7,3"), 2);
    EXPECT_EQ(run(kTool + out + " --room 7,1.9,5"), 2);
    EXPECT_EQ(run(kTool + out + " --path upward"), 2);
    // A file where the folder should be.
    std::ofstream(dir.path() / "file") << "x";
    const std::string msg_file = (dir.path() / "msg").string();
    const int rc = std::system((kTool + " --out '" + (dir.path() / "file" / "sub").string() + "' --frames 1 2>'" +
                                msg_file + "'")
                                   .c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    std::ifstream mf(msg_file);
    const std::string msg((std::istreambuf_iterator<char>(mf)), {});
    EXPECT_NE(msg.find("file/sub"), std::string::npos) << msg;
}

// A larger room keeps the furniture where it stands and the floor at 0;
// the scan and the truth describe the same room.
TEST(SynthTool, RoomOfAnotherSize) {
    const synth::Scene scene = synth::Scene::standard(false, {7, 3, 5});
    EXPECT_EQ(scene.statics[0].min, (Vec3{-3.5, 0.0, -2.5}));
    EXPECT_EQ(scene.statics[0].max, (Vec3{3.5, 3.0, 2.5}));
    const synth::Scene standard = synth::Scene::standard(false);
    EXPECT_EQ(standard.statics[0].min, (Vec3{-2.0, 0.0, -1.5}));
    EXPECT_EQ(standard.statics[0].max, (Vec3{2.0, 2.5, 1.5}));
    for (std::size_t b = 1; b < scene.statics.size(); ++b) {
        EXPECT_EQ(scene.statics[b].min, standard.statics[b].min);
        EXPECT_EQ(scene.statics[b].max, standard.statics[b].max);
    }
    TempDir dir;
    ASSERT_EQ(run(kTool + " --out '" + dir.path().string() +
                  "' --size 64x48 --frames 3 --no-mover --room 7,3,5 --path high-first --obj"),
              0);
    std::ifstream tf(dir.path() / "truth.json");
    const nlohmann::json truth = nlohmann::json::parse(tf);
    EXPECT_EQ(truth["static_boxes"][0]["min"], nlohmann::json({-3.5, 0.0, -2.5}));
    EXPECT_EQ(truth["static_boxes"][0]["max"], nlohmann::json({3.5, 3.0, 2.5}));
    EXPECT_EQ(truth["camera"]["path"], "high-first");
    std::ifstream obj(dir.path() / "scan.obj");
    std::string line;
    double lo = 1e9, hi = -1e9;
    while (std::getline(obj, line))
        if (line.rfind("v ", 0) == 0) {
            double x = 0, y = 0, z = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "v %lf %lf %lf", &x, &y, &z), 3);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    EXPECT_EQ(lo, -3.5);
    EXPECT_EQ(hi, 3.5);
}

// The high-first path looks up at the walls and the ceiling for the first
// 45% of the take, seeing next to no floor, and down at the floor from 55% on.
TEST(SynthGeometry, HighFirstPathSeesLittleFloorEarlyAndMuchLater) {
    const synth::Scene scene = synth::Scene::standard(false, {7, 3, 5});
    const types::Intrinsics K = synth::depth_intrinsics(480, 360, 63.0, 64, 48);
    auto floor_share = [&](double t) {
        const auto p = synth::camera_pose(synth::PathKind::HighFirst, t, 20.0);
        const auto R = synth::rotation_from(p);
        EXPECT_TRUE(R);
        const synth::Rendered r = synth::render(scene, 0, 1, *R, p.position, K);
        std::size_t floor = 0;
        EXPECT_EQ(r.depth.size(), std::size_t{K.width} * K.height);
        for (std::uint32_t row = 0; row < K.height; ++row)
            for (std::uint32_t col = 0; col < K.width; ++col) {
                const synth::Hit h = synth::cast(scene.statics, p.position, synth::pixel_ray(*R, K, col, row));
                floor += h.box == 0 && h.face == 2;
            }
        return static_cast<double>(floor) / (K.width * K.height);
    };
    for (double t = 0; t < 0.45 * 20; t += 0.4) EXPECT_LT(floor_share(t), 0.02) << t;
    double later = 0;
    int n = 0;
    for (double t = 0.55 * 20; t < 20; t += 0.4, ++n) later += floor_share(t);
    EXPECT_GT(later / n, 0.2);
    // The positions are the orbit's.
    for (double t : {0.0, 3.3, 12.1}) {
        const auto a = synth::camera_pose(synth::PathKind::HighFirst, t, 20.0);
        const auto b = synth::camera_pose(synth::PathKind::Orbit, t, 20.0);
        EXPECT_EQ(a.position, b.position);
    }
}

}  // namespace
