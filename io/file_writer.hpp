// A buffered writer over a new output file, shared by the point writers.
//
// The point writers append millions of small records; one buffer of 1 MiB in
// front of the descriptor keeps that to a write call per MiB. Writes are
// retried when a signal interrupts them and continued after partial writes, so
// a short write never loses bytes silently.
//
// The bytes go to a temporary beside the final name (see core/atomic_file);
// only commit() puts the file under its name. A writer dropped without a
// commit — an error, an exception, an early return — leaves no file behind
// and any earlier file under that name untouched.
#pragma once

#include "core/atomic_file.hpp"
#include "io/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace file_writer {

inline constexpr std::size_t kBufferSize = 1 << 20;  // 1,048,576 bytes

class BufferedWriter {
public:
    // Creates the temporary for `path` in its folder, making missing parent
    // folders when `make_parents`. Failure: Io naming the path.
    static error::Result<BufferedWriter> create(const std::filesystem::path& path,
                                                std::size_t capacity = kBufferSize, bool make_parents = false);

    BufferedWriter(BufferedWriter&& other) noexcept = default;
    BufferedWriter& operator=(BufferedWriter&& other) noexcept = default;
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;
    // Uncommitted: the temporary is removed.
    ~BufferedWriter() = default;

    // Appends bytes; the buffer is written out first when they do not fit.
    error::Result<void> write(std::string_view bytes);
    // Room for n bytes (at most the capacity) at the end of the buffer,
    // written out first when they do not fit; the caller formats into it
    // and then calls advance() with the bytes it used.
    error::Result<char*> claim(std::size_t n);
    void advance(std::size_t n) { len_ += n; }
    error::Result<void> flush();
    // Writes the bytes in full at an offset from the output's start (see
    // atomic_file::AtomicFile::start_offset), bypassing the buffer and
    // leaving the position of the buffered writes alone until the file is
    // closed: a descriptor written in place is then left at the end of the
    // furthest of these writes, if that lies past it. Calls for disjoint
    // ranges may run on different threads at once.
    error::Result<void> write_at(std::uint64_t offset, std::string_view bytes) const;
    // Writes the bytes in full at the output's start, bypassing the buffer
    // (which must have been flushed); the position of the buffered writes
    // stays where it was.
    error::Result<void> overwrite_start(std::string_view bytes);
    // Flushes nothing: closes the file and renames it over the final name,
    // reporting a failed close or rename (the temporary is then removed).
    error::Result<void> commit();

    const std::filesystem::path& path() const { return path_; }
    // Whether the output can go back to an earlier offset (write_at,
    // overwrite_start): a file can, a pipe or a terminal written in place
    // cannot.
    bool seekable() const { return file_.seekable(); }
    // Whether every write goes to the end of the file (`>>` behind a
    // descriptor's name).
    bool appends() const { return file_.appends(); }

    // Commits the writers' files as one result (see
    // atomic_file::commit_together): all stand, or the earlier files do.
    // Failure: Io naming the file that could not be put in place.
    static error::Result<void> commit_together(std::span<BufferedWriter* const> writers);

private:
    BufferedWriter(std::filesystem::path path, atomic_file::AtomicFile file, std::size_t capacity);
    error::Result<void> write_all(const char* data, std::size_t n);

    std::filesystem::path path_;
    atomic_file::AtomicFile file_;
    std::vector<char> buf_;
    std::size_t len_ = 0;
};

}  // namespace file_writer
