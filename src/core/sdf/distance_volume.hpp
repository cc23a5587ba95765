// Building the signed-distance volume: grid planning, narrow band, sign classification with gap
// sealing, and the clamped field values.
#pragma once

#include <cstdint>
#include <span>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {

// `resolution` cells along the longest axis, `band` the narrow-band half-width in cells, `close`
// the gap-sealing radius in cells. Logs the stages "sdf band" and "sdf sign".
DistanceVolume build_distance_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                     std::uint64_t resolution, double band, std::uint64_t close);

}  // namespace corvane
