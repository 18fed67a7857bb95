// The transcoders' address-space limits hold upward: a run that succeeds
// under a limit succeeds under every larger one, and each succeeds under
// four times its peak resident memory and 100 MiB. (Every writer thread
// once reserved an allocator arena and a full-size stack of its own: more
// room let more threads start, which then left less for the frames.)
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/limits.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/upward.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Outcome;

struct Program {
    const char* name;
    std::vector<std::string> args;  // but for the output folder
};

TEST(TranscoderLimits, AddressSpaceLimitsHoldUpward) {
    if (test_support::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    test_support::TempDir dir("transcoder_upward");
    const fs::path d = dir.path();
    // Frames the size of the ones that showed it: 640 x 360, zip.
    const Outcome made = test_support::run(std::string(TWK_TOOLS_DIR) + "/braw_synth",
                                           {(d / "big.braw").string(), "--width", "640", "--height", "360", "--frames",
                                            "6", "--raw-planes", (d / "big.raw").string()},
                                           d);
    ASSERT_EQ(made.status, 0) << made.err;
    const Program programs[] = {
        {"quellmark", {QUELLMARK_BIN, "-q", "-c", "zip", (d / "big.braw").string()}},
        {"ferrowind", {FERROWIND_BIN, "-q", "-c", "zip", "-w", "640", "-h", "360", (d / "big.raw").string()}},
    };
    for (const auto& p : programs) {
        const fs::path ref = d / (std::string(p.name) + "_ref"), out = d / (std::string(p.name) + "_out");
        auto with_out = [&](const fs::path& folder) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            auto args = p.args;
            args.push_back(folder.string() + "/");
            return args;
        };
        auto ref_args = with_out(ref);
        const std::uint64_t peak = test_support::peak_resident(ref_args, d);
        ASSERT_GT(peak, 0u) << p.name;
        auto same = [&] {
            const auto names = test_support::listing(out);
            if (names != test_support::listing(ref) || names.size() != 6) return false;
            for (const auto& n : names)
                if (test_support::slurp(out / n) != test_support::slurp(ref / n)) return false;
            return true;
        };
        auto run = [&](std::uint64_t bytes) {
            auto args = with_out(out);
            const std::string program = args.front();
            args.erase(args.begin());
            return test_support::run_limited(program, args, d, bytes);
        };
        const std::uint64_t generous = (4 * peak >> 20) + 100;
        SCOPED_TRACE(std::string(p.name) + ": peak resident " + std::to_string(peak >> 20) + " MiB");
        test_support::expect_limits_hold_upward(p.name, {200, 250, 400, 1000}, run, same);
        const Outcome r = run(generous << 20);
        EXPECT_EQ(r.status, 0) << p.name << " under " << generous << " MiB\n" << r.out << r.err;
        EXPECT_TRUE(same()) << p.name;
    }
}

}  // namespace
