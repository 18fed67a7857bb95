// Speed of the whole static-cloud build on a 1,800-frame 256 x 192 take,
// pass by pass, against the ffmpeg command decoding the same depth video to
// nothing (each pass decodes the whole video once, so a pass can never be
// faster than that decode). Run by hand:
//   build/bench/bench_build
// Peak memory of the program on the same take: bench/build_memory.sh.
// The take is generated on first use with the twk_synth tool of the same
// build folder, into the system's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "pipeline/build.hpp"

namespace {

namespace fs = std::filesystem;

fs::path build_folder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fs::current_path();
    return fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path().parent_path();
}

const fs::path& take() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "twk-bench-build" / "take-1800";
        if (!fs::exists(d / "truth.json")) {
            const std::string cmd = (build_folder() / "tools" / "twk_synth").string() + " --out " + d.string() +
                                    " --size 256x192 --frames 1800 --timecode 11:00:00:00 >/dev/null";
            if (std::system(cmd.c_str()) != 0) std::abort();
        }
        return d;
    }();
    return dir;
}

// Keeps the seconds of each phase the build reports.
class PhaseClock final : public progress::Progress {
public:
    double seconds[4] = {0, 0, 0, 0};
    void phase_start(std::uint8_t, std::uint8_t, std::string_view) override {}
    void tick(std::uint64_t, std::uint64_t) override {}
    void phase_done(std::uint8_t index, std::uint8_t, std::string_view, double s) override {
        if (index < 4) seconds[index] = s;
    }
    void note(std::uint8_t, std::string_view) override {}
    void warn(std::string_view) override {}
};

double ffmpeg_decode_seconds() {
    static const double s = [] {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string cmd = "ffmpeg -v error -i " + (take() / "depth.mp4").string() + " -f null -";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }();
    return s;
}

void BM_FfmpegNullDecode(benchmark::State& state) {
    take();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string cmd = "ffmpeg -v error -i " + (take() / "depth.mp4").string() + " -f null -";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}
BENCHMARK(BM_FfmpegNullDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Build(benchmark::State& state) {
    build::Config cfg;
    cfg.tracking = take() / "tracking.jsonl";
    cfg.depth = take() / "depth.mp4";
    cfg.out = take().parent_path() / "bench.ply";
    cfg.no_visibility = state.range(0) == 0;
    const double decode = ffmpeg_decode_seconds();
    PhaseClock clock;
    for (auto _ : state) {
        auto r = build::run_with(cfg, clock);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["pass1_s"] = clock.seconds[1];
    state.counters["pass2_s"] = clock.seconds[2];
    state.counters["pass3_s"] = clock.seconds[3];
    state.counters["ffmpeg_s"] = decode;
    state.counters["pass1_x_decode"] = clock.seconds[1] / decode;
    state.counters["pass2_x_decode"] = clock.seconds[2] / decode;
    state.counters["pass3_x_decode"] = clock.seconds[3] / decode;
}
BENCHMARK(BM_Build)->Arg(1)->Arg(0)->ArgName("visibility")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
