// Untangling: proxies built to self-intersect come out clean, a clean proxy is not touched, and the
// driver reports what it did on the log.
#include "core/validity/untangle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "core/proxy.hpp"
#include "core/settings.hpp"
#include "core/validity/self_intersections.hpp"
#include "crease_fixture.hpp"

namespace corvane {
namespace {

// A closed box [0, sx] x [0, sy] x [0, sz] with each face an n x n grid of split quads, wound outwards.
Mesh grid_box(int n, Vec3 size) {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    std::map<std::array<int, 3>, std::uint32_t> index_of;
    auto vertex = [&](std::array<int, 3> c) {
        auto [it, inserted] = index_of.try_emplace(c, static_cast<std::uint32_t>(positions.size()));
        if (inserted) positions.push_back(Vec3{c[0] * size.x / n, c[1] * size.y / n, c[2] * size.z / n});
        return it->second;
    };
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    auto at = [&](int di, int dj) {
                        std::array<int, 3> p{};
                        p[a] = side * n;
                        p[b] = i + di;
                        p[c] = j + dj;
                        return vertex(p);
                    };
                    std::uint32_t v00 = at(0, 0), v10 = at(1, 0), v11 = at(1, 1), v01 = at(0, 1);
                    if (side == 0) std::swap(v10, v01);
                    triangles.push_back({v00, v10, v11});
                    triangles.push_back({v00, v11, v01});
                }
    }
    return Mesh(std::move(positions), std::move(triangles));
}

