// Shared by the reader harnesses: each input is written to a file in a private directory under
// /dev/shm (the readers take paths), then read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::fuzz {

// A private directory for this process, made once.
inline const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = "/dev/shm/corvane_fuzz_XXXXXX";
        if (!std::filesystem::is_directory("/dev/shm")) pattern = "/tmp/corvane_fuzz_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    static const bool cleanup = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(work_dir(), ec);
    }) == 0;
    (void)cleanup;
    return dir;
}

inline void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace corvane::fuzz
