// How much memory this process can still obtain, and the clean failure when a planned
// allocation would exceed it.
//
// Linux hands out memory lazily and ends a process whose touched pages cannot be backed (or whose
// cgroup runs over its limit), so a run far beyond the machine's memory would not fail where it
// allocates but be killed part way through. Stages that can tell their need before they allocate
// check it here and throw MemoryShortage, which the Python layer raises as MemoryError with the
// message.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Out of memory before anything was allocated, with what was needed and what was available.
// Derived from std::bad_alloc, so code that handles running out of memory handles this too.
class MemoryShortage : public std::bad_alloc {
public:
    explicit MemoryShortage(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The bytes this process can still obtain: the least of the machine's MemAvailable (else its
// physical memory), the address space left under RLIMIT_AS, and what is left under the memory
// limit of the process's cgroup (v2 memory.max, v1 memory.limit_in_bytes). Nothing when none of
// them can be read.
std::optional<std::uint64_t> available_memory();

// Bytes per input triangle the narrow band of the sparse volume holds at least while it sorts the
// triangles into blocks: each triangle's entry in the list of at least one block.
inline constexpr std::uint64_t kBandBytesPerTriangle = 4;

// Bytes of a copy of a mesh's arrays (f64 positions, u32 triangles).
inline constexpr std::uint64_t mesh_bytes(std::uint64_t vertices, std::uint64_t triangles) {
    return vertices * 24 + triangles * 12;
}

// Throws MemoryShortage naming `what`, `bytes` and the available memory when `bytes` exceed
// available_memory() (unknown memory refuses nothing): "{what} needs about X GB of memory; Y GB
// is available".
void require_memory(std::uint64_t bytes, std::string_view what);

// Hands the allocator's free memory back to the system, after a stage that freed much of it: what
// a stage allocated in the heap stays in the process when freed, held for reuse, and the next
// stages (whose arrays are mapped afresh) would add their memory on top of it.
void release_free_memory();

}  // namespace corvane
