// A bounding-box tree over the input triangles for exact nearest-triangle queries from points
// beyond the narrow band, where no per-cell record says which triangle is nearest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/vec3.hpp"

namespace corvane {

class TriangleTree {
public:
    // Corners are read through checked_position (InternalFault on an index out of range);
    // triangles with a corner that is not finite have no distance and are left out. `cell` is
    // the grid's cell edge, which scales the search's allowance for rounding.
    TriangleTree(std::span<const Vec3> positions, std::span<const Triangle> triangles, double cell);

    // The smallest packed band word over all triangles for the point p: the f32 distance to the
    // triangle's closest point (closest_point_on_triangle) in the high half, the triangle index
    // in the low half, so that equal f32 distances keep the lower index. That is the word the
    // narrow band records for a cell centre at p when the band reaches it. kEmptyBandWord when
    // no triangle has a distance.
    std::uint64_t nearest(Vec3 p) const;

private:
    // Boxes in f32, rounded outwards. An inner node's first child follows it; `first` is its
    // second child. A leaf (count > 0) holds order_[first .. first + count).
    struct Node {
        float lo[3], hi[3];
        std::uint32_t first, count;
    };

    struct Build;

    std::span<const Vec3> positions_;
    std::span<const Triangle> triangles_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> order_;
    double slack_ = 0.0;
};

}  // namespace corvane
