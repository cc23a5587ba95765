// A bounding volume hierarchy over the triangles of a mesh, for the inspection's queries: the
// distance from a point to the closest triangle, and whether a point lies inside the mesh by the
// parity of an upward ray's crossings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/validity/triangle_grid.hpp"

namespace corvane {

struct TriangleBvh {
    // A leaf lists order[first .. first + count); an inner node (count 0) has children first, first + 1.
    struct Node {
        Box box;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    std::vector<Node> nodes;  // the root first, when there are triangles
    std::vector<std::uint32_t> order;
};

// Median splits along the longest axis of the triangle centres, leaves of at most four triangles;
// the upper levels are split first and the subtrees below them built in parallel. The same input
// gives the same tree.
TriangleBvh build_bvh(std::span<const Vec3> positions, std::span<const Triangle> triangles);

// Distance from p to the closest point of any triangle (infinity without triangles).
double closest_distance(const TriangleBvh& bvh, std::span<const Vec3> positions,
                        std::span<const Triangle> triangles, const Vec3& p);

// Whether the ray from p towards +z crosses the triangles an odd number of times. Crossings are
// decided exactly; a ray through an edge or a vertex is given to exactly one of the triangles
// sharing it, so closed meshes give a consistent answer there too.
bool ray_parity_inside(const TriangleBvh& bvh, std::span<const Vec3> positions,
                       std::span<const Triangle> triangles, const Vec3& p);

}  // namespace corvane
