#include "io/file_writer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace file_writer {

error::Result<BufferedWriter> BufferedWriter::create(const std::filesystem::path& path, std::size_t capacity) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(error::Error::io_errno(path, errno));
    return BufferedWriter(path, fd, capacity);
}

BufferedWriter::BufferedWriter(std::filesystem::path path, int fd, std::size_t capacity)
    : path_(std::move(path)), fd_(fd), buf_(capacity == 0 ? 1 : capacity) {}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      len_(std::exchange(other.len_, 0)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            (void)flush();
            ::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        buf_ = std::move(other.buf_);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

BufferedWriter::~BufferedWriter() {
    if (fd_ >= 0) {
        (void)flush();
        ::close(fd_);
    }
}

error::Result<void> BufferedWriter::write_all(const char* data, std::size_t n) {
    if (fd_ < 0) return std::unexpected(error::Error::io_errno(path_, EBADF));
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error::Error::io_errno(path_, errno));
        }
        if (w == 0) {
            return std::unexpected(error::Error::io(path_, error::IoError::custom("failed to write whole buffer")));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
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

error::Result<void> BufferedWriter::flush() {
    if (len_ == 0) return {};
    auto r = write_all(buf_.data(), len_);
    // Whatever happened, these bytes are not offered again: a failed flush
    // ends the writer's useful life and the caller reports it.
    len_ = 0;
    return r;
}

error::Result<void> BufferedWriter::overwrite_start(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(error::Error::io_errno(path_, EBADF));
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(error::Error::io_errno(path_, errno));
    return write_all(bytes.data(), bytes.size());
}

error::Result<void> BufferedWriter::close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    len_ = 0;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(error::Error::io_errno(path_, errno));
    return {};
}

}  // namespace file_writer
