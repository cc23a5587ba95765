// The glTF scene reader over an imported document, with where each placed primitive landed in the
// merged mesh: for readers of further per-vertex data (materials, colours) that follow the same
// placement. Internal to the file layer (it includes tinygltf).
#pragma once

#include <cstdint>
#include <vector>

#include "io/gltf_model.hpp"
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

// read_gltf_scene on a document already imported; `ranges`, when given, receives one entry per
// placed primitive in output order.
Result<LoadedMesh, MeshIoError> read_gltf_scene_model(const tinygltf::Model& model, SceneInfo* info,
                                                      bool corner_attributes,
                                                      std::vector<GltfPrimitiveRange>* ranges);

}  // namespace corvane::io
