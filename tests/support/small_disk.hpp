// A file system that fills up, for tests of writes that fail half-way: a
// small tmpfs mounted on a fresh folder, unmounted and removed with the
// object. Mounting needs root; where it cannot be had, ok() is false and the
// test skips itself.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class SmallDisk {
public:
    explicit SmallDisk(const char* size = "2m") {
        std::string t = (std::filesystem::temp_directory_path() / "small_disk_XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) return;
        path_ = t;
        if (::geteuid() != 0) return;
        const std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

    // Takes every free byte with one file, so that the next write of any
    // size fails with ENOSPC.
    void fill() const {
        const int fd = ::open((path_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        std::vector<char> block(4096, 'f');
        for (std::size_t n = block.size(); n > 0; n /= 2) {
            while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
            }
        }
        ::close(fd);
    }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace test_support
