// Building the signed-distance volume: grid planning, narrow band, sign classification with gap
// sealing, and the clamped field values.
#pragma once

#include <cstdint>
#include <span>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {

// `resolution` cells along the longest axis, `band` the narrow-band half-width in cells, `close`
// the gap-sealing radius in cells. Logs the stages "sdf band" and "sdf sign". Throws
// std::bad_alloc before allocating anything when the volume would not fit in the memory the
// machine has available; InternalFault on a vertex index out of range.
DistanceVolume build_distance_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                     std::uint64_t resolution, double band, std::uint64_t close);

// Peak bytes per cell of a volume on its way through the far field: values, band distance and
// nearest triangle (4 each), the class byte, and the far field's f64 squared distance.
inline constexpr std::uint64_t kVolumePeakBytesPerCell = 21;

// Throws std::bad_alloc when `bytes` more than the memory the machine has available right now
// (MemAvailable, else physical memory) would be needed.
void require_available_memory(std::uint64_t bytes);

}  // namespace corvane
