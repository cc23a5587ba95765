// Reading a scene with its appearance, for the bake: the merged world-space mesh of load_scene and
// the colour it shows, from OBJ materials (Kd, map_Kd), glTF materials (baseColorFactor,
// baseColorTexture, COLOR_0) and, for USD, plain white. Texture images are decoded here.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/appearance/appearance.hpp"
#include "core/result.hpp"
#include "io/mesh_io.hpp"
#include "io/scene.hpp"

namespace corvane::io {

struct SceneAppearance {
    LoadedMesh loaded;      // as load_scene gives it, corner attributes included
    Appearance appearance;  // matches loaded.mesh (validate_appearance passes)
};

// Caps on the files and images a scene's appearance may make the reader take in.
inline constexpr std::uint64_t kMaxMaterialLibraryBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxTextureFileBytes = std::uint64_t{256} << 20;
inline constexpr std::size_t kMaxMaterials = 65536;

// The scene of the file with its appearance. Errors: those of load_scene; ObjParse "material
// library {}: {}" or "texture {}: {}" for a named file that is refused (outside the file's folder,
// not a regular file, too large) or cannot be decoded (the image error's message). A library or
// texture that does not exist is left out with a warning line (its materials read as Kd alone, or
// white).
Result<SceneAppearance, MeshIoError> load_scene_appearance(const std::filesystem::path& path,
                                                           SceneInfo* info = nullptr);

// The format readers behind it.
Result<SceneAppearance, MeshIoError> read_obj_appearance(const std::filesystem::path& path);
Result<SceneAppearance, MeshIoError> read_gltf_appearance(const std::filesystem::path& path, SceneInfo* info);

}  // namespace corvane::io
