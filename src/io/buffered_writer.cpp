// The buffered file writer shared by all mesh writers.
#include "io/buffered_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cancel.hpp"
#include "io/file_bytes.hpp"

namespace corvane::io {

Result<BufferedWriter, MeshIoError> BufferedWriter::create(const std::filesystem::path& path) {
    if (has_nul(path)) return unexpected(MeshIoError::io_error(std::make_error_code(std::errc::invalid_argument)));
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(MeshIoError::from_errno());
    return BufferedWriter(fd);
}

BufferedWriter::BufferedWriter(int fd) : fd_(fd) {}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept : fd_(other.fd_), used_(other.used_) {
    std::memcpy(buffer_, other.buffer_, used_);
    other.fd_ = -1;
    other.used_ = 0;
}

BufferedWriter::~BufferedWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Status<MeshIoError> BufferedWriter::write_all(const char* data, std::size_t size) {
    check_cancel();  // once per buffer: a stopped run stops writing
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(MeshIoError::from_errno());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::monostate{};
}

Status<MeshIoError> BufferedWriter::flush() {
    const std::size_t n = used_;
    used_ = 0;
    return write_all(buffer_, n);
}

Status<MeshIoError> BufferedWriter::write(const void* data, std::size_t size) {
    if (size == 0) return std::monostate{};
    const char* bytes = static_cast<const char*>(data);
    if (size <= kBufferSize - used_) {
        std::memcpy(buffer_ + used_, bytes, size);
        used_ += size;
        return std::monostate{};
    }
    // Fill the buffer up, write it, then write whole buffers' worth directly.
    const std::size_t head = kBufferSize - used_;
    std::memcpy(buffer_ + used_, bytes, head);
    used_ = kBufferSize;
    bytes += head;
    size -= head;
    if (auto s = flush(); !s) return s;
    if (size >= kBufferSize) {
        const std::size_t direct = size - size % kBufferSize;
        if (auto s = write_all(bytes, direct); !s) return s;
        bytes += direct;
        size -= direct;
    }
    std::memcpy(buffer_, bytes, size);
    used_ = size;
    return std::monostate{};
}

Result<char*, MeshIoError> BufferedWriter::reserve(std::size_t size) {
    if (size > kBufferSize - used_) {
        if (auto s = flush(); !s) return unexpected(s.error());
    }
    return buffer_ + used_;
}

Status<MeshIoError> BufferedWriter::finish() {
    Status<MeshIoError> result = flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && result) return unexpected(MeshIoError::from_errno());
    return result;
}

}  // namespace corvane::io
