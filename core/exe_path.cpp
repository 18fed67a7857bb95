#include "core/exe_path.hpp"

#include <cstring>
#include <unistd.h>

namespace exe_path {

std::optional<std::string> current() {
    // readlink neither terminates nor reports truncation: grow the buffer
    // until the answer is shorter than the room given.
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= (std::size_t{1} << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

int copy_to(char* buf, std::uint32_t* size) {
    if (size == nullptr) return -1;
    const auto path = current();
    if (!path) {
        *size = 0;
        return -1;
    }
    const std::size_t need = path->size() + 1;
    if (buf == nullptr || need > *size) {
        *size = static_cast<std::uint32_t>(need);
        return -1;
    }
    std::memcpy(buf, path->c_str(), need);
    return 0;
}

std::string folder_of(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) return std::string(path);
    return std::string(path.substr(0, cut));
}

}  // namespace exe_path
