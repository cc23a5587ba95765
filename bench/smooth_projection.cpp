// Times smoothing (Taubin, bilateral) and the two projections on a jittered sphere proxy of about a
// million vertices, against a reference in the same run: one serial umbrella step over plain
// per-vertex neighbour vectors, the form the CSR table replaces.
//
// usage: smooth_projection [FACE_GRID=408] [REPEATS=3] [WORKERS=all]
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "core/log.hpp"
#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"
#include "core/sdf/projection.hpp"
#include "core/smooth.hpp"

using namespace corvane;
using bench::cpu_seconds;
using Clock = std::chrono::steady_clock;

namespace {

// Wall seconds on the steady clock since t0.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Timing {
    // Both start at 1e300 so that the first repeat's times replace them through std::min; if
    // repeats is 0 or less they stay at 1e300.
    double wall = 1e300, cpu = 1e300;
};

// A cube surface with n x n quads per face, every vertex pushed onto the sphere of the given
// radius; shared vertices along the cube's edges.
Mesh cube_sphere(int n, double radius) {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    // Keys are integer lattice points on [0, n]^3. A vertex on a cube edge or corner is reached
    // from two or three faces with the same key, so it is created only once and the surface is
    // closed.
    std::map<std::array<int, 3>, std::uint32_t> index_of;
    auto vertex = [&](std::array<int, 3> c) {
        auto [it, inserted] = index_of.try_emplace(c, static_cast<std::uint32_t>(positions.size()));
        if (inserted) {
            // Lattice coordinate 0 maps to -1 and n maps to 1. Every surface point has some
            // coordinate at 0 or n, so p is never zero before it is scaled onto the sphere.
            Vec3 p{2.0 * c[0] / n - 1.0, 2.0 * c[1] / n - 1.0, 2.0 * c[2] / n - 1.0};
            positions.push_back(p * (radius / length(p)));
        }
        return it->second;
    };
    // a is the axis normal to the face, and ua, va are the other two in cyclic order.
    for (int a = 0; a < 3; ++a) {
        int ua = (a + 1) % 3, va = (a + 2) % 3;
        for (int side = 0; side < 2; ++side) {
            for (int u = 0; u < n; ++u) {
                for (int v = 0; v < n; ++v) {
                    auto corner = [&](int du, int dv) {
                        std::array<int, 3> c{};
                        c[a] = side * n;
                        c[ua] = u + du;
                        c[va] = v + dv;
                        return vertex(c);
                    };
                    std::uint32_t q00 = corner(0, 0), q10 = corner(1, 0), q11 = corner(1, 1),
                                  q01 = corner(0, 1);
                    // The winding flips between the two sides so that on both, the normal (ua × va
                    // or its opposite) points outward. On each side the first triangle is the half
                    // with fu ≥ fv and the second holds q01.
                    if (side == 1) {
                        triangles.push_back({q00, q10, q11});
                        triangles.push_back({q00, q11, q01});
                    } else {
                        triangles.push_back({q00, q11, q10});
                        triangles.push_back({q00, q01, q11});
                    }
                }
            }
        }
    }
    return Mesh(std::move(positions), std::move(triangles));
}

// The input triangle of a cube_sphere(m) that the ray from the centre through p crosses.
std::uint32_t radial_triangle(Vec3 p, int m) {
    // The largest coordinate picks the cube face that the ray leaves through.
    int a = 0;
    for (int k = 1; k < 3; ++k) {
        if (std::fabs(p[k]) > std::fabs(p[a])) a = k;
    }
    int side = p[a] > 0 ? 1 : 0;
    int ua = (a + 1) % 3, va = (a + 2) % 3;
    // Clamping puts a point exactly on the far face edge (t = 1) into the last cell, m - 1.
    auto cell = [m](double t) { return std::clamp(static_cast<int>((t + 1.0) / 2.0 * m), 0, m - 1); };
    // The ray is projected onto the cube face, giving coordinates in [-1, 1]. The sphere's flat
    // triangles are radial images of the cube's, so the same quad and half apply.
    double su = p[ua] / std::fabs(p[a]), sv = p[va] / std::fabs(p[a]);
    int u = cell(su), v = cell(sv);
    double fu = (su + 1.0) / 2.0 * m - u, fv = (sv + 1.0) / 2.0 * m - v;
    // The quad numbering follows cube_sphere's loop order a, side, u, v, and each quad adds two
    // triangles. With m = 96, a = 0, side 1 and u = v = 0, quad is 9216 and the triangles are
    // 18432 and 18433.
    std::size_t quad = ((static_cast<std::size_t>(a) * 2 + side) * m + u) * m + v;
    return static_cast<std::uint32_t>(2 * quad + (fv > fu ? 1 : 0));
}

