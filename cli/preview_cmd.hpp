// The driving half of `preview`: reads the cloud, picks the camera sample
// when a tracking file is given, renders, and prints the result line.
#pragma once

#include <functional>
#include <ostream>

#include "cli/args.hpp"
#include "io/error.hpp"
#include "pipeline/preview.hpp"

namespace preview_cmd {

// Takes the parsed `preview` options as they are.
error::ChainResult<void> run(const cli::Command::Preview& args, std::ostream& out, std::ostream& err);
// The same, calling `after_each_pass` each time a pass over the cloud has
// ended (where a test changes the file between passes).
error::ChainResult<void> run(const cli::Command::Preview& args, std::ostream& out, std::ostream& err,
                             const std::function<void()>& after_each_pass);

}  // namespace preview_cmd
