// Shared by the fuzz harnesses: the input as a file for readers that open
// paths, and a scratch folder per process for what they write.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_support {

// A private folder, made once per process and removed at its end. The
// folder's name lives in the object that removes it: an exit handler that
// read a function-local static would run after that static was destroyed.
inline const std::filesystem::path& scratch() {
    struct Folder {
        std::filesystem::path dir;
        Folder() : dir(std::filesystem::temp_directory_path() / ("twk_fuzz_" + std::to_string(::getpid()))) {
            std::filesystem::create_directories(dir);
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };
    static const Folder folder;
    return folder.dir;
}

// Writes the bytes to `name` in the scratch folder and returns its path.
inline std::filesystem::path write_input(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const auto path = scratch() / name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

}  // namespace fuzz_support
