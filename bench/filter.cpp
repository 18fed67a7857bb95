// Speed of the voxel filter's hot loops: the per-frame visibility test over
// every occupied voxel, and the pass-1 vote counting. Run by hand:
//   build/bench/bench_filter
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "core/filter.hpp"
#include "tools/twk_synth/scene.hpp"

namespace {

constexpr std::uint32_t kW = 256, kH = 192;

struct Take {
    std::vector<types::CameraSample> samples;
    std::vector<types::DepthFrame> frames;
    types::Intrinsics K;
    filter::OccupancyVotes votes{0.02};
    filter::VoxelCentres centres;
};

// A synthetic take of n frames, voted on like pass 1 does.
const Take& take(std::uint64_t n) {
    static Take t = [n] {
        Take t;
        const synth::Scene scene = synth::Scene::standard(true);
        const synth::DepthCode code;
        t.K = synth::depth_intrinsics(1920, 1440, 63.0, kW, kH);
        for (std::uint64_t k = 0; k < n; ++k) {
            const auto p = synth::camera_pose(synth::PathKind::Orbit, k / 25.0, n / 25.0);
            types::CameraSample s;
            s.rotation = *synth::rotation_from(p);
            s.position = p.position;
            const synth::Rendered r = synth::render(scene, k, n, s.rotation, p.position, t.K);
            types::DepthFrame f;
            f.width = kW;
            f.height = kH;
            for (double d : r.depth) {
                const auto c = code.encode(d);
                f.depth.push_back(static_cast<float>(code.decode(c)));
                f.valid.push_back(!code.is_sentinel(c));
            }
            // Back-project into the votes.
            t.votes.keys.clear();
            for (std::uint32_t row = 0; row < kH; ++row)
                for (std::uint32_t col = 0; col < kW; ++col) {
                    const std::size_t i = row * kW + col;
                    if (!f.valid[i]) continue;
                    const double d = f.depth[i];
                    const double xc = (col + 0.5 - t.K.cx) / t.K.fx * d, yc = (row + 0.5 - t.K.cy) / t.K.fy * d;
                    const auto& R = s.rotation;
                    const std::array<double, 3> w{p.position[0] + R[0] * xc + R[1] * yc + R[2] * d,
                                                  p.position[1] + R[3] * xc + R[4] * yc + R[5] * d,
                                                  p.position[2] + R[6] * xc + R[7] * yc + R[8] * d};
                    if (auto key = types::voxel_key(w, 0.02)) t.votes.keys.push_back(*key);
                }
            // Stamped as pass 1 does, so that the frames after a voxel's last
            // hit can count what they saw through.
            t.votes.count_frame_keys(static_cast<std::uint32_t>(k + 1));
            ++t.votes.frames;
            t.samples.push_back(s);
            t.frames.push_back(std::move(f));
        }
        t.centres = t.votes.centres();
        return t;
    }();
    return t;
}

void BM_Accumulate(benchmark::State& state) {
    const Take& t = take(50);
    filter::FilterParams params;
    params.voxel = 0.02;
    params.occlusion_tau = 0.04;
    params.observation_tau = 0.037;
    filter::VisibilityTable table(t.centres.keys.size());
    std::size_t k = 0;
    for (auto _ : state) {
        table.accumulate(t.centres.centres, filter::FrameView{t.samples[k], t.K, t.frames[k], 0.3, 4.0}, params);
        k = (k + 1) % t.frames.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.centres.keys.size()));
    state.counters["voxels"] = static_cast<double>(t.centres.keys.size());
}
BENCHMARK(BM_Accumulate)->Unit(benchmark::kMillisecond);

// The same with the frames' places in the take known, as in a build: the
// frames after the mover has left see through where it stood, and each of
// those is checked around the centre's ray and counted. Each pass over the
// take starts from the table pass 1 leaves.
void BM_AccumulateSeeThrough(benchmark::State& state) {
    const Take& t = take(50);
    filter::FilterParams params;
    params.voxel = 0.02;
    params.occlusion_tau = 0.04;
    params.observation_tau = 0.037;
    filter::VisibilityTable table(t.centres.last_hit);
    std::size_t k = 0;
    std::uint64_t through = 0;  // see-throughs counted over one pass of the take
    for (auto _ : state) {
        table.accumulate(t.centres.centres,
                         filter::FrameView{t.samples[k], t.K, t.frames[k], 0.3, 4.0,
                                           static_cast<std::uint32_t>(k + 1)},
                         params);
        k = (k + 1) % t.frames.size();
        if (k == 0) {
            state.PauseTiming();
            through = 0;
            for (std::uint16_t c : table.through) through += c;
            table = filter::VisibilityTable(t.centres.last_hit);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.centres.keys.size()));
    state.counters["voxels"] = static_cast<double>(t.centres.keys.size());
    state.counters["seen_through"] = static_cast<double>(through);
}
BENCHMARK(BM_AccumulateSeeThrough)->Unit(benchmark::kMillisecond);

void BM_VoteCounting(benchmark::State& state) {
    // One frame's worth of distinct keys (about 20,000) added to a map that
    // already holds a million voxels.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    filter::OccupancyVotes votes(0.02);
    for (int i = 0; i < 1'000'000; ++i) votes.votes.add(*types::voxel_key({u(rng), u(rng), u(rng)}, 0.02));
    std::vector<std::uint64_t> frame;
    for (int i = 0; i < 20'000; ++i) frame.push_back(*types::voxel_key({u(rng), u(rng), u(rng)}, 0.02));
    for (auto _ : state) {
        votes.keys = frame;
        votes.count_frame_keys();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_VoteCounting)->Unit(benchmark::kMicrosecond);

void BM_VoteMapUpdate(benchmark::State& state) {
    // The map updates alone: 20,000 distinct keys, half of them new to a map
    // of a million voxels, one at a time or fetched ahead.
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    filter::VoteMap base;
    for (int i = 0; i < 1'000'000; ++i) base.add(*types::voxel_key({u(rng), u(rng), u(rng)}, 0.02));
    std::vector<std::uint64_t> keys = base.sorted_keys();
    std::shuffle(keys.begin(), keys.end(), rng);
    keys.resize(10'000);
    for (int i = 0; i < 10'000; ++i) keys.push_back(*types::voxel_key({u(rng), u(rng), u(rng)}, 0.02));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const bool ahead = state.range(0) != 0;
    filter::VoteMap m = base;
    for (auto _ : state) {
        if (ahead)
            m.add_each(keys);
        else
            for (std::uint64_t k : keys) m.add(k);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_VoteMapUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Decide(benchmark::State& state) {
    const Take& t = take(50);
    filter::FilterParams params;
    params.voxel = 0.02;
    filter::VisibilityTable table(t.centres.keys.size());
    for (auto _ : state) benchmark::DoNotOptimize(filter::decide(t.votes, &table, params));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.centres.keys.size()));
}
BENCHMARK(BM_Decide)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
