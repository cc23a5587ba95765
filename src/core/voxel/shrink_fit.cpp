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
    // A query reads every point of the buckets around it, in bucket order. Laid out in input order
    // those reads are scattered over the whole point array; the grid is therefore built over the
    // input positions reordered bucket by bucket (input order kept within each bucket). That grid
    // has the same buckets and visits the same positions in the same order, so every query finds
    // the same nearest position, ties included, but reads it from memory sequentially.
    PointGrid grid;
    {
        const PointGrid by_input = build_point_grid(input);
        std::vector<Vec3> ordered(input.size());
        detail::parallel_ranges(input.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) ordered[i] = input[by_input.bucket_points[i]];
        });
        grid = build_point_grid(ordered);
    }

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
