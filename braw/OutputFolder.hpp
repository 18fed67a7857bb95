#pragma once
// Checks on the EXR output folder made before the first frame, so that a
// run that cannot write its files, or would overwrite its own input, is
// refused at once rather than after minutes of decoding.

#include <optional>
#include <string>
#include <vector>

namespace braw {

// Whether a file can be created in `folder` (which must exist): a temporary
// is made there and removed again. Returns 0 or the errno.
int probe_writable_folder(const std::string& folder);

// Where a run writes: files named `name_prefix` + "_" + at least five digits
// + ".exr" inside `folder`.
struct OutputNames {
    std::string folder;
    std::string name_prefix;
};

// The first existing file in one of the folders whose name the run would
// write and that is one of `inputs` (the same file, through a hard or a
// symbolic link as well): the message refusing the run, or nothing.
std::optional<std::string> output_replacing_input(const std::vector<OutputNames>& outputs,
                                                  const std::vector<std::string>& inputs);

} // namespace braw
