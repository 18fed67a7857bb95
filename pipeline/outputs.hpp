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

// Whether one of the outputs goes where standard output goes: the file (by
// any name), pipe or terminal that descriptor 1 has open. What the run
// prints on standard output then goes to standard error instead: it would
// land inside the output written through the descriptor, or in the file
// the output replaces. A device that neither keeps nor shows anything
// (/dev/null) does not count.
bool to_standard_output(std::span<const Named> outputs);

// The message refusing an output written in place where standard error
// goes (`2>&1`), whose warnings and errors would be mixed into it, or none:
// "the {output} {path} is where standard error goes too; the run's warnings
// and errors would be written into it: send standard error elsewhere". A
// terminal or another device is not refused: it keeps nothing.
std::optional<std::string> on_standard_error(std::span<const Named> outputs);

}  // namespace outputs
