// Measurements shared by the benchmark programs: process CPU time, resident memory, and an
// FNV-1a checksum for comparing builds bit for bit.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace corvane::bench {

// User plus system CPU seconds of the whole process so far.
inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The process's resident high-water mark.
inline double peak_rss_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024.0;
}

// The process's resident memory now.
inline double current_rss_bytes() {
    std::ifstream in("/proc/self/statm");
    double pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * 4096.0;
}

inline constexpr std::uint64_t kChecksumStart = 14695981039346656037ull;

// FNV-1a over `bytes` bytes, continuing from h (kChecksumStart for a fresh sum).
inline std::uint64_t checksum(const void* data, std::size_t bytes, std::uint64_t h = kChecksumStart) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace corvane::bench
