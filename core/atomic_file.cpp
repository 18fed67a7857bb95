#include "core/atomic_file.hpp"

#include <algorithm>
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
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Files being created right now, between making the file and registering
// it. The creating thread blocks the interrupt signals, but another thread
// may take one meanwhile: the handler then waits for these to be registered
// (they take microseconds), and no new one starts once it is dying.
std::atomic<int> g_creating{0};
std::atomic<bool> g_dying{false};

// Interrupts held off (InterruptHold) and the first one that arrived
// meanwhile. The handler publishes the signal before it looks at the holds,
// and a hold is counted before it looks for a signal, so at least one side
// always sees the other: either the handler waits for the holder, or the
// holder ends the process itself.
std::atomic<int> g_holds{0};
std::atomic<int> g_pending{0};

[[noreturn]] void clean_up_and_exit(int sig) {
    g_dying.store(true);
    while (g_creating.load() != 0) {
    }
    for (auto& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) == kLive) ::unlink(slot.path);
    }
    ::_exit(128 + sig);
}

extern "C" void on_interrupt(int sig) {
    int none = 0;
    g_pending.compare_exchange_strong(none, sig);
    if (g_holds.load() > 0) return;  // the holder ends the process when it lets go
    clean_up_and_exit(g_pending.load());
}

void block_interrupts(sigset_t* old) {
    sigset_t block;
    sigemptyset(&block);
    for (const int sig : kInterruptSignals) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, old);
}

// The descriptor a name such as /dev/stdout or /dev/fd/3 stands for, or -1.
int descriptor_named(const std::string& name) {
    if (name == "/dev/stdin") return 0;
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) continue;
        int n = 0;
        for (std::size_t i = prefix.size(); i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return -1;
            n = n * 10 + (name[i] - '0');
        }
        return n;
    }
    return -1;
}

// Follows a chain of symbolic links to the name at its end, which need not
// exist yet (a link made before the file it names). A relative link is read
// from the folder that holds it, as the system reads it.
std::expected<fs::path, int> end_of_links(const fs::path& name) {
    fs::path p = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;
            return std::unexpected(errno);
        }
        if (!S_ISLNK(st.st_mode)) return p;
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(errno);
        if (n == 0 || static_cast<std::size_t>(n) >= text.size()) return std::unexpected(ENAMETOOLONG);
        text.resize(static_cast<std::size_t>(n));
        const fs::path to(text);
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return std::unexpected(ELOOP);
}

// The temporary's name: hidden, unique, and short enough for any final name,
// and its path no longer than the system takes (PATH_MAX with its zero): the
// final name is cut as far as it must be, so that an output whose own path
// is legal does not fail for its temporary's.
std::string temp_template(const fs::path& final_path) {
    constexpr std::string_view kMarks = ".XXXXXX.tmp";
    std::string name = final_path.filename().string();
    const fs::path dir = final_path.parent_path();
    std::string t = dir.empty() ? std::string() : dir.string() + "/";
    const std::size_t fixed = t.size() + 1 + kMarks.size();
    const std::size_t room = fixed < PATH_MAX - 1 ? PATH_MAX - 1 - fixed : 0;
    name.resize(std::min({name.size(), std::size_t{200}, room}));
    t += "." + name;
    t += kMarks;
    return t;
}

}  // namespace

