// Whole-file reads through read(2), sized by fstat and grown if the file turns out longer, and
// bounded reads of the files that documents name.
#include "io/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvane::io {

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

Result<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path) {
    if (has_nul(path)) return unexpected(std::make_error_code(std::errc::invalid_argument));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(last_error());
    // Closes the descriptor on every return below, including the error returns.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(last_error());
    // A reported size of zero (an empty file, a pipe) starts the buffer at 4096 bytes.
    std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 4096;

    FileBytes out;
    // One extra byte is kept for the terminating zero written after the last read.
    out.data = std::make_unique_for_overwrite<char[]>(capacity + 1);
    for (;;) {
        // The buffer grows before the read whenever it is full, so read is never asked for zero
        // bytes. A file of exactly 100 bytes fills its 100, grows once to 200, and then read
        // returns 0.
        if (out.size == capacity) {
            // The file is longer than fstat said (or has no size, like a pipe): grow.
            const std::size_t grown = capacity * 2;
            auto bigger = std::make_unique_for_overwrite<char[]>(grown + 1);
            std::memcpy(bigger.get(), out.data.get(), out.size);
            out.data = std::move(bigger);
            capacity = grown;
        }
        const ssize_t n = ::read(fd, out.data.get() + out.size, capacity - out.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error());
        }
        if (n == 0) break;
        out.size += static_cast<std::size_t>(n);
    }
    out.data[out.size] = '\0';
    return out;
}

Result<FileView, std::error_code> FileView::open(const std::filesystem::path& path) {
    if (has_nul(path)) return unexpected(std::make_error_code(std::errc::invalid_argument));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(last_error());
    struct stat st {};
    // Only a non-empty regular file is mapped: mmap of length zero fails, and pipes and devices
    // have no fixed size.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) {
            FileView view;
            view.mapped_ = p;
            view.mapped_size_ = size;
            return view;
        }
    } else {
        ::close(fd);
    }
    // Fallback for anything not mapped, including a failed mapping. The path is opened a second
    // time.
    auto bytes = read_file_bytes(path);
    if (!bytes) return unexpected(bytes.error());
    FileView view;
    view.bytes_ = std::move(*bytes);
    return view;
}

FileView::FileView(FileView&& other) noexcept
    : mapped_(other.mapped_), mapped_size_(other.mapped_size_), bytes_(std::move(other.bytes_)) {
    // The source's mapping is cleared, so only one object ever unmaps it.
    other.mapped_ = nullptr;
    other.mapped_size_ = 0;
}

FileView::~FileView() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
}

Result<std::vector<unsigned char>, std::string> read_file_prefix(const std::filesystem::path& path,
                                                                 std::size_t length) {
    if (has_nul(path)) return unexpected(std::string("invalid file name"));
    // O_NONBLOCK: opening a FIFO or a device never waits for a peer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected(last_error().message());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(last_error().message());
    // These checks use the opened descriptor, so the file checked is the file read.
    if (!S_ISREG(st.st_mode)) return unexpected(std::string("not a regular file"));
    // A 10-byte file asked for 16 bytes is refused here, before anything is read.
    if (static_cast<std::uint64_t>(st.st_size) < length) {
        return unexpected(std::string("file shorter than the buffer's byteLength"));
    }
    std::vector<unsigned char> out(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, out.data() + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error().message());
        }
        // read returns 0 when the file ends early, for instance if it shrank after fstat.
        if (n == 0) return unexpected(std::string("file shorter than the buffer's byteLength"));
        done += static_cast<std::size_t>(n);
    }
    return out;
}

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

bool names_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    // has_nul is checked first so stat never sees a cut-off name. stat follows symbolic links.
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace corvane::io
