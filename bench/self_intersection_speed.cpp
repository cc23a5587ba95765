// The self-intersection search on one mesh, step by step: the vertex stars, the pair hierarchy and the
// search on it (together as untangling ran them before the grid: stars and hierarchy side by side,
// then the walk), the search on a uniform grid, find_self_intersections as it chooses, and untangle
// with no reference. Each step runs REPEATS times; the fastest wall time and the least process CPU
// time (all threads; the steadier on a shared machine) are printed.
//
// usage: self_intersection_speed MESH [REPEATS] [grid]   (grid: only the search on a grid, for profiles)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "bench_mesh.hpp"
#include "core/detail/parallel.hpp"
#include "core/validity/bvh.hpp"
#include "core/validity/self_intersections.hpp"
#include "core/validity/untangle.hpp"

using namespace corvane;

namespace {

struct Seconds {
    double wall, cpu;
};

template <class F>
Seconds fastest(int repeats, F&& run) {
    Seconds best{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu = std::clock();
        run();
        best.cpu = std::min(best.cpu, double(std::clock() - cpu) / CLOCKS_PER_SEC);
        best.wall = std::min(best.wall,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void row(const char* step, Seconds s) { std::printf("| %s | %.3f | %.3f |\n", step, s.wall, s.cpu); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MESH [REPEATS] [grid]\n", argv[0]);
        return 2;
    }
    const auto mesh = bench::read_mesh(argv[1]);
    if (!mesh) return 1;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::span<const Vec3> positions = mesh->positions();
    const std::span<const Triangle> triangles = mesh->indices();
    std::printf("%s: %zu vertices, %zu triangles\n", argv[1], positions.size(), triangles.size());

    VertexStars stars = vertex_stars(positions.size(), triangles);
    if (argc > 3 && std::string(argv[3]) == "grid") {
        row("search on a grid",
            fastest(repeats, [&] { find_self_intersections_on_grid(positions, triangles, stars, false); }));
        return 0;
    }
    TriangleBvh bvh;
    std::size_t pairs = 0, grid_pairs = 0;
    bool on_grid = false;
    const Seconds t_stars = fastest(repeats, [&] { stars = vertex_stars(positions.size(), triangles); });
    const Seconds t_bvh = fastest(repeats, [&] { bvh = build_pair_bvh(positions, triangles); });
    const Seconds t_walk =
        fastest(repeats, [&] { pairs = find_self_intersections(bvh, positions, triangles, stars).size(); });
    const Seconds t_before = fastest(repeats, [&] {
        VertexStars s;
        TriangleBvh b;
        detail::parallel_pair([&] { s = vertex_stars(positions.size(), triangles); },
                              [&] { b = build_pair_bvh(positions, triangles); });
        find_self_intersections(b, positions, triangles, s);
    });
    const Seconds t_grid = fastest(repeats, [&] {
        const auto found = find_self_intersections_on_grid(positions, triangles, stars, false);
        on_grid = found.has_value();
        grid_pairs = found ? found->size() : 0;
    });
    const Seconds t_after = fastest(repeats, [&] {
        const VertexStars s = vertex_stars(positions.size(), triangles);
        find_self_intersections(positions, triangles, s);
    });
    const bool uniform = find_self_intersections_on_grid(positions, triangles, stars).has_value();
    std::vector<Vec3> moved(positions.begin(), positions.end());
    const Seconds t_untangle = fastest(repeats, [&] { untangle(moved, triangles, {}); });
    std::printf("pairs %zu (on the grid: %s)\n", pairs,
                on_grid ? std::to_string(grid_pairs).c_str() : "does not suit");
    std::printf("| step | wall s | cpu s |\n|---|---|---|\n");
    row("vertex stars", t_stars);
    row("pair hierarchy", t_bvh);
    row("search on the hierarchy", t_walk);
    row("stars and hierarchy, then the search (as untangle did)", t_before);
    row("search on a grid (forced)", t_grid);
    row(uniform ? "stars, then find_self_intersections (takes the grid)"
                : "stars, then find_self_intersections (takes the hierarchy)",
        t_after);
    row("untangle", t_untangle);
    return 0;
}
