// Marching cubes alone on the sparse distance volume of a mesh file, with the proxy's settings
// (smooth=0, project=0): the volume and its far field are built once, then extraction runs
// RUNS times; prints each run's wall and CPU time, the best wall time, and a checksum of the mesh's arrays so
// that builds and worker counts can be compared bit for bit.
//
// usage: sparse_marching_cubes MESH RESOLUTION [RUNS=5] [WORKERS=all]
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bench_mesh.hpp"
#include "bench_support.hpp"
#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/proxy.hpp"
#include "core/sdf/sparse_volume.hpp"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sparse_marching_cubes MESH RESOLUTION [RUNS=5] [WORKERS=all]\n");
        return 2;
    }
    std::unique_ptr<tbb::global_control> workers;
    if (argc > 4) {
        workers = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                        std::strtoull(argv[4], nullptr, 10));
    }
    const std::optional<Mesh> loaded = bench::read_mesh(argv[1]);
    if (!loaded) return 2;
    const Mesh& mesh = *loaded;
    const ProxySettings s = bench::bare_settings(argv[2]);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const ProxyQuantities q = proxy_quantities(s);
    SparseVolume volume = build_sparse_volume(mesh.positions(), mesh.indices(), s.voxel_res, q.band, s.close);
    const double iso_level = q.level_cells * volume.cell;
    extend_far_field(volume, iso_level, kExtractionFarMargin);

    std::printf("grid %llux%llux%llu, %u stored bricks of %llu\n", static_cast<unsigned long long>(volume.nx),
                static_cast<unsigned long long>(volume.ny), static_cast<unsigned long long>(volume.nz),
                volume.bricks.size(), static_cast<unsigned long long>(volume.brick_count()));
    set_silenced(true);
    double best = 1e300;
    std::uint64_t h = 0;
    for (int r = 0; r < runs; ++r) {
        const double cpu0 = bench::cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const Mesh proxy = marching_cubes_volume(volume, iso_level);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = bench::cpu_seconds() - cpu0;
        best = std::min(best, seconds);
        h = bench::checksum(proxy.positions().data(), proxy.positions().size_bytes());
        h = bench::checksum(proxy.indices().data(), proxy.indices().size_bytes(), h);
        std::printf("run %d: %.3f s (%.3f s of CPU), %zu vertices, %zu faces, checksum %016llx\n", r, seconds,
                    cpu, proxy.vertex_count(), proxy.face_count(), static_cast<unsigned long long>(h));
    }
    std::printf("best %.3f s\n", best);
    return 0;
}
