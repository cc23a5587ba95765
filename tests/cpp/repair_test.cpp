// Tests for pinhole repair: which boundary loops are sealed, the fans' winding and diagonals, and
// the order in which fans are appended.
#include "core/repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/marching_cubes.hpp"

namespace corvane {
namespace {

// Every undirected edge is used by exactly two triangles, once in each direction.
bool is_closed_and_consistent(const std::vector<Triangle>& triangles) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    for (const Triangle& t : triangles) {
        for (int c = 0; c < 3; ++c) ++directed[{t[c], t[(c + 1) % 3]}];
    }
    for (const auto& [edge, n] : directed) {
        const auto back = directed.find({edge.second, edge.first});
        if (n != 1 || back == directed.end() || back->second != 1) return false;
    }
    return true;
}

// A cone over the ring 0..n-1 with its tip at vertex `tip`; its only boundary is the ring, so the
// hole to seal is an n-vertex loop.
std::vector<Triangle> open_cone(std::uint32_t n, std::uint32_t tip) {
    std::vector<Triangle> t;
    for (std::uint32_t i = 0; i < n; ++i) t.push_back({i, (i + 1) % n, tip});
    return t;
}

TEST(SealPinholes, SealsLoopsUpToTheLimitWithFansWoundLikeTheSurface) {
    for (std::uint32_t n : {3u, 4u, 8u, 9u}) {
        SCOPED_TRACE(n);
        const std::vector<Triangle> input = open_cone(n, n);
        std::vector<Triangle> mesh = input;
        const std::size_t sealed = seal_pinholes(mesh, kMaxPinholeLoop);
        ASSERT_TRUE(std::equal(input.begin(), input.end(), mesh.begin()));
        if (n > kMaxPinholeLoop) {
            EXPECT_EQ(sealed, 0u);
            EXPECT_EQ(mesh.size(), input.size());
            continue;
        }
        EXPECT_EQ(sealed, 1u);
        // The walk from vertex 0 runs the ring against the cone's winding: 0, n-1, ..., 1.
        std::vector<Triangle> fan(mesh.begin() + n, mesh.end());
        std::vector<Triangle> expected;
        for (std::uint32_t i = n - 1; i >= 2; --i) expected.push_back({0, i, i - 1});
        EXPECT_EQ(fan, expected);
        EXPECT_TRUE(is_closed_and_consistent(mesh));
    }
}

TEST(SealPinholes, LeavesClosedMeshesAndOneVertexLoopsAlone) {
    // A closed tetrahedron, and beside it a triangle with a side from vertex 4 to itself.
    const std::vector<Triangle> closed = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {1, 3, 2}};
    std::vector<Triangle> mesh = closed;
    EXPECT_EQ(seal_pinholes(mesh, kMaxPinholeLoop), 0u);
    EXPECT_EQ(mesh, closed);
    std::vector<Triangle> with_loop = closed;
    with_loop.push_back({4, 4, 5});
    const std::vector<Triangle> before = with_loop;
    EXPECT_EQ(seal_pinholes(with_loop, kMaxPinholeLoop), 0u);
    EXPECT_EQ(with_loop, before);
    std::vector<Triangle> empty;
    EXPECT_EQ(seal_pinholes(empty, kMaxPinholeLoop), 0u);
}

TEST(SealPinholes, QuadFanAvoidsADiagonalAlreadyUsedTwice) {
    // Alone, the quad hole 0,3,2,1 is fanned from vertex 0 over the diagonal 0-2.
    std::vector<Triangle> plain = open_cone(4, 4);
    EXPECT_EQ(seal_pinholes(plain, kMaxPinholeLoop), 1u);
    EXPECT_EQ(std::vector<Triangle>(plain.begin() + 4, plain.end()),
              (std::vector<Triangle>{{0, 3, 2}, {0, 2, 1}}));

    // A closed tetrahedron 0, 2, 10, 11 already uses the edge 0-2 twice: the apex moves to 3.
    std::vector<Triangle> mesh = open_cone(4, 4);
    const std::vector<Triangle> tetra = {{0, 2, 10}, {0, 10, 11}, {0, 11, 2}, {2, 11, 10}};
    mesh.insert(mesh.end(), tetra.begin(), tetra.end());
    EXPECT_EQ(seal_pinholes(mesh, kMaxPinholeLoop), 1u);
    EXPECT_EQ(std::vector<Triangle>(mesh.begin() + 8, mesh.end()),
              (std::vector<Triangle>{{3, 2, 1}, {3, 1, 0}}));
    EXPECT_TRUE(is_closed_and_consistent(mesh));
}

