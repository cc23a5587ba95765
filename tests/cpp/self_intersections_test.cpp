// The exact predicates, the pair tests on hand-made configurations, and the search against an
// independent brute force: separating axes in exact integer arithmetic over every pair.
#include "core/validity/self_intersections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "core/validity/predicates.hpp"
#include "core/validity/triangle_test.hpp"
#include "remesh_support.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

// Every intersecting pair (s < t), by testing all pairs: the reference for the search.
std::vector<TrianglePair> all_intersecting_pairs(std::span<const Vec3> positions,
                                                 std::span<const Triangle> triangles) {
    std::vector<TrianglePair> pairs;
    for (std::uint32_t s = 0; s < triangles.size(); ++s)
        for (std::uint32_t t = s + 1; t < triangles.size(); ++t)
            if (triangle_pair_intersects(positions, triangles[s], triangles[t])) pairs.push_back({s, t});
    return pairs;
}

// Triangles with corners of their own.
struct Soup {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    void add(Vec3 a, Vec3 b, Vec3 c) {
        const auto base = static_cast<std::uint32_t>(positions.size());
        positions.insert(positions.end(), {a, b, c});
        triangles.push_back({base, base + 1, base + 2});
    }
};

TEST(Predicates, SignsNearDegeneracyAreExact) {
    // Points on the line y = x are exactly collinear whatever their rounding; a one-ulp step off the
    // line decides the sign, which the plain double evaluation cannot.
    const double x = 0.1, y = 0.3, z = 12345.678901;
    EXPECT_EQ(orient2d(x, x, y, y, z, z), 0);
    EXPECT_EQ(orient2d(x, x, y, y, z, std::nextafter(z, 1e9)), 1);
    EXPECT_EQ(orient2d(x, x, y, y, z, std::nextafter(z, -1e9)), -1);
    // The plane x = y: coplanar exactly, then one ulp off it on either side.
    const Vec3 a{0.1, 0.1, 0.7}, b{0.3, 0.3, -1.9}, c{17.1, 17.1, 3.3};
    const Vec3 d{1e-3, 1e-3, 5.5};
    EXPECT_EQ(orient3d(a, b, c, d), 0);
    const int above = orient3d(a, b, c, Vec3{std::nextafter(d.x, 1.0), d.y, d.z});
    const int below = orient3d(a, b, c, Vec3{std::nextafter(d.x, -1.0), d.y, d.z});
    EXPECT_NE(above, 0);
    EXPECT_EQ(above, -below);
    // Convention: counter-clockwise seen from +z, a point below the plane is positive.
    const Vec3 p{0, 0, 0}, q{1, 0, 0}, r{0, 1, 0};
    EXPECT_EQ(orient3d(p, q, r, Vec3{0.2, 0.2, -1}), 1);
    EXPECT_EQ(orient3d(p, q, r, Vec3{0.2, 0.2, 1}), -1);
}

struct PairCase {
    const char* name;
    std::vector<Vec3> positions;
    Triangle s, t;
    bool intersects;
};

