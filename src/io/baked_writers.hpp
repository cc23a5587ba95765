// Writing a proxy with its baked appearance, the format chosen by the path's extension: GLB with
// embedded PNGs (.glb, .gltf), a USD ASCII layer with a UsdPreviewSurface material whose
// UsdUVTexture readers name PNG files beside it (.usda, .usd), or OBJ with an .mtl library
// (map_Kd, norm) and PNG files beside it (.obj).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/appearance/bake.hpp"
#include "core/mesh.hpp"
#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// The files beside `path` that save_baked writes for it: the base colour and normal PNGs (named
// after the output's stem) and, for OBJ, the material library. Empty for GLB.
std::vector<std::filesystem::path> baked_side_files(const std::filesystem::path& path);

// UnsupportedFormat when save_baked has no writer for the path's extension, else nothing.
std::optional<MeshIoError> check_baked_format(const std::filesystem::path& path);

// Writes the textured proxy. Every file is written under a temporary name and renamed into
// place; the side files come first, so the mesh file never names a texture that is not there.
// UnsupportedFormat for an extension without a textured writer (.usdc: the crate writer holds
// meshes only) or none at all; Io on create or write failure.
Status<MeshIoError> save_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked);

// The single formats, writing `path` directly (the PNGs are named, not written, by the USD and
// OBJ writers).
Status<MeshIoError> write_usda_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked,
                                     const std::string& color_png, const std::string& normal_png);
Status<MeshIoError> write_obj_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked,
                                    const std::string& mtl_name);
Status<MeshIoError> write_mtl_baked(const std::filesystem::path& path, const std::string& color_png,
                                    const std::string& normal_png);

}  // namespace corvane::io
