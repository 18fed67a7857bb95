// How near align's two passes over a cloud file come to reading it: a plain
// read of the file in 1 MiB pieces, one pass of the PLY stream's positions,
// one of its full records (with colours), and align's whole read of the
// cloud (the counting pass and the sampling pass). Run by hand:
//   bench_cloud_read --cloud FILE.ply [benchmark options]
// The file is best read once before, so that every case reads it from the
// page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/ply_writer.hpp"
#include "pipeline/align.hpp"

namespace {

std::filesystem::path g_cloud;

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(g_cloud)));
}

void BM_PlainRead(benchmark::State& state) {
    const auto buf = std::make_unique_for_overwrite<char[]>(1 << 20);
    for (auto _ : state) {
        const int fd = ::open(g_cloud.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the cloud");
            return;
        }
        std::size_t total = 0;
        for (ssize_t got; (got = ::read(fd, buf.get(), 1 << 20)) > 0;) total += static_cast<std::size_t>(got);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    set_bytes(state);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

// One pass over the cloud through the stream, a block at a time: `read`
// fills the block, `first_x` reads a value of it so that nothing is skipped.
template <class Point, class Read, class FirstX>
void stream_pass(benchmark::State& state, Read read, FirstX first_x) {
    std::vector<Point> block;
    for (auto _ : state) {
        auto s = ply_writer::PlyStream::open(g_cloud);
        if (!s) {
            state.SkipWithError(s.error().message().c_str());
            return;
        }
        double sum = 0;
        for (;;) {
            if (!read(*s, block)) {
                state.SkipWithError("read failed");
                return;
            }
            if (block.empty()) break;
            sum += first_x(block.front());
        }
        benchmark::DoNotOptimize(sum);
    }
    set_bytes(state);
}

void BM_StreamPositions(benchmark::State& state) {
    stream_pass<std::array<double, 3>>(
        state, [](ply_writer::PlyStream& s, auto& block) { return s.next_positions(block); },
        [](const std::array<double, 3>& p) { return p[0]; });
}
BENCHMARK(BM_StreamPositions)->Unit(benchmark::kMillisecond);

void BM_StreamRecords(benchmark::State& state) {
    stream_pass<ply_writer::PlyPoint>(
        state, [](ply_writer::PlyStream& s, auto& block) { return s.next(block); },
        [](const ply_writer::PlyPoint& p) { return p.x; });
}
BENCHMARK(BM_StreamRecords)->Unit(benchmark::kMillisecond);

// Both passes: the file is read twice, so a rate of half the plain read's
// is reading speed.
void BM_AlignReadCloud(benchmark::State& state) {
    for (auto _ : state) {
        auto c = align::read_cloud(g_cloud);
        if (!c) {
            state.SkipWithError(c.error().report().c_str());
            return;
        }
        benchmark::DoNotOptimize(c->judged.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_AlignReadCloud)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cloud" && i + 1 < argc) g_cloud = argv[++i];
        else argv[kept++] = argv[i];
    }
    argc = kept;
    if (g_cloud.empty()) {
        std::fprintf(stderr, "usage: bench_cloud_read --cloud FILE.ply [benchmark options]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
