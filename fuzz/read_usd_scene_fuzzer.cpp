// libFuzzer harness of the USD scene reader on arbitrary bytes: the layer is parsed as a crate
// file or an ASCII layer by its first bytes and composed (internal references, variants,
// instances) without opening other files, under limits scaled to the fuzzer's input sizes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "io/usd/stage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::io;
    usd::SceneLimits limits;
    limits.max_prims = 20'000;
    limits.max_vertices = 200'000;
    limits.max_triangles = 400'000;
    SceneInfo info;
    auto r = usd::read_scene_bytes(std::span<const unsigned char>(data, size), &info, limits);
    if (!r) return 0;
    const auto vertices = r->mesh.positions().size();
    const auto triangles = r->mesh.indices().size();
    if (vertices > limits.max_vertices || triangles > limits.max_triangles) std::abort();
    for (const auto& t : r->mesh.indices()) {
        for (const auto v : t) {
            if (v >= vertices) std::abort();
        }
    }
    if (r->corner_normals && r->corner_normals->size() != 3 * triangles) std::abort();
    if (r->corner_uvs && r->corner_uvs->size() != 3 * triangles) std::abort();
    if (info.mesh_instances > info.nodes) std::abort();
    return 0;
}
