// A build that runs out of memory ends with "Error: out of memory" naming
// the step, status 1, and no temporary file left beside its outputs. The
// child's address space is limited, so its allocations fail for real, on
// whichever thread needs the memory.
#include "pipeline/build/fixture.hpp"
#include "support/limits.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "support/sanitized.hpp"

namespace {

namespace fs = std::filesystem;
using testing_build::quote;

using test_support::kSanitized;

// Enough address space for the program, its libraries, its threads and a
// small take (about 350 MiB measured), but not for one frame in flight of a
// 3072 x 3072 take (about 900 MiB). The program caps its malloc arenas
// itself, so the address space its threads reserve does not grow with the
// machine's core count: the child runs with the allocator's defaults.
constexpr std::uint64_t kLimit = std::uint64_t{560} << 20;

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

void synth(const fs::path& out, const std::string& size, int frames) {
    const std::string cmd = quote(std::string(TWK_TOOLS_DIR) + "/twk_synth") + " --out " + quote(out) +
                            " --size " + size + " --frames " + std::to_string(frames) +
                            " --timecode 11:00:00:00 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

test_support::Outcome build_limited(const fs::path& dir, const fs::path& take, const fs::path& out,
                                    const char* threads = "TWK_THREADS=4") {
    // The child inherits the environment: the allocator's defaults, as a
    // user's shell has them.
    ::unsetenv("MALLOC_ARENA_MAX");
    return test_support::run_limited(TARNWICK_BIN,
                                     {"-q", "build", "--tracking", (take / "tracking.jsonl").string(), "--depth",
                                      (take / "depth.mp4").string(), "-o", (out / "cloud.ply").string(),
                                      "--out-xyz", (out / "cloud.xyz").string()},
                                     dir, kLimit, {threads});
}

TEST(OutOfMemory, ABuildThatRunsOutOfMemoryEndsWithStatusOneAndNoTemporary) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit would leave the build";
    test_support::TempDir dir("twk_oom");
    const fs::path small = dir.path() / "small", large = dir.path() / "large";
    synth(small, "256x192", 20);
    synth(large, "3072x3072", 2);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);

    // The limit leaves room for ordinary work...
    const auto ok = build_limited(dir.path(), small, out);
    ASSERT_EQ(ok.status, 0) << ok.err;
    fs::remove(out / "cloud.ply");
    fs::remove(out / "cloud.xyz");

    // ...but not for frames this large.
    const auto r = build_limited(dir.path(), large, out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("Error: out of memory (pass 1: occupancy)\n", 0), 0u) << r.err;
    EXPECT_EQ(files_in(out), std::vector<std::string>{}) << "left behind";
}

// Hundreds of threads do not all fit the limit beside the work (their 2 MiB
// stacks alone would take most of it): the build goes on with fewer and says so,
// or ends as out of memory. Never an abort, and never a temporary left.
TEST(OutOfMemory, ThreadsThatCannotStartEndNoRunAbnormally) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit would leave the build";
    test_support::TempDir dir("twk_oom_threads");
    const fs::path small = dir.path() / "small";
    synth(small, "256x192", 20);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    for (const char* threads : {"TWK_THREADS=256", "TWK_THREADS=1024"}) {
        const auto r = build_limited(dir.path(), small, out, threads);
        if (r.status == 0) {
            EXPECT_NE(r.err.find("WARNING: started "), std::string::npos) << threads << "\n" << r.err;
            EXPECT_EQ(files_in(out).size(), 2u) << threads;
        } else {
            EXPECT_EQ(r.status, 1) << threads << "\n" << r.err;
            EXPECT_NE(r.err.find("Error: out of memory"), std::string::npos) << threads << "\n" << r.err;
            EXPECT_EQ(files_in(out), std::vector<std::string>{}) << threads << ": left behind";
        }
        fs::remove_all(out);
        fs::create_directories(out);
    }
}

}  // namespace
