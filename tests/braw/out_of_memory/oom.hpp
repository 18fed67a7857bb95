// What every run with an injected allocation failure must leave: each file
// under a final name byte for byte the file of the run without one, no
// temporary, and a failure that names memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "braw/Errors.hpp"
#include "support/limits.hpp"
#include "support/process.hpp"

namespace oom {

namespace fs = std::filesystem;

inline bool names_memory(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("memory") != std::string::npos;
}

// The queued errors as the programs print them (with the count of those
// that could not be kept for want of memory).
inline std::string queued() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr) return "(cannot print the errors)";
    braw::PrintErrors(out);
    std::fclose(out);
    std::string all(text, size);
    std::free(text);
    return all;
}

inline std::vector<std::string> listing_of(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    return test_support::listing(dir);
}

// Every file in `out` is the file of that name in `ref`, and nothing else
// is there. Returns how many files `out` holds.
inline std::size_t expect_whole_files(const fs::path& out, const fs::path& ref) {
    const auto names = listing_of(out);
    const auto ref_names = listing_of(ref);
    for (const auto& n : names) {
        EXPECT_FALSE(n.starts_with(".")) << "temporary left: " << (out / n);
        if (!std::binary_search(ref_names.begin(), ref_names.end(), n)) {
            ADD_FAILURE() << "unexpected file " << (out / n);
            continue;
        }
        const std::string got = test_support::slurp(out / n), want = test_support::slurp(ref / n);
        EXPECT_TRUE(got == want) << "not the frame of the run without failures: " << (out / n) << " holds "
                                 << got.size() << " bytes, the frame " << want.size();
    }
    return names.size();
}

}  // namespace oom
