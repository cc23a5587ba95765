// USD ASCII layers: read_usda (the first mesh block, found by text search; not a USD parser),
// write_usda (a fixed-shape layer with one Mesh prim "proxy"), and fan_triangulate, shared with
// the crate reader.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/mesh.hpp"
#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// Reads the first "def Mesh" block of an ASCII layer: its points, faceVertexCounts and
// faceVertexIndices, fan-triangulated, with the winding turned when the block sets orientation
// to "leftHanded". The block and its braces are found outside strings and comments (and its
// opening brace outside the prim's metadata), so braces in metadata or doc strings do not count.
// Nothing else is read; indices are not compared with the point count and there are no size
// limits. Io when the file cannot be read or is not UTF-8;
// UsdParse for a missing or malformed block or array.
Result<LoadedMesh, MeshIoError> read_usda(const std::filesystem::path& path);

// The same on the file's bytes already in memory.
Result<LoadedMesh, MeshIoError> read_usda_bytes(std::span<const unsigned char> bytes);

// Writes the mesh as an ASCII layer with one Mesh prim "proxy" (extent, counts, indices, points,
// and face-varying normals and primvars:st when given), numbers with six decimals. Io on failure.
Status<MeshIoError> write_usda(const std::filesystem::path& path, const Mesh& mesh,
                               std::optional<std::span<const Vec3>> corner_normals,
                               std::optional<std::span<const CornerUv>> corner_uvs);

// Face vertex counts and indices to triangles, each face a fan around its first index; indices
// after the last face are ignored. UsdParse "bad faceVertexCounts entry" (a count below 3 or
// beyond the whole index array), "faceVertexIndices truncated", "vertex index out of range"
// (outside 0 .. 2^32 - 1).
Result<std::vector<Triangle>, MeshIoError> fan_triangulate(std::span<const std::int64_t> counts,
                                                           std::span<const std::int64_t> indices);
// The same on 32-bit arrays, as the crate file stores them.
Result<std::vector<Triangle>, MeshIoError> fan_triangulate(std::span<const std::int32_t> counts,
                                                           std::span<const std::int32_t> indices);

// The fan triangulation of fan_triangulate on 32-bit arrays, with what the crate reader checks
// after it: `beyond` tells whether any triangle index is `vertex_count` or more, `total` is the
// triangle count, and only the first `keep` triangles are stored, so a face list beyond the
// reader's limit is validated and counted without being held.
struct FanResult {
    std::vector<Triangle> triangles;
    std::uint64_t total = 0;
    bool beyond = false;
};
Result<FanResult, MeshIoError> fan_triangulate_checked(std::span<const std::int32_t> counts,
                                                       std::span<const std::int32_t> indices,
                                                       std::uint64_t vertex_count, std::uint64_t keep);

// Per-axis minimum and maximum of the positions (NaN coordinates ignored) rounded to f32:
// min x, y, z, then max x, y, z; all zero when there are no vertices.
std::array<float, 6> usd_extent(std::span<const Vec3> positions);

}  // namespace corvane::io
