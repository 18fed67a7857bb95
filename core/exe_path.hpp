#pragma once
// Where the running program lives. The tools keep their companion files
// (models, libraries) beside the executable, so they need its own path
// rather than the working folder or argv[0], which a shell may rewrite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace exe_path {

// The executable's full path with every symbolic link resolved (on Linux
// read from /proc/self/exe); nothing when the system will not tell.
std::optional<std::string> current();

// Buffer form for callers that keep a fixed-size buffer: writes the path and
// its terminating NUL into buf and returns 0 when *size bytes hold it;
// otherwise returns -1, writes nothing and sets *size to the bytes needed
// (0 when the path cannot be read at all).
int copy_to(char* buf, std::uint32_t* size);

// The text before the last '/' or '\\' of the path; the whole path when it
// holds neither.
std::string folder_of(std::string_view path);

}  // namespace exe_path
