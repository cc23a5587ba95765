// libFuzzer harness: read_gltf_scene on arbitrary bytes, written under the extension given by
// CORVANE_FUZZ_EXTENSION (.gltf or .glb; the reader decides by content). Node hierarchies,
// instancing and the compressed primitives (draco, meshopt) are all reached from the input.
#include <cstdlib>

#include "fuzz_file.hpp"
#include "io/scene.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    static const std::filesystem::path path = fuzz::work_dir() / ("scene" CORVANE_FUZZ_EXTENSION);
    fuzz::write_file(path, data, size);
    io::SceneInfo info;
    auto r = io::read_gltf_scene(path, &info);
    if (!r) return 0;
    const std::size_t corners = 3 * r->mesh.face_count();
    if (r->corner_uvs && r->corner_uvs->size() != corners) std::abort();
    if (r->corner_normals && r->corner_normals->size() != corners) std::abort();
    // The reader refuses any index outside the vertex range.
    for (const Triangle& t : r->mesh.indices()) {
        for (std::uint32_t v : t) {
            if (v >= r->mesh.vertex_count()) std::abort();
        }
    }
    return 0;
}
