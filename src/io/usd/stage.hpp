// Composition of USD layers into a stage and the gathering of every mesh instance in world
// space: layer stacks (sublayers), references, payloads and selected variants, instanceable
// prims, activity, visibility and xformOps, then each Mesh prim's faces, holes, orientation,
// normals and st placed by its world transform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.hpp"
#include "io/mesh_io.hpp"
#include "io/scene.hpp"

namespace corvane::io::usd {

// Bounds on what a scene may make the reader do or hold.
struct SceneLimits {
    std::uint64_t max_prims = 20'000'000;  // composed prims visited
    std::uint64_t max_vertices = kMaxVertices;
    std::uint64_t max_triangles = kMaxTriangles;
    std::uint64_t max_layers = 1024;        // distinct layer files opened
    int max_arc_depth = 64;                 // references and payloads followed in a chain
    int max_sublayer_depth = 32;
    bool follow_files = true;               // open the files that layers name
};

// The scene of the layer file at `path` (crate or ASCII by content).
Result<LoadedMesh, MeshIoError> read_scene(const std::filesystem::path& path, SceneInfo* info,
                                           const SceneLimits& limits = {});

// The same for a layer whose bytes are in memory; no other file is opened.
Result<LoadedMesh, MeshIoError> read_scene_bytes(std::span<const unsigned char> bytes, SceneInfo* info,
                                                 const SceneLimits& limits);

}  // namespace corvane::io::usd
