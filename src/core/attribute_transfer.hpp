// Nearest-input-vertex queries (PointGrid) and the transfer of per-corner normals and texture
// coordinates from the input mesh onto the proxy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/vec3.hpp"

namespace corvane {

// A uniform grid of buckets over a point set, sized for about 25 points per bucket and at most
// 1024 buckets along the longest axis. Buckets are stored as one index array in bucket order
// (cells x + cx·(y + cy·z)); bucket b holds bucket_points[bucket_start[b] .. bucket_start[b + 1]),
// in increasing point order, and bucket_positions holds their positions in the same order, so a
// query reads each bucket contiguously. The grid owns its copy of the points (`points`, in index
// order), so it may outlive the sequence it was built from.
struct PointGrid {
    std::vector<std::uint32_t> bucket_start;
    std::vector<std::uint32_t> bucket_points;
    std::vector<Vec3> bucket_positions;
    std::vector<Vec3> points;
    double cell = 1.0;
    double inv_cell = 1.0;
    Vec3 min;
    std::uint64_t cx = 1, cy = 1, cz = 1;
};

// Builds the grid over `points` (fewer than 2^32 − 1 of them, since results are u32 indices).
PointGrid build_point_grid(std::span<const Vec3> points);

// The index of the point nearest to p, or nothing when the grid has no points (or every
// distance is NaN). Searches shells of buckets around p's bucket (clamped into the grid), each
// shell z-major, then y, then x; among equally distant points the first visited wins: the lower
// shell, then the lower z, y, x of the bucket, then the lower point index. Allocates nothing.
std::optional<std::uint32_t> nearest_point(const PointGrid& grid, Vec3 p);

// Texture coordinate (u, v) of a vertex or triangle corner.
using Uv = std::array<float, 2>;

// Per-corner shading attributes of the proxy, entry 3·t + c for corner c of triangle t.
struct TransferredAttributes {
    std::optional<std::vector<Vec3>> normals;
    std::optional<std::vector<Uv>> uvs;
};

// One unit normal per vertex: the sum of the given corner normals of each vertex (entry 3·t + c
// belongs to vertex triangles[t][c]) or, without corner normals, of the area-weighted normals of
// the triangles around it. Corners past the end of the corner normals, and indices not below the
// vertex count, add nothing; a sum of length 1e-12 or less gives (0, 1, 0).
std::vector<Vec3> vertex_normals(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                 std::optional<std::span<const Vec3>> corner_normals);

// The proxy's per-corner normals and UVs, each corner taking the attributes of the input vertex
// nearest to its proxy vertex: normals when transfer_normals is set, UVs when transfer_uvs is set
// and the input has corner UVs (a vertex takes the UV of the first corner that mentions it). With
// neither, the normals are the proxy's own smooth vertex normals and there are no UVs. Results do
// not depend on how the work pool splits the proxy triangles. `input_grid`, when given, is
// build_point_grid over the input positions, made beforehand (for example beside the pipeline).
TransferredAttributes transfer_attributes(const Mesh& input,
                                          std::optional<std::span<const Vec3>> corner_normals,
                                          std::optional<std::span<const Uv>> corner_uvs, const Mesh& proxy,
                                          bool transfer_normals, bool transfer_uvs,
                                          const PointGrid* input_grid = nullptr);

}  // namespace corvane
