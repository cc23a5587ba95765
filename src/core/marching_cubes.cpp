// Marching cubes over a sampled grid: slabs of cubes are extracted in parallel with dense
// grid-edge index tables, then merged in parallel so that vertices on the face shared by two
// neighbouring slabs are unified, in the vertex order of first appearance.
#include "core/marching_cubes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/marching_cubes_tables.hpp"

namespace corvane {
namespace {

using detail::kMcEdgeTable;
using detail::kMcTriangleTable;

// Corner offsets from the cube's minimum sample.
constexpr std::uint8_t kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                        {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};

// A cube edge: its corners A -> B, and the grid edge it lies on (offset of the lower sample, axis).
struct CubeEdge {
    std::uint8_t a, b;
    std::uint8_t dx, dy, dz, axis;
};
constexpr CubeEdge kEdges[12] = {{0, 1, 0, 0, 0, 0}, {1, 2, 1, 0, 0, 1}, {2, 3, 0, 1, 0, 0}, {3, 0, 0, 0, 0, 1},
                                 {4, 5, 0, 0, 1, 0}, {5, 6, 1, 0, 1, 1}, {6, 7, 0, 1, 1, 0}, {7, 4, 0, 0, 1, 1},
                                 {0, 4, 0, 0, 0, 2}, {1, 5, 1, 0, 0, 2}, {2, 6, 1, 1, 0, 2}, {3, 7, 0, 1, 0, 2}};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Flag of a slab-local vertex reference naming a vertex on the slab's lower face, which the slab
// below emitted first; the low bits are the face slot 2 * (x + nx * y) + axis.
constexpr std::uint32_t kShared = 0x80000000u;

struct GridShape {
    std::uint64_t nx, ny, nz;
    std::uint64_t sample(std::uint64_t x, std::uint64_t y, std::uint64_t z) const { return x + nx * (y + ny * z); }
};

// One slab's output. Vertices on the lower face (for k > 0) are not stored: the slab below owns
// them. Triangle corners are either an own rank or kShared | face slot.
struct SlabResult {
    std::vector<Vec3> positions;
    std::vector<std::array<std::uint32_t, 2>> upper;  // (face slot, own rank) on the face z = k + 1
    std::vector<Triangle> triangles;
};

// Dense grid-edge -> own rank tables for one slab, reused across the slabs one task handles.
// Only the entries a slab set are reset afterwards.
struct SlabTables {
    std::vector<std::uint32_t> lower, upper, vertical;
    std::vector<std::uint32_t> touched_lower, touched_vertical;

    explicit SlabTables(std::uint64_t face_cells)
        : lower(2 * face_cells, kNone), upper(2 * face_cells, kNone), vertical(face_cells, kNone) {}

    void reset(const SlabResult& slab) {
        for (std::uint32_t s : touched_lower) lower[s] = kNone;
        for (std::uint32_t s : touched_vertical) vertical[s] = kNone;
        for (const auto& u : slab.upper) upper[u[0]] = kNone;
        touched_lower.clear();
        touched_vertical.clear();
    }
};

// Distance-field samples at cell centres; a corner is set when its value lies below the level.
struct VolumeSampler {
    const float* values;
    float iso;
    Vec3 origin;
    double cell;

    bool is_set(std::uint64_t s) const { return values[s] - iso < 0.0f; }

    Vec3 position(std::uint64_t i, std::uint64_t j, std::uint64_t k, const CubeEdge& e, std::uint64_t sa,
                  std::uint64_t sb) const {
        float da = values[sa] - iso;
        float db = values[sb] - iso;
        float delta = db - da;
        double t = std::fabs(delta) > 1e-10f ? static_cast<double>(-da / delta) : 0.5;
        // Keeps the vertex at least 1 % of a cell from either sample; a NaN ratio takes the low clamp.
        if (!(t >= 0.01)) t = 0.01;
        if (t > 0.99) t = 0.99;
        const std::uint8_t* a = kCorner[e.a];
        const std::uint8_t* b = kCorner[e.b];
        auto coord = [&](std::uint64_t base, int c) {
            return (static_cast<double>(base) + 0.5 + a[c]) + t * static_cast<double>(b[c] - a[c]);
        };
        return {origin.x + cell * coord(i, 0), origin.y + cell * coord(j, 1), origin.z + cell * coord(k, 2)};
    }
};

// Occupancy samples at cell corners; a corner is set for Surface and Inside cells. Vertices sit at
// grid-edge midpoints.
struct VoxelSampler {
    const CellClass* occupancy;
    Vec3 origin;
    double voxel;