TEST(SealPinholes, AppendsByStartVertexLaterSuccessorFirstAndCountsEarlierFans) {
    // Listed first: a tetrahedron 20..23 missing its face (21, 23, 22).
    std::vector<Triangle> mesh = {{20, 21, 22}, {20, 22, 23}, {20, 23, 21}};
    // Two cones over the quads 0,1,2,3 (tip 6) and 0,5,2,4 (tip 7): their holes touch at 0 and 2,
    // so vertex 0 gets the successors 1 then 5.
    const std::vector<Triangle> cones = {{1, 0, 6}, {2, 1, 6}, {3, 2, 6}, {0, 3, 6},
                                         {5, 0, 7}, {2, 5, 7}, {4, 2, 7}, {0, 4, 7}};
    mesh.insert(mesh.end(), cones.begin(), cones.end());
    const std::size_t existing = mesh.size();

    EXPECT_EQ(seal_pinholes(mesh, kMaxPinholeLoop), 3u);
    // From vertex 0 the later successor 5 comes first; its fan makes 0-2 an edge of two triangles,
    // so the next quad is fanned from 1 instead. The loop starting at 21 comes last.
    const std::vector<Triangle> expected = {{0, 5, 2}, {0, 2, 4}, {1, 2, 3}, {1, 3, 0}, {21, 23, 22}};
    EXPECT_EQ(std::vector<Triangle>(mesh.begin() + existing, mesh.end()), expected);
    EXPECT_TRUE(is_closed_and_consistent(mesh));
}

std::map<std::pair<std::uint32_t, std::uint32_t>, int> edge_uses(const std::vector<Triangle>& triangles) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    for (const Triangle& t : triangles) {
        for (int c = 0; c < 3; ++c) ++uses[std::minmax(t[c], t[(c + 1) % 3])];
    }
    return uses;
}

bool has_repeated_index(const std::vector<Triangle>& triangles) {
    return std::any_of(triangles.begin(), triangles.end(),
                       [](const Triangle& t) { return t[0] == t[1] || t[1] == t[2] || t[2] == t[0]; });
}

TEST(SealPinholes, ALoopThroughOneVertexTwiceIsSealedAsTwoLoops) {
    // Two cones over the rings 1,2,9 and 9,3,4 (tips 5 and 6) meet at vertex 9 only. The walk from
    // 1 runs 1 -> 9 -> 4 -> 3 -> 9 -> 2 -> 1, through both holes; one fan over it would hold
    // triangles with vertex 9 twice.
    std::vector<Triangle> mesh = {{1, 2, 5}, {2, 9, 5}, {9, 1, 5}, {9, 3, 6}, {3, 4, 6}, {4, 9, 6}};
    const std::size_t existing = mesh.size();
    EXPECT_EQ(seal_pinholes(mesh, kMaxPinholeLoop), 2u);
    EXPECT_EQ(std::vector<Triangle>(mesh.begin() + existing, mesh.end()),
              (std::vector<Triangle>{{9, 4, 3}, {1, 9, 2}}));
    EXPECT_TRUE(is_closed_and_consistent(mesh));
}

// A closed tetrahedron on the edge (x, y) with two new vertices: the edge is then used twice.
void use_edge_twice(std::vector<Triangle>& mesh, std::uint32_t x, std::uint32_t y, std::uint32_t& next) {
    const std::uint32_t p = next++, q = next++;
    mesh.insert(mesh.end(), {Triangle{x, y, p}, Triangle{x, p, q}, Triangle{x, q, y}, Triangle{y, q, p}});
}

