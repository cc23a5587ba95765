// GLB of a proxy with its baked appearance: the textured vertices (atlas coordinates as
// TEXCOORD_0, NORMAL and TANGENT of the shading frame) and one material whose base colour and
// normal textures are the baked images, embedded as PNG.
#pragma once

#include <filesystem>

#include "core/appearance/bake.hpp"
#include "core/mesh.hpp"
#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// Writes the proxy as GLB with the bake's textures. `baked` must come from bake_textures on this
// proxy and atlas (its frame numbers the textured vertices). Io on create or write failure, and
// when the file would pass the container's 4 GiB limit.
Status<MeshIoError> write_glb_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked);

}  // namespace corvane::io
