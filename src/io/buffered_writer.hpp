// BufferedWriter: creates (or truncates) a file and writes it through an 8192-byte buffer,
// reporting every failed create, write or flush as an Io error with the system's description.
// write_replacing: writes a whole file under a temporary name beside it and renames it into place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

class BufferedWriter {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // Creates or truncates the file; Io on failure.
    static Result<BufferedWriter, MeshIoError> create(const std::filesystem::path& path);

    BufferedWriter(BufferedWriter&& other) noexcept;
    BufferedWriter& operator=(BufferedWriter&&) = delete;
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;
    // Closes the file without flushing; call finish() to keep the buffered bytes.
    ~BufferedWriter();

    // Appends bytes; writes the buffer out whenever it fills. Large pieces go straight to the file.
    Status<MeshIoError> write(const void* data, std::size_t size);
    Status<MeshIoError> write(std::string_view text) { return write(text.data(), text.size()); }

    // Room for direct formatting: a pointer to at least `size` (<= kBufferSize) free bytes of the
    // buffer, flushing first when needed. Follow with commit(n) for the n bytes actually used.
    Result<char*, MeshIoError> reserve(std::size_t size);
    void commit(std::size_t used) { used_ += used; }

    // Writes the last buffered bytes and closes the file; Io when either fails.
    Status<MeshIoError> finish();

private:
    explicit BufferedWriter(int fd);
    Status<MeshIoError> flush();
    Status<MeshIoError> write_all(const char* data, std::size_t size);

    int fd_ = -1;
    std::size_t used_ = 0;
    char buffer_[kBufferSize];
};

// Writes the file at `path` as a whole or not at all: `write` fills a new temporary file in the
// same folder (a hidden name that no other file has), which is renamed over `path` only once
// `write` succeeded. On failure, or when a stopped run throws out of `write`, the temporary file is
// removed and `path` is left as it was; nothing else is ever removed. A `path` that is a symbolic
// link gets its target replaced, so the link keeps pointing at the new content. A `path` that
// names something other than a regular file (a device, a pipe) is written in place.
using WriteTo = std::function<Status<MeshIoError>(const std::filesystem::path&)>;
Status<MeshIoError> write_replacing(const std::filesystem::path& path, const WriteTo& write);

}  // namespace corvane::io
