// load_scene_appearance: the scene with its appearance, chosen by extension like load_scene.
#include "io/scene_appearance.hpp"

namespace corvane::io {

Result<SceneAppearance, MeshIoError> load_scene_appearance(const std::filesystem::path& path, SceneInfo* info) {
    const auto kind = format_for_path(path);
    if (!kind) return unexpected(MeshIoError::unsupported_format(extension_text(path)));
    switch (*kind) {
        case FormatKind::Obj: {
            auto read = read_obj_appearance(path);
            if (read && info != nullptr) {
                *info = SceneInfo{};
                info->mesh_instances = info->distinct_meshes = read->loaded.mesh.face_count() > 0 ? 1 : 0;
            }
            return read;
        }
        case FormatKind::Gltf:
            return read_gltf_appearance(path, info);
        case FormatKind::Usda:
        case FormatKind::Usdc: {
            // USD materials are not read yet: the surface bakes white, with the file's normals.
            auto loaded = read_usd_scene(path, info);
            if (!loaded) return unexpected(loaded.error());
            SceneAppearance out;
            out.loaded = std::move(*loaded);
            if (out.loaded.corner_normals) out.appearance.corner_normals = *out.loaded.corner_normals;
            return out;
        }
    }
    return unexpected(MeshIoError::unsupported_format(extension_text(path)));
}

}  // namespace corvane::io
