// libFuzzer harness: read_gltf on arbitrary bytes, written under the extension given by
// CORVANE_FUZZ_EXTENSION (.gltf or .glb; the reader decides by content). The directory also
// holds a buffer file that documents may name, so external buffers are read too.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fuzz_file.hpp"
#include "io/gltf.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The external buffer of the sample model, under its own name.
    std::ifstream in(CORVANE_FUZZ_BUFFER, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::filesystem::path name = std::filesystem::path(CORVANE_FUZZ_BUFFER).filename();
    corvane::fuzz::write_file(corvane::fuzz::work_dir() / name, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              bytes.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    static const std::filesystem::path path = fuzz::work_dir() / ("in" CORVANE_FUZZ_EXTENSION);
    fuzz::write_file(path, data, size);
    auto r = io::read_gltf(path);
    if (!r) return 0;
    const std::size_t corners = 3 * r->mesh.face_count();
    if (r->corner_uvs && r->corner_uvs->size() != corners) std::abort();
    if (r->corner_normals && r->corner_normals->size() != corners) std::abort();
    return 0;
}
