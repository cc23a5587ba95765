// Wavefront OBJ: read_obj (statement scanning, assembly of one mesh from its models)
// and write_obj (the system's own byte-exact writer).
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "core/mesh.hpp"
#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// Reads an OBJ file. Polygons are fan-triangulated; every object or group ("o", "g") starts a new
// model, and each model contributes the vertices its faces use, in file order. Per-corner texture
// coordinates and normals are present when some face uses them, with zeros for corners that have
// none. Errors: Io when the file cannot be read; ObjParse for a face whose vertex index is zero or
// beyond the vertex list, or "no meshes found in OBJ file" when there are no faces; TooLarge.
// Material statements are skipped (no other file is opened). With corner_attributes false the
// per-corner sequences are not built.
Result<LoadedMesh, MeshIoError> read_obj(const std::filesystem::path& path, bool corner_attributes = true);

// Writes the mesh as OBJ: a header line, "v" lines with 8 decimals, then "vt" and "vn" lines
// (6 decimals) for the given per-corner attributes, then "f" lines whose corners refer to them.
// Io on any create or write failure (a partial file may remain).
Status<MeshIoError> write_obj(const std::filesystem::path& path, const Mesh& mesh,
                              std::optional<std::span<const Vec3>> corner_normals,
                              std::optional<std::span<const CornerUv>> corner_uvs);

}  // namespace corvane::io
