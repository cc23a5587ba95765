// Building the signed-distance volume: grid planning, narrow band, sign classification with gap
// sealing, and the clamped field values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/cancel.hpp"
#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {

// `resolution` cells along the longest axis, `band` the narrow-band half-width in cells, `close`
// the gap-sealing radius in cells, `level_cells` the level the proxy is extracted at (cells from
// the input; 0 when not known), which the grid's margin must hold. Logs the stages "sdf band" and "sdf sign".
// Throws std::bad_alloc before allocating anything when the volume would not fit in the memory
// the machine has available; InternalFault on a vertex index out of range.
DistanceVolume build_distance_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                     std::uint64_t resolution, double band, std::uint64_t close,
                                     double level_cells = 0.0);

// The volume's grid: the bounding box with a margin of volume_margin cells on every side,
// planned by plan_grid_around.
ProxyGrid plan_volume_grid(std::span<const Vec3> positions, std::uint64_t resolution, double band,
                           std::uint64_t close, double level_cells = 0.0);

// close + ceil(max(band, level_cells + 1)) + 2 cells, at least 2 (saturating): room for the band
// and the sealing around the input, so that the exterior fill starts in an empty corner, and for
// the level with at least three cells beyond it, so that the proxy closes inside the grid
// whatever the offset. A level of 0 (none given) or NaN leaves close + ceil(band) + 2.
std::uint64_t volume_margin(double band, std::uint64_t close, double level_cells);

// Peak bytes per cell of a volume on its way through the far field: values, band distance and
// nearest triangle (4 each), the class byte, and the far field's f64 squared distance.
inline constexpr std::uint64_t kVolumePeakBytesPerCell = 21;
// Bytes per cell of the volume itself: values, band distance, nearest triangle and class.
inline constexpr std::uint64_t kVolumeBytesPerCell = 13;

// The grid's cell count, after checking that `bytes_per_cell` for every cell fits in the memory
// the machine has available; throws std::bad_alloc when it does not or the count overflows.
std::uint64_t require_grid_memory(const ProxyGrid& grid, std::uint64_t bytes_per_cell);

// Throws MemoryShortage (a std::bad_alloc) when `bytes` more than the memory this process can
// still obtain (available_memory) would be needed; `what` names the need in the message.
void require_available_memory(std::uint64_t bytes, std::string_view what = "the distance volume");

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages: a
// large per-cell array then costs a few hundred page faults on first touch instead of hundreds of
// thousands. Contents are unaffected; does nothing for small ranges or where unsupported.
void advise_huge_pages(void* data, std::size_t bytes);

inline constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;

struct HugeAlignedDelete {
    void operator()(void* p) const { ::operator delete(p, std::align_val_t{kHugePageBytes}); }
};

// Per-cell scratch array whose elements start uninitialised (the caller fills them, usually in
// parallel so that first touch is spread over the workers).
template <class T>
using CellBuffer = std::unique_ptr<T[], HugeAlignedDelete>;

template <class T>
CellBuffer<T> allocate_cells(std::size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = ::operator new(n * sizeof(T), std::align_val_t{kHugePageBytes});
    advise_huge_pages(p, n * sizeof(T));
    return CellBuffer<T>(static_cast<T*>(p));
}

// Replaces v by n value-initialised elements in storage advised for huge pages.
template <class T>
void resize_cells(std::vector<T>& v, std::size_t n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    // Grown in steps within the reserved block (no reallocation) so a stopped run leaves early.
    constexpr std::size_t kStep = std::size_t{1} << 20;
    for (std::size_t size = 0; size < n;) {
        check_cancel();
        size = n - size > kStep ? size + kStep : n;
        v.resize(size);
    }
}

}  // namespace corvane
