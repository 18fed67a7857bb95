// Synthetic captures shared by the end-to-end test programs.
#pragma once

#include "support/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Captures are made once per build folder and shared by the test processes:
// each is written under a temporary name and renamed into place, so a
// parallel run never sees half a capture.
inline std::filesystem::path fixture(const std::string& name, const std::vector<std::string>& synth_args,
                                     const std::vector<std::string>& build_args = {}) {
    const std::filesystem::path root = std::filesystem::path(TWK_BINARY_DIR) / "test-fixtures" / "periphery";
    const std::filesystem::path done = root / name;
    if (std::filesystem::exists(done)) return done;
    std::filesystem::create_directories(root);
    const std::filesystem::path tmp = root / (name + ".tmp" + std::to_string(::getpid()));
    std::filesystem::remove_all(tmp);
    std::vector<std::string> args{"--out", tmp.string()};
    args.insert(args.end(), synth_args.begin(), synth_args.end());
    auto r = run(std::string(TWK_TOOLS_DIR) + "/twk_synth", args, root);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!build_args.empty()) {
        std::vector<std::string> b{"build", "-q", "--tracking", "tracking.jsonl", "--depth", "depth.mp4", "-o",
                                   "cloud.ply"};
        b.insert(b.end(), build_args.begin(), build_args.end());
        r = run(TARNWICK_BIN, b, tmp);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, done, ec);
    if (ec) std::filesystem::remove_all(tmp);  // another process made it first
    return done;
}

}  // namespace test_support
