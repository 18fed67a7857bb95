#include "cli/dispatch.hpp"

// Each subcommand is served by its own module; until that module is linked
// in, its entry here says so plainly instead of pretending to succeed.

namespace cli {

namespace {

error::ChainResult<void> not_available(std::string_view name) {
    return std::unexpected(
        error::Chain("the " + std::string(name) + " subcommand is not available in this build"));
}

}  // namespace

error::ChainResult<void> run_info(const Command::Info&) { return not_available("info"); }

error::ChainResult<void> run_build(const BuildArgs&, progress::Progress&) {
    return not_available("build");
}

error::ChainResult<void> run_align(const Command::Align&) { return not_available("align"); }

error::ChainResult<void> run_preview(const Command::Preview&) { return not_available("preview"); }

error::ChainResult<void> run_validate_depth(const ValidateDepthArgs&) {
    return not_available("validate-depth");
}

}  // namespace cli