    bool is_set(std::uint64_t s) const {
        return occupancy[s] == CellClass::Surface || occupancy[s] == CellClass::Inside;
    }

    Vec3 position(std::uint64_t i, std::uint64_t j, std::uint64_t k, const CubeEdge& e, std::uint64_t,
                  std::uint64_t) const {
        double x = static_cast<double>(i + e.dx) + (e.axis == 0 ? 0.5 : 0.0);
        double y = static_cast<double>(j + e.dy) + (e.axis == 1 ? 0.5 : 0.0);
        double z = static_cast<double>(k + e.dz) + (e.axis == 2 ? 0.5 : 0.0);
        return {origin.x + voxel * x, origin.y + voxel * y, origin.z + voxel * z};
    }
};

// Cubes of slab k, rows j outer and i inner; per cube its crossed edges in increasing order, then
// the row's triangles reversed to (e0, e2, e1) so they are counter-clockwise seen from outside.
template <class Sampler>
void extract_slab(const Sampler& sampler, const GridShape& g, std::uint64_t k, SlabTables& tables,
                  SlabResult& out) {
    const std::uint64_t nx = g.nx;
    for (std::uint64_t j = 0; j + 1 < g.ny; ++j) {
        // Sample rows of the cube's four x-parallel corner lines: (j, k), (j+1, k), (j, k+1), (j+1, k+1).
        const std::uint64_t r00 = g.sample(0, j, k), r10 = g.sample(0, j + 1, k);
        const std::uint64_t r01 = g.sample(0, j, k + 1), r11 = g.sample(0, j + 1, k + 1);
        unsigned left = (sampler.is_set(r00) ? 0x01u : 0u) | (sampler.is_set(r10) ? 0x08u : 0u) |
                        (sampler.is_set(r01) ? 0x10u : 0u) | (sampler.is_set(r11) ? 0x80u : 0u);
        for (std::uint64_t i = 0; i + 1 < nx; ++i) {
            const unsigned right = (sampler.is_set(r00 + i + 1) ? 0x02u : 0u) |
                                   (sampler.is_set(r10 + i + 1) ? 0x04u : 0u) |
                                   (sampler.is_set(r01 + i + 1) ? 0x20u : 0u) |
                                   (sampler.is_set(r11 + i + 1) ? 0x40u : 0u);
            const unsigned cube = left | right;
            // The right face of this cube is the left face of the next: corners 1, 2, 5, 6 -> 0, 3, 4, 7.
            left = ((right >> 1) & 0x11u) | ((right << 1) & 0x88u);
            if (cube == 0 || cube == 255) continue;

            const std::uint16_t mask = kMcEdgeTable[cube];
            std::uint32_t ref[12];
            for (unsigned e = 0; e < 12; ++e) {
                if (!(mask & (1u << e))) continue;
                const CubeEdge& edge = kEdges[e];
                const std::uint64_t x = i + edge.dx, y = j + edge.dy;
                std::uint32_t* slot_entry;
                std::uint32_t slot;
                if (edge.axis == 2) {
                    slot = static_cast<std::uint32_t>(x + nx * y);
                    slot_entry = &tables.vertical[slot];
                    if (*slot_entry == kNone) tables.touched_vertical.push_back(slot);
                } else if (edge.dz == 0) {
                    slot = static_cast<std::uint32_t>(2 * (x + nx * y) + edge.axis);
                    if (k > 0) {
                        ref[e] = kShared | slot;
                        continue;
                    }
                    slot_entry = &tables.lower[slot];
                    if (*slot_entry == kNone) tables.touched_lower.push_back(slot);
                } else {
                    slot = static_cast<std::uint32_t>(2 * (x + nx * y) + edge.axis);
                    slot_entry = &tables.upper[slot];
                }
                if (*slot_entry == kNone) {
                    const std::uint32_t rank = static_cast<std::uint32_t>(out.positions.size());
                    const std::uint8_t* ca = kCorner[edge.a];
                    const std::uint8_t* cb = kCorner[edge.b];
                    out.positions.push_back(sampler.position(i, j, k, edge, g.sample(i + ca[0], j + ca[1], k + ca[2]),
                                                             g.sample(i + cb[0], j + cb[1], k + cb[2])));
                    if (edge.axis != 2 && edge.dz == 1) out.upper.push_back({slot, rank});
                    *slot_entry = rank;
                }
                ref[e] = *slot_entry;
            }
            const std::int8_t* row = kMcTriangleTable[cube];
            for (int t = 0; t < 15 && row[t] >= 0; t += 3) {
                out.triangles.push_back({ref[row[t]], ref[row[t + 2]], ref[row[t + 1]]});
            }
        }
    }
}

template <class Sampler>
Mesh run_marching_cubes(const Sampler& sampler, const GridShape& g) {
    ProgressStage stage("marching cubes", 0);
    const std::uint64_t face_cells = g.nx * g.ny;
    // Above slab 0, own ranks (at most 3 per face cell) and face slots share a u32 with kShared.
    CORVANE_CHECK(3 * face_cells < kShared, "marching cubes: grid face too large for vertex references");
    const std::size_t slabs = static_cast<std::size_t>(g.nz - 1);

    // 1. Extract every slab independently.
    std::vector<SlabResult> results(slabs);
    detail::parallel_ranges(slabs, 1, [&](std::size_t begin, std::size_t end) {
        SlabTables tables(face_cells);
        for (std::size_t k = begin; k < end; ++k) {
            extract_slab(sampler, g, k, tables, results[k]);
            tables.reset(results[k]);
        }
    });

    // 2. Output offsets of each slab's own vertices and triangles, in slab order.
    std::vector<std::uint64_t> vertex_offset(slabs + 1, 0), triangle_offset(slabs + 1, 0);
    for (std::size_t k = 0; k < slabs; ++k) {
        vertex_offset[k + 1] = vertex_offset[k] + results[k].positions.size();
        triangle_offset[k + 1] = triangle_offset[k] + results[k].triangles.size();
    }
    CORVANE_CHECK(vertex_offset[slabs] <= kNone, "marching cubes: vertex count exceeds 32-bit indices");
    std::vector<Vec3> positions(vertex_offset[slabs]);
    std::vector<Triangle> triangles(triangle_offset[slabs]);

    // 3. Translate every slab: own ranks by the slab's offset, lower-face references through the
    //    slab below's upper-face vertices.
    detail::parallel_ranges(slabs, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> face(2 * face_cells, kNone);
        for (std::size_t k = begin; k < end; ++k) {
            const SlabResult& slab = results[k];
            const std::uint32_t base = static_cast<std::uint32_t>(vertex_offset[k]);
            if (k > 0) {
                const std::uint32_t below = static_cast<std::uint32_t>(vertex_offset[k - 1]);
                for (const auto& u : results[k - 1].upper) face[u[0]] = below + u[1];
            }
            auto translate = [&](std::uint32_t r) {
                if (k == 0 || !(r & kShared)) return base + r;
                const std::uint32_t v = face[r & ~kShared];
                CORVANE_CHECK(v != kNone, "marching cubes: lower-face vertex missing from the slab below");
                return v;
            };
            Triangle* dst = triangles.data() + triangle_offset[k];
            for (const Triangle& t : slab.triangles) *dst++ = {translate(t[0]), translate(t[1]), translate(t[2])};
            std::copy(slab.positions.begin(), slab.positions.end(), positions.begin() + vertex_offset[k]);
            if (k > 0) {
                for (const auto& u : results[k - 1].upper) face[u[0]] = kNone;
            }
        }
    });
    Mesh mesh(std::move(positions), std::move(triangles));
    stage.finish();
    return mesh;
}

}  // namespace

Mesh marching_cubes_volume(const DistanceVolume& volume, double iso_level) {
    if (volume.nx <= 1 || volume.ny <= 1 || volume.nz <= 1) return Mesh();
    CORVANE_CHECK(volume.values.size() == volume.cell_count(), "marching cubes: value count does not match the grid");
    VolumeSampler sampler{volume.values.data(), static_cast<float>(iso_level), volume.origin, volume.cell};
    return run_marching_cubes(sampler, GridShape{volume.nx, volume.ny, volume.nz});
}

Mesh marching_cubes_voxels(const VoxelGrid& grid) {
    if (grid.nx <= 1 || grid.ny <= 1 || grid.nz <= 1) return Mesh();
    CORVANE_CHECK(grid.occupancy.size() == grid.nx * grid.ny * grid.nz,
                  "marching cubes: occupancy count does not match the grid");
    VoxelSampler sampler{grid.occupancy.data(), grid.origin, grid.voxel};
    return run_marching_cubes(sampler, GridShape{grid.nx, grid.ny, grid.nz});
}

}  // namespace corvane
