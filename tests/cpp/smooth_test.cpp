// Smoothing: neighbour lists, Taubin's two-step filter, the bilateral filter, their progress
// stages, and independence from the worker count.
#include "core/smooth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/log.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

enum class Filter { Taubin, Bilateral };

void run_filter(Filter filter, std::vector<Vec3>& positions, const std::vector<Triangle>& triangles,
                std::uint64_t iterations, double parameter) {
    if (filter == Filter::Taubin) {
        taubin_smooth(positions, triangles, iterations, parameter);
    } else {
        bilateral_smooth(positions, triangles, iterations, parameter);
    }
}

// The plain per-vertex form of the neighbour lists: append each edge end unless present.
std::vector<std::vector<std::uint32_t>> plain_neighbour_lists(std::size_t n,
                                                              const std::vector<Triangle>& tris) {
    std::vector<std::vector<std::uint32_t>> lists(n);
    auto add = [&](std::uint32_t a, std::uint32_t b) {
        if (std::find(lists[a].begin(), lists[a].end(), b) == lists[a].end()) lists[a].push_back(b);
    };
    for (const Triangle& t : tris) {
        for (int e = 0; e < 3; ++e) {
            add(t[e], t[(e + 1) % 3]);
            add(t[(e + 1) % 3], t[e]);
        }
    }
    return lists;
}

// The surface of the cube [0, size]^3 with every face an n x n grid of split quads, vertices shared
// along the cube's edges, triangles wound outwards.
Mesh grid_cube(int n, double size) {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    std::map<std::array<int, 3>, std::uint32_t> index_of;
    auto vertex = [&](std::array<int, 3> c) {
        auto [it, inserted] = index_of.try_emplace(c, static_cast<std::uint32_t>(positions.size()));
        if (inserted) positions.push_back(Vec3{c[0] * size / n, c[1] * size / n, c[2] * size / n});
        return it->second;
    };
    for (int a = 0; a < 3; ++a) {
        int u_axis = (a + 1) % 3, v_axis = (a + 2) % 3;
        for (int side = 0; side < 2; ++side) {
            for (int u = 0; u < n; ++u) {
                for (int v = 0; v < n; ++v) {
                    auto corner = [&](int du, int dv) {
                        std::array<int, 3> c{};
                        c[a] = side * n;
                        c[u_axis] = u + du;
                        c[v_axis] = v + dv;
                        return vertex(c);
                    };
                    std::uint32_t q00 = corner(0, 0), q10 = corner(1, 0), q11 = corner(1, 1),
                                  q01 = corner(0, 1);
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

double enclosed_volume(std::span<const Vec3> p, std::span<const Triangle> tris) {
    double v = 0.0;
    for (const Triangle& t : tris) v += dot(p[t[0]], cross(p[t[1]], p[t[2]]));
    return v / 6.0;
}

// An n x n patch of equilateral triangles in the plane z = 0 (rows shifted by half an edge).
Mesh triangle_lattice(int n) {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    const double h = std::sqrt(3.0) / 2.0;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) positions.push_back({i + 0.5 * j, h * j, 0.0});
    }
    auto id = [n](int i, int j) { return static_cast<std::uint32_t>(i + (n + 1) * j); };
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            triangles.push_back({id(i, j), id(i + 1, j), id(i, j + 1)});
            triangles.push_back({id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)});
        }
    }
    return Mesh(std::move(positions), std::move(triangles));
}

TEST(NeighbourLists, OrderOfFirstMeeting) {
    // Two triangles sharing edge (1, 2), and a triangle with a repeated index.
    auto lists = neighbour_lists(6, std::vector<Triangle>{{0, 1, 2}, {2, 1, 3}, {4, 4, 5}});
    std::vector<std::vector<std::uint32_t>> expected{{1, 2}, {0, 2, 3}, {1, 0, 3}, {1, 2}, {4, 5}, {4}};
    EXPECT_EQ(lists, expected);
}

