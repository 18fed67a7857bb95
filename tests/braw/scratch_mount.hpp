#pragma once
// Shared by the transcoders' tests: leftover temporaries in an output folder
// (the small disks they fill come from support/small_disk.hpp).
#include <filesystem>
#include <string>
#include <vector>

namespace braw_test {

// The names in `dir` that are leftover temporaries (hidden, ending ".tmp").
inline std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(".") && n.ends_with(".tmp"))
            names.push_back(n);
    }
    return names;
}

} // namespace braw_test
