// Grid planning for both proxy paths and the step order of build_distance_volume: bounding box,
// margin, memory check, narrow band, sign classification and field values.
#include "core/sdf/grid.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <memory>

#include <fmt/format.h>

#include "core/detail/parallel.hpp"
#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/memory.hpp"
#include "core/sdf/band.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/sign.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMaxU64 / a) return kMaxU64;
    return a * b;
}

// f64 -> u64 the way a saturating cast does it: NaN and negatives give 0, huge values the maximum.
std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return kMaxU64;
    return static_cast<std::uint64_t>(v);
}

// Cells along one axis: ceil(extent / cell), at least 1, plus the margin on both sides.
std::uint64_t axis_count(double extent, double cell, std::uint64_t margin) {
    double c = std::ceil(extent / cell);
    std::uint64_t n = 1;
    if (std::isfinite(c) && c >= 0.0 && std::fpclassify(c) != FP_SUBNORMAL) {
        n = saturating_u64(c);
        if (n == 0) n = 1;
    }
    return saturating_add(n, saturating_mul(margin, 2));
}

// nx*ny*nz, or nothing when the product does not fit in 64 bits.
bool checked_product(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
    if (a != 0 && b > kMaxU64 / a) return false;
    std::uint64_t ab = a * b;
    if (ab != 0 && c > kMaxU64 / ab) return false;
    out = ab * c;
    return true;
}

// Per axis the minimum and maximum over all positions; fmin/fmax skip NaN. Without positions the
// minima stay +infinity and the maxima -infinity.
void bounding_box(std::span<const Vec3> positions, Vec3& lo, Vec3& hi) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    lo = {kInf, kInf, kInf};
    hi = {-kInf, -kInf, -kInf};
    for (const Vec3& p : positions) {
        for (std::size_t a = 0; a < 3; ++a) {
            lo[a] = std::fmin(lo[a], p[a]);
            hi[a] = std::fmax(hi[a], p[a]);
        }
    }
}

}  // namespace

ProxyGrid plan_grid(Vec3 extent, std::uint64_t resolution, std::uint64_t margin) {
    // fmax drops NaN components along with negative ones.
    Vec3 e{std::fmax(extent.x, 0.0), std::fmax(extent.y, 0.0), std::fmax(extent.z, 0.0)};
    double longest = std::fmax(e.x, std::fmax(e.y, e.z));

    ProxyGrid grid;
    if (longest == 0.0 || longest == std::numeric_limits<double>::infinity()) {
        std::uint64_t n = std::max<std::uint64_t>(saturating_add(saturating_mul(margin, 2), 1), 5);
        grid.nx = grid.ny = grid.nz = n;
        grid.cell = 1.0;
        return grid;
    }

    std::uint64_t r = resolution == 0 ? 1 : resolution;
    auto plan = [&](std::uint64_t res) {
        grid.cell = longest / static_cast<double>(res);
        grid.nx = axis_count(e.x, grid.cell, margin);
        grid.ny = axis_count(e.y, grid.cell, margin);
        grid.nz = axis_count(e.z, grid.cell, margin);
    };
    plan(r);
    const std::uint64_t first_x = grid.nx, first_y = grid.ny, first_z = grid.nz;
    std::uint64_t cells = 0;
    while (r >= 2 && (!checked_product(grid.nx, grid.ny, grid.nz, cells) || cells > kCellBudget)) {
        r /= 2;
        plan(r);
    }
    if (grid.nx != first_x || grid.ny != first_y || grid.nz != first_z) {
        // Written regardless of the silence switch: the caller asked for more than it gets.
        write_stderr(fmt::format(
            "  warning: voxel grid {}x{}x{} would exceed {} cell budget; reduced resolution to {}x{}x{}\n", first_x,
            first_y, first_z, kCellBudget, grid.nx, grid.ny, grid.nz));
    }
    return grid;
}

ProxyGrid plan_grid_around(std::span<const Vec3> positions, std::uint64_t resolution, std::uint64_t margin) {
    // Bounding box over every position, used by a triangle or not (fmin/fmax skip NaN).
    Vec3 lo, hi;
    bounding_box(positions, lo, hi);
    ProxyGrid grid = plan_grid(hi - lo, resolution, margin);
    // Without any position the box is empty (min +infinity); the degenerate grid then sits at
    // the world origin instead of at infinity, so every cell position stays finite.
    for (std::size_t a = 0; a < 3; ++a) {
        double min = std::isfinite(lo[a]) ? lo[a] : 0.0;
        grid.origin[a] = min - static_cast<double>(margin) * grid.cell;
    }
    return grid;
}

std::uint64_t require_grid_memory(const ProxyGrid& grid, std::uint64_t bytes_per_cell) {
    // Linux hands out memory lazily and kills the process when a touched page cannot be backed,
    // so an allocation far beyond the machine's memory would not fail where it is made but end
    // the process later. Checking a grid's peak need up front turns that into a clean
    // std::bad_alloc.
    std::uint64_t cells = 0;
    if (!checked_product(grid.nx, grid.ny, grid.nz, cells)) throw std::bad_alloc();
    require_memory(saturating_mul(cells, bytes_per_cell),
                   fmt::format("a grid of {}x{}x{} cells", grid.nx, grid.ny, grid.nz));
    return cells;
}

