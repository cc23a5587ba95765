// Whole-scene reading: every mesh instance of a file placed in world space and merged into one
// LoadedMesh, with the corner normals and texture coordinates carried along. The single-mesh
// readers (load_mesh) stay as they are for callers that want one mesh as stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// What a scene reader saw besides the merged mesh: for `corvane info` and the warning lines.
struct SceneInfo {
    std::uint64_t mesh_instances = 0;   // meshes placed in world space (an instanced mesh counts once per use)
    std::uint64_t distinct_meshes = 0;  // mesh definitions read (glTF mesh primitives, USD Mesh prims)
    std::uint64_t nodes = 0;            // glTF nodes or USD prims visited
    // One entry per kind of scene feature that was present but not applied (e.g. "inherits",
    // "value clips"); the reader also logs one warning line per kind.
    std::vector<std::string> unsupported;
};

// Reads every mesh instance of the file in world space: glTF/GLB node hierarchies and instancing,
// USD stages (ASCII and crate alike), and every group and object of an OBJ. Normals go through the
// inverse-transpose of each instance's transform and are renormalised; mirrored transforms flip
// the winding back. `info`, when given, receives the counts above. With corner_attributes false
// the per-corner normals and texture coordinates are not returned (the glTF and OBJ readers do not
// build them), for callers that would drop them.
Result<LoadedMesh, MeshIoError> load_scene(const std::filesystem::path& path, SceneInfo* info = nullptr,
                                           bool corner_attributes = true);

// The format readers behind load_scene.
Result<LoadedMesh, MeshIoError> read_gltf_scene(const std::filesystem::path& path, SceneInfo* info,
                                                bool corner_attributes = true);
Result<LoadedMesh, MeshIoError> read_usd_scene(const std::filesystem::path& path, SceneInfo* info);

}  // namespace corvane::io