std::expected<AtomicFile, int> AtomicFile::create(const fs::path& final_path, bool make_parents) {
    if (final_path.empty() || !final_path.has_filename()) return std::unexpected(EISDIR);
    // A name for a descriptor this process holds open for writing (the
    // shell's `> file`, `>> log`, a pipe) is written through that
    // descriptor: opening the name again would start a new file description
    // at offset 0, and renaming a temporary over the file would replace it,
    // either way destroying what `>>` was to append to.
    if (const int n = descriptor_named(final_path.string()); n >= 0) {
        const int flags = ::fcntl(n, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
            const int fd = ::fcntl(n, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return std::unexpected(errno);
            AtomicFile f;
            f.final_ = final_path;
            f.fd_ = fd;
            f.appends_ = (flags & O_APPEND) != 0;
            // Where this output begins in a file the descriptor leads to:
            // what the shell or an earlier command put before it stays.
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            f.start_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
            return f;
        }
    }
    struct stat st {};
    if (::stat(final_path.c_str(), &st) == 0) {
        // A folder under the final name could never be replaced by the file:
        // say so now rather than after the work, at the rename.
        if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
        // A device or a pipe (/dev/null, a terminal, a FIFO a reader waits
        // on, /dev/stdout into a pipe) cannot be replaced by renaming and
        // holds no file to protect: write to it directly, through the name
        // as given, which the system resolves to the open pipe or device.
        if (!S_ISREG(st.st_mode)) {
            int fd;
            do {
                fd = ::open(final_path.c_str(), O_WRONLY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            // A socket cannot be opened by name; a descriptor's name (a
            // service's standard output, say) is written through the
            // descriptor itself.
            if (fd < 0 && errno == ENXIO) {
                if (const int n = descriptor_named(final_path.string()); n >= 0) fd = ::fcntl(n, F_DUPFD_CLOEXEC, 0);
                if (fd < 0) errno = ENXIO;
            }
            if (fd < 0) return std::unexpected(errno);
            AtomicFile f;
            f.final_ = final_path;
            f.fd_ = fd;
            return f;
        }
    } else if (errno != ENOENT) {
        return std::unexpected(errno);
    }
    // A symbolic link, dangling or not, leads to the file that is replaced;
    // the link itself stays.
    auto end = end_of_links(final_path);
    if (!end) return std::unexpected(end.error());
    fs::path target = std::move(*end);
    std::error_code ec;
    if (make_parents && !target.parent_path().empty()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.value() ? ec.value() : EIO);
    }
    std::string name = temp_template(target);
    AtomicFile f;
    f.final_ = std::move(target);
    // The interrupt signals wait while the file is made and registered, so
    // an interrupt cannot fall between the two and leave it behind.
    sigset_t old;
    block_interrupts(&old);
    g_creating.fetch_add(1);
    if (g_dying.load()) {
        // Another thread is removing the temporaries and ending the process.
        g_creating.fetch_sub(1);
        for (;;) ::pause();
    }
    int fd = -1;
    for (;;) {
        fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) break;
    }
    const int err = errno;
    if (fd >= 0) {
        // Taking the name allocates: when that fails, the file just made
        // goes, and the signals and the count are as they were.
        try {
            f.temp_ = name;
        } catch (...) {
            ::close(fd);
            ::unlink(name.c_str());
            g_creating.fetch_sub(1);
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        f.fd_ = fd;
        f.slot_ = register_path(name);
    }
    g_creating.fetch_sub(1);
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
      slot_(std::exchange(other.slot_, -1)),
      start_(std::exchange(other.start_, 0)),
      placed_end_(other.placed_end_.exchange(0)),
      appends_(std::exchange(other.appends_, false)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        discard();
        final_ = std::move(other.final_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        slot_ = std::exchange(other.slot_, -1);
        start_ = std::exchange(other.start_, 0);
        placed_end_.store(other.placed_end_.exchange(0));
        appends_ = std::exchange(other.appends_, false);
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

int AtomicFile::write_all_at(std::uint64_t offset, const void* data, std::size_t size) const {
    if (fd_ < 0) return EBADF;
    const char* p = static_cast<const char*>(data);
    std::uint64_t at = offset;
    std::size_t left = size;
    int err = 0;
    while (left > 0) {
        const ssize_t w = ::pwrite(fd_, p, left, static_cast<off_t>(start_ + at));
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (w == 0) {
            err = EIO;
            break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    // What did reach the output counts, also before a failure.
    if (at > offset) {
        std::uint64_t seen = placed_end_.load(std::memory_order_relaxed);
        while (seen < at && !placed_end_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
        }
    }
    return err;
}

bool AtomicFile::seekable() const {
    if (fd_ < 0) return false;
    if (!temp_.empty()) return true;
    // Every write to a descriptor opened for appending goes to the file's
    // end, wherever it was aimed.
    if (appends_) return false;
    return ::lseek(fd_, 0, SEEK_CUR) >= 0;
}

int AtomicFile::close_for_commit() {
    if (fd_ < 0) return EBADF;
    int err = 0;
    if (!temp_.empty() && ::fchmod(fd_, g_file_mode) != 0) err = errno;
    // close() reports write-back errors that some file systems (NFS, full
    // quotas) only find then; EINTR still closed the descriptor.
    if (close_fd() != 0 && errno != EINTR && err == 0) err = errno;
    return err;
}

int AtomicFile::close_fd() {
    if (in_place() && !appends_) {
        const std::uint64_t end = start_ + placed_end_.load();
        const off_t here = ::lseek(fd_, 0, SEEK_CUR);
        // A pipe or terminal has no offset (lseek fails) and needs none.
        if (here >= 0 && static_cast<std::uint64_t>(here) < end) (void)::lseek(fd_, static_cast<off_t>(end), SEEK_SET);
    }
    return ::close(std::exchange(fd_, -1));
}

int AtomicFile::commit() {
    if (fd_ < 0) return EBADF;
    int err = close_for_commit();
    if (temp_.empty()) return err;  // written in place: a device or a pipe
    if (err == 0 && ::rename(temp_.c_str(), final_.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp_.c_str());
    unregister_slot(std::exchange(slot_, -1));
    temp_.clear();
    return err;
}

void AtomicFile::unregister_committed() {
    unregister_slot(std::exchange(slot_, -1));
    temp_.clear();
}

void AtomicFile::discard() {
    // A failed output written through a shared descriptor is left with the
    // descriptor after it too: what comes next must not land inside it.
    if (fd_ >= 0) (void)close_fd();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    unregister_slot(std::exchange(slot_, -1));
}

namespace {

// A hidden name beside `final_path` that now holds the earlier file too, or
// an empty path when there is no earlier file. A second (hard) link keeps
// the final name in place throughout; where the file system has no hard
// links the earlier file is moved aside instead, for the moment until the
// new file is renamed over the name.
std::expected<std::string, int> keep_earlier(const fs::path& final_path) {
    struct stat st {};
    if (::lstat(final_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::string();
        return std::unexpected(errno);
    }
    // Set-up refused a folder; one that took the name since is not moved.
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    std::string name = temp_template(final_path);
    name.replace(name.size() - 4, 4, ".old");
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string reserved = name;
        const int fd = ::mkostemps(reserved.data(), 4, O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        ::close(fd);
        ::unlink(reserved.c_str());
        if (::link(final_path.c_str(), reserved.c_str()) == 0) return reserved;
        if (errno == EEXIST) continue;  // another process took the name meanwhile
        if (S_ISREG(st.st_mode) && (errno == EPERM || errno == ENOTSUP || errno == EMLINK)) {
            if (::rename(final_path.c_str(), reserved.c_str()) == 0) return reserved;
        }
        return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Puts the earlier file back under its name, or removes the new file when
// there was none. The earlier file is kept under its hidden name if even
// that fails, so that it is never lost.
void restore_earlier(const fs::path& final_path, const std::string& earlier) {
    if (earlier.empty()) {
        ::unlink(final_path.c_str());
    } else {
        ::rename(earlier.c_str(), final_path.c_str());
    }
}

}  // namespace

int commit_together(std::span<AtomicFile* const> files, std::size_t* failed) {
    InterruptHold hold;
    const std::size_t n = files.size();
    auto fail = [&](std::size_t at, int err) {
        for (AtomicFile* f : files) {
            if (f) f->discard();
        }
        if (failed) *failed = at;
        return err;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!files[i] || files[i]->fd_ < 0) return fail(i, EBADF);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (const int err = files[i]->close_for_commit(); err != 0) return fail(i, err);
    }
    // The last file to be renamed needs no earlier copy: once it is in
    // place, nothing remains to fail.
    std::size_t last = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (!files[i]->temp_.empty()) last = i;
    }
    std::vector<std::string> earlier(n);
    std::size_t renamed = 0;
    int err = 0;
    std::size_t at = 0;
    for (; renamed < n; ++renamed) {
        AtomicFile& f = *files[renamed];
        if (f.temp_.empty()) continue;  // written in place: nothing to rename
        if (renamed != last) {
            auto kept = keep_earlier(f.final_);
            if (!kept) {
                err = kept.error();
                break;
            }
            earlier[renamed] = std::move(*kept);
        }
        if (::rename(f.temp_.c_str(), f.final_.c_str()) != 0) {
            err = errno;
            // A moved-aside earlier file goes back at once.
            if (!earlier[renamed].empty()) {
                struct stat st {};
                if (::lstat(f.final_.c_str(), &st) != 0) restore_earlier(f.final_, earlier[renamed]);
                else ::unlink(earlier[renamed].c_str());
            }
            break;
        }
    }
    if (err != 0) {
        at = renamed;
        for (std::size_t j = renamed; j-- > 0;) {
            if (!files[j]->temp_.empty()) restore_earlier(files[j]->final_, earlier[j]);
        }
        for (std::size_t j = 0; j < renamed; ++j) {
            files[j]->unregister_committed();
        }
        return fail(at, err);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!earlier[i].empty()) ::unlink(earlier[i].c_str());
        files[i]->unregister_committed();
    }
    return 0;
}

InterruptHold::InterruptHold() {
    g_holds.fetch_add(1);
    // An interrupt that came first may already be removing the temporaries:
    // nothing may be put in place now.
    if (const int sig = g_pending.load(); sig != 0) clean_up_and_exit(sig);
}

InterruptHold::~InterruptHold() {
    if (g_holds.fetch_sub(1) == 1) {
        if (const int sig = g_pending.load(); sig != 0) clean_up_and_exit(sig);
    }
}

void install_interrupt_cleanup() {
    for (const int sig : kInterruptSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;  // started with the signal ignored (nohup, a background job): keep it so
        }
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        // Work that goes on while an interrupt is held resumes its system
        // calls rather than failing them.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (const int other : kInterruptSignals) sigaddset(&sa.sa_mask, other);
        ::sigaction(sig, &sa, nullptr);
    }
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    const bool ea = ::stat(a.c_str(), &sa) == 0;
    const bool eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb) return false;
    // Neither exists yet: only their spelling can tell, read through any
    // link made before its file, which is where such a file would go.
    const fs::path la = end_of_links(a).value_or(a), lb = end_of_links(b).value_or(b);
    std::error_code ec1, ec2;
    const fs::path ca = fs::weakly_canonical(fs::absolute(la, ec1), ec1);
    const fs::path cb = fs::weakly_canonical(fs::absolute(lb, ec2), ec2);
    if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

bool leads_to_descriptor(const fs::path& path, int fd) {
    struct stat sd {}, sp {};
    if (::fstat(fd, &sd) != 0) return false;
    // A descriptor's name is read through the descriptor, as create() writes
    // through it (a socket behind it has no name to stat).
    const int n = descriptor_named(path.string());
    const int r = n >= 0 ? ::fstat(n, &sp) : ::stat(path.c_str(), &sp);
    return r == 0 && sp.st_dev == sd.st_dev && sp.st_ino == sd.st_ino;
}

bool written_in_place(const fs::path& path) {
    if (const int n = descriptor_named(path.string()); n >= 0) {
        const int flags = ::fcntl(n, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return true;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace atomic_file
