/*
 * Estimates how much memory the process can still obtain from three sources: the machine's free
 * memory, the address space left under RLIMIT_AS, and the headroom under its cgroup's memory
 * limit. Each source returns kUnknown when it cannot be read, so the minimum taken in
 * available_memory ignores it unless every source is unknown. require_memory checks a planned byte
 * count against that minimum and throws MemoryShortage. release_free_memory trims the glibc heap
 * and does nothing on other C libraries.
 */
#include "core/memory.hpp"

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace corvane {
namespace {

// kUnknown means both "unreadable" and "saturated", so an overflowing product drops out of the
// minimum just as a missing source does.
constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // a*b overflows exactly when b > max/a; for example, a kB count times 1024 that exceeds 64
    // bits becomes kUnknown. Zero never overflows.
    if (a != 0 && b > kUnknown / a) return kUnknown;
    return a * b;
}

// The value after `key` in a "key value [kB]" file (/proc/meminfo, /proc/self/status), times
// `unit`; kUnknown when absent.
std::uint64_t keyed_value(const char* path, std::string_view key, std::uint64_t unit) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The key must be followed directly by a colon, so a longer key that only starts with
        // `key` does not match. A line whose number fails to parse is skipped and the search goes
        // on.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            std::istringstream rest(line.substr(key.size() + 1));
            std::uint64_t value = 0;
            if (rest >> value) return saturating_mul(value, unit);
        }
    }
    return kUnknown;
}

// A file holding one number ("max" and anything unreadable give kUnknown).
std::uint64_t number_file(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    // An unlimited cgroup writes "max", which fails to parse and so counts as no limit.
    if (!(in >> value)) return kUnknown;
    return value;
}

// MemAvailable, else physical memory.
std::uint64_t machine_available() {
    const std::uint64_t available = keyed_value("/proc/meminfo", "MemAvailable", 1024);
    if (available != kUnknown) return available;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
    }
    return kUnknown;
}

// Address space left under RLIMIT_AS (the limit minus VmSize).
std::uint64_t address_space_left() {
    rlimit limit{};
    // An infinite limit counts as unknown rather than as a huge number of bytes.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
    const std::uint64_t used = keyed_value("/proc/self/status", "VmSize", 1024);
    if (used == kUnknown) return kUnknown;
    // Clamped to 0 when VmSize already exceeds the limit.
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// What the process's cgroup may still charge: its limit minus its usage, the usage without the
// file cache the kernel reclaims before it fails an allocation.
std::uint64_t cgroup_left() {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v2, v1;
    while (std::getline(in, line)) {
        // A v2 entry reads "0::/path"; a v1 memory entry names memory in its controller list,
        // alone or with others, as in "5:cpu,memory:/path".
        if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            const auto second = line.find(':', colon + 1);
            if (second != std::string::npos) {
                const std::string controllers = line.substr(colon + 1, second - colon - 1);
                if (controllers == "memory" || controllers.find("memory,") == 0 ||
                    controllers.find(",memory") != std::string::npos) {
                    v1 = line.substr(second + 1);
                }
            }
        }
    }
    auto left = [](const std::string& dir, const char* max_name, const char* used_name, const char* cache_key) {
        const std::uint64_t max = number_file(dir + "/" + max_name);
        const std::uint64_t used = number_file(dir + "/" + used_name);
        if (max == kUnknown || used == kUnknown) return kUnknown;
        const std::uint64_t cache = keyed_value((dir + "/memory.stat").c_str(), cache_key, 1);
        // Example: usage 900 MB with 300 MB of inactive file cache gives 600 MB charged, so a 1000
        // MB limit leaves 400 MB. Cache that is not below usage is ignored.
        const std::uint64_t charged = cache != kUnknown && cache < used ? used - cache : used;
        return max > charged ? max - charged : 0;
    };
    // The cgroup's own directory, else (inside a container that sees its cgroup as the root) the
    // hierarchy's root.
    std::uint64_t best = kUnknown;
    if (!v1.empty()) {
        // The first directory that yields both numbers wins.
        for (const std::string& dir : {"/sys/fs/cgroup/memory" + v1, std::string("/sys/fs/cgroup/memory")}) {
            const std::uint64_t l = left(dir, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file");
            if (l != kUnknown) {
                // When both hierarchies are readable, the tighter headroom counts.
                best = std::min(best, l);
                break;
            }
        }
    }
    if (!v2.empty()) {
        for (const std::string& dir : {"/sys/fs/cgroup" + v2, std::string("/sys/fs/cgroup")}) {
            const std::uint64_t l = left(dir, "memory.max", "memory.current", "inactive_file");
            if (l != kUnknown) {
                best = std::min(best, l);
                break;
            }
        }
    }
    return best;
}

}  // namespace

std::optional<std::uint64_t> available_memory() {
    const std::uint64_t least = std::min({machine_available(), address_space_left(), cgroup_left()});
    if (least == kUnknown) return std::nullopt;
    return least;
}

void require_memory(std::uint64_t bytes, std::string_view what) {
    const std::optional<std::uint64_t> available = available_memory();
    // When memory cannot be read, nothing is refused.
    if (!available || bytes <= *available) return;
    throw MemoryShortage(fmt::format("{} needs about {:.1f} GB of memory; {:.1f} GB is available", what,
                                     static_cast<double>(bytes) / 1e9, static_cast<double>(*available) / 1e9));
}

void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace corvane
