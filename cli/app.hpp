// The program entry's logic: parse, dispatch, print the error, exit status.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "cli/args.hpp"
#include "io/error.hpp"

namespace cli {

// Runs the one subcommand of a parsed command line. For `build` it
// constructs the terminal display with the verbosity level and lends it to
// the build for the call.
error::ChainResult<void> run(const Cli& cli);

// The whole program over the process's standard streams: 0 on success,
// help or version; 1 when the subcommand failed (after printing the error
// report) or memory ran out ("Error: out of memory" with the step it
// happened in); 2 on a usage error.
int main_entry(std::span<const std::string> args);

// Runs `body` and returns its status; a request for memory that cannot be
// met (std::bad_alloc, or std::length_error from a container asked for more
// elements than it can hold) ends it with "Error: out of memory" and the
// step it happened in, and status 1, instead of ending the process.
int guarded(const std::function<int()>& body);

}  // namespace cli
