// The driving half of `preview`: reads the cloud, picks the camera sample
// when a tracking file is given, renders, and prints the result line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>

#include "io/error.hpp"
#include "pipeline/preview.hpp"

namespace preview_cmd {

struct Args {
    std::filesystem::path cloud;
    std::filesystem::path out;
    preview::View view = preview::View::Top;
    std::uint32_t width = 1024;
    bool colour = false;
    std::optional<std::filesystem::path> tracking;
    std::uint64_t frame = 0;
};

error::ChainResult<void> run(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace preview_cmd