TEST(SealPinholes, NeverPutsAnEdgeOnAThirdTriangle) {
    // A hexagonal hole 0..5 (a cone with tip 6) where every fan has a diagonal in use already:
    // 0-2, 1-5, 2-4 and 3-5 block the fans from all six vertices. The triangulation with the
    // diagonals 0-4, 1-4 and 1-3 is still free, and it is taken.
    std::vector<Triangle> mesh = open_cone(6, 6);
    std::uint32_t next = 10;
    for (const auto& [x, y] : {std::pair{0u, 2u}, {1u, 5u}, {2u, 4u}, {3u, 5u}}) {
        use_edge_twice(mesh, x, y, next);
    }
    const std::size_t existing = mesh.size();
    EXPECT_EQ(seal_pinholes(mesh, kMaxPinholeLoop), 1u);
    EXPECT_EQ(mesh.size(), existing + 4);
    for (const auto& [edge, n] : edge_uses(mesh)) EXPECT_EQ(n, 2) << edge.first << "-" << edge.second;
    EXPECT_FALSE(has_repeated_index(mesh));

    // Both diagonals of a quad hole in use: no way to close it without a third triangle on one of
    // them, so it stays open.
    std::vector<Triangle> blocked = open_cone(4, 4);
    use_edge_twice(blocked, 0, 2, next);
    use_edge_twice(blocked, 1, 3, next);
    const std::vector<Triangle> before = blocked;
    EXPECT_EQ(seal_pinholes(blocked, kMaxPinholeLoop), 0u);
    EXPECT_EQ(blocked, before);
}

// Rotation of a triangle that starts at its smallest index, so equal windings compare equal.
Triangle canonical(Triangle t) {
    std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
    return t;
}

TEST(SealPinholes, RestoresTrianglesRemovedFromALargeClosedSurface) {
    // A closed surface of some ten thousand triangles: the boundary of a random blob of voxels.
    VoxelGrid grid;
    grid.nx = grid.ny = grid.nz = 24;
    grid.occupancy.assign(24 * 24 * 24, CellClass::Outside);
    std::mt19937 rng(3);
    std::bernoulli_distribution solid(0.6);
    for (std::uint64_t z = 1; z < 23; ++z)
        for (std::uint64_t y = 1; y < 23; ++y)
            for (std::uint64_t x = 1; x < 23; ++x) {
                if (solid(rng)) grid.occupancy[x + 24 * (y + 24 * z)] = CellClass::Inside;
            }
    const bool was_silenced = is_silenced();
    set_silenced(true);
    const Mesh closed = marching_cubes_voxels(grid);
    set_silenced(was_silenced);
    ASSERT_TRUE(is_closed_and_consistent({closed.indices().begin(), closed.indices().end()}));

    // Remove triangles that share no vertex with one another: each leaves a 3-vertex hole.
    std::vector<Triangle> mesh;
    std::set<Triangle> removed;
    std::set<std::uint32_t> used;
    std::bernoulli_distribution take(0.05);
    for (const Triangle& t : closed.indices()) {
        if (take(rng) && !used.count(t[0]) && !used.count(t[1]) && !used.count(t[2])) {
            used.insert(t.begin(), t.end());
            removed.insert(canonical(t));
        } else {
            mesh.push_back(t);
        }
    }
    ASSERT_GT(removed.size(), 100u);
    const std::size_t kept = mesh.size();

    EXPECT_EQ(seal_pinholes(mesh, kMaxPinholeLoop), removed.size());
    std::set<Triangle> added;
    for (std::size_t t = kept; t < mesh.size(); ++t) added.insert(canonical(mesh[t]));
    EXPECT_EQ(added, removed);
    EXPECT_TRUE(is_closed_and_consistent(mesh));
}

}  // namespace
}  // namespace corvane
