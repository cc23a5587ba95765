// The self-intersection search on one mesh, step by step: the vertex stars, the pair hierarchy, the
// search on that hierarchy, the whole search as untangling runs it (stars and broad phase side by
// side), and untangle itself with no reference. Each step runs REPEATS times; the fastest run is
// printed, in seconds of wall time.
//
// usage: self_intersection_speed MESH [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "bench_mesh.hpp"
#include "core/detail/parallel.hpp"
#include "core/validity/bvh.hpp"
#include "core/validity/self_intersections.hpp"
#include "core/validity/untangle.hpp"

using namespace corvane;

namespace {

template <class F>
double fastest(int repeats, F&& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MESH [REPEATS]\n", argv[0]);
        return 2;
    }
    const auto mesh = bench::read_mesh(argv[1]);
    if (!mesh) return 1;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::span<const Vec3> positions = mesh->positions();
    const std::span<const Triangle> triangles = mesh->indices();
    std::printf("%s: %zu vertices, %zu triangles\n", argv[1], positions.size(), triangles.size());

    VertexStars stars;
    TriangleBvh bvh;
    std::size_t pairs = 0;
    const double t_stars = fastest(repeats, [&] { stars = vertex_stars(positions.size(), triangles); });
    const double t_bvh = fastest(repeats, [&] { bvh = build_pair_bvh(positions, triangles); });
    const double t_walk =
        fastest(repeats, [&] { pairs = find_self_intersections(bvh, positions, triangles, stars).size(); });
    const double t_search =
        fastest(repeats, [&] { pairs = find_self_intersections(positions, triangles).size(); });
    bool on_grid = false;
    const double t_grid = fastest(repeats, [&] {
        const auto found = find_self_intersections_on_grid(positions, triangles, stars, false);
        on_grid = found.has_value();
        if (found && found->size() != pairs) std::printf("the grid found %zu pairs\n", found->size());
    });
    const bool uniform = find_self_intersections_on_grid(positions, triangles, stars).has_value();
    std::vector<Vec3> moved(positions.begin(), positions.end());
    const double t_untangle = fastest(repeats, [&] { untangle(moved, triangles, {}); });
    std::printf("pairs %zu\n", pairs);
    std::printf("| step | seconds |\n|---|---|\n");
    std::printf("| vertex stars | %.3f |\n| pair hierarchy | %.3f |\n| search on the hierarchy | %.3f |\n",
                t_stars, t_bvh, t_walk);
    std::printf("| search on a grid%s | %.3f |\n", on_grid ? "" : " (does not suit)", t_grid);
    std::printf("| find_self_intersections (%s) | %.3f |\n| untangle | %.3f |\n",
                uniform ? "grid" : "hierarchy", t_search, t_untangle);
    return 0;
}
