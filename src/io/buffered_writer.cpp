// The buffered file writer shared by all mesh writers.
#include "io/buffered_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "io/file_bytes.hpp"

namespace corvane::io {

// A path holding a NUL is refused before open, which would otherwise see only the part before it.
// open is retried when a signal interrupts it, and mode 0666 is reduced by the process umask.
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

// Only the used part of the buffer is copied. The source gets fd -1, so its destructor closes
// nothing.
BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept : fd_(other.fd_), used_(other.used_) {
    std::memcpy(buffer_, other.buffer_, used_);
    other.fd_ = -1;
    other.used_ = 0;
}

BufferedWriter::~BufferedWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Status<MeshIoError> BufferedWriter::write_all(const char* data, std::size_t size) {
    // check_cancel runs before the first write and between pieces, never after the last piece.
    check_cancel();  // once per buffer: a stopped run stops writing
    // A large block (a binary body) goes out in pieces, with a stop check before each.
    constexpr std::size_t kPiece = std::size_t{8} << 20;
    while (size > 0) {
        // write may take fewer bytes than asked; the loop advances by what was taken and writes
        // the rest.
        const ssize_t n = ::write(fd_, data, std::min(size, kPiece));
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(MeshIoError::from_errno());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        if (size > 0) check_cancel();
    }
    return std::monostate{};
}

Status<MeshIoError> BufferedWriter::flush() {
    // used_ is zeroed before writing, so after a failed flush the buffer counts as empty.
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
    // Precondition: size <= kBufferSize. A larger size gets a pointer with less room than asked,
    // even after the flush.
    if (size > kBufferSize - used_) {
        if (auto s = flush(); !s) return unexpected(s.error());
    }
    return buffer_ + used_;
}

Status<MeshIoError> BufferedWriter::finish() {
    // The file is closed even when the flush failed, and fd_ is cleared first so the destructor
    // does not close it again. A close error is reported only when the flush succeeded, so the
    // first failure is the one returned.
    Status<MeshIoError> result = flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && result) return unexpected(MeshIoError::from_errno());
    return result;
}

namespace {

// Shared by all threads: fetch_add gives each call its own number, and the process id in the name
// separates processes.
std::atomic<unsigned> g_temporary_counter{0};

// Creates a new, empty file with a hidden name beside `target` (O_EXCL, so an existing file is
// never taken over) and returns its path.
Result<std::filesystem::path, MeshIoError> create_temporary_beside(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.parent_path();
    const std::string name = target.filename().native();
    // A name counts as taken only when O_EXCL creates it, e.g. ".model.obj.4711-3.tmp". On EEXIST
    // the next counter value is tried, up to 101 attempts; any other error ends the search. The
    // descriptor is closed at once because the caller's writer reopens the path.
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path candidate =
            folder / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), g_temporary_counter.fetch_add(1));
        int fd;
        do {
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST || attempt >= 100) return unexpected(MeshIoError::from_errno());
    }
}

}  // namespace

Status<MeshIoError> write_replacing(const std::filesystem::path& path, const WriteTo& write) {
    if (has_nul(path)) {
        return unexpected(MeshIoError::io_error(std::make_error_code(std::errc::invalid_argument)));
    }
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        // If resolving the link fails, target stays the link path itself.
        std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec) target = std::move(resolved);
    }
    // Something other than a regular file (a device such as /dev/stdout, a pipe) cannot be
    // replaced: it is written in place.
    const auto status = std::filesystem::status(target, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return write(path);
    }
    // The temporary file goes in the target's folder, so the rename stays within one file system.
    auto temporary = create_temporary_beside(target);
    if (!temporary) return unexpected(temporary.error());
    // Removes the temporary file on every exit that does not reach keep = true, including early
    // returns and an exception thrown out of write.
    struct RemoveUnlessKept {
        const std::filesystem::path& path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{*temporary};

    if (auto written = write(*temporary); !written) return written;
    // rename replaces an existing target in one step, so readers see either the old file or the
    // whole new one.
    if (::rename(temporary->c_str(), target.c_str()) != 0) return unexpected(MeshIoError::from_errno());
    cleanup.keep = true;
    return std::monostate{};
}

}  // namespace corvane::io
