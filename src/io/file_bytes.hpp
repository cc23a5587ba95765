// Reading a whole file into memory, for the readers that parse from a buffer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace corvane::io {

struct FileBytes {
    std::unique_ptr<char[]> data;  // one spare byte past `size`, set to zero
    std::size_t size = 0;
};

// Reads the file's whole content; the system's error on failure.
Result<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path);

// A read-only view of a whole file: mapped into memory when it is a non-empty regular file (so a
// large binary file is not copied), read into memory otherwise.
class FileView {
public:
    static Result<FileView, std::error_code> open(const std::filesystem::path& path);
    FileView(FileView&& other) noexcept;
    FileView& operator=(FileView&&) = delete;
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    ~FileView();

    const char* data() const { return mapped_ != nullptr ? static_cast<const char*>(mapped_) : bytes_.data.get(); }
    std::size_t size() const { return mapped_ != nullptr ? mapped_size_ : bytes_.size; }

private:
    FileView() = default;
    void* mapped_ = nullptr;
    std::size_t mapped_size_ = 0;
    FileBytes bytes_;
};

// True when the path holds a NUL byte: no file can have that name, and the system calls would
// see only the part before it. Opening such a path fails with "Invalid argument".
bool has_nul(const std::filesystem::path& path);

// The first `length` bytes of a file that a document names. The file is opened without blocking
// and checked through the opened descriptor: it must be a regular file of at least `length`
// bytes, and nothing past `length` is read. The failure's text otherwise.
Result<std::vector<unsigned char>, std::string> read_file_prefix(const std::filesystem::path& path,
                                                                 std::size_t length);

// True when the path names a regular file (following links). Used to look up the files that a
// document names.
bool names_regular_file(const std::filesystem::path& path);

}  // namespace corvane::io
