// Outputs checked against the inputs of the same run before any work starts.
//
// Every output is written to a temporary and renamed over its final name, so
// an output that is one of the inputs (by name, through a link, or through a
// second name of the same file) would replace that input with the result, or
// be read while it is being replaced. Each subcommand lists what it reads and
// what it writes and refuses the run when two of them are one file.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace outputs {

// A path with the words that name its role in messages ("tracking file").
struct Named {
    std::string_view what;
    const std::filesystem::path* path = nullptr;
};

// The message for the first output that is the same file as an input (file
// identity where both exist, the resolved path where neither does), or none:
// "the {output} {path} is the same file as the {input} {path}; writing it
// would destroy that input".
std::optional<std::string> clash(std::span<const Named> outputs, std::span<const Named> inputs);

}  // namespace outputs