Mesh icosphere(int levels) {
    const double g = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Vec3> p = {{-1, g, 0},  {1, g, 0},  {-1, -g, 0}, {1, -g, 0}, {0, -1, g},  {0, 1, g},
                           {0, -1, -g}, {0, 1, -g}, {g, 0, -1},  {g, 0, 1},  {-g, 0, -1}, {-g, 0, 1}};
    std::vector<Triangle> t = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                               {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                               {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                               {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int l = 0; l < levels; ++l) {
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
        auto middle = [&](std::uint32_t a, std::uint32_t b) {
            auto key = std::minmax(a, b);
            auto [it, inserted] =
                mid.try_emplace({key.first, key.second}, static_cast<std::uint32_t>(p.size()));
            if (inserted) p.push_back((p[a] + p[b]) * 0.5);
            return it->second;
        };
        std::vector<Triangle> next;
        for (const Triangle& f : t) {
            const std::uint32_t ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
            next.insert(next.end(), {Triangle{f[0], ab, ca}, Triangle{f[1], bc, ab}, Triangle{f[2], ca, bc},
                                     Triangle{ab, bc, ca}});
        }
        t = std::move(next);
    }
    for (Vec3& v : p) v = v * (1.0 / length(v));
    return Mesh(std::move(p), std::move(t));
}

// A thin slab whose top is pushed through its bottom (as a projection onto a far-away surface
// would): untangling moves the crossing vertices back until nothing intersects, and leaves the
// vertices of triangles that never intersected exactly where they were.
TEST(Untangle, PullsCrossedSheetsApart) {
    Mesh slab = grid_box(8, Vec3{1.0, 1.0, 0.05});
    const std::vector<Vec3> reference(slab.positions().begin(), slab.positions().end());
    std::vector<Vec3>& p = slab.positions_mut();
    for (Vec3& v : p) {
        const bool inner = v.x > 0.2 && v.x < 0.8 && v.y > 0.2 && v.y < 0.8;
        if (inner && v.z > 0.04) v.z -= 0.08;  // the top dips below the bottom
    }
    const std::vector<Vec3> crossed = p;
    ASSERT_FALSE(find_self_intersections(p, slab.indices()).empty());

    // Without references nothing can move: the pairs are reported and left.
    std::vector<Vec3> alone = crossed;
    const UntangleReport none = untangle(alone, slab.indices(), {});
    EXPECT_EQ(none.pairs_found, find_self_intersections(crossed, slab.indices()).size());
    EXPECT_EQ(none.pairs_left, none.pairs_found);
    EXPECT_EQ(none.vertices_moved, 0u);
    EXPECT_EQ(alone, crossed);

    const std::span<const Vec3> refs[] = {reference};
    const UntangleReport r = untangle(p, slab.indices(), refs);
    EXPECT_GT(r.pairs_found, 0u);
    EXPECT_EQ(r.pairs_left, 0u);
    EXPECT_TRUE(find_self_intersections(p, slab.indices()).empty());
    std::size_t moved = 0;
    for (std::size_t v = 0; v < p.size(); ++v) {
        moved += !(p[v] == crossed[v]);
        if (crossed[v] == reference[v]) {
            EXPECT_EQ(p[v], reference[v]);  // never pushed further away
        }
    }
    EXPECT_EQ(moved, r.vertices_moved);
    EXPECT_GT(moved, 0u);
}

// Without anywhere to fall back to, untangling cannot help: it says so instead of pretending.
TEST(Untangle, ReportsWhatItCannotFix) {
    Mesh slab = grid_box(4, Vec3{1.0, 1.0, 0.05});
    for (Vec3& v : slab.positions_mut()) {
        if (v.z > 0.04 && v.x > 0.3 && v.x < 0.7 && v.y > 0.3 && v.y < 0.7) v.z -= 0.1;
    }
    const std::vector<Vec3> before = slab.positions_mut();
    testing::internal::CaptureStderr();
    const UntangleReport r = untangle_logged(slab.positions_mut(), slab.indices(), {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(r.pairs_left, 0u);
    EXPECT_EQ(r.pairs_left, r.pairs_found);
    EXPECT_EQ(slab.positions_mut(), before);
    EXPECT_TRUE(
        std::regex_match(log, std::regex("  untangle: \\d+ intersecting pairs, 0 vertices moved, \\d+ pairs "
                                         "left after 0 rounds in \\d+\\.\\d\\ds\n")))
        << log;
}

// A vertex pushed through the far side of a sphere, with nothing earlier to fall back to: the
// fallback smooths the surface around the pairs left and untangles towards that. The result is
// clean, and every position is an f32 value (so a GLB file holds exactly this mesh).
TEST(Untangle, FallsBackToSmoothingWhenNoReferenceHelps) {
    Mesh sphere = icosphere(2);
    std::vector<Vec3>& p = sphere.positions_mut();
    p[0] = p[0] * -1.3;
    ASSERT_FALSE(find_self_intersections(p, sphere.indices()).empty());
    testing::internal::CaptureStderr();
    const UntangleReport r = untangle_proxy(p, sphere.indices(), {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(r.pairs_found, 0u);
    EXPECT_EQ(r.pairs_left, 0u);
    EXPECT_TRUE(r.left.empty());
    EXPECT_TRUE(find_self_intersections(p, sphere.indices()).empty());
    EXPECT_TRUE(std::regex_search(log, std::regex("untangle fallback: smoothed \\d+ vertices around \\d+ "
                                                  "pairs, 0 pairs left in \\d+\\.\\d\\ds\n")))
        << log;
    for (const Vec3& v : p) {
        EXPECT_EQ(v, (Vec3{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}));
    }
}

ProxySettings defaults(std::uint64_t voxel_res) {
    ProxySettings s;
    s.voxel_res = voxel_res;
    return s;
}

std::size_t logged_pairs(const std::string& log) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(log, m,
                                  std::regex("  untangle: (\\d+) intersecting pairs, (\\d+) vertices moved "
                                             "in \\d+\\.\\d\\ds\n  proxy: ")))
        << log;
    return m.empty() ? 0 : std::stoul(m[1]);
}

// Two parallel plates a fraction of a proxy cell apart: the projection pulls the proxy into the gap
// from both sides, so the two sheets cross there; the finished proxy has no intersection left.
// A leg meeting the body of a scanned model: vertices of the proxy's concave crease there are pulled
// up to 1.7 cells onto the input, each its own way, and cross. The finished proxy is clean.
TEST(Untangle, ProxyOfADeepCreaseComesOutClean) {
    const auto& positions = fixtures::kCreasePositions;
    const auto& triangles = fixtures::kCreaseTriangles;
    testing::internal::CaptureStderr();
    const Mesh proxy = build_proxy(positions, triangles, defaults(64));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(logged_pairs(log), 0u);
    EXPECT_TRUE(find_self_intersections(proxy.positions(), proxy.indices()).empty());
}

// The voxel path's shrink-fit pulls every proxy vertex near a corner of a coarse input onto that
// corner, so triangles from all around meet at one point. Such a pinch counts as intersecting: the
// finished proxy has its vertices apart again and no intersection left.
TEST(Untangle, VerticesFusedByTheShrinkFitComeApart) {
    const Mesh coarse = icosphere(0);
    ProxySettings s = defaults(24);
    s.use_sdf = false;
    s.project = 4.0;
    testing::internal::CaptureStderr();
    const Mesh proxy = build_proxy(coarse.positions(), coarse.indices(), s);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(logged_pairs(log), 0u);
    EXPECT_TRUE(find_self_intersections(proxy.positions(), proxy.indices()).empty());
    std::vector<Vec3> sorted(proxy.positions().begin(), proxy.positions().end());
    std::sort(sorted.begin(), sorted.end(),
              [](const Vec3& a, const Vec3& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

// A clean proxy: nothing found, nothing written, so the output is bit for bit what it was.
TEST(Untangle, LeavesACleanSphereProxyBitIdentical) {
    const Mesh sphere = icosphere(3);
    testing::internal::CaptureStderr();
    Mesh proxy = build_proxy(sphere.positions(), sphere.indices(), defaults(32));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged_pairs(log), 0u);
    EXPECT_NE(log.find("  untangle: 0 intersecting pairs, 0 vertices moved in "), std::string::npos);

    const std::vector<Vec3> before = proxy.positions_mut();
    std::vector<Vec3> shifted = before;  // references far away would pull any moved vertex visibly
    for (Vec3& v : shifted) v = v * 0.5;
    const std::span<const Vec3> refs[] = {shifted};
    const UntangleReport r = untangle(proxy.positions_mut(), proxy.indices(), refs);
    EXPECT_EQ(r.pairs_found, 0u);
    EXPECT_EQ(r.vertices_moved, 0u);
    EXPECT_EQ(std::memcmp(before.data(), proxy.positions_mut().data(), before.size() * sizeof(Vec3)), 0);
}

}  // namespace
}  // namespace corvane
