// A uniform grid of cubic cells over a set of triangles, stored sparsely: cells are hashed into a
// power-of-two table of buckets, each listing in ascending order the triangles whose box (or, for
// large triangles, whose plane) reaches one of its cells. Cells about the size of a triangle keep
// the lists short whatever the shape's extent; a bucket may hold triangles of several cells, which
// users filter by their own geometry tests. It is the broad phase of the self-intersection search.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/mesh.hpp"

namespace corvane {

struct Box {
    Vec3 lo, hi;
};

using CellRange = std::array<std::int32_t, 6>;  // lo x, y, z, hi x, y, z (inclusive)

struct TriangleGrid {
    Vec3 origin;
    double cell = 1.0;
    std::int32_t n[3] = {1, 1, 1};
    std::uint64_t mask = 0;             // bucket count - 1
    std::vector<std::uint32_t> start;   // bucket b lists items[start[b] .. start[b + 1])
    std::vector<std::uint32_t> items;   // triangle indices
    std::vector<CellRange> ranges;      // per triangle, the cells of its box
    std::vector<std::uint8_t> partial;  // per triangle: 1 when placed in only some cells of its box

    std::size_t bucket_count() const { return start.empty() ? 0 : start.size() - 1; }
    std::size_t bucket(std::int32_t i, std::int32_t j, std::int32_t k) const;
    // The cell of a coordinate along axis a, clamped to the grid.
    std::int32_t coordinate(double x, int a) const;
    std::span<const std::uint32_t> bucket_items(std::size_t b) const {
        return {items.data() + start[b], items.data() + start[b + 1]};
    }
};

// Builds the grid over `count` triangles with the given boxes. The cell edge follows the mean box
// size, enlarged while the triangles would take more than about sixteen cells each. When
// `positions` and `triangles` are given, a triangle whose box spans many cells is placed only in
// the cells its plane passes through.
TriangleGrid build_triangle_grid(std::size_t count, const std::function<Box(std::size_t)>& box_of,
                                 std::span<const Vec3> positions = {},
                                 std::span<const Triangle> triangles = {});

// The box of a triangle's corners.
Box triangle_box(std::span<const Vec3> positions, const Triangle& t);

}  // namespace corvane
