#include "pipeline/outputs.hpp"

#include "core/atomic_file.hpp"
#include "core/fmt.hpp"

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

}  // namespace outputs
