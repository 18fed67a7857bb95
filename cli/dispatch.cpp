/*
 * Each run_ function turns its subcommand's options into a module configuration, calls the module
 * once and returns only success or an error chain. The modules report their errors in different
 * shapes, and each function adapts its module's shape to ChainResult<void>. Only info's text is
 * printed here, to standard output.
 */
#include "cli/dispatch.hpp"

#include <iostream>

#include "cli/info.hpp"
#include "cli/preview_cmd.hpp"
#include "pipeline/align.hpp"
#include "pipeline/validate_depth.hpp"
#include "cli/build_config.hpp"

// Each subcommand is served by its own module: main only turns the parsed
// options into that module's configuration and prints what comes back.

namespace cli {

error::ChainResult<void> run_info(const Command::Info& args) {
    auto text = info::run(args.tracking);
    // info::run reports a single Error, so it is wrapped into a one-link Chain to match the return
    // type.
    if (!text) return std::unexpected(error::Chain(text.error()));
    std::cout << *text;
    return {};
}

error::ChainResult<void> run_build(const BuildArgs& args, progress::Progress& progress) {
    const build::Config config = build_config(args);
    auto summary = build::run_with(config, progress);
    // The build summary is dropped. The error is moved out because it is not needed again.
    if (!summary) return std::unexpected(std::move(summary.error()));
    return {};
}

error::ChainResult<void> run_align(const Command::Align& args, progress::Progress& progress, std::ostream& report) {
    align::Config config;
    config.scan = args.scan;
    config.cloud = args.cloud;
    config.out_json = args.out_json;
    config.scan_samples = args.scan_samples;
    config.search_range = args.search_range;
    config.candidates = args.candidates;
    config.assume_identity = args.assume_identity;
    // Warnings always go to standard error, while the report goes to whichever stream the caller
    // chose, so JSON on standard output stays unmixed.
    auto r = align::run(config, report, std::cerr, progress);
    if (!r) return std::unexpected(r.error());
    return {};
}

error::ChainResult<void> run_preview(const Command::Preview& args, std::ostream& report) {
    return preview_cmd::run(args, report, std::cerr);
}

error::ChainResult<void> run_validate_depth(const ValidateDepthArgs& args) {
    validate_depth::Config config;
    config.tracking = args.tracking;
    config.depth = args.depth;
    config.scan = args.scan;
    config.frames = args.frames;
    config.min_baseline = args.min_baseline;
    config.voxel = args.voxel;
    config.min_depth = args.min_depth;
    config.max_depth = args.max_depth;
    config.assume_identity = args.assume_identity;
    config.align_range = args.align_range;
    // Returned unchanged: the module's own result already serves as this function's result.
    return validate_depth::run(config);
}

}  // namespace cli
