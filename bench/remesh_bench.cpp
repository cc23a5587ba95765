// Times one isotropic remesh iteration on a signed-distance proxy against one pass of building the
// edge map, the vertex map and flip_edges on the same proxy, and measures the remesher's peak heap
// use per proxy triangle (global operator new/delete are counted here).
//
// usage: remesh_bench MESH.obj [VOXEL_RES=512] [ITERATIONS=1]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/remesh/flip_relax.hpp"
#include "core/remesh/remesh.hpp"
#include "core/remesh/work_mesh.hpp"
#include "core/repair.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/far_field.hpp"
#include "core/smooth.hpp"
#include "io/mesh_io.hpp"

namespace {

// Bytes currently allocated through the replaced operator new, and the highest value reached since
// the last reset of g_peak.
std::atomic<std::int64_t> g_live{0}, g_peak{0};

void note_alloc(void* p) {
    if (!p) return;
    // Usable block sizes are counted, which can exceed the requested size. fetch_add returns the
    // old total, so the block's size is added again to get the new one.
    const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load();
    // A compare-exchange loop raises the peak only when now is larger. A failed exchange reloads
    // peak, so concurrent allocations cannot lower it.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    // A zero-byte request still gets a real block, so every call returns a distinct pointer or
    // throws.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
// This subtracts the usable size of the same block that note_alloc added, which keeps g_live
// balanced.
void operator delete(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
// The sized delete forwards to the unsized one, so both paths update the count.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Zero iterations, or text that parses to 0, is rejected because the per-iteration figure
    // divides by the count.
    if (argc < 2 || std::strtoull(argc > 3 ? argv[3] : "1", nullptr, 10) == 0) {
        std::fprintf(stderr, "usage: remesh_bench MESH.obj [VOXEL_RES=512] [ITERATIONS=1]\n");
        return 2;
    }
    const std::uint64_t res = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
    const std::uint64_t iterations = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    auto loaded = io::load_mesh(argv[1]);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", io::message(loaded.error()).c_str());
        return 1;
    }
    const Mesh& input = loaded->mesh;

    // The proxy as the driver hands it to the remesher: extracted one cell out, sealed, smoothed.
    set_silenced(true);
    DistanceVolume volume = build_distance_volume(input.positions(), input.indices(), res, 2.0, 1);
    // The iso level is one cell; it is used both for extraction and for the remesher's projection.
    const double iso = volume.cell;
    extend_far_field(volume, iso);
    Mesh proxy = marching_cubes_volume(volume, iso);
    seal_pinholes(proxy.indices_mut(), kMaxPinholeLoop);
    taubin_smooth(proxy.positions_mut(), proxy.indices(), 5, 0.5);
    // Logging comes back on only after the proxy is built, so the benchmark's own output is not
    // silenced.
    set_silenced(false);
    const double tris = static_cast<double>(proxy.face_count());
    std::printf("proxy: %llu vertices, %llu triangles (voxel_res %llu)\n",
                static_cast<unsigned long long>(proxy.vertex_count()),
                static_cast<unsigned long long>(proxy.face_count()), static_cast<unsigned long long>(res));

    // Reference: one full pass of edge map + vertex map + flip_edges, measured alone.
    double reference, reference_cpu;
    {
        // The WorkMesh is built before the clocks start, so its construction is not part of the
        // reference.
        WorkMesh work(proxy.positions(), proxy.indices());
        auto t0 = Clock::now();
        auto c0 = std::clock();
        VertexMap v = build_vertex_map(work);
        // vertex_map is the time to here; maps keeps counting through the edge map, so the edge
        // map's share is maps - vertex_map.
        const double vertex_map = seconds_since(t0);
        EdgeMap e = build_edge_map(work, v);
        const double maps = seconds_since(t0);
        std::printf("vertex map %.3fs, edge map from it %.3fs\n", vertex_map, maps - vertex_map);
        // Only the variable's presence is checked; the repeats print extra timings without
        // touching maps or flip.
        if (std::getenv("REMESH_BENCH_MAPS")) {
            for (int rep = 0; rep < 5; ++rep) {
                auto c0 = std::clock();
                auto w0 = Clock::now();
                VertexMap v2 = build_vertex_map(work);
                const double wv = seconds_since(w0);
                auto c1 = std::clock();
                EdgeMap e2 = build_edge_map(work, v2);
                auto c2 = std::clock();
                std::printf("  rep: vertex map %.3fs wall %.3fs cpu, edge map %.3fs wall %.3fs cpu\n", wv,
                            double(c1 - c0) / CLOCKS_PER_SEC, seconds_since(w0) - wv,
                            double(c2 - c1) / CLOCKS_PER_SEC);
            }
        }
        auto t1 = Clock::now();
        auto c1 = std::clock();
        std::size_t flips = flip_edges(work);
        const double flip = seconds_since(t1);
        std::printf("flip_edges cpu %.3fs\n", double(std::clock() - c1) / CLOCKS_PER_SEC);
        // The wall reference is the sum of the timed pieces, so the printing in between is left
        // out.
        reference = maps + flip;
        reference_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
        std::printf("reference: maps %.3fs + flip_edges %.3fs (%zu flips, %zu edges) = %.3fs\n", maps, flip,
                    flips, e.edge_count(), reference);
    }

    // The remesh call around the loop (copy, mean edge length, cleanup and compaction) is the same
    // with 0 iterations; the difference is the loop itself.
    RemeshSettings s;
    const LevelProjection projection{&volume, iso, 1.5 * volume.cell};
    s.iterations = 0;
    auto z0 = Clock::now();
    auto zc = std::clock();
    // The result is discarded; only the time of the setup and cleanup around the loop is kept.
    remesh(proxy.positions(), proxy.indices(), s, projection);
    const double frame = seconds_since(z0), frame_cpu = double(std::clock() - zc) / CLOCKS_PER_SEC;

    s.iterations = iterations;
    // The peak is reset to the live bytes before the call, so it measures only growth during this
    // remesh, the returned mesh included.
    const std::int64_t live_before = g_live.load();
    g_peak.store(live_before);
    auto t0 = Clock::now();
    auto tc = std::clock();
    Mesh out = remesh(proxy.positions(), proxy.indices(), s, projection);
    const double remesh_seconds = seconds_since(t0), remesh_cpu = double(std::clock() - tc) / CLOCKS_PER_SEC;
    const double peak = static_cast<double>(g_peak.load() - live_before);
    // The loop's share per iteration; for example 4.0 s in all with a 1.0 s frame over 2
    // iterations gives 1.5 s.
    const double per_iteration = (remesh_seconds - frame) / static_cast<double>(iterations);
    std::printf("remesh with 0 iterations (setup, cleanup): %.3fs wall, %.3fs cpu\n", frame, frame_cpu);
    std::printf("remesh with %llu iteration(s): %.3fs wall, %.3fs cpu\n",
                static_cast<unsigned long long>(iterations), remesh_seconds, remesh_cpu);
    std::printf("one iteration: %.3fs wall = %.2fx the reference (target <= 3x); cpu ratio %.2fx\n",
                per_iteration, per_iteration / reference,
                (remesh_cpu - frame_cpu) / static_cast<double>(iterations) / reference_cpu);
    // Peak growth divided by the proxy's triangle count, not the output's.
    std::printf(
        "remesher peak heap: %.1f MB = %.1f bytes per proxy triangle (target <= 300); result %llu "
        "triangles\n",
        peak / 1e6, peak / tris, static_cast<unsigned long long>(out.face_count()));
    return 0;
}
