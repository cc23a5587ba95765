// The glTF scene reader with where each placed primitive landed in the merged mesh: for readers of
// further per-vertex data (materials, colours) that follow the same placement. Mesh and primitive
// indices are those of the document's arrays, so any other reader of the same file can look the
// primitives up by them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "io/scene.hpp"

namespace corvane::io {

// One primitive of one mesh instance in the merged mesh: its vertices are
// [first_vertex, first_vertex + vertex_count) in the primitive's own vertex order, its triangles
// [first_triangle, first_triangle + triangle_count).
struct GltfPrimitiveRange {
    std::uint32_t mesh = 0;
    std::uint32_t primitive = 0;
    std::uint64_t first_vertex = 0;
    std::uint64_t vertex_count = 0;
    std::uint64_t first_triangle = 0;
    std::uint64_t triangle_count = 0;
};

// read_gltf_scene; `ranges`, when given, receives one entry per placed primitive in output order.
Result<LoadedMesh, MeshIoError> read_gltf_scene_ranges(const std::filesystem::path& path, SceneInfo* info,
                                                       bool corner_attributes,
                                                       std::vector<GltfPrimitiveRange>* ranges);

}  // namespace corvane::io
