#pragma once
// Shared by the transcoders' tests: a small tmpfs to fill up (or mounted
// read-only), and a check that a folder holds only whole frame files.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace braw_test {

// Mounts a tmpfs of `size` (e.g. "2m") on `dir` when the tests run as root;
// `mounted()` says whether it worked, so a test can skip otherwise.
class ScratchMount {
public:
    ScratchMount(const std::filesystem::path& dir, const std::string& size, bool read_only = false) : dir_(dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (::geteuid() != 0)
            return;
        const std::string options = "size=" + size;
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
    }
    ~ScratchMount() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// The names in `dir` that are leftover temporaries (hidden, ending ".tmp").
inline std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(".") && n.ends_with(".tmp"))
            names.push_back(n);
    }
    return names;
}

} // namespace braw_test
