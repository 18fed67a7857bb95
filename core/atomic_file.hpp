// Output files that appear whole or not at all.
//
// Every file the programs write goes to a temporary beside its final name
// and is renamed over that name only once it is complete and closed. A run
// that fails, throws or is interrupted leaves any earlier file under the
// final name untouched and no partial file behind: the temporary is removed
// by the owner, or by the interrupt handler when the user presses Ctrl-C.
//
// The temporary lives in the destination folder so that the rename stays on
// one file system (and is therefore atomic), and so that creating it at
// set-up proves the folder can be written before any long work starts.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace atomic_file {

class AtomicFile {
public:
    // Makes the final name's missing parent folders when `make_parents`, then
    // creates a new, empty temporary file beside `final_path` (exclusively,
    // with a random name starting with '.') and registers it for removal on
    // an interrupt. A final name that is a symbolic link is followed as the
    // shell's `>` follows it, also when the file it names does not exist
    // yet: the temporary goes beside the link's target and replaces that,
    // and the link stays. An existing final name that is neither a regular
    // file nor a folder (a terminal or other device, a pipe or FIFO, a
    // /dev/stdout or /dev/fd/N that leads to one) is opened and written in
    // place, there being nothing to replace; one that is a folder fails at
    // once with EISDIR. A name that stands for a descriptor this process
    // holds open for writing (/dev/stdout, /dev/stderr, /dev/fd/N,
    // /proc/self/fd/N) is written in place through that descriptor, even
    // when a regular file lies behind it: from where the descriptor stands,
    // so that the shell's `>>` appends and `>` writes from the start.
    // Returns the errno on failure.
    static std::expected<AtomicFile, int> create(const std::filesystem::path& final_path,
                                                 bool make_parents = false);

    AtomicFile() = default;
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Discards the temporary unless it was committed.
    ~AtomicFile();

    // The open descriptor of the temporary (-1 once committed or discarded).
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Whether the output is written in place (a device or a pipe) rather
    // than through a temporary.
    bool in_place() const { return temp_.empty() && fd_ >= 0; }
    // Whether the output can go back to an earlier offset: always for a
    // temporary, never for a pipe, a terminal or a descriptor opened for
    // appending.
    bool seekable() const;
    // Whether every write goes to the end of the file (a descriptor opened
    // with `>>`).
    bool appends() const { return appends_; }
    // The offset at which this output begins: 0 but for a descriptor written
    // in place, where it begins where the descriptor stood. Positioned
    // writes count from here.
    std::uint64_t start_offset() const { return start_; }
    // The name the file gets on commit, and where it is written until then.
    // Libraries that can only write by name (OpenEXR, say) write to
    // temp_path(); nothing else ever opens it. For a device written in place
    // it is the final path.
    const std::filesystem::path& final_path() const { return final_; }
    const std::filesystem::path& temp_path() const { return temp_.empty() ? final_ : temp_; }

    // Writes every byte, retrying after signals and partial writes. Returns
    // 0 or the errno.
    int write_all(const void* data, std::size_t size);
    // Writes every byte at `offset` from the output's start (start_offset()),
    // leaving the descriptor's offset alone for now. Calls for disjoint
    // ranges may run on different threads at once. Returns 0 or the errno.
    int write_all_at(std::uint64_t offset, const void* data, std::size_t size) const;

    // Gives the file the usual permissions (0666 less the process's mask),
    // closes it and renames it over the final name. On any failure the
    // temporary is removed. Returns 0 or the errno.
    int commit();

    // Closes and removes the temporary; the final name is not touched.
    void discard();

private:
    friend int commit_together(std::span<AtomicFile* const> files, std::size_t* failed);
    // Gives the file its mode and closes it, keeping the temporary.
    int close_for_commit();
    // Closes the descriptor. One written in place through a descriptor the
    // process shares (the shell's `> file`) is first moved to the end of
    // what this output wrote, so that whatever writes there next follows
    // the output instead of overwriting it; positioned writes alone would
    // leave it where the sequential writes stopped. Returns close's result.
    int close_fd();
    // Forgets a temporary that now stands under the final name.
    void unregister_committed();

    std::filesystem::path final_;
    std::filesystem::path temp_;
    int fd_ = -1;
    int slot_ = -1;
    std::uint64_t start_ = 0;
    // The end of the furthest positioned write, from start_: a descriptor
    // written in place is left there when it is closed (see close_fd).
    mutable std::atomic<std::uint64_t> placed_end_{0};
    bool appends_ = false;
};

// Commits several files as one result: either every new file stands under
// its final name, or every earlier file (or its absence) does. Each earlier
// file stays reachable under a hidden name beside it until every rename has
// succeeded; when one fails, the renames before it are undone and the
// remaining temporaries removed. Interrupts wait until the files are in a
// whole state (see InterruptHold). Returns 0, or the errno with the index of
// the file that failed in *failed. Files written in place are only closed.
int commit_together(std::span<AtomicFile* const> files, std::size_t* failed);

// The signals that end a run with its temporaries removed: SIGINT (Ctrl-C),
// SIGTERM, SIGHUP (a closed terminal or a dropped remote session), SIGQUIT
// and SIGPIPE (output to a pipe whose reader went away).
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Installs handlers for those signals that remove every temporary still
// registered and end the process with 128 + the signal number (130 for
// SIGINT, 143 for SIGTERM, 129, 131, 141). A signal the program was started
// with ignored (nohup, say) stays ignored. Each program calls it once at
// start-up; library code and tests never need it.
void install_interrupt_cleanup();

// While one of these lives, an interrupt is not acted on at once: it is
// remembered, and the process ends (removing its temporaries, with the
// signal's status) as the last hold is released. Used across a step that
// would leave the outputs in a mixed state if stopped halfway.
class InterruptHold {
public:
    InterruptHold();
    ~InterruptHold();
    InterruptHold(const InterruptHold&) = delete;
    InterruptHold& operator=(const InterruptHold&) = delete;
};

// Whether two paths name one file: the same device and inode when both
// exist, the same resolved path when neither does yet.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` leads to the file, pipe or device that the process's
// descriptor `fd` has open (the same device and inode), by a descriptor's
// name (/dev/stdout, /dev/fd/N) or by any name of that file. False when
// `fd` is not open or the name leads to nothing yet.
bool leads_to_descriptor(const std::filesystem::path& path, int fd);

// Whether `path` would be written in place through a descriptor or to a
// device, pipe or FIFO, rather than through a temporary renamed over it
// (see AtomicFile::create).
bool written_in_place(const std::filesystem::path& path);

}  // namespace atomic_file
