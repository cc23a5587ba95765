// Times marching cubes (both variants) and pinhole repair on synthetic torus distance fields, next
// to the plain slab-and-merge extraction (per-slab hash maps, one global map) in the same run, and
// checks that both give the same mesh.
//
// usage: marching_cubes_bench [RESOLUTION ...]   (default: 256 512)
#include <fmt/format.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/repair.hpp"
#include "marching_cubes_reference.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the shortest wall time over `runs` calls of f; with zero runs it returns 1e300.
template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Signed distance to a torus (ring radius 1, tube 0.4) lying in the xy plane, with a second,
// smaller torus threaded through it so the surface is not one smooth blob.
DistanceVolume torus_field(std::uint64_t n) {
    DistanceVolume v;
    v.nx = v.ny = v.nz = n;
    // The grid spans [-1.6, 1.6] on every axis; for example n = 256 gives cells of 0.0125.
    v.cell = 3.2 / static_cast<double>(n);
    v.origin = {-1.6, -1.6, -1.6};
    v.values.resize(n * n * n);
    // Work is split by z slice, and each task writes only its own slice of values.
    detail::parallel_each(n, 1, [&](std::size_t z) {
        for (std::uint64_t y = 0; y < n; ++y) {
            for (std::uint64_t x = 0; x < n; ++x) {
                // Values are sampled at cell centres, hence the + 0.5.
                const Vec3 p = v.origin + v.cell * Vec3{x + 0.5, y + 0.5, z + 0.5};
                const double a = std::hypot(std::hypot(p.x, p.y) - 1.0, p.z) - 0.4;
                // The second torus lies in the xz plane around (1, 0, 0), with ring 0.5 and tube
                // 0.15; taking the min of the two distances forms their union.
                const double b = std::hypot(std::hypot(p.x - 1.0, p.z) - 0.5, p.y) - 0.15;
                v.values[v.index(x, y, z)] = static_cast<float>(std::min(a, b));
            }
        }
    });
    return v;
}

// Exact comparison, order and float bits included, so equal geometry stored in a different vertex
// or triangle order counts as different.
bool same_mesh(const Mesh& a, const Mesh& b) {
    return a.vertex_count() == b.vertex_count() && a.face_count() == b.face_count() &&
           std::equal(a.positions().begin(), a.positions().end(), b.positions().begin()) &&
           std::equal(a.indices().begin(), a.indices().end(), b.indices().begin());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> sizes;
    for (int a = 1; a < argc; ++a) sizes.push_back(std::strtoull(argv[a], nullptr, 10));
    // With no arguments the default sizes are used.
    if (sizes.empty()) sizes = {256, 512};
    set_silenced(true);

    for (const std::uint64_t n : sizes) {
        const DistanceVolume volume = torus_field(n);
        // The iso level is one cell, so the surface lies one cell outside the tori; the occupancy
        // grid below is classified at the same level.
        const double iso = volume.cell;
        VoxelGrid voxels;
        voxels.nx = voxels.ny = voxels.nz = n;
        voxels.origin = volume.origin;
        voxels.voxel = volume.cell;
        voxels.occupancy.resize(volume.values.size());
        for (std::size_t c = 0; c < volume.values.size(); ++c) {
            voxels.occupancy[c] = volume.values[c] < iso ? CellClass::Inside : CellClass::Outside;
        }

        // A pass over the field that only reads it: the floor any extraction pays.
        double sink = 0.0;
        const double read_pass = best_of(3, [&] {
            float s = 0.0f;
            // The negative count goes into sink, and sink is printed, so the pass produces a
            // result that is used.
            for (float value : volume.values) s += value < 0.0f ? 1.0f : 0.0f;
            sink += s;
        });

        Mesh mesh;
        const double mc = best_of(3, [&] { mesh = marching_cubes_volume(volume, iso); });
        double mc_one = 0.0;
        {
            // This limits TBB to one worker for as long as the scope lasts; the serial mesh must
            // then equal the parallel one.
            tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
            Mesh serial;
            mc_one = best_of(2, [&] { serial = marching_cubes_volume(volume, iso); });
            if (!same_mesh(serial, mesh)) std::printf("MISMATCH: one worker differs\n");
        }
        Mesh plain;
        // The reference extraction runs only once, and its mesh is checked against the fast one.
        const double ref = best_of(1, [&] { plain = reference::volume(volume, iso); });
        const bool equal = same_mesh(plain, mesh);

        Mesh vox_mesh;
        const double vox = best_of(3, [&] { vox_mesh = marching_cubes_voxels(voxels); });

        // seal_pinholes edits its triangle list, so it works on a copy and the extracted mesh
        // stays unchanged.
        std::vector<Triangle> triangles(mesh.indices().begin(), mesh.indices().end());
        std::size_t sealed = 0;
        const double seal = best_of(1, [&] { sealed = seal_pinholes(triangles, kMaxPinholeLoop); });
        // The same mesh with a pinhole every 1000 triangles.
        std::vector<Triangle> holed;
        holed.reserve(mesh.face_count());
        for (std::size_t t = 0; t < mesh.face_count(); ++t) {
            // This drops every triangle whose index is 500 modulo 1000; for 2500 triangles that
            // removes indices 500 and 1500.
            if (t % 1000 != 500) holed.push_back(mesh.indices()[t]);
        }
        const std::size_t removed = mesh.face_count() - holed.size();
        std::size_t sealed_holed = 0;
        const double seal_holed = best_of(1, [&] { sealed_holed = seal_pinholes(holed, kMaxPinholeLoop); });

        std::printf("%llu^3 cells: %llu vertices, %llu triangles (read pass %.3fs, sink %.0f)\n",
                    static_cast<unsigned long long>(n), static_cast<unsigned long long>(mesh.vertex_count()),
                    static_cast<unsigned long long>(mesh.face_count()), read_pass, sink);
        std::printf("  marching_cubes_volume   %.3fs (1 worker %.3fs, speed-up %.2f), %.1fx the read pass\n",
                    mc, mc_one, mc_one / mc, mc / read_pass);
        std::printf("  plain slab merge        %.3fs, ratio plain/ours %.2f, same mesh: %s\n", ref, ref / mc,
                    equal ? "yes" : "NO");
        std::printf("  marching_cubes_voxels   %.3fs (%llu triangles)\n", vox,
                    static_cast<unsigned long long>(vox_mesh.face_count()));
        std::printf("  seal_pinholes closed    %.3fs (sealed %zu), %.2fx marching cubes\n", seal, sealed,
                    seal / mc);
        std::printf("  seal_pinholes %zu holes %.3fs (sealed %zu)\n", removed, seal_holed, sealed_holed);
    }
    return 0;
}