TEST(TrianglePair, HandMadeConfigurations) {
    const std::vector<PairCase> cases = {
        {"apart",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}},
         {0, 1, 2},
         {3, 4, 5},
         false},
        {"touching at a corner, distinct indices",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {2, 0, 1}, {2, 1, 0}},
         {0, 1, 2},
         {3, 4, 5},
         true},
        {"corner touching an edge",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 0}, {1, -1, 1}, {1, -1, -1}},
         {0, 1, 2},
         {3, 4, 5},
         true},
        {"coplanar overlap",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 0}, {3, 0.5, 0}, {0.5, 3, 0}},
         {0, 1, 2},
         {3, 4, 5},
         true},
        {"coplanar, apart",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {1, 2, 0}},
         {0, 1, 2},
         {3, 4, 5},
         false},
        {"piercing",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 1}, {1.5, 1.5, 1}},
         {0, 1, 2},
         {3, 4, 5},
         true},
        {"parallel a hair apart",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1e-300}, {2, 0, 1e-300}, {0, 2, 1e-300}},
         {0, 1, 2},
         {3, 4, 5},
         false},
        {"shared vertex, apart",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0.5}, {0, -1, 0.5}},
         {0, 1, 2},
         {0, 3, 4},
         false},
        {"shared vertex, crossing elsewhere",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0.2, -1}, {0.2, 1, 1}},
         {0, 1, 2},
         {0, 3, 4},
         true},
        {"shared vertex, a corner on the ray opposite an edge (as subdivision makes)",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {-1, -1, 0.5}},
         {0, 1, 2},
         {0, 3, 4},
         false},
        {"shared vertex, a corner on the opposite ray, the other one across",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0.5, 0.5, 0}},
         {0, 1, 2},
         {0, 3, 4},
         true},
        {"shared vertex, coplanar overlap",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, 0}, {2, 1, 0}},
         {0, 1, 2},
         {0, 3, 4},
         true},
        {"shared edge, bent", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, -1, 0.4}}, {0, 1, 2}, {1, 0, 3}, false},
        {"shared edge, flat", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, -1, 0}}, {0, 1, 2}, {1, 0, 3}, false},
        {"shared edge, folded flat onto each other",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.7, 0.2, 0}},
         {0, 1, 2},
         {1, 0, 3},
         true},
        {"same three corners", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {0, 2, 1}, true},
        {"shared edge, the far corner on one end of it (collapsed, cannot fold)",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}},
         {0, 1, 2},
         {1, 0, 3},
         false},
        {"shared vertex, the far corners of one at the same place",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}},
         {0, 1, 2},
         {0, 3, 4},
         false},
        {"degenerate triangle through a face",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 0}, {0.5, 0.5, 1}},
         {0, 1, 2},
         {3, 4, 5},
         true},
        {"degenerate triangle beside a face",
         {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1.5, 1.5, -1}, {1.5, 1.5, 0}, {1.5, 1.5, 1}},
         {0, 1, 2},
         {3, 4, 5},
         false},
    };
    for (const PairCase& c : cases) {
        EXPECT_EQ(triangle_pair_intersects(c.positions, c.s, c.t), c.intersects) << c.name;
        EXPECT_EQ(triangle_pair_intersects(c.positions, c.t, c.s), c.intersects) << c.name << " (swapped)";
    }
}

