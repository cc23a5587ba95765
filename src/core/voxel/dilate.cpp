// Dilation of the voxel solid, one 6-connected layer per double-buffered pass.
#include "core/voxel/dilate.hpp"

#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "core/sdf/cell_passes.hpp"
#include "core/sdf/distance_volume.hpp"

namespace corvane {

void dilate_voxels(VoxelGrid& grid, std::uint64_t count) {
    const std::uint64_t cells = grid.nx * grid.ny * grid.nz;
    CORVANE_CHECK(grid.occupancy.size() == cells, "voxel occupancy does not match its grid");
    if (count == 0 || cells == 0) return;
    static_assert(static_cast<int>(CellClass::Surface) == 1 && static_cast<int>(CellClass::Inside) == 2);
    // Surface (1) and Inside (2) are solid: class - 1 below 2 as an unsigned byte.
    const auto solid = [](std::uint8_t c) -> std::uint8_t { return static_cast<std::uint8_t>(c - 1) < 2; };
    const auto grow = [solid](std::uint64_t) {
        return [solid](std::uint64_t, std::uint8_t c, std::uint8_t near) {
            // All ones where an empty cell with a solid neighbour becomes Inside, else zero.
            const std::uint8_t mask = static_cast<std::uint8_t>(0 - ((solid(c) ^ 1) & near));
            return static_cast<std::uint8_t>((static_cast<std::uint8_t>(CellClass::Inside) & mask) |
                                             (c & ~mask));
        };
    };

    std::vector<CellClass> second;
    resize_cells(second, cells);
    for (std::uint64_t r = 0; r < count; ++r) {
        const bool changed = detail::neighbour_pass(
            reinterpret_cast<const std::uint8_t*>(grid.occupancy.data()),
            reinterpret_cast<std::uint8_t*>(second.data()), grid.nx, grid.ny, grid.nz,
            [](std::uint8_t c) { return c; }, solid, grow);
        grid.occupancy.swap(second);
        // Once a layer adds nothing (the whole grid is solid) the remaining ones would not either.
        if (!changed) break;
    }
}

}  // namespace corvane
