// Decode speed of the video decoder (decode + luma copy per frame) against
// the ffmpeg command decoding the same file to nothing. Run by hand:
//   build/bench/bench_video_decode
// The take (256 x 192, 1,800 frames, H.264 and HEVC) is generated on first
// use into the system's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "io/ffmpeg/decoder.hpp"

namespace {

namespace fs = std::filesystem;

fs::path take(const std::string& codec) {
    const fs::path dir = fs::temp_directory_path() / "twk-bench-video";
    fs::create_directories(dir);
    const bool hevc = codec == "hevc";
    const fs::path out = dir / (hevc ? "take-hevc.mp4" : "take-h264.mp4");
    if (!fs::exists(out)) {
        const std::string enc = hevc ? "-c:v libx265 -x265-params log-level=error -crf 18 -tag:v hvc1"
                                     : "-c:v libx264 -crf 18";
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=256x192:rate=30 "
            "-frames:v 1800 -pix_fmt yuv420p " + enc + " '" + out.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return out;
}

void decoder(benchmark::State& state, const std::string& codec) {
    const fs::path path = take(codec);
    if (path.empty()) {
        state.SkipWithError("could not generate the take");
        return;
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        auto d = ffmpeg::VideoDecoder::open(path);
        if (!d) {
            state.SkipWithError(d.error().message().c_str());
            return;
        }
        std::vector<std::uint8_t> luma(std::size_t{d->info.width} * d->info.height);
        for (;;) {
            auto f = d->next_frame();
            if (!f || !*f) break;
            if (!d->copy_luma(luma)) break;
            benchmark::DoNotOptimize(luma.data());
            ++frames;
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void ffmpeg_command(benchmark::State& state, const std::string& codec) {
    const fs::path path = take(codec);
    if (path.empty()) {
        state.SkipWithError("could not generate the take");
        return;
    }
    const std::string cmd = "ffmpeg -nostdin -loglevel error -i '" + path.string() + "' -f null -";
    std::int64_t frames = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        frames += 1800;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(decoder, h264, std::string("h264"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ffmpeg_command, h264, std::string("h264"))->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(decoder, hevc, std::string("hevc"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ffmpeg_command, hevc, std::string("hevc"))->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
