// The exact self-intersection search of a triangle mesh: every pair of triangles that intersect
// improperly (see triangle_pair_intersects), found through a bounding volume hierarchy, in
// parallel, reported in a fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/validity/bvh.hpp"

namespace corvane {

// Two triangle indices, the smaller first.
using TrianglePair = std::array<std::uint32_t, 2>;

// Every intersecting pair, sorted ascending. Indices must be below the vertex count.
std::vector<TrianglePair> find_self_intersections(std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles);

// The intersecting pairs involving at least one triangle flagged in `active` (every triangle when
// `active` is empty), sorted ascending. `bvh` holds the triangles by index, with boxes that
// contain them at the current positions.
std::vector<TrianglePair> find_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  std::span<const std::uint8_t> active = {});

}  // namespace corvane