// The reference: one serial umbrella step over vector-of-vector lists.
void plain_umbrella_step(const std::vector<std::vector<std::uint32_t>>& lists, std::vector<Vec3>& p,
                         double f) {
    // The step writes to a separate array, so every vertex reads the old positions and the result
    // does not depend on the visiting order.
    std::vector<Vec3> next(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        // A vertex with no neighbours keeps its position.
        if (lists[i].empty()) {
            next[i] = p[i];
            continue;
        }
        Vec3 sum;
        for (std::uint32_t j : lists[i]) sum += p[j];
        double c = static_cast<double>(lists[i].size());
        // Moves the vertex a fraction f toward its neighbour mean: with f 0.5, p at the origin and
        // mean (2, 0, 0), it lands at (1, 0, 0).
        next[i] = p[i] + f * (Vec3{sum.x / c, sum.y / c, sum.z / c} - p[i]);
    }
    p.swap(next);
}

// Best wall time and best CPU time (all threads) over the repeats.
template <class F>
Timing best_of(int repeats, F&& run) {
    Timing best;
    for (int r = 0; r < repeats; ++r) {
        double c0 = cpu_seconds();
        Clock::time_point t0 = Clock::now();
        run();
        best.wall = std::min(best.wall, seconds_since(t0));
        best.cpu = std::min(best.cpu, cpu_seconds() - c0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // n = 408 gives 6n² + 2 = 998,786 vertices and 12n² = 1,997,568 triangles.
    const int n = argc > 1 ? std::atoi(argv[1]) : 408;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    // 0 means no limit. The global_control lives until main returns, so it caps every timed step.
    const int workers = argc > 3 ? std::atoi(argv[3]) : 0;
    std::optional<tbb::global_control> limit;
    if (workers > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, workers);
    set_silenced(true);

    // Proxy: a jittered sphere of radius 10. Input: a coarser sphere of radius 9.8.
    Mesh proxy = cube_sphere(n, 10.0);
    // A fixed seed gives the same jittered start in every run and build.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    std::vector<Vec3> start(proxy.positions().begin(), proxy.positions().end());
    for (Vec3& p : start) p = p + Vec3{jitter(rng), jitter(rng), jitter(rng)};
    // 12 × 96² = 110,592 input triangles.
    const int m = 96;
    Mesh input = cube_sphere(m, 9.8);

    // Volume: 128 cells over [-12, 12]^3, field |p| - 9.8, nearest triangle within 2 cells of it.
    DistanceVolume volume;
    volume.nx = volume.ny = volume.nz = 128;
    // That is 0.1875 per cell.
    volume.cell = 24.0 / 128.0;
    volume.origin = {-12, -12, -12};
    volume.values.resize(volume.cell_count());
    volume.nearest_triangle.assign(volume.cell_count(), kNoTriangle);
    for (std::uint64_t k = 0; k < 128; ++k) {
        for (std::uint64_t j = 0; j < 128; ++j) {
            for (std::uint64_t i = 0; i < 128; ++i) {
                Vec3 c = volume.origin + Vec3{i + 0.5, j + 0.5, k + 0.5} * volume.cell;
                double d = length(c) - 9.8;
                volume.values[volume.index(i, j, k)] = static_cast<float>(d);
                // Only the shell within two cells (0.375) of the radius-9.8 sphere gets a nearest
                // triangle; the other cells keep kNoTriangle.
                if (std::fabs(d) <= 2.0 * volume.cell)
                    volume.nearest_triangle[volume.index(i, j, k)] = radial_triangle(c, m);
            }
        }
    }
    std::printf("proxy: %zu vertices, %zu triangles; input: %zu triangles; best of %d\n",
                static_cast<std::size_t>(proxy.vertex_count()), static_cast<std::size_t>(proxy.face_count()),
                static_cast<std::size_t>(input.face_count()), repeats);

    std::vector<Vec3> p;
    // The timing includes building the lists, where a linear find keeps an edge that is seen from
    // both of its triangles from being listed twice, plus one step.
    const Timing reference = best_of(repeats, [&] {
        p = start;
        std::vector<std::vector<std::uint32_t>> lists(p.size());
        for (const Triangle& t : proxy.indices()) {
            for (int e = 0; e < 3; ++e) {
                std::uint32_t a = t[e], b = t[(e + 1) % 3];
                if (std::find(lists[a].begin(), lists[a].end(), b) == lists[a].end()) lists[a].push_back(b);
                if (std::find(lists[b].begin(), lists[b].end(), a) == lists[b].end()) lists[b].push_back(a);
            }
        }
        plain_umbrella_step(lists, p, 0.5);
    });
    std::printf("%-44s %8s %8s %7s\n", "", "wall s", "cpu s", "ratio");
    std::printf("%-44s %8.3f %8.3f  (reference, serial)\n", "plain lists + 1 umbrella step", reference.wall,
                reference.cpu);

    // The ratio is wall time against the reference's wall time.
    auto report = [&](const char* what, Timing t) {
        // A ratio above 1 means slower than the reference.
        std::printf("%-44s %8.3f %8.3f %7.2f\n", what, t.wall, t.cpu, t.wall / reference.wall);
    };
    report("neighbour_lists (CSR, then per-vertex copy)",
           best_of(repeats, [&] { (void)neighbour_lists(start.size(), proxy.indices()); }));
    report("taubin_smooth, 5 iterations", best_of(repeats, [&] {
               // Each repeat restarts from the jittered start, so all repeats do the same work.
               p = start;
               taubin_smooth(p, proxy.indices(), 5, 0.5);
           }));
    report("bilateral_smooth, 5 iterations", best_of(repeats, [&] {
               p = start;
               bilateral_smooth(p, proxy.indices(), 5, 0.3);
           }));
    report("project_to_level, 2 iterations", best_of(repeats, [&] {
               p = start;
               project_to_level(p, volume, volume.cell, 2, 1.5 * volume.cell);
           }));
    double worst = 0.0;
    report("project_to_offset_surface", best_of(repeats, [&] {
               p = start;
               project_to_offset_surface(p, volume, input.positions(), input.indices(), 0.1 * volume.cell,
                                         2.0 * volume.cell);
           }));
    // Measured on the positions left by the last repeat. The target radius is 9.8 + 0.01875 =
    // 9.81875.
    for (const Vec3& q : p) worst = std::max(worst, std::fabs(length(q) - (9.8 + 0.1 * volume.cell)));
    // Work per vertex: distinct nearest triangles among the 27 cells around its nearest cell.
    std::size_t candidates = 0;
    for (const Vec3& q : start) {
        long c[3];
        for (int a = 0; a < 3; ++a) {
            // Subtracting 0.5 and rounding gives the cell whose centre is nearest: q = 0 gives 12
            // / 0.1875 - 0.5 = 63.5, which lround takes to 64.
            c[a] = std::clamp(std::lround((q[a] - volume.origin[a]) / volume.cell - 0.5), 0L, 127L);
        }
        std::vector<std::uint32_t> seen;
        for (long z = c[2] - 1; z <= c[2] + 1; ++z) {
            for (long y = c[1] - 1; y <= c[1] + 1; ++y) {
                for (long x = c[0] - 1; x <= c[0] + 1; ++x) {
                    // Neighbours outside the 128³ grid are skipped, so corner cells see fewer than
                    // 27.
                    if (x < 0 || y < 0 || z < 0 || x > 127 || y > 127 || z > 127) continue;
                    std::uint32_t t = volume.nearest_triangle[volume.index(x, y, z)];
                    if (t != kNoTriangle && std::find(seen.begin(), seen.end(), t) == seen.end())
                        seen.push_back(t);
                }
            }
        }
        candidates += seen.size();
    }
    std::printf("mean distinct candidates per vertex: %.1f\n",
                static_cast<double>(candidates) / start.size());
    std::printf("offset check: largest |r - (9.8 + 0.1 cell)| = %.4f cells\n", worst / volume.cell);
    return 0;
}
