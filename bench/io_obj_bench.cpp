// Times read_obj against tinyobjloader's LoadObj alone on the same file, alternating the two and
// keeping each one's best run. Usage: io_obj_bench FILE.obj [RUNS]
#include <tiny_obj_loader.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/obj.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.obj [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    // Non-numeric text or a count of 0 or less skips the loop, leaving both times at 1e30 and both
    // corner counts at 0.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    double best_ours = 1e30, best_ref = 1e30;
    std::size_t ref_corners = 0, our_corners = 0;
    // Each round runs LoadObj first and then read_obj, so both see similar file cache conditions.
    for (int r = 0; r < runs; ++r) {
        {
            const auto start = std::chrono::steady_clock::now();
            tinyobj::attrib_t attrib;
            std::vector<tinyobj::shape_t> shapes;
            std::vector<tinyobj::material_t> materials;
            std::string warn, err;
            // The final true asks LoadObj to triangulate, so its corner count can be compared with
            // 3 * face_count.
            if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), nullptr, true)) {
                std::fprintf(stderr, "LoadObj failed: %s\n", err.c_str());
                return 1;
            }
            // The timer stops before the corners are counted, so counting stays outside the
            // measurement.
            best_ref = std::min(best_ref, seconds_since(start));
            ref_corners = 0;
            // The count restarts each round and sums the index entries of all shapes.
            for (const auto& s : shapes) ref_corners += s.mesh.indices.size();
        }
        {
            const auto start = std::chrono::steady_clock::now();
            auto loaded = corvane::io::read_obj(path);
            if (!loaded) {
                std::fprintf(stderr, "read_obj failed: %s\n", corvane::io::message(loaded.error()).c_str());
                return 1;
            }
            best_ours = std::min(best_ours, seconds_since(start));
            our_corners = 3 * loaded->mesh.face_count();
        }
    }
    std::printf("LoadObj alone   %8.3f s  (%zu corners)\n", best_ref, ref_corners);
    std::printf("read_obj        %8.3f s  (%zu corners)\n", best_ours, our_corners);
    // A value below 1 means read_obj was faster in its best run.
    std::printf("read_obj / LoadObj = %.2f\n", best_ours / best_ref);
    return 0;
}
