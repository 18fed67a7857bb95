#include "pipeline/outputs.hpp"

#include "core/atomic_file.hpp"
#include "core/fmt.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace outputs {

std::optional<std::string> clash(std::span<const Named> outs, std::span<const Named> ins) {
    for (const auto& o : outs) {
        for (const auto& i : ins) {
            if (atomic_file::same_file(*o.path, *i.path)) {
                return fmt::format("the {} {} is the same file as the {} {}; writing it would destroy that input",
                                   o.what, *o.path, i.what, *i.path);
            }
        }
    }
    return std::nullopt;
}

namespace {

// Whether descriptor `fd` leads to a device (a terminal, /dev/null).
bool is_device(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

bool to_standard_output(std::span<const Named> outs) {
    // A terminal still counts: the points would scroll among the notes.
    if (is_device(1) && ::isatty(1) != 1) return false;
    for (const auto& o : outs) {
        if (atomic_file::leads_to_descriptor(*o.path, 1)) return true;
    }
    return false;
}

std::optional<std::string> on_standard_error(std::span<const Named> outs) {
    if (is_device(2)) return std::nullopt;
    for (const auto& o : outs) {
        // A file renamed over its name leaves standard error on the file it
        // replaced: nothing is mixed into the new one.
        if (atomic_file::written_in_place(*o.path) && atomic_file::leads_to_descriptor(*o.path, 2)) {
            return fmt::format("the {} {} is where standard error goes too; the run's warnings and errors would be "
                               "written into it: send standard error elsewhere",
                               o.what, *o.path);
        }
    }
    return std::nullopt;
}

}  // namespace outputs
