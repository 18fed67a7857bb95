// A buffered writer over a file descriptor, shared by the point writers.
//
// The point writers append millions of small records; one buffer of 1 MiB in
// front of the descriptor keeps that to a write call per MiB. Writes are
// retried when a signal interrupts them and continued after partial writes, so
// a short write never loses bytes silently.
#pragma once

#include "io/error.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace file_writer {

inline constexpr std::size_t kBufferSize = 1 << 20;  // 1,048,576 bytes

class BufferedWriter {
public:
    // Creates the file for writing, truncating an existing one (0666 before
    // the process's file-creation mask). Failure: Io naming the path.
    static error::Result<BufferedWriter> create(const std::filesystem::path& path,
                                                std::size_t capacity = kBufferSize);

    BufferedWriter(BufferedWriter&& other) noexcept;
    BufferedWriter& operator=(BufferedWriter&& other) noexcept;
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;
    // Flushes what the buffer holds (errors are lost) and closes the file.
    ~BufferedWriter();

    // Appends bytes; the buffer is written out first when they do not fit.
    error::Result<void> write(std::string_view bytes);
    error::Result<void> flush();
    // Seeks to offset 0 and writes the bytes in full, bypassing the buffer
    // (which must have been flushed).
    error::Result<void> overwrite_start(std::string_view bytes);
    // Flushes nothing: closes the descriptor and reports a failed close.
    error::Result<void> close();

    const std::filesystem::path& path() const { return path_; }

private:
    BufferedWriter(std::filesystem::path path, int fd, std::size_t capacity);
    error::Result<void> write_all(const char* data, std::size_t n);

    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<char> buf_;
    std::size_t len_ = 0;
};

}  // namespace file_writer
