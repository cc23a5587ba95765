// glTF 2.0: read_gltf (document and buffers imported by tinygltf, accessors decoded here with
// every range checked against its buffer) and write_glb (the system's own byte-exact writer).
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "core/mesh.hpp"
#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// Reads a .gltf (external or embedded buffers) or .glb file; the content, not the extension,
// decides between the two. Triangle-mode primitives of every mesh are appended in document order,
// untransformed; other modes are skipped. Errors: ObjParse "glTF: {}" for any import failure
// (a missing file included), ObjParse "no triangle meshes found in glTF", TooLarge. With
// corner_attributes false the per-corner sequences are not built.
Result<LoadedMesh, MeshIoError> read_gltf(const std::filesystem::path& path, bool corner_attributes = true);

// Writes the mesh as a GLB container: f32 positions and u32 indices in one buffer, described by a
// fixed JSON text with the counts and the f32 bounds filled in. Given per-corner normals or texture
// coordinates (one entry per corner, zeros for missing entries), it also writes NORMAL and
// TEXCOORD_0, splitting a vertex wherever its corners differ. Io on create or write failure.
Status<MeshIoError> write_glb(const std::filesystem::path& path, const Mesh& mesh,
                              std::optional<std::span<const Vec3>> corner_normals = std::nullopt,
                              std::optional<std::span<const CornerUv>> corner_uvs = std::nullopt);

}  // namespace corvane::io
