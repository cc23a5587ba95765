// Shrink-fit: one nearest-input-vertex query per proxy vertex, then every vertex moved at once.
#include "core/voxel/shrink_fit.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "core/attribute_transfer.hpp"
#include "core/detail/parallel.hpp"

namespace corvane {

void shrink_fit(std::span<Vec3> proxy, std::span<const Vec3> input, double max_displacement) {
    if (input.empty() || proxy.empty() || !(max_displacement > 0.0)) return;
    const PointGrid grid = build_point_grid(input);

    // Displacements first, from the unmoved positions; the grid is only read.
    std::vector<Vec3> moves(proxy.size());
    const double limit2 = max_displacement * max_displacement;
    detail::parallel_ranges(proxy.size(), 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
            const std::optional<std::uint32_t> nearest = nearest_point(grid, proxy[v]);
            Vec3 d;
            if (nearest) {
                d = grid.points[*nearest] - proxy[v];
                const double d2 = length_squared(d);
                if (d2 > limit2) d = d * (max_displacement / std::sqrt(d2));
            }
            moves[v] = d;
        }
    });

    detail::parallel_ranges(proxy.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) proxy[v] += moves[v];
    });
}

}  // namespace corvane
