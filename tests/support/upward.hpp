// Address-space limits that hold upward: a run that succeeds under a limit
// succeeds under every larger one. A test runs the program under a few
// limits, smallest first, and hands each outcome here.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test_support {

// Runs `run` (given the limit in bytes) under each limit of `mib`, in
// increasing order. Every run must end with status 0 and `output_ok()`, or
// fail cleanly: status 1 naming memory, or the loader's refusal (127) to
// map a library. Once one run has succeeded, every larger limit must
// succeed too. Returns the smallest limit that succeeded.
inline std::optional<std::uint64_t> expect_limits_hold_upward(const std::string& what,
                                                              const std::vector<std::uint64_t>& mib,
                                                              const std::function<Outcome(std::uint64_t)>& run,
                                                              const std::function<bool()>& output_ok) {
    std::optional<std::uint64_t> first_pass;
    for (const std::uint64_t m : mib) {
        const Outcome r = run(m << 20);
        const std::string where = what + " under " + std::to_string(m) + " MiB";
        if (r.status == 0) {
            EXPECT_TRUE(output_ok()) << where << ": status 0 but not the unlimited run's output";
            if (!first_pass) first_pass = m;
            continue;
        }
        if (first_pass)
            ADD_FAILURE() << where << ": status " << r.status << " though " << *first_pass
                          << " MiB succeeded\n" << r.out << r.err;
        if (r.status == 1)
            EXPECT_NE((r.out + r.err).find("memory"), std::string::npos) << where << ": status 1 not naming memory\n"
                                                                         << r.out << r.err;
        else if (r.status == 127)
            EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << where << "\n" << r.err;
        else
            ADD_FAILURE() << where << ": status " << r.status << "\n" << r.out << r.err;
    }
    return first_pass;
}

// The peak resident memory of a run, in bytes, as /usr/bin/time reports it
// (its last line of standard error); 0 when it could not say.
inline std::uint64_t peak_resident(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::vector<std::string> words{"-f", "peak-kib %M"};
    words.insert(words.end(), args.begin(), args.end());
    const Outcome r = run("/usr/bin/time", words, cwd);
    const auto at = r.err.rfind("peak-kib ");
    if (r.status != 0 || at == std::string::npos) return 0;
    return std::stoull(r.err.substr(at + 9)) << 10;
}

}  // namespace test_support
