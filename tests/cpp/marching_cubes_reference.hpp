// A plain marching-cubes extraction used as an oracle by the tests and as the comparison run of
// the benchmark: per-slab hash maps from grid-edge keys to vertices, then a sequential merge
// through one global map, in slab order.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/detail/hash.hpp"
#include "core/detail/parallel.hpp"
#include "core/marching_cubes_tables.hpp"
#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane::reference {

// Cube corners and edges (corner A, corner B, lower sample offset of the grid edge, axis).
inline constexpr int kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                      {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Example: edge 1 joins corner 1 (1,0,0) and corner 2 (1,1,0), so its lower sample is offset
// (1,0,0) and it runs along axis 1.
inline constexpr int kEdge[12][6] = {{0, 1, 0, 0, 0, 0}, {1, 2, 1, 0, 0, 1}, {2, 3, 0, 1, 0, 0},
                                     {3, 0, 0, 0, 0, 1}, {4, 5, 0, 0, 1, 0}, {5, 6, 1, 0, 1, 1},
                                     {6, 7, 0, 1, 1, 0}, {7, 4, 0, 0, 1, 1}, {0, 4, 0, 0, 0, 2},
                                     {1, 5, 1, 0, 0, 2}, {2, 6, 1, 1, 0, 2}, {3, 7, 0, 1, 0, 2}};

// One layer of cubes at a fixed k: keys[l] is the edge key of positions[l], and triangles index
// these slab-local vertices.
struct Slab {
    std::vector<Vec3> positions;
    std::vector<std::uint64_t> keys;
    std::vector<Triangle> triangles;
};

// Grid edge (x, y, z, axis) packed into one integer; coordinates stay below 2^20.
inline std::uint64_t edge_key(std::uint64_t x, std::uint64_t y, std::uint64_t z, int axis) {
    // z takes bits 2 to 21, y bits 22 to 41 and x bits 42 to 61, and the axis (0 to 2) takes the
    // low two bits, so distinct edges get distinct keys while coordinates stay below 2^20.
    return (x << 42) | (y << 22) | (z << 2) | static_cast<std::uint64_t>(axis);
}

// set(x, y, z): the corner's bit; place(i, j, k, e): the vertex of cube edge e.
template <class SetFn, class PlaceFn>
Mesh extract(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, SetFn set, PlaceFn place) {
    // Fewer than two samples on an axis leaves no cube; the check also keeps nz - 1 from wrapping
    // when nz is 0.
    if (nx <= 1 || ny <= 1 || nz <= 1) return Mesh();
    auto slabs = detail::parallel_collect<Slab>(nz - 1, [&](std::size_t k) {
        Slab slab;
        // The local map shares a vertex between cubes of this slab; edges on the face between
        // slabs k and k+1 get a vertex in both slabs and are joined only by the global merge.
        detail::FlatMap<std::uint64_t, std::uint32_t> local;
        for (std::uint64_t j = 0; j + 1 < ny; ++j) {
            for (std::uint64_t i = 0; i + 1 < nx; ++i) {
                unsigned cube = 0;
                for (int c = 0; c < 8; ++c) {
                    if (set(i + kCorner[c][0], j + kCorner[c][1], k + kCorner[c][2])) cube |= 1u << c;
                }
                // All corners set or none set means no edge crosses, so the cube is skipped.
                if (cube == 0 || cube == 255) continue;
                std::uint32_t vert[12] = {};
                for (int e = 0; e < 12; ++e) {
                    if (!(detail::kMcEdgeTable[cube] & (1u << e))) continue;
                    const std::uint64_t key =
                        edge_key(i + kEdge[e][2], j + kEdge[e][3], k + kEdge[e][4], kEdge[e][5]);
                    auto it = local.find(key);
                    if (it != local.end()) {
                        vert[e] = it->second;
                        continue;
                    }
                    // place runs only for the first cube that reaches an edge, so that cube's
                    // position is the one kept.
                    vert[e] = static_cast<std::uint32_t>(slab.positions.size());
                    slab.positions.push_back(place(i, j, k, e));
                    slab.keys.push_back(key);
                    local.emplace(key, vert[e]);
                }
                const std::int8_t* row = detail::kMcTriangleTable[cube];
                for (int t = 0; t < 15 && row[t] != -1; t += 3) {
                    // Taking entries t, t+2, t+1 reverses the winding of each table triangle; rows
                    // hold at most five triangles and end at -1.
                    slab.triangles.push_back({vert[row[t]], vert[row[t + 2]], vert[row[t + 1]]});
                }
            }
        }
        return slab;
    });

    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    detail::FlatMap<std::uint64_t, std::uint32_t> global;
    for (const Slab& slab : slabs) {
        std::vector<std::uint32_t> to_global(slab.positions.size());
        for (std::size_t l = 0; l < slab.positions.size(); ++l) {
            // emplace keeps an existing key, so an edge already placed by an earlier slab maps to
            // that slab's vertex and the later copy is dropped.
            auto [it, inserted] = global.emplace(slab.keys[l], static_cast<std::uint32_t>(positions.size()));
            if (inserted) positions.push_back(slab.positions[l]);
            to_global[l] = it->second;
        }
        for (const Triangle& t : slab.triangles)
            triangles.push_back({to_global[t[0]], to_global[t[1]], to_global[t[2]]});
    }
    return Mesh(std::move(positions), std::move(triangles));
}

inline Mesh volume(const DistanceVolume& v, double iso_level) {
    // The level is taken to float before comparing, so a sample of 0.7f equals a 0.7 level; a
    // sample exactly at the level, or NaN, is not counted as below.
    const float iso = static_cast<float>(iso_level);
    auto d = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        return v.values[v.index(x, y, z)] - iso;
    };
    return extract(
        v.nx, v.ny, v.nz,
        [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) { return d(x, y, z) < 0.0f; },
        [&](std::uint64_t i, std::uint64_t j, std::uint64_t k, int e) {
            const int* a = kCorner[kEdge[e][0]];
            const int* b = kCorner[kEdge[e][1]];
            const float da = d(i + a[0], j + a[1], k + a[2]);
            const float db = d(i + b[0], j + b[1], k + b[2]);
            const float delta = db - da;
            // t is where the line through da and db crosses zero: da = -1 and db = 3 give 0.25. A
            // |delta| of 1e-10 or less gives the midpoint, and the clamp keeps each vertex off the
            // samples, so da = -1e-6 and db = 1000 give 0.01.
            double t = std::fabs(delta) > 1e-10f ? static_cast<double>(-da / delta) : 0.5;
            t = std::fmax(t, 0.01);
            t = std::fmin(t, 0.99);
            const double base[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
            double p[3];
            // Samples sit at cell centres, hence the 0.5; p is corner A's sample moved t cells
            // towards corner B.
            for (int c = 0; c < 3; ++c) p[c] = (base[c] + 0.5 + a[c]) + t * (b[c] - a[c]);
            return Vec3{v.origin.x + v.cell * p[0], v.origin.y + v.cell * p[1], v.origin.z + v.cell * p[2]};
        });
}

inline Mesh voxels(const VoxelGrid& g) {
    return extract(
        g.nx, g.ny, g.nz,
        [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
            // Flat index with x fastest, then y, then z.
            const CellClass c = g.occupancy[x + g.nx * (y + g.ny * z)];
            return c == CellClass::Surface || c == CellClass::Inside;
        },
        [&](std::uint64_t i, std::uint64_t j, std::uint64_t k, int e) {
            const int axis = kEdge[e][5];
            // The vertex is the midpoint of the grid edge, with no cell-centre shift: edge 0 of
            // cube (0,0,0) with origin (1,-2,3) and voxel 0.5 lands at (1.25,-2,3).
            const double x = static_cast<double>(i + kEdge[e][2]) + (axis == 0 ? 0.5 : 0.0);
            const double y = static_cast<double>(j + kEdge[e][3]) + (axis == 1 ? 0.5 : 0.0);
            const double z = static_cast<double>(k + kEdge[e][4]) + (axis == 2 ? 0.5 : 0.0);
            return Vec3{g.origin.x + g.voxel * x, g.origin.y + g.voxel * y, g.origin.z + g.voxel * z};
        });
}

}  // namespace corvane::reference
