#include "core/atomic_file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace atomic_file {

namespace fs = std::filesystem;

namespace {

// The live temporaries, readable from a signal handler: fixed slots holding
// the path in place, so the handler neither allocates nor follows pointers
// that another thread may be freeing.
enum : int { kFree = 0, kBusy = 1, kLive = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};

constexpr int kSlots = 256;
std::array<Slot, kSlots> g_slots;

int register_path(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].state.store(kLive, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void unregister_slot(int slot) {
    if (slot < 0) return;
    g_slots[slot].state.store(kBusy, std::memory_order_release);
    g_slots[slot].state.store(kFree, std::memory_order_release);
}

// Read once before main, while the process is still single-threaded:
// reading the mask means setting it, which would race with files other
// threads create.
const mode_t g_file_mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}();

extern "C" void on_interrupt(int sig) {
    for (auto& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) == kLive) ::unlink(slot.path);
    }
    ::_exit(128 + sig);
}

// The temporary's name: hidden, unique, and short enough for any final name.
std::string temp_template(const fs::path& final_path) {
    std::string name = final_path.filename().string();
    if (name.size() > 200) name.resize(200);
    const fs::path dir = final_path.parent_path();
    std::string t = dir.empty() ? std::string() : dir.string() + "/";
    t += "." + name + ".XXXXXX.tmp";
    return t;
}

}  // namespace

std::expected<AtomicFile, int> AtomicFile::create(const fs::path& final_path, bool make_parents) {
    if (final_path.empty() || !final_path.has_filename()) return std::unexpected(EISDIR);
    fs::path target = final_path;
    std::error_code ec;
    if (fs::is_symlink(final_path, ec)) {
        target = fs::weakly_canonical(fs::absolute(final_path, ec), ec);
        if (ec) return std::unexpected(ec.value() ? ec.value() : EIO);
    }
    // A device or a pipe (/dev/null, a FIFO a reader waits on) cannot be
    // replaced by renaming, and holds no file to protect: write to it directly.
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // A folder under the final name could never be replaced by the file:
    // say so now rather than after the work, at the rename.
    if (exists && S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        int fd;
        do {
            fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(errno);
        AtomicFile f;
        f.final_ = target;
        f.fd_ = fd;
        return f;
    }
    if (make_parents && !target.parent_path().empty()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.value() ? ec.value() : EIO);
    }
    std::string name = temp_template(target);
    AtomicFile f;
    f.final_ = std::move(target);
    // The interrupt signals wait while the file is made and registered, so
    // an interrupt cannot fall between the two and leave it behind.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    int fd = -1;
    for (;;) {
        fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) break;
    }
    const int err = errno;
    if (fd >= 0) {
        f.fd_ = fd;
        f.temp_ = name;
        f.slot_ = register_path(name);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) return std::unexpected(err);
    if (f.slot_ < 0) {
        f.discard();
        return std::unexpected(EMFILE);
    }
    return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : final_(std::move(other.final_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        discard();
        final_ = std::move(other.final_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

AtomicFile::~AtomicFile() { discard(); }

int AtomicFile::write_all(const void* data, std::size_t size) {
    if (fd_ < 0) return EBADF;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::write(fd_, p, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        size -= static_cast<std::size_t>(w);
    }
    return 0;
}

int AtomicFile::commit() {
    if (fd_ < 0) return EBADF;
    int err = 0;
    if (!temp_.empty() && ::fchmod(fd_, g_file_mode) != 0) err = errno;
    // close() reports write-back errors that some file systems (NFS, full
    // quotas) only find then; EINTR still closed the descriptor.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR && err == 0) err = errno;
    if (temp_.empty()) return err;  // written in place: a device or a pipe
    if (err == 0 && ::rename(temp_.c_str(), final_.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp_.c_str());
    unregister_slot(std::exchange(slot_, -1));
    temp_.clear();
    return err;
}

void AtomicFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    unregister_slot(std::exchange(slot_, -1));
}

void install_interrupt_cleanup() {
    for (const int sig : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;  // started with the signal ignored (nohup, a background job): keep it so
        }
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        ::sigaction(sig, &sa, nullptr);
    }
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    const bool ea = ::stat(a.c_str(), &sa) == 0;
    const bool eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb) return false;
    // Neither exists yet: only their spelling can tell.
    std::error_code ec1, ec2;
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
    if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

}  // namespace atomic_file
