#include "braw/OutputFolder.hpp"

#include "core/atomic_file.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace braw {

namespace fs = std::filesystem;

namespace {

// prefix + "_" + at least five digits + ".exr": a name some frame gets.
bool is_frame_name(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix + "_") || !name.ends_with(".exr"))
        return false;
    const std::size_t from = prefix.size() + 1;
    const std::size_t to = name.size() - 4;
    if (to < from + 5)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

int probe_writable_folder(const std::string& folder) {
    auto probe = atomic_file::AtomicFile::create(fs::path(folder) / "probe");
    if (!probe)
        return probe.error();
    probe->discard();
    return 0;
}

std::optional<std::string> output_replacing_input(const std::vector<OutputNames>& outputs,
                                                  const std::vector<std::string>& inputs) {
    for (const auto& out : outputs) {
        std::error_code ec;
        fs::directory_iterator it(out.folder.empty() ? fs::path(".") : fs::path(out.folder), ec);
        if (ec)
            continue; // not there yet: nothing in it can be an input
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!is_frame_name(name, out.name_prefix))
                continue;
            for (const auto& input : inputs)
                if (atomic_file::same_file(it->path(), input))
                    return "EXR file '" + it->path().string() + "' is the input '" + input +
                           "' and would be overwritten";
        }
    }
    return std::nullopt;
}

} // namespace braw
