// Reading a long camera-tracking file and decoding depth frames: the two io
// steps every build repeats. Run by hand: bench_tracking_io.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/corvane_tracking.hpp"
#include "io/depth_decode.hpp"

namespace {

// A take of n render lines at 60 Hz, written once per size.
std::filesystem::path tracking_file(std::int64_t n) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("twk_bench_tracking_" + std::to_string(::getpid()) + "_" + std::to_string(n) + ".jsonl");
    if (std::filesystem::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    out << R"({"com":"meta","camerawidth":1920,"cameraheight":1440,"devicemodel":"bench"})" << '\n';
    for (std::int64_t i = 0; i < n; ++i) {
        out << R"({"com":"render","frmcnt":)" << i << R"(,"td":[{"tag":"camera","tstamp":)"
            << 17'000'000'000'000'000 + i * 166'667 << R"(,"pose":[0.125,1.5,-0.25],)"
            << R"("forward":[0.01,0.02,0.9997],"up":[0,1,0],"xFovDegrees":63.5,"cx":955.2,"cy":719.9}]})" << '\n';
    }
    return path;
}

void BM_ReadTracking(benchmark::State& state) {
    const auto path = tracking_file(state.range(0));
    for (auto _ : state) {
        auto r = corvane_tracking::CorvaneTrackingJsonl::open(path);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReadTracking)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_DecodeDepth(benchmark::State& state) {
    const std::uint32_t w = 256, h = 192;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 7 % 256);
    const auto dec = depth_decode::DepthDecoder::for_encoding(state.range(0) != 0, 5.0, 0.2, 4.5);
    for (auto _ : state) {
        auto r = dec.decode_frame(codes, w, h, 0, 0);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * codes.size());
}
BENCHMARK(BM_DecodeDepth)->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
