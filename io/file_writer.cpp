#include "io/file_writer.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace file_writer {

error::Result<BufferedWriter> BufferedWriter::create(const std::filesystem::path& path, std::size_t capacity,
                                                     bool make_parents) {
    auto file = atomic_file::AtomicFile::create(path, make_parents);
    if (!file) return std::unexpected(error::Error::io_errno(path, file.error()));
    return BufferedWriter(path, std::move(*file), capacity);
}

BufferedWriter::BufferedWriter(std::filesystem::path path, atomic_file::AtomicFile file, std::size_t capacity)
    : path_(std::move(path)), file_(std::move(file)), buf_(capacity == 0 ? 1 : capacity) {}

error::Result<void> BufferedWriter::write_all(const char* data, std::size_t n) {
    if (const int e = file_.write_all(data, n); e != 0) return std::unexpected(error::Error::io_errno(path_, e));
    return {};
}

error::Result<void> BufferedWriter::write(std::string_view bytes) {
    if (bytes.size() > buf_.size() - len_) {
        if (auto r = flush(); !r) return r;
        if (bytes.size() > buf_.size()) return write_all(bytes.data(), bytes.size());
    }
    std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
}

error::Result<char*> BufferedWriter::claim(std::size_t n) {
    if (n > buf_.size() - len_) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
    }
    return buf_.data() + len_;
}

error::Result<void> BufferedWriter::flush() {
    if (len_ == 0) return {};
    auto r = write_all(buf_.data(), len_);
    // Whatever happened, these bytes are not offered again: a failed flush
    // ends the writer's useful life and the caller reports it.
    len_ = 0;
    return r;
}

error::Result<void> BufferedWriter::write_at(std::uint64_t offset, std::string_view bytes) const {
    if (const int e = file_.write_all_at(offset, bytes.data(), bytes.size()); e != 0)
        return std::unexpected(error::Error::io_errno(path_, e));
    return {};
}

error::Result<void> BufferedWriter::overwrite_start(std::string_view bytes) {
    // A positioned write, which does not move the descriptor's offset; the
    // file (see atomic_file) moves a shared descriptor past the end of the
    // output once it is closed, so that whatever the descriptor's next
    // writer adds follows the output.
    return write_at(0, bytes);
}

error::Result<void> BufferedWriter::commit() {
    len_ = 0;
    if (const int e = file_.commit(); e != 0) return std::unexpected(error::Error::io_errno(path_, e));
    return {};
}

}  // namespace file_writer

namespace file_writer {

error::Result<void> BufferedWriter::commit_together(std::span<BufferedWriter* const> writers) {
    std::vector<atomic_file::AtomicFile*> files;
    files.reserve(writers.size());
    for (BufferedWriter* w : writers) {
        w->len_ = 0;
        files.push_back(&w->file_);
    }
    std::size_t failed = 0;
    if (const int e = atomic_file::commit_together(files, &failed); e != 0) {
        return std::unexpected(error::Error::io_errno(writers[failed]->path_, e));
    }
    return {};
}

}  // namespace file_writer