// Independent reference for non-degenerate triangles with small integer corners: they are disjoint
// exactly when some axis among both normals, the in-plane edge normals and the edge cross products
// separates their projections (exact in 64-bit integers).
using I3 = std::array<std::int64_t, 3>;
I3 isub(I3 a, I3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
I3 icross(I3 a, I3 b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
std::int64_t idot(I3 a, I3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool separated_by_axes(const I3 a[3], const I3 b[3]) {
    std::vector<I3> axes;
    const I3 ea[3] = {isub(a[1], a[0]), isub(a[2], a[1]), isub(a[0], a[2])};
    const I3 eb[3] = {isub(b[1], b[0]), isub(b[2], b[1]), isub(b[0], b[2])};
    const I3 na = icross(ea[0], ea[1]), nb = icross(eb[0], eb[1]);
    axes.push_back(na);
    axes.push_back(nb);
    for (int i = 0; i < 3; ++i) {
        axes.push_back(icross(na, ea[i]));
        axes.push_back(icross(nb, eb[i]));
        for (int j = 0; j < 3; ++j) axes.push_back(icross(ea[i], eb[j]));
    }
    for (const I3& axis : axes) {
        if (axis == I3{0, 0, 0}) continue;
        std::int64_t alo = INT64_MAX, ahi = INT64_MIN, blo = INT64_MAX, bhi = INT64_MIN;
        for (int i = 0; i < 3; ++i) {
            alo = std::min(alo, idot(axis, a[i]));
            ahi = std::max(ahi, idot(axis, a[i]));
            blo = std::min(blo, idot(axis, b[i]));
            bhi = std::max(bhi, idot(axis, b[i]));
        }
        if (ahi < blo || bhi < alo) return true;
    }
    return false;
}

// Random soups on a coarse integer lattice, so that touching, coplanar and collinear contacts are
// frequent; each triangle has its own three vertices.
TEST(SelfIntersections, MatchesSeparatingAxesOnRandomLatticeSoups) {
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> coord(0, 4);
    std::size_t total_pairs = 0;
    for (int round = 0; round < 60; ++round) {
        std::vector<Vec3> positions;
        std::vector<Triangle> triangles;
        std::vector<std::array<I3, 3>> lattice;
        while (triangles.size() < 25) {
            std::array<I3, 3> t;
            for (auto& p : t) p = {coord(rng), coord(rng), coord(rng)};
            if (icross(isub(t[1], t[0]), isub(t[2], t[0])) == I3{0, 0, 0}) continue;
            const auto base = static_cast<std::uint32_t>(positions.size());
            // Scaled by 3/8 (exactly), so the predicates see non-integer coordinates.
            for (const I3& p : t) positions.push_back(Vec3{p[0] * 0.375, p[1] * 0.375, p[2] * 0.375});
            triangles.push_back({base, base + 1, base + 2});
            lattice.push_back(t);
        }
        std::vector<TrianglePair> expected;
        for (std::uint32_t s = 0; s < triangles.size(); ++s)
            for (std::uint32_t t = s + 1; t < triangles.size(); ++t)
                if (!separated_by_axes(lattice[s].data(), lattice[t].data())) expected.push_back({s, t});
        EXPECT_EQ(find_self_intersections(positions, triangles), expected) << "round " << round;
        total_pairs += expected.size();
    }
    EXPECT_GT(total_pairs, 500u);  // the soups are dense enough to exercise the tests
}

// A mesh with shared vertices: the hierarchy search must find exactly the pairs an all-pairs loop over
// the same pair test finds, with any worker count.
TEST(SelfIntersections, HierarchySearchMatchesAllPairs) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> positions(400);
    for (Vec3& p : positions) p = {unit(rng), unit(rng), unit(rng) * 0.2};
    std::vector<Triangle> triangles;
    std::uniform_int_distribution<std::uint32_t> pick(0, 399);
    while (triangles.size() < 600) {
        const std::uint32_t a = pick(rng);
        // Corners near each other, so the triangles are small and the hierarchy deep.
        std::uint32_t b = pick(rng), c = pick(rng);
        if (a == b || b == c || a == c) continue;
        if (length(positions[a] - positions[b]) > 0.15 || length(positions[a] - positions[c]) > 0.15)
            continue;
        triangles.push_back({a, b, c});
    }
    // A long sliver crossing everything, with a box overlapping most of the others.
    positions.push_back({-0.1, 0.5, 0.1});
    positions.push_back({1.1, 0.52, 0.1});
    positions.push_back({1.1, 0.5, 0.11});
    triangles.push_back({400, 401, 402});

    const std::vector<TrianglePair> expected = all_intersecting_pairs(positions, triangles);
    ASSERT_GT(expected.size(), 50u);
    EXPECT_EQ(test::with_many_workers([&] { return find_self_intersections(positions, triangles); }), expected);
    EXPECT_EQ(test::with_one_worker([&] { return find_self_intersections(positions, triangles); }), expected);
}

// A tree built on one set of positions and refitted to moved ones finds what a fresh search on
// the moved positions finds (and the stale tree does not).
TEST(SelfIntersections, RefittedHierarchyMatchesFreshSearch) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> positions(300);
    for (Vec3& p : positions) p = {unit(rng), unit(rng), unit(rng) * 0.2};
    std::vector<Triangle> triangles;
    std::uniform_int_distribution<std::uint32_t> pick(0, 299);
    while (triangles.size() < 400) {
        const std::uint32_t a = pick(rng), b = pick(rng), c = pick(rng);
        if (a == b || b == c || a == c) continue;
        if (length(positions[a] - positions[b]) > 0.15 || length(positions[a] - positions[c]) > 0.15)
            continue;
        triangles.push_back({a, b, c});
    }
    TriangleBvh bvh = build_bvh(positions, triangles);
    std::vector<Vec3> moved = positions;
    for (Vec3& p : moved) p = p + Vec3{unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5} * 0.3;
    const std::vector<TrianglePair> expected = find_self_intersections(moved, triangles);
    ASSERT_NE(find_intersecting_pairs(bvh, moved, triangles), expected);
    refit_bvh(bvh, [&](std::size_t t) { return triangle_box(moved, triangles[t]); });
    EXPECT_EQ(find_intersecting_pairs(bvh, moved, triangles), expected);
    std::vector<std::uint8_t> every(triangles.size(), 1);
    EXPECT_EQ(find_intersecting_pairs(bvh, moved, triangles, every), expected);
    EXPECT_EQ(find_self_intersections(bvh, moved, triangles, vertex_stars(moved.size(), triangles)),
              expected);
}

// Two bumpy sheets of side k crossing each other (shared vertices, triangles of one size), scaled by
// `size` and placed at `origin`.
void add_crossing_sheets(std::vector<Vec3>& positions, std::vector<Triangle>& triangles, std::uint32_t k,
                         double size = 1.0, Vec3 origin = {}) {
    for (int sheet = 0; sheet < 2; ++sheet) {
        const auto base = static_cast<std::uint32_t>(positions.size());
        for (std::uint32_t i = 0; i <= k; ++i) {
            for (std::uint32_t j = 0; j <= k; ++j) {
                const double x = i / double(k), y = j / double(k);
                const double bump = 0.05 * std::sin(13.0 * x + 5.0 * sheet) * std::cos(11.0 * y);
                const Vec3 p = sheet == 0 ? Vec3{x, y, 0.5 + bump} : Vec3{x, 0.5 + bump, y};
                positions.push_back(origin + p * size);
            }
        }
        for (std::uint32_t i = 0; i < k; ++i) {
            for (std::uint32_t j = 0; j < k; ++j) {
                const std::uint32_t v = base + i * (k + 1) + j;
                triangles.push_back({v, v + k + 1, v + 1});
                triangles.push_back({v + 1, v + k + 1, v + k + 2});
            }
        }
    }
}

// Two bumpy sheets crossing each other, large enough that the node-pair walk over the whole mesh
// splits its work into tasks and descends within them: it must find what the per-leaf walk taken
// with every triangle active finds, with any worker count.
TEST(SelfIntersections, NodePairWalkMatchesPerLeafWalkOnCrossingSheets) {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    add_crossing_sheets(positions, triangles, 90);
    const TriangleBvh bvh = build_bvh(positions, triangles);
    const std::vector<std::uint8_t> every(triangles.size(), 1);
    const std::vector<TrianglePair> expected = find_intersecting_pairs(bvh, positions, triangles, every);
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(test::with_many_workers([&] { return find_self_intersections(positions, triangles); }), expected);
    EXPECT_EQ(test::with_many_workers([&] { return find_intersecting_pairs(bvh, positions, triangles); }), expected);
    EXPECT_EQ(test::with_one_worker([&] { return find_intersecting_pairs(bvh, positions, triangles); }), expected);
}

// The pair search's hierarchy sorts triangles by a coarse code of their box centres: ties (many
// triangles with one centre), centres far off the rest and non-finite positions must neither lose
// pairs nor break the build.
TEST(SelfIntersections, HierarchySearchWithTiedAndOutlyingCentres) {
    Soup soup;
    auto add = [&](Vec3 a, Vec3 b, Vec3 c) { soup.add(a, b, c); };
    const std::vector<Vec3>& positions = soup.positions;
    const std::vector<Triangle>& triangles = soup.triangles;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> turn(0.0, 3.14159);
    // Sixty triangles about one centre, turned every way: they all cross one another.
    for (int i = 0; i < 60; ++i) {
        const double t = turn(rng), u = turn(rng);
        const Vec3 d{std::cos(t) * std::sin(u), std::sin(t) * std::sin(u), std::cos(u)};
        const Vec3 c = cross(d, Vec3{0.3, 0.5, 0.7});
        const Vec3 e = c * (1.0 / length(c));
        add(d * -1.0, d, e * 0.5);
    }
    add({1e6, 0, 0}, {1e6 + 1, 0, 0}, {1e6, 1, 0});  // far off
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    add({nan, 0, 0}, {0.1, 0.1, 0.1}, {0.2, 0.1, 0});
    add({inf, 0, 0}, {0, -inf, 0}, {0.3, 0.2, 0.1});
    const std::vector<TrianglePair> expected = all_intersecting_pairs(positions, triangles);
    ASSERT_GT(expected.size(), 1000u);
    EXPECT_EQ(find_self_intersections(positions, triangles), expected);
}

// A triangle with a NaN corner may come first in its leaf (its centre sorts to the low end): the
// crossings of its leaf-mates with other leaves must still be found.
TEST(SelfIntersections, NaNCornerDoesNotHideItsLeafMates) {
    Soup soup;
    auto add = [&](Vec3 a, Vec3 b, Vec3 c) { soup.add(a, b, c); };
    const std::vector<Vec3>& positions = soup.positions;
    const std::vector<Triangle>& triangles = soup.triangles;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    add({nan, 0, 0}, {nan, 0, 0}, {nan, 0, 0});
    // Crossing pairs in a row along x, from the low corner of the bounds up: many leaves.
    for (int i = 0; i < 200; ++i) {
        const double x = 0.01 * i;
        add({x, 0, 0}, {x + 0.004, 0, 0}, {x + 0.002, 0.004, 0});
        add({x + 0.002, 0.002, -0.002}, {x + 0.002, 0.002, 0.002}, {x + 0.003, -0.004, 0});
    }
    // A wide triangle in another leaf crossing the first triangle of every pair.
    add({-2, 0.001, -1}, {4, 0.001, -1}, {1, 0.001, 5});
    const std::vector<TrianglePair> expected = all_intersecting_pairs(positions, triangles);
    ASSERT_GE(expected.size(), 400u);
    EXPECT_EQ(find_self_intersections(positions, triangles), expected);
}

// Pairs of triangles sharing a vertex are ruled out wholesale where the fan around the vertex
// projects one-to-one, and tested one by one elsewhere. Fans that look closed but are not embedded
// (wound twice, folded, pinched, duplicated) must still give exactly what an all-pairs loop gives.
TEST(SelfIntersections, NeighbouringPairsMatchAllPairs) {
    struct FanCase {
        const char* name;
        std::vector<Vec3> positions;
        std::vector<Triangle> triangles;
        int some = -1;  // whether the case has intersecting pairs: 0 none, 1 some, -1 either
    };
    // A closed fan around vertex 0 over a link of k vertices at angles turns * 2 pi i / k, with
    // heights z(i), capped below by one triangle fan to a vertex under it.
    auto fan = [](const char* name, int k, int turns, auto&& z) {
        FanCase c{name, {{0, 0, 0}}, {}};
        for (int i = 0; i < k; ++i) {
            const double angle = 2.0 * std::acos(-1.0) * turns * i / k;
            c.positions.push_back({std::cos(angle), std::sin(angle), z(i)});
        }
        c.positions.push_back({0, 0, -2});
        const auto bottom = static_cast<std::uint32_t>(k + 1);
        for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(k); ++i) {
            const std::uint32_t a = 1 + i, b = 1 + (i + 1) % k;
            c.triangles.push_back({0, a, b});
            c.triangles.push_back({bottom, b, a});
        }
        return c;
    };
    std::vector<FanCase> cases;
    cases.push_back(fan("flat fan", 7, 1, [](int) { return 0.0; }));
    cases.back().some = 0;
    cases.push_back(fan("flat fan wound twice", 14, 2, [](int) { return 0.0; }));
    cases.back().some = 1;
    cases.push_back(
        fan("fan wound twice, the turns apart in height", 14, 2, [](int i) { return i < 7 ? 0.5 : -0.5; }));
    {
        FanCase c = fan("one link vertex pulled across the fan", 8, 1, [](int) { return 0.0; });
        c.positions[3] = {-0.6, -0.1, 0.0};
        c.some = 1;
        cases.push_back(c);
    }
    {
        // Wound against its neighbours, but in place: no fan to certify, and nothing overlaps.
        FanCase c = fan("a triangle wound the other way", 6, 1, [](int) { return 0.0; });
        std::swap(c.triangles[0][1], c.triangles[0][2]);
        c.some = 0;
        cases.push_back(c);
    }
    {
        // Two cones meeting at their apex (vertex 0): two closed loops around one vertex.
        FanCase c = fan("pinched double cone", 6, 1, [](int) { return 0.5; });
        const auto base = static_cast<std::uint32_t>(c.positions.size());
        for (int i = 0; i < 6; ++i) {
            const double angle = 2.0 * std::acos(-1.0) * i / 6;
            c.positions.push_back({std::cos(angle), std::sin(angle), -0.5});
        }
        for (std::uint32_t i = 0; i < 6; ++i) c.triangles.push_back({0, base + (i + 1) % 6, base + i});
        cases.push_back(c);
    }
    {
        FanCase c = fan("a duplicated and a collapsed triangle in the fan", 6, 1, [](int) { return 0.1; });
        c.triangles.push_back(c.triangles[2]);
        c.triangles.push_back({0, 3, 0});
        cases.push_back(c);
    }
    // Spheres with their vertices moved at random by up to a share of an edge, on a coarse lattice so
    // neighbours are often coplanar: small moves keep every fan embedded, large ones fold many.
    for (const double jitter : {0.0, 0.3, 1.5}) {
        const Mesh sphere = testing_support::octasphere(3);
        std::vector<Vec3> p(sphere.positions().begin(), sphere.positions().end());
        std::mt19937 rng(static_cast<unsigned>(7 + 10 * jitter));
        std::uniform_real_distribution<double> move(-jitter * 0.2, jitter * 0.2);
        for (Vec3& v : p) {
            for (int a = 0; a < 3; ++a) v[a] = std::round((v[a] + move(rng)) * 64.0) / 64.0;
        }
        cases.push_back({"jittered sphere",
                         p,
                         {sphere.indices().begin(), sphere.indices().end()},
                         jitter > 1.0 ? 1 : -1});
    }
    for (const FanCase& c : cases) {
        const std::vector<TrianglePair> expected = all_intersecting_pairs(c.positions, c.triangles);
        EXPECT_EQ(find_self_intersections(c.positions, c.triangles), expected) << c.name;
        if (c.some >= 0) {
            EXPECT_EQ(!expected.empty(), c.some == 1) << c.name;
        }
    }
}

