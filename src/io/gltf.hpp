// glTF 2.0: read_gltf (document and buffers imported by tinygltf, accessors decoded here with
// every range checked against its buffer) and write_glb (the system's own byte-exact writer).
#pragma once

#include <filesystem>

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
// fixed JSON text with the counts and the f32 bounds filled in. Io on create or write failure.
Status<MeshIoError> write_glb(const std::filesystem::path& path, const Mesh& mesh);

}  // namespace corvane::io
