// Stand-in for the USD scene reader until it lands: the single-mesh reading of read_usd.
#include "io/scene.hpp"

namespace corvane::io {

Result<LoadedMesh, MeshIoError> read_usd_scene(const std::filesystem::path& path, SceneInfo* info) {
    auto loaded = read_usd(path);
    if (loaded && info != nullptr) {
        *info = SceneInfo{};
        info->mesh_instances = info->distinct_meshes = 1;
    }
    return loaded;
}

}  // namespace corvane::io