// The pair search compares float copies of the boxes: each must hold its double box (the nearest
// float on the outside), keep NaN as NaN and clamp values off the float range outward.
TEST(SelfIntersections, FloatBoxesHoldTheDoubleBoxes) {
    const double inf = std::numeric_limits<double>::infinity();
    const float finf = std::numeric_limits<float>::infinity();
    const double values[] = {0.0,    -0.0,       0.1,         -0.1,   1.0,     -1.0, 1e-300, -1e-300, 1e-40,
                             -1e-40, 16777217.0, -16777217.0, 3.4e38, -3.4e38, 1e39, -1e39,  inf,     -inf};
    for (const double d : values) {
        const FloatBox f = float_box(Box{{d, d, d}, {d, d, d}});
        for (int a = 0; a < 3; ++a) {
            EXPECT_LE(f.lo[a], d) << d;
            EXPECT_GE(f.hi[a], d) << d;
            // The nearest such floats: one step further in is on the wrong side (or off the range).
            const float in_lo = std::nextafter(f.lo[a], finf), in_hi = std::nextafter(f.hi[a], -finf);
            EXPECT_TRUE(in_lo > d || std::isinf(in_lo) || f.lo[a] == f.hi[a]) << d;
            EXPECT_TRUE(in_hi < d || std::isinf(in_hi) || f.lo[a] == f.hi[a]) << d;
        }
    }
    EXPECT_EQ(float_box(Box{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}).lo[0], 0.0f);
    EXPECT_LT(float_box(Box{{1e-300, 0, 0}, {0, 0, 0}}).lo[0], 1e-300);
    EXPECT_GT(float_box(Box{{0, 0, 0}, {-1e-300, 0, 0}}).hi[0], -1e-300);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FloatBox n = float_box(Box{{nan, 0, 0}, {0, nan, 0}});
    EXPECT_TRUE(std::isnan(n.lo[0]) && std::isnan(n.hi[1]));
    EXPECT_EQ(float_box(Box{{1e39, 0, 0}, {1e39, 0, 0}}).hi[0], finf);
    EXPECT_EQ(float_box(Box{{-1e39, 0, 0}, {-1e39, 0, 0}}).lo[0], -finf);
}

