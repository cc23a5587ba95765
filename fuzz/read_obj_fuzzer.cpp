// libFuzzer harness: read_obj on arbitrary bytes. A result must index only its own vertices and
// carry one attribute entry per corner.
#include <cstdlib>

#include "fuzz_file.hpp"
#include "io/obj.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    static const std::filesystem::path path = fuzz::work_dir() / "in.obj";
    fuzz::write_file(path, data, size);
    auto r = io::read_obj(path);
    if (!r) return 0;
    const std::size_t corners = 3 * r->mesh.face_count();
    for (const Triangle& t : r->mesh.indices()) {
        for (std::uint32_t v : t) {
            if (v >= r->mesh.vertex_count()) std::abort();
        }
    }
    if (r->corner_uvs && r->corner_uvs->size() != corners) std::abort();
    if (r->corner_normals && r->corner_normals->size() != corners) std::abort();
    return 0;
}
