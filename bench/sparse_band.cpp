// Builds the sparse signed-distance volume (narrow band and sign) of a mesh file and prints a
// checksum of its per-cell band distances, nearest triangles and classes, so that builds can be
// compared bit for bit; the stage log (standard error) gives the time of each stage.
//
// usage: sparse_band MESH RESOLUTION [BAND=2] [CLOSE=1]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bench_mesh.hpp"
#include "bench_support.hpp"
#include "core/sdf/sparse_volume.hpp"

using namespace corvane;
using bench::checksum;
using bench::cpu_seconds;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sparse_band MESH RESOLUTION [BAND=2] [CLOSE=1]\n");
        return 2;
    }
    const std::optional<Mesh> loaded = bench::read_mesh(argv[1]);
    if (!loaded) return 2;
    const Mesh& mesh = *loaded;
    const std::uint64_t resolution = std::strtoull(argv[2], nullptr, 10);
    const double band = argc > 3 ? std::strtod(argv[3], nullptr) : 2.0;
    const std::uint64_t close = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;

    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const SparseVolume v = build_sparse_volume(mesh.positions(), mesh.indices(), resolution, band, close);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;

    // Bricks in grid order (their slots depend on how the work was split).
    std::uint64_t band_hash = bench::kChecksumStart, nearest_hash = band_hash, class_hash = band_hash;
    std::uint64_t stored = 0;
    for (std::uint64_t b = 0; b < v.brick_count(); ++b) {
        const std::uint32_t s = v.slots[b];
        if (s == kUniformBrick) {
            class_hash = checksum(&v.uniform[b], 1, class_hash);
            continue;
        }
        ++stored;
        const VolumeBrick& brick = v.bricks[s];
        band_hash = checksum(brick.band_distance, sizeof brick.band_distance, band_hash);
        nearest_hash = checksum(brick.nearest_triangle, sizeof brick.nearest_triangle, nearest_hash);
        class_hash = checksum(brick.classes, sizeof brick.classes, class_hash);
    }
    std::printf(
        "res %llu: grid %llux%llux%llu, %llu stored bricks, build %.3f s (%.3f s of CPU); checksums band "
        "%016llx nearest "
        "%016llx classes %016llx\n",
        static_cast<unsigned long long>(resolution), static_cast<unsigned long long>(v.nx),
        static_cast<unsigned long long>(v.ny), static_cast<unsigned long long>(v.nz),
        static_cast<unsigned long long>(stored), seconds, cpu, static_cast<unsigned long long>(band_hash),
        static_cast<unsigned long long>(nearest_hash), static_cast<unsigned long long>(class_hash));
    return 0;
}
