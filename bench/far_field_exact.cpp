// The sparse far field at an offset of several cells, where it measures exact distances near the
// level: the volume is built with the settings of generate_proxy(mesh, voxel_res=R, offset=O)
// (default projection, so the projection's margin), then the far field runs once without the input
// surface (the transform alone) and RUNS times with it, each on a freshly built volume. Prints wall
// and CPU time of each, the exact part (with minus without), the cells whose value the exact pass
// replaced, and a checksum of every stored brick's values and nearest triangles, to compare builds
// bit for bit and to profile the stage with `perf record`.
//
// usage: far_field_exact MESH RESOLUTION OFFSET_CELLS [RUNS=1] [WORKERS=all]
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bench_mesh.hpp"
#include "bench_support.hpp"
#include "core/log.hpp"
#include "core/proxy.hpp"
#include "core/sdf/sparse_volume.hpp"

using namespace corvane;

namespace {

struct Run {
    double seconds = 0.0, cpu = 0.0;
    std::uint64_t checksum = 0;
    std::vector<float> values;  // per stored brick in grid order, for counting replaced cells
};

Run far_field(const Mesh& mesh, const ProxySettings& s, bool exact) {
    const ProxyQuantities q = proxy_quantities(s);
    SparseVolume volume =
        build_sparse_volume(mesh.positions(), mesh.indices(), s.voxel_res, q.band, s.close, q.level_cells);
    const double iso_level = q.level_cells * volume.cell;
    const InputSurface surface = exact ? InputSurface{mesh.positions(), mesh.indices()} : InputSurface{};
    Run r;
    const double cpu0 = bench::cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    extend_far_field(volume, iso_level, kProjectionFarMargin, surface);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = bench::cpu_seconds() - cpu0;
    std::uint64_t h = bench::kChecksumStart;
    for (std::uint64_t b = 0; b < volume.brick_count(); ++b) {
        const std::uint32_t slot = volume.slots[b];
        if (slot == kUniformBrick) continue;
        const VolumeBrick& brick = volume.bricks[slot];
        h = bench::checksum(&b, sizeof b, h);
        h = bench::checksum(brick.values, sizeof brick.values, h);
        h = bench::checksum(brick.nearest_triangle, sizeof brick.nearest_triangle, h);
        r.values.insert(r.values.end(), std::begin(brick.values), std::end(brick.values));
    }
    r.checksum = bench::checksum(volume.uniform_value.data(), sizeof(float) * volume.uniform_value.size(), h);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: far_field_exact MESH RESOLUTION OFFSET_CELLS [RUNS=1] [WORKERS=all]\n");
        return 2;
    }
    std::unique_ptr<tbb::global_control> workers;
    if (argc > 5) {
        workers = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                        std::strtoull(argv[5], nullptr, 10));
    }
    const std::optional<Mesh> loaded = bench::read_mesh(argv[1]);
    if (!loaded) return 2;
    ProxySettings s;
    s.voxel_res = std::strtoull(argv[2], nullptr, 10);
    s.offset = std::strtod(argv[3], nullptr);
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    set_silenced(true);

    const Run plain = far_field(*loaded, s, false);
    std::printf("transform only: %.3f s (%.3f s of CPU)\n", plain.seconds, plain.cpu);
    double best = 1e300;
    for (int n = 0; n < runs; ++n) {
        const Run r = far_field(*loaded, s, true);
        std::size_t replaced = 0;
        if (r.values.size() == plain.values.size()) {
            for (std::size_t c = 0; c < r.values.size(); ++c)
                replaced += std::memcmp(&r.values[c], &plain.values[c], sizeof(float)) != 0;
        }
        best = std::min(best, r.seconds);
        std::printf(
            "with exact distances: %.3f s (%.3f s of CPU), exact part %.3f s, %zu values replaced, "
            "checksum %016llx\n",
            r.seconds, r.cpu, r.seconds - plain.seconds, replaced,
            static_cast<unsigned long long>(r.checksum));
    }
    std::printf("best %.3f s, exact part %.3f s\n", best, best - plain.seconds);
    return 0;
}
