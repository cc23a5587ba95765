// A bounding-volume tree over the input triangles for exact nearest-triangle queries from points
// beyond the narrow band, where no per-cell record says which triangle is nearest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"
#include "core/vec3.hpp"

namespace corvane {

class TriangleTree {
public:
    // Corners are read through checked_position (InternalFault on an index out of range);
    // triangles with a corner that is not finite have no distance and are left out. `cell` is
    // the grid's cell edge: the tree's bounds are kept in cells, and it scales the search's
    // allowance for rounding.
    TriangleTree(std::span<const Vec3> positions, std::span<const Triangle> triangles, double cell);

    // The smallest packed band word over all triangles for the point p: the f32 distance to the
    // triangle's closest point (closest_point_on_triangle) in the high half, the triangle index
    // in the low half, so that equal f32 distances keep the lower index. That is the word the
    // narrow band records for a cell centre at p when the band reaches it. kEmptyBandWord when
    // no triangle has a distance.
    //
    // `hint` (kNoTriangle for none) is measured first: a triangle near p's nearest one, such as a
    // neighbouring point's, lets the search pass over most of the tree from the start. The word
    // is the same whatever the hint.
    std::uint64_t nearest(Vec3 p, std::uint32_t hint = kNoTriangle) const;

    // Four f32 lanes, one per child of a node.
    using Lanes = float __attribute__((vector_size(16)));

private:
    // Up to four children per node, each bounded by a box and, up to a few hundred triangles, also
    // by a flat cylinder along the mean normal of its triangles. Near a smooth patch the cylinder
    // is far thinner than the box, which at a distance of several cells separates the patch's
    // nearest triangles from the many others almost as near. Bounds are f32 in cells, relative to
    // origin_, rounded outwards.
    //
    // The cylinder's `axis` has length at most 1 and its centre is the centre of the child's box
    // (box_centre). With y = x - centre, every point x of the child's triangles has axis . y within
    // [below, above] and |y|^2 - (axis . y)^2 at most radius^2. A child without a cylinder has a
    // zero axis, bounds 0 and its bit in `cylinders` clear.
    //
    // Child k is a node (count[k] == 0: `child[k]` is its index) or a leaf of count[k] triangles,
    // order_[child[k] ..]. Lanes from `lanes` on are unused. A node's first inner child follows
    // it; the others follow its subtree in turn.
    struct alignas(16) Node {
        Lanes lo[3], hi[3];
        Lanes axis[3];
        Lanes below, above, radius;
        std::uint32_t child[4];
        std::uint8_t count[4];
        std::uint8_t lanes, cylinders;
    };

    struct Build;

    // A point's position in the tree's frame: cells from origin_.
    Vec3 local(Vec3 p) const;

    std::span<const Vec3> positions_;
    std::span<const Triangle> triangles_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> order_;
    Vec3 origin_;
    double cell_ = 1.0, inv_cell_ = 1.0;
    double slack_ = 0.0;
};

}  // namespace corvane
