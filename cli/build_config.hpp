// The build's configuration record, filled from the parsed `build` options.
#pragma once

#include "cli/args.hpp"
#include "pipeline/build.hpp"

namespace cli {

// Every field takes the option of the same name; --y-up is inverted into the
// +Z-up switch and the two enumerations pass by position. Nothing is checked
// or clamped here: the build decides what values mean.
build::Config build_config(const BuildArgs& args);

}  // namespace cli
