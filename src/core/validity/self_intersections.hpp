// The exact self-intersection search of a triangle mesh: every pair of triangles that intersect
// improperly (see triangle_pair_intersects), found through a uniform grid or a bounding volume
// hierarchy, in parallel, reported in a fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/validity/bvh.hpp"

namespace corvane {

// Two triangle indices, the smaller first.
using TrianglePair = std::array<std::uint32_t, 2>;

// Per vertex, the triangles using it, each once and in ascending order: the entries
// triangles[first[v] .. first[v + 1]).
struct VertexStars {
    std::vector<std::uint32_t> first;
    CellBuffer<std::uint32_t> triangles;  // first.back() entries

    std::span<const std::uint32_t> of(std::size_t v) const {
        return {triangles.get() + first[v], first[v + 1] - first[v]};
    }
};

// The stars of vertices 0 .. vertex_count - 1 (indices must be below vertex_count).
VertexStars vertex_stars(std::size_t vertex_count, std::span<const Triangle> triangles);

// Every intersecting pair, sorted ascending. Indices must be below the vertex count; `stars` must
// be those of the positions and triangles (built here when not given).
std::vector<TrianglePair> find_self_intersections(std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles);
std::vector<TrianglePair> find_self_intersections(std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  const VertexStars& stars);
// The same with the broad phase on a uniform grid over the triangles' boxes, which has no tree to
// build and nothing to walk: the pairs are the same, found faster when the boxes are of similar
// size (as on proxies; a few thousand much wider ones are taken one by one). Nothing when the boxes
// do not suit a grid: an infinite coordinate, or, with `only_when_uniform`, more wide boxes than
// that or cells holding too many boxes, where the hierarchy is quicker. The search above takes the
// grid where it suits.
std::optional<std::vector<TrianglePair>> find_self_intersections_on_grid(std::span<const Vec3> positions,
                                                                         std::span<const Triangle> triangles,
                                                                         const VertexStars& stars,
                                                                         bool only_when_uniform = true);
// The same on a hierarchy the caller built over the triangles (with their item boxes), to use again.
std::vector<TrianglePair> find_self_intersections(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  const VertexStars& stars);

// The intersecting pairs involving at least one triangle flagged in `active` (every triangle when
// `active` is empty), sorted ascending. `bvh` holds the triangles by index, with boxes that
// contain them at the current positions.
std::vector<TrianglePair> find_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  std::span<const std::uint8_t> active = {});

}  // namespace corvane
