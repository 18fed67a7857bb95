// Counts what a build left where a generated capture's mover last stood, and
// how close its cloud keeps to the static room and how much of it covers.
// The helper of bench/mover_family.sh:
//   build/bench/bench_mover_count CAPTURE CLOUD [REFERENCE]
// prints one line of words name=value: left, near, points, p50_mm, p95_mm
// and, with REFERENCE (the same take built keeping every voxel), complete in
// percent; see bench/mover_count.hpp for what each counts.
#include <cstdio>
#include <exception>

#include "bench/mover_count.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: bench_mover_count CAPTURE CLOUD [REFERENCE]\n");
        return 2;
    }
    try {
        const mover_count::Truth truth = mover_count::read_truth(argv[1]);
        const auto cloud = mover_count::read_cloud(argv[2]);
        if (!cloud) {
            std::fprintf(stderr, "bench_mover_count: cannot read %s\n", argv[2]);
            return 1;
        }
        std::optional<std::vector<mover_count::Vec3>> reference;
        if (argc == 4) {
            reference = mover_count::read_cloud(argv[3]);
            if (!reference) {
                std::fprintf(stderr, "bench_mover_count: cannot read %s\n", argv[3]);
                return 1;
            }
        }
        const auto c = mover_count::count(truth, *cloud, reference ? &*reference : nullptr);
        std::printf("left=%llu near=%llu points=%llu p50_mm=%.1f p95_mm=%.1f", static_cast<unsigned long long>(c.left),
                    static_cast<unsigned long long>(c.near), static_cast<unsigned long long>(c.points), c.p50 * 1000,
                    c.p95 * 1000);
        if (c.complete) std::printf(" complete=%.2f", *c.complete * 100);
        std::printf("\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mover_count: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
