// One entry per subcommand, called by the program entry with the parsed
// options. Each turns its options into the configuration record of the
// module that serves the subcommand and calls it; whatever that returns on
// success is dropped, an error travels back to be printed.
#pragma once

#include <ostream>

#include "cli/args.hpp"
#include "io/error.hpp"
#include "pipeline/progress.hpp"

namespace cli {

// The tracking summary, served by the command line itself.
error::ChainResult<void> run_info(const Command::Info& args);
// The static build; `progress` is lent for the length of the call.
error::ChainResult<void> run_build(const BuildArgs& args, progress::Progress& progress);
// The report goes to `report` (standard output, or standard error when the
// JSON goes to standard output); warnings to standard error.
error::ChainResult<void> run_align(const Command::Align& args, progress::Progress& progress, std::ostream& report);
// The preview driver, served by the command line itself; its result line
// goes to `report`, as align's report does.
error::ChainResult<void> run_preview(const Command::Preview& args, std::ostream& report);
error::ChainResult<void> run_validate_depth(const ValidateDepthArgs& args);

}  // namespace cli