std::optional<std::string> unrepresentable_input(std::span<const Vec3> positions) {
    if (positions.empty()) return std::nullopt;
    const bool any_finite = std::any_of(positions.begin(), positions.end(), [](const Vec3& p) {
        return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    });
    if (!any_finite) return std::string("no finite vertex");
    Vec3 lo, hi;
    bounding_box(positions, lo, hi);
    for (std::size_t a = 0; a < 3; ++a) {
        const double extent = hi[a] - lo[a];
        if (!(extent <= kMaxGridCoordinate)) return fmt::format("extent {:g} beyond the 32-bit float range", extent);
        const double magnitude = std::fmax(std::fabs(lo[a]), std::fabs(hi[a]));
        if (!(magnitude <= kMaxGridCoordinate)) {
            return fmt::format("coordinate {:g} beyond the 32-bit float range", std::fabs(lo[a]) > std::fabs(hi[a]) ? lo[a] : hi[a]);
        }
    }
    return std::nullopt;
}

void require_available_memory(std::uint64_t bytes, std::string_view what) { require_memory(bytes, what); }

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes < 2 * kHugePageBytes) return;
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    const std::uintptr_t end = (first + bytes) & ~(std::uintptr_t{kHugePageBytes} - 1);
    // Only advice: a kernel without transparent huge pages refuses it and nothing changes.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::uint64_t volume_margin(double band, std::uint64_t close, double level_cells) {
    const double reach = level_cells > 0.0 ? std::fmax(band, level_cells + 1.0) : band;
    return std::max<std::uint64_t>(saturating_add(saturating_add(close, saturating_u64(std::ceil(reach))), 2), 2);
}

ProxyGrid plan_volume_grid(std::span<const Vec3> positions, std::uint64_t resolution, double band,
                           std::uint64_t close, double level_cells) {
    return plan_grid_around(positions, resolution, volume_margin(band, close, level_cells));
}

DistanceVolume build_distance_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                     std::uint64_t resolution, double band, std::uint64_t close,
                                     double level_cells) {
    // 1. Margin, then the grid around the bounding box.
    const ProxyGrid grid = plan_volume_grid(positions, resolution, band, close, level_cells);
    const VolumeFrame frame = volume_frame(grid, band);
    const double band_world = grid.cell * frame.band_cells;

    const std::uint64_t cells = require_grid_memory(grid, kVolumePeakBytesPerCell);
    // Marching cubes later holds the volume without the far field's scratch, plus tables per
    // slice that dominate on flat grids: that peak must fit too.
    require_available_memory(saturating_add(saturating_mul(cells, kVolumeBytesPerCell),
                                            marching_cubes_scratch_bytes(grid.nx, grid.ny, grid.nz)));

    DistanceVolume volume;
    static_cast<VolumeFrame&>(volume) = frame;

    // 2. Packed band words (first touched in parallel) and classes.
    constexpr std::size_t kGrain = 1 << 16;
    CellBuffer<std::uint64_t> words = allocate_cells<std::uint64_t>(cells);
    detail::parallel_each(2, 1, [&](std::size_t task) {
        if (task == 0) {
            resize_cells(volume.classes, cells);
            return;
        }
        detail::parallel_ranges(cells, kGrain, [&](std::size_t b, std::size_t e) {
            std::fill(words.get() + b, words.get() + e, kEmptyBandWord);
        });
    });

    // 3. Narrow band.
    {
        ProgressStage stage("sdf band", 0);
        compute_narrow_band(positions, triangles, grid, band_world, frame.half_diagonal,
                            std::span<std::uint64_t>(words.get(), cells), volume.classes);
        stage.finish();
    }

    // 4. Split the words into distances and triangle indices, then release them. The remaining
    // arrays are allocated only now that the band's own scratch is gone (the peak stays at the
    // volume plus the words); each is value-initialised on one thread, so the three run side by
    // side.
    detail::parallel_each(3, 1, [&](std::size_t task) {
        if (task == 0) resize_cells(volume.band_distance, cells);
        if (task == 1) resize_cells(volume.nearest_triangle, cells);
        if (task == 2) resize_cells(volume.values, cells);
    });
    detail::parallel_ranges(cells, kGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            std::uint64_t w = words[c];
            volume.band_distance[c] = std::bit_cast<float>(static_cast<std::uint32_t>(w >> 32));
            volume.nearest_triangle[c] = static_cast<std::uint32_t>(w);
        }
    });
    words.reset();

    // 5. Sign classification with gap sealing.
    {
        ProgressStage stage("sdf sign", 0);
        classify_cells(volume, close);
        stage.finish();
    }

    // 6. Field values.
    compute_field_values(volume, band_world);
    return volume;
}

}  // namespace corvane