TEST(SelfIntersections, EmptyAndSingleTriangle) {
    EXPECT_TRUE(find_self_intersections({}, {}).empty());
    const std::vector<Vec3> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<Triangle> t = {{0, 1, 2}};
    EXPECT_TRUE(find_self_intersections(p, t).empty());
}

// The broad phase on a uniform grid must give exactly the pairs of the all-pairs loop (and of the
// hierarchy) wherever it runs, wide boxes (kept out of the cells) included, and decline the inputs
// it does not suit: crowded cells (where the hierarchy is quicker) unless forced, infinite
// coordinates always.
TEST(SelfIntersections, GridSearchMatchesAllPairs) {
    struct GridCase {
        const char* name;
        Soup mesh;
        int uniform;  // whether the grid takes it unforced: 0 no, 1 yes, -1 either; 2: not even forced
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<GridCase> cases;
    auto sheets = [&](const char* name, int uniform) -> Soup& {
        cases.push_back({name, {}, uniform});
        add_crossing_sheets(cases.back().mesh.positions, cases.back().mesh.triangles, 24);
        return cases.back().mesh;
    };
    sheets("crossing sheets", 1);
    sheets("crossing sheets with a NaN corner and a NaN triangle", 1)
        .add({nan, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0.52, 0.5, 0.48});
    // A NaN after the first corner is passed over by the box's min and max: that box has no NaN.
    cases.back().mesh.add({0.5, 0.45, 0.5}, {nan, 0.5, 0.5}, {0.52, 0.55, 0.48});
    cases.back().mesh.add({nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan});
    sheets("crossing sheets with a long sliver through them", 1)
        .add({-0.1, 0.5, 0.1}, {1.1, 0.52, 0.1}, {1.1, 0.5, 0.11});
    {
        // Wide triangles across the sheets and one another, from below and above the grid's bounds
        // (so wide that the rows of cells they look up may turn the grid away unforced).
        Soup& m = sheets("crossing sheets with wide triangles crossing each other", -1);
        for (int i = 0; i < 6; ++i) {
            const double t = 0.15 * i;
            m.add({-0.2, 0.1 + t, -0.2}, {1.2, 0.2 + t, 1.2}, {0.5, 0.9 - t, 0.6});
            m.add({0.1 + t, -0.3, 0.9}, {0.3 + t, 1.3, 0.1}, {0.9 - t, 0.5, 0.5});
        }
    }
    sheets("crossing sheets with an infinite corner", 2)
        .add({inf, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0.5, 0.6, 0.6});
    {
        // Random triangles on a coarse lattice: touching and coplanar contacts, often exactly on the
        // cells' bounds.
        cases.push_back({"lattice soup", {}, -1});
        std::mt19937 rng(21);
        std::uniform_int_distribution<int> coord(0, 6);
        for (int i = 0; i < 120; ++i) {
            Vec3 c[3];
            for (Vec3& p : c) p = {coord(rng) * 0.375, coord(rng) * 0.375, coord(rng) * 0.375};
            cases.back().mesh.add(c[0], c[1], c[2]);
        }
    }
    {
        // Small triangles turned every way in a cube, crossing one another across the cells' bounds
        // in every direction.
        cases.push_back({"small triangles in a cube", {}, 1});
        std::mt19937 rng(8);
        std::uniform_real_distribution<double> unit(0.0, 1.0), near(-0.05, 0.05);
        for (int i = 0; i < 1500; ++i) {
            const Vec3 c{unit(rng), unit(rng), unit(rng)};
            cases.back().mesh.add(c + Vec3{near(rng), near(rng), near(rng)},
                                  c + Vec3{near(rng), near(rng), near(rng)},
                                  c + Vec3{near(rng), near(rng), near(rng)});
        }
    }
    {
        // A row of triangles in one plane, each touching the next at a corner: one row and one layer
        // of cells, with pairs across every cell bound.
        cases.push_back({"touching row in one plane", {}, 1});
        for (int i = 0; i < 40; ++i)
            cases.back().mesh.add({i * 1.0, 0, 0}, {i + 1.0, 0, 0}, {i + 0.5, 0.8, 0});
    }
    {
        // Degenerate triangles: points (some at one place), segments through faces, a repeated index.
        cases.push_back({"degenerate triangles", {}, -1});
        Soup& m = cases.back().mesh;
        for (int i = 0; i < 6; ++i) m.add({i * 0.5, 0, 0}, {i * 0.5 + 1, 0, 0}, {i * 0.5, 1, 0});
        for (int i = 0; i < 4; ++i) m.add({0.25 * i, 0.2, 0}, {0.25 * i, 0.2, 0}, {0.25 * i, 0.2, 0});
        m.add({0.5, 0.2, 0}, {0.5, 0.2, 0}, {0.5, 0.2, 0});
        m.add({0.3, 0.3, -0.5}, {0.3, 0.3, 0}, {0.3, 0.3, 0.5});
        m.add({0.6, 0.3, 0.1}, {1.0, 0.3, 0.1}, {1.4, 0.3, 0.1});
        m.triangles.push_back({0, 0, 4});
    }
    {
        // Only points, all at one place: no box has a width.
        cases.push_back({"points at one place", {}, -1});
        for (int i = 0; i < 5; ++i) cases.back().mesh.add({1, 2, 3}, {1, 2, 3}, {1, 2, 3});
    }
    {
        // Sixty triangles of one size about one centre, turned every way: one crowded cell.
        cases.push_back({"triangles crossing at one centre", {}, 0});
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> turn(0.0, 3.14159);
        for (int i = 0; i < 60; ++i) {
            const double t = turn(rng), u = turn(rng);
            const Vec3 d{std::cos(t) * std::sin(u), std::sin(t) * std::sin(u), std::cos(u)};
            const Vec3 e = cross(d, Vec3{0.3, 0.5, 0.7});
            cases.back().mesh.add(d * -1.0, d, e * (0.5 / length(e)));
        }
    }
    for (const GridCase& c : cases) {
        const std::vector<Vec3>& positions = c.mesh.positions;
        const std::vector<Triangle>& triangles = c.mesh.triangles;
        const VertexStars stars = vertex_stars(positions.size(), triangles);
        // Where a corner is not finite, the search reports the pairs whose double boxes overlap
        // (boxes with a NaN overlap nothing), as the hierarchy does; the all-pairs loop has no boxes.
        const bool finite =
            std::ranges::all_of(positions, [](const Vec3& p) { return std::isfinite(p.x + p.y + p.z); });
        const std::vector<TrianglePair> expected =
            finite
                ? all_intersecting_pairs(positions, triangles)
                : find_self_intersections(build_pair_bvh(positions, triangles), positions, triangles, stars);
        const auto forced = find_self_intersections_on_grid(positions, triangles, stars, false);
        if (c.uniform == 2) {
            EXPECT_FALSE(forced.has_value()) << c.name;
        } else {
            ASSERT_TRUE(forced.has_value()) << c.name;
            EXPECT_EQ(*forced, expected) << c.name;
        }
        if (c.uniform == 0 || c.uniform == 1) {
            EXPECT_EQ(find_self_intersections_on_grid(positions, triangles, stars).has_value(),
                      c.uniform == 1)
                << c.name;
        }
        EXPECT_EQ(find_self_intersections(positions, triangles), expected) << c.name;
        EXPECT_EQ(find_self_intersections(build_pair_bvh(positions, triangles), positions, triangles, stars),
                  expected)
            << c.name;
    }
    EXPECT_FALSE(all_intersecting_pairs(cases[0].mesh.positions, cases[0].mesh.triangles).empty());
}

// Sheets large enough for many tasks of cells, placed off the origin and shrunk, so the cell numbers
// come from rounded products: the same pairs with any worker count.
TEST(SelfIntersections, GridSearchMatchesHierarchyOnManyCells) {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    add_crossing_sheets(positions, triangles, 90, 1e-3, {123.456, -7.89, 0.1});
    const VertexStars stars = vertex_stars(positions.size(), triangles);
    const std::vector<TrianglePair> expected =
        find_self_intersections(build_pair_bvh(positions, triangles), positions, triangles, stars);
    ASSERT_GT(expected.size(), 100u);
    auto on_grid = [&] { return find_self_intersections_on_grid(positions, triangles, stars); };
    ASSERT_TRUE(on_grid().has_value());
    EXPECT_EQ(*test::with_many_workers(on_grid), expected);
    EXPECT_EQ(*test::with_one_worker(on_grid), expected);
}

}  // namespace
}  // namespace corvane