TEST(NeighbourLists, MatchesPlainPerVertexLists) {
    // Random soups (repeated indices included) and a fan whose hub has far more neighbours than
    // the short-list path handles.
    std::mt19937 rng(7);
    std::vector<std::pair<std::size_t, std::vector<Triangle>>> cases;
    for (std::size_t n : {3u, 10u, 200u}) {
        std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(n - 1));
        std::vector<Triangle> tris(4 * n);
        for (Triangle& t : tris) t = {pick(rng), pick(rng), pick(rng)};
        cases.emplace_back(n + 2, tris);  // two vertices nobody uses
    }
    std::vector<Triangle> fan;
    for (std::uint32_t k = 1; k < 300; ++k) fan.push_back({0, k, k % 299 + 1});
    std::shuffle(fan.begin(), fan.end(), rng);
    cases.emplace_back(300, fan);
    Mesh cube = grid_cube(4, 1.0);
    cases.emplace_back(cube.vertex_count(),
                       std::vector<Triangle>(cube.indices().begin(), cube.indices().end()));

    for (const auto& [n, tris] : cases) {
        EXPECT_EQ(neighbour_lists(n, tris), plain_neighbour_lists(n, tris)) << "vertex count " << n;
    }
}

TEST(Smoothing, IndexOutOfRangeRaisesAndLeavesPositions) {
    const std::vector<Vec3> start{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<Triangle> tris{{0, 1, 2}, {0, 2, 3}};
    EXPECT_THROW(neighbour_lists(3, tris), InternalFault);
    for (Filter filter : {Filter::Taubin, Filter::Bilateral}) {
        std::vector<Vec3> p = start;
        EXPECT_THROW(run_filter(filter, p, tris, 2, 0.5), InternalFault);
        EXPECT_EQ(p, start);
    }
}

TEST(TaubinSmooth, TetrahedronScalesByBothStepFactors) {
    // On a tetrahedron centred at the origin every vertex's neighbour mean is -p/3, so a step with
    // factor f scales all positions by 1 - 4f/3, and one iteration by (1 - 4 lambda/3)(1 - 4 mu/3)
    // with mu = -lambda / (1 - 0.1 lambda).
    const std::vector<Vec3> start{{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    const std::vector<Triangle> tris{{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    struct Case {
        double lambda, mu;
    };
    for (Case c : {Case{0.5, -0.5263157894736842}, Case{0.33, -0.33 / 0.967}, Case{0.9, -0.9 / 0.91}}) {
        std::vector<Vec3> p = start;
        taubin_smooth(p, tris, 2, c.lambda);
        double once = (1.0 - 4.0 * c.lambda / 3.0) * (1.0 - 4.0 * c.mu / 3.0);
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t a = 0; a < 3; ++a) {
                EXPECT_NEAR(p[i][a], start[i][a] * once * once, 1e-12) << "lambda " << c.lambda;
            }
        }
    }
}

TEST(TaubinSmooth, CubeKeepsItsVolumeWherePlainAveragingShrinks) {
    const Mesh cube = grid_cube(8, 2.0);
    const double v0 = enclosed_volume(cube.positions(), cube.indices());
    ASSERT_NEAR(v0, 8.0, 1e-12);

    std::vector<Vec3> taubin(cube.positions().begin(), cube.positions().end());
    taubin_smooth(taubin, cube.indices(), 10, 0.5);

    // The same number of plain umbrella steps with factor lambda.
    auto lists = neighbour_lists(cube.vertex_count(), cube.indices());
    std::vector<Vec3> plain(cube.positions().begin(), cube.positions().end());
    for (int step = 0; step < 20; ++step) {
        std::vector<Vec3> next = plain;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            Vec3 mean;
            for (std::uint32_t j : lists[i]) mean += plain[j];
            mean = mean * (1.0 / static_cast<double>(lists[i].size()));
            next[i] = plain[i] + 0.5 * (mean - plain[i]);
        }
        plain = next;
    }

    const double v_taubin = enclosed_volume(taubin, cube.indices());
    const double v_plain = enclosed_volume(plain, cube.indices());
    EXPECT_LT(v_plain, 0.8 * v0);
    EXPECT_LT(std::fabs(v_taubin - v0), 0.25 * std::fabs(v_plain - v0));
    // It did smooth: the corners were pulled in.
    EXPECT_LT(length(taubin[0] - Vec3{1, 1, 1}), length(cube.positions()[0] - Vec3{1, 1, 1}) - 0.05);
}

TEST(Smoothing, PlaneStaysPlane) {
    // A jittered patch on a tilted plane: every neighbour mean, plain or weighted, lies on it.
    Mesh patch = triangle_lattice(12);
    const Vec3 normal{0.3, -0.2, 1.0};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    std::vector<Vec3> start;
    for (Vec3 p : patch.positions()) {
        p.x += jitter(rng);
        p.y += jitter(rng);
        p.z = -(normal.x * p.x + normal.y * p.y) / normal.z + 4.0;
        start.push_back(p);
    }
    for (Filter filter : {Filter::Taubin, Filter::Bilateral}) {
        std::vector<Vec3> p = start;
        run_filter(filter, p, std::vector<Triangle>(patch.indices().begin(), patch.indices().end()), 4,
                   filter == Filter::Taubin ? 0.5 : 0.3);
        double moved = 0.0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_NEAR(dot(p[i], normal) / length(normal), 4.0 / length(normal), 1e-12) << i;
            moved = std::max(moved, length(p[i] - start[i]));
        }
        EXPECT_GT(moved, 0.05);
    }
}

TEST(Smoothing, SymmetricInteriorVertexStays) {
    // The centre of a regular lattice has six neighbours symmetric around it; the boundary moves
    // but does not reach it within one iteration.
    Mesh patch = triangle_lattice(10);
    const std::size_t centre = 5 + 11 * 5;
    const std::vector<Triangle> tris(patch.indices().begin(), patch.indices().end());
    for (Filter filter : {Filter::Taubin, Filter::Bilateral}) {
        std::vector<Vec3> p(patch.positions().begin(), patch.positions().end());
        run_filter(filter, p, tris, 1, filter == Filter::Taubin ? 0.5 : 0.3);
        EXPECT_NEAR(length(p[centre] - patch.positions()[centre]), 0.0, 1e-12);
        EXPECT_GT(length(p[0] - patch.positions()[0]), 0.01);
    }
}

TEST(Smoothing, UnusedVertexNeverMoves) {
    const std::vector<Vec3> start{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}};
    const std::vector<Triangle> tris{{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    for (Filter filter : {Filter::Taubin, Filter::Bilateral}) {
        std::vector<Vec3> p = start;
        run_filter(filter, p, tris, 3, filter == Filter::Taubin ? 0.5 : 0.3);
        EXPECT_EQ(p[4], start[4]);
        EXPECT_NE(p[0], start[0]);
    }
}

TEST(BilateralSmooth, WeightsFallOffWithNormalAndDistance) {
    // A right-angled hinge of two triangles on the edge (0, 1): face normals +z and +y, so the
    // hinge vertices get (0, 1, 1)/sqrt 2 and their dot with either wing vertex is 1/sqrt 2.
    const std::vector<Vec3> start{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<Triangle> tris{{0, 1, 2}, {1, 0, 3}};
    const double sigma = 0.3;
    std::vector<Vec3> p = start;
    bilateral_smooth(p, tris, 1, sigma);

    const double g = (3.0 + 2.0 * std::sqrt(2.0)) / 5.0;  // edges 1, 1, 1, sqrt 2, sqrt 2
    const double wing = std::exp(-(1.0 - 1.0 / std::sqrt(2.0)) / (2.0 * sigma * sigma));
    // Vertex 0: three neighbours at distance 1, so the spatial weights cancel; vertex 1 has the
    // same normal (weight 1), the wings have `wing`.
    Vec3 expected0 =
        (Vec3{1, 0, 0} + wing * Vec3{0, 1, 0} + wing * Vec3{0, 0, 1}) * (1.0 / (1.0 + 2.0 * wing));
    // Vertex 1: neighbour 0 at distance 1, the wings at sqrt 2.
    const double near_w = std::exp(-1.0 / (2.0 * g * g));
    const double far_w = std::exp(-2.0 / (2.0 * g * g)) * wing;
    Vec3 expected1 =
        Vec3{1, 0, 0} + (near_w * Vec3{-1, 0, 0} + far_w * Vec3{-1, 1, 0} + far_w * Vec3{-1, 0, 1}) *
                            (1.0 / (near_w + 2.0 * far_w));
    for (std::size_t a = 0; a < 3; ++a) {
        EXPECT_NEAR(p[0][a], expected0[a], 1e-12);
        EXPECT_NEAR(p[1][a], expected1[a], 1e-12);
    }
}

TEST(BilateralSmooth, RepeatedIndexMakesTheVertexItsOwnNeighbour) {
    // (0, 0, 1) lists vertex 0 among its own neighbours: it joins its own mean with spatial weight
    // exp(0) = 1 and, its normal being its own, normal weight 1. The degenerate triangle adds a
    // zero face normal, so every vertex has the normal of (0, 1, 2).
    const std::vector<Vec3> start{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
    std::vector<Vec3> p = start;
    bilateral_smooth(p, std::vector<Triangle>{{0, 0, 1}, {0, 1, 2}}, 1, 0.3);
    const double g = (3.0 + std::sqrt(5.0)) / 3.0;  // edges 1, 2, sqrt 5
    const double w1 = std::exp(-1.0 / (2.0 * g * g)), w2 = std::exp(-4.0 / (2.0 * g * g));
    const Vec3 expected = (w1 * Vec3{1, 0, 0} + w2 * Vec3{0, 2, 0}) * (1.0 / (1.0 + w1 + w2));
    for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(p[0][a], expected[a], 1e-12);
}

TEST(BilateralSmooth, ZeroWeightSumKeepsTheVertex) {
    // Two triangles folded flat onto each other's plane with opposite windings: the hinge vertices
    // get zero normals, so with a small sigma_n the wing vertex's weights underflow to zero.
    const std::vector<Vec3> start{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
    std::vector<Vec3> p = start;
    bilateral_smooth(p, std::vector<Triangle>{{0, 1, 2}, {0, 1, 3}}, 1, 0.01);
    EXPECT_EQ(p[2], start[2]);
    EXPECT_EQ(p[3], start[3]);
}

TEST(Smoothing, ProgressStageRunsThroughEveryIteration) {
    struct Case {
        Filter filter;
        std::uint64_t iterations;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {Filter::Taubin, 3, {"  Taubin smooth: starting (3 items)\n", "Taubin smooth: done 3 items in "}},
        {Filter::Bilateral,
         2,
         {"  bilateral smooth: starting (2 items)\n", "bilateral smooth: done 2 items in "}},
        {Filter::Taubin, 0, {}},
        {Filter::Bilateral, 0, {}},
    };
    const std::vector<Vec3> start{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<Triangle> tris{{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    const bool was_silenced = is_silenced();
    set_silenced(false);
    for (const Case& c : cases) {
        // lambda = 0 gives mu = 0: nothing moves, yet the stage runs.
        std::vector<Vec3> p = start;
        testing::internal::CaptureStderr();
        run_filter(c.filter, p, tris, c.iterations, c.filter == Filter::Taubin ? 0.0 : 0.3);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.expected.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(p, start);
        } else {
            EXPECT_EQ(err.rfind(c.expected[0], 0), 0u) << err;
            EXPECT_NE(err.find(c.expected[1]), std::string::npos) << err;
        }
        if (c.filter == Filter::Taubin) {
            EXPECT_EQ(p, start);
        }
    }

    // An empty mesh returns at once, whatever the iteration count.
    std::vector<Vec3> none;
    testing::internal::CaptureStderr();
    taubin_smooth(none, {}, 5, 0.5);
    bilateral_smooth(none, {}, 5, 0.3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    set_silenced(was_silenced);
}

TEST(Smoothing, SameResultWithOneWorkerOrAll) {
    Mesh cube = grid_cube(90, 1.0);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> jitter(-0.003, 0.003);
    std::vector<Vec3> start(cube.positions().begin(), cube.positions().end());
    for (Vec3& p : start) p = p + Vec3{jitter(rng), jitter(rng), jitter(rng)};
    const std::vector<Triangle> tris(cube.indices().begin(), cube.indices().end());
    ASSERT_GT(start.size(), 40000u);

    for (Filter filter : {Filter::Taubin, Filter::Bilateral}) {
        std::vector<Vec3> serial = start, parallel = start;
        const double weight = filter == Filter::Taubin ? 0.5 : 0.3;
        test::with_one_worker([&] { run_filter(filter, serial, tris, 3, weight); });
        test::with_many_workers([&] { run_filter(filter, parallel, tris, 3, weight); });
        EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(Vec3)), 0);
        EXPECT_NE(serial, start);
    }
}

}  // namespace
}  // namespace corvane
