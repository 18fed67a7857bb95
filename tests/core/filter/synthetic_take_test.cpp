// The filter on a whole synthetic take: depth frames of the known room with
// an object that stands in it for the first half and then leaves, quantised
// by the 8-bit depth code, back-projected and voted on as the build does.
// The object's voxels must go and the room's must stay.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/filter.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

constexpr std::uint32_t kW = 128, kH = 96;
constexpr std::uint64_t kFrames = 100;
constexpr int kFps = 25;
constexpr double kNear = 0.3, kFar = 4.0;

struct Frame {
    types::CameraSample sample;
    types::DepthFrame depth;
};

// Frame k as the build sees it after decoding: metres from the 8-bit code,
// valid where the code is no sentinel and the depth is within the window.
Frame frame(const synth::Scene& scene, std::uint64_t k, const types::Intrinsics& K) {
    const synth::DepthCode code{false, 5.0};
    const double duration = static_cast<double>(kFrames) / kFps;
    const synth::TrackedPose p = synth::camera_pose(synth::PathKind::Orbit, static_cast<double>(k) / kFps, duration);
    Frame f;
    f.sample.rotation = *synth::rotation_from(p);
    f.sample.position = p.position;
    f.sample.intrinsics = K;
    const synth::Rendered r = synth::render(scene, k, kFrames, f.sample.rotation, p.position, K);
    f.depth.width = kW;
    f.depth.height = kH;
    f.depth.depth.resize(r.depth.size());
    f.depth.valid.resize(r.depth.size());
    for (std::size_t i = 0; i < r.depth.size(); ++i) {
        const std::uint8_t c = code.encode(r.depth[i]);
        const double d = code.decode(c);
        f.depth.depth[i] = static_cast<float>(d);
        f.depth.valid[i] = !code.is_sentinel(c) && d >= kNear && d <= kFar;
    }
    return f;
}

// Keys of the frame's valid pixels, back-projected through pixel centres.
void frame_keys(const Frame& f, double voxel, std::vector<std::uint64_t>& keys) {
    const auto& R = f.sample.rotation;
    const auto& P = f.sample.position;
    const auto& K = f.sample.intrinsics;
    keys.clear();
    for (std::uint32_t row = 0; row < kH; ++row)
        for (std::uint32_t col = 0; col < kW; ++col) {
            const std::size_t i = row * kW + col;
            if (f.depth.valid[i] != 1) continue;
            const double d = f.depth.depth[i];
            const double xc = (col + 0.5 - K.cx) / K.fx * d, yc = (row + 0.5 - K.cy) / K.fy * d;
            const std::array<double, 3> w{P[0] + R[0] * xc + R[1] * yc + R[2] * d,
                                          P[1] + R[3] * xc + R[4] * yc + R[5] * d,
                                          P[2] + R[6] * xc + R[7] * yc + R[8] * d};
            if (auto k = types::voxel_key(w, voxel)) keys.push_back(*k);
        }
}

TEST(SyntheticTake, MoverIsRemovedAndTheRoomStays) {
    const synth::Scene scene = synth::Scene::standard(true);
    const types::Intrinsics K = synth::depth_intrinsics(kW * 15 / 2, kH * 15 / 2, 63.0, kW, kH);

    filter::FilterParams params;
    params.voxel = 0.05;
    params.fps = kFps;
    const double q = 1.0 / (255.0 / 5.0);
    params.occlusion_tau = std::max(2 * params.voxel, 2 * q);
    params.observation_tau = q + params.voxel * 0.8660254037844386;
    params.ratio_min = 0.5;
    params.k_min = 5;

    std::vector<Frame> frames;
    for (std::uint64_t k = 0; k < kFrames; ++k) frames.push_back(frame(scene, k, K));

    filter::OccupancyVotes votes(params.voxel);
    for (const Frame& f : frames) {
        frame_keys(f, params.voxel, votes.keys);
        votes.count_frame_keys();
        ++votes.frames;
    }
    const filter::VoxelCentres vc = votes.centres();
    filter::VisibilityTable table(vc.keys.size());
    for (const Frame& f : frames)
        table.accumulate(vc.centres, filter::FrameView{f.sample, K, f.depth, kNear, kFar}, params);
    const filter::FilterDecision d = filter::decide(votes, &table, params);

    // Sort the occupied voxels into the mover's (well inside where it stood,
    // away from every static surface) and the room's (on a static surface,
    // away from where the mover ever was).
    std::size_t mover = 0, mover_kept = 0, room = 0, room_kept = 0;
    for (std::size_t j = 0; j < vc.keys.size(); ++j) {
        const auto& c = vc.centres[j];
        double to_mover = 1e9;
        for (std::uint64_t k = 0; k < kFrames; ++k)
            if (auto b = scene.mover->box_at(k, kFrames)) to_mover = std::min(to_mover, synth::distance_to_surface(*b, c));
        const double to_static = scene.distance_to_static(c);
        const bool kept = d.contains(vc.keys[j]);
        if (to_mover < 0.05 && to_static > 0.15) {
            ++mover;
            mover_kept += kept;
        } else if (to_static < 0.0433 && to_mover > 0.15) {
            ++room;
            room_kept += kept;
        }
    }
    ASSERT_GT(mover, 100u);
    ASSERT_GT(room, 1000u);
    EXPECT_LE(mover_kept, mover / 50) << mover_kept << " of " << mover << " mover voxels kept";
    EXPECT_GE(room_kept, room * 9 / 10) << room_kept << " of " << room << " room voxels kept";
    EXPECT_GT(d.counts.by_ratio, d.counts.total / 2);
    EXPECT_EQ(d.counts.by_ratio + d.counts.by_count, d.counts.total);
    EXPECT_EQ(table.frames, kFrames);
}

}  // namespace
