// load_scene: the whole-scene reading of each format, chosen by extension like load_mesh.
#include "io/scene.hpp"

#include "io/obj.hpp"

namespace corvane::io {

Result<LoadedMesh, MeshIoError> load_scene(const std::filesystem::path& path, SceneInfo* info,
                                           bool corner_attributes) {
    const auto kind = format_for_path(path);
    if (!kind) return unexpected(MeshIoError::unsupported_format(extension_text(path)));
    switch (*kind) {
        case FormatKind::Obj: {
            // An OBJ has no transforms or instances: its groups and objects are read as one mesh.
            auto loaded = read_obj(path, corner_attributes);
            if (loaded && info != nullptr) {
                *info = SceneInfo{};
                info->mesh_instances = info->distinct_meshes = loaded->mesh.face_count() > 0 ? 1 : 0;
            }
            return loaded;
        }
        case FormatKind::Gltf:
            return read_gltf_scene(path, info, corner_attributes);
        case FormatKind::Usda:
        case FormatKind::Usdc: {
            auto loaded = read_usd_scene(path, info);
            if (loaded && !corner_attributes) {
                loaded->corner_normals.reset();
                loaded->corner_uvs.reset();
            }
            return loaded;
        }
    }
    return unexpected(MeshIoError::unsupported_format(extension_text(path)));
}

}  // namespace corvane::io
