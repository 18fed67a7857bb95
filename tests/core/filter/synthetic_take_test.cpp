// The filter on a whole synthetic take: depth frames of the known room with
// an object that stands in it for a while and then leaves, quantised by the
// 8-bit depth code, back-projected and voted on as the build does. The
// object's voxels must go and the room's must stay.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/filter.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

constexpr std::uint32_t kW = 128, kH = 96;
constexpr std::uint64_t kFrames = 100;
constexpr int kFps = 25;
constexpr double kNear = 0.3, kFar = 4.0;

// The build's tolerances for a 5 cm voxel and a 5 m code.
filter::FilterParams build_params() {
    filter::FilterParams params;
    params.voxel = 0.05;
    params.fps = kFps;
    const double q = 1.0 / (255.0 / 5.0);
    params.occlusion_tau = std::max(2 * params.voxel, 2 * q);
    params.observation_tau = q + params.voxel * 0.8660254037844386;
    params.ratio_min = 0.5;
    params.k_min = 5;
    return params;
}

struct Frame {
    types::CameraSample sample;
    types::DepthFrame depth;
};

// Frame k as the build sees it after decoding: metres from the 8-bit code,
// valid where the code is no sentinel and the depth is within the window;
// with `noise`, seeded Gaussian noise of that many metres first.
Frame frame(const synth::Scene& scene, std::uint64_t k, const types::Intrinsics& K, double noise = 0.0) {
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
    synth::Gaussian gauss(1000 + k);
    for (std::size_t i = 0; i < r.depth.size(); ++i) {
        const double n = noise * gauss.next();
        const std::uint8_t c = code.encode(r.depth[i] + n);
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

    const filter::FilterParams params = build_params();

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

// An object that stands still for most of the take and then leaves: the
// frames from while it stood outnumber those that see through its place
// afterwards, so the ratio keeps much of it; the frames since the last one
// that hit each of its voxels, which all see through them, remove it. No
// voxel of the room's surfaces is removed that way, noisy depth or not.
TEST(SyntheticTake, WhatStoodStillAndThenLeftIsRemovedAndNoRoomVoxelWithIt) {
    struct Case {
        const char* name;
        double leave;
        double noise;
        synth::Vec3 room;
        std::size_t kept_by_ratio_at_least;  // mover voxels the ratio alone keeps
    };
    const Case cases[] = {
        {"leaves at 80%", 0.80, 0.0, synth::Scene::kDefaultRoom, 20},
        {"leaves at 70%, noisy", 0.70, 0.01, synth::Scene::kDefaultRoom, 10},
        {"leaves at 75%, larger room", 0.75, 0.0, {6.0, 3.0, 5.0}, 10},
        {"leaves at 55%", 0.55, 0.005, synth::Scene::kDefaultRoom, 0},
    };
    const types::Intrinsics K = synth::depth_intrinsics(kW * 15 / 2, kH * 15 / 2, 63.0, kW, kH);
    const filter::FilterParams params = build_params();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        synth::Scene scene = synth::Scene::standard(true, c.room);
        scene.mover->leave = c.leave;
        std::vector<Frame> frames;
        for (std::uint64_t k = 0; k < kFrames; ++k) frames.push_back(frame(scene, k, K, c.noise));

        filter::OccupancyVotes votes(params.voxel);
        for (std::uint64_t k = 0; k < kFrames; ++k) {
            frame_keys(frames[k], params.voxel, votes.keys);
            votes.count_frame_keys(static_cast<std::uint32_t>(k + 1));
            ++votes.frames;
        }
        const filter::VoxelCentres vc = votes.centres();
        filter::VisibilityTable table(vc.last_hit);
        // Codes past the window reach 4.98 m (code 17); "nothing within 5 m"
        // (code 16) decodes to 5 m and is no reading.
        const double far_reading = static_cast<float>(synth::DepthCode{false, 5.0}.decode(17));
        for (std::uint64_t k = 0; k < kFrames; ++k)
            table.accumulate(vc.centres,
                             filter::FrameView{frames[k].sample, K, frames[k].depth, kNear, kFar,
                                               static_cast<std::uint32_t>(k + 1), far_reading},
                             params);
        const filter::FilterDecision d = filter::decide(votes, &table, params);
        filter::VisibilityTable ratio_only = table;
        std::fill(ratio_only.through.begin(), ratio_only.through.end(), 0);
        std::fill(ratio_only.wide.begin(), ratio_only.wide.end(), 0);
        const filter::FilterDecision r = filter::decide(votes, &ratio_only, params);
        EXPECT_EQ(r.counts.vacated, 0u);
        EXPECT_EQ(d.counts.is_static + d.counts.vacated, r.counts.is_static);

        const synth::Box last = *scene.mover->box_at(scene.mover->present_frames(kFrames) - 1, kFrames);
        std::size_t mover = 0, mover_kept = 0, mover_ratio_kept = 0, room = 0, room_vacated = 0;
        for (std::size_t j = 0; j < vc.keys.size(); ++j) {
            const auto& ce = vc.centres[j];
            const double to_static = scene.distance_to_static(ce);
            const bool kept = d.contains(vc.keys[j]);
            const bool ratio_kept = r.contains(vc.keys[j]);
            const double to_last = synth::contains(last, ce) ? 0.0 : synth::distance_to_surface(last, ce);
            if (to_last < 0.05 && to_static > 0.15 && ce[1] > 0.1) {
                ++mover;
                mover_kept += kept;
                mover_ratio_kept += ratio_kept;
            }
            double to_mover = 1e9;
            for (std::uint64_t k = 0; k < kFrames; ++k)
                if (auto b = scene.mover->box_at(k, kFrames))
                    to_mover = std::min(to_mover, synth::distance_to_surface(*b, ce));
            if (to_static < 0.0433 && to_mover > 0.15) {
                ++room;
                room_vacated += ratio_kept && !kept;
            }

        }
        ASSERT_GT(mover, 50u);
        ASSERT_GT(room, 1000u);
        EXPECT_GE(mover_ratio_kept, c.kept_by_ratio_at_least) << "of " << mover;
        EXPECT_LE(mover_kept, mover / 50) << "of " << mover << " where it last stood (" << mover_ratio_kept
                                          << " by the ratio alone)";
        // The one room voxel that may go: a sliver above the bench's corner,
        // whose centre lies in the free space 3.5 cm off both edges and which
        // only quantised depth ever put points in (3 or 4 frames).
        EXPECT_LE(room_vacated, 1u) << "of " << room << " room voxels removed as seen through";
        EXPECT_EQ(table.frames, kFrames);
    }
}

}  // namespace
