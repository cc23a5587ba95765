// The front door of the file layer: format choice by extension, the MeshIoError vocabulary with
// its messages and reader limits, and load_mesh / save_mesh, which dispatch to the format readers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/mesh.hpp"
#include "core/result.hpp"
#include "core/vec3.hpp"

namespace corvane::io {

enum class FormatKind : std::uint8_t { Obj, Gltf, Usda, Usdc };

// The format named by the path's extension: the text after the last "." of the final component,
// when that component neither begins nor ends with the dot. Exact and case-sensitive: obj; glb
// and gltf; usda; usd and usdc. Nothing for any other, missing or non-UTF-8 extension.
std::optional<FormatKind> format_for_path(const std::filesystem::path& path);

// The extension as format_for_path sees it; empty when there is none or it is not valid UTF-8.
std::string extension_text(const std::filesystem::path& path);

enum class MeshIoErrorKind : std::uint8_t { UnsupportedFormat, Io, MeshConstruction, ObjParse, UsdParse, TooLarge };

// The one error value of the file layer. Which fields matter depends on the kind: `text` for
// UnsupportedFormat (the extension), ObjParse and UsdParse; `io` for Io; `mesh` for
// MeshConstruction; `what`, `count` and `limit` for TooLarge.
struct MeshIoError {
    MeshIoErrorKind kind = MeshIoErrorKind::Io;
    std::string text;
    std::error_code io;
    MeshError mesh{};
    const char* what = "";
    std::uint64_t count = 0;
    std::uint64_t limit = 0;

    static MeshIoError unsupported_format(std::string extension);
    static MeshIoError io_error(std::error_code code);
    // The current errno as an Io error.
    static MeshIoError from_errno();
    static MeshIoError mesh_construction(MeshError error);
    static MeshIoError obj_parse(std::string text);
    static MeshIoError usd_parse(std::string text);
    static MeshIoError too_large(const char* what, std::uint64_t count, std::uint64_t limit);
};

// The fixed message of the error, e.g. "unsupported format: OBJ" or "I/O error: No such file or
// directory" (the system's own description of the failure).
std::string message(const MeshIoError& error);

// Reader limits: a file that yields more vertices or triangles fails with TooLarge.
inline constexpr std::uint64_t kMaxVertices = 200'000'000;
inline constexpr std::uint64_t kMaxTriangles = 400'000'000;

// Texture coordinate (u, v) of one triangle corner.
using CornerUv = std::array<float, 2>;

// What a reader gives back: the mesh (not validated) and, from the OBJ and glTF readers, optional
// per-corner attributes with one entry per corner, entry 3·t + c for corner c of triangle t.
struct LoadedMesh {
    Mesh mesh;
    std::optional<std::vector<CornerUv>> corner_uvs;
    std::optional<std::vector<Vec3>> corner_normals;
};

// Reads the file in the format its extension names (UnsupportedFormat without touching the file
// otherwise). USD paths are sniffed: the content decides between crate and ASCII layer. With
// corner_attributes false the readers do not build per-corner normals and texture coordinates
// (for callers that would drop them).
Result<LoadedMesh, MeshIoError> load_mesh(const std::filesystem::path& path, bool corner_attributes = true);

// Writes the mesh in the format its extension names (UnsupportedFormat without creating the file
// otherwise); .glb and .gltf both get the binary container. The per-corner attributes, when
// given, hold one entry per corner; every writer writes them.
// The file is written under a temporary name beside `path` and renamed into place when complete,
// so a failed or stopped write leaves `path` as it was (see write_replacing).
Status<MeshIoError> save_mesh(const Mesh& mesh, const std::filesystem::path& path,
                              std::optional<std::span<const Vec3>> corner_normals = std::nullopt,
                              std::optional<std::span<const CornerUv>> corner_uvs = std::nullopt);

// The USD reader: reads the first bytes to tell a crate file ("PXR-USDC") from a usdz package
// ("PK", rejected) and an ASCII layer (anything else).
Result<LoadedMesh, MeshIoError> read_usd(const std::filesystem::path& path);

}  // namespace corvane::io
