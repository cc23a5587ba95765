// Nearest-vertex queries: grid sizing, the search order that settles ties, queries outside the
// points' box, and agreement with a brute-force search on lattices full of ties.
#include "core/attribute_transfer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "worker_counts.hpp"

namespace corvane {
namespace {

TEST(PointGrid, EmptySetFindsNothing) {
    const PointGrid g = build_point_grid({});
    EXPECT_EQ(g.cx * g.cy * g.cz, 1u);
    EXPECT_EQ(g.cell, 1.0);
    EXPECT_FALSE(nearest_point(g, {0, 0, 0}).has_value());
    EXPECT_FALSE(nearest_point(g, {1e9, -5, 3}).has_value());
}

TEST(PointGrid, SinglePointIsAlwaysFound) {
    const std::vector<Vec3> pts = {{1, 2, 3}};
    const PointGrid g = build_point_grid(pts);
    EXPECT_EQ(g.cx, 1u);
    EXPECT_EQ(g.cy, 1u);
    EXPECT_EQ(g.cz, 1u);
    EXPECT_DOUBLE_EQ(g.cell, 1e-12);
    for (Vec3 q : {Vec3{1, 2, 3}, Vec3{-100, 0, 7}, Vec3{1e30, 1e30, -1e30}}) {
        EXPECT_EQ(nearest_point(g, q), std::optional<std::uint32_t>(0));
    }
}

TEST(PointGrid, EvenlySpreadPointsGetAboutTwentyFivePerBucket) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3> pts(25000);
    for (Vec3& p : pts) p = {u(rng), u(rng), u(rng)};
    const PointGrid g = build_point_grid(pts);
    EXPECT_NEAR(g.cell, 0.1, 1e-3);
    EXPECT_EQ(g.cx, 10u);
    EXPECT_EQ(g.cy, 10u);
    EXPECT_EQ(g.cz, 10u);
    // Every bucket lists its points in increasing order, and every point is listed once.
    EXPECT_EQ(g.bucket_points.size(), pts.size());
    for (std::size_t b = 0; b + 1 < g.bucket_start.size(); ++b) {
        for (std::uint32_t k = g.bucket_start[b] + 1; k < g.bucket_start[b + 1]; ++k) {
            EXPECT_LT(g.bucket_points[k - 1], g.bucket_points[k]);
        }
    }
}

TEST(PointGrid, PointsOnALineAreSizedByTheirCount) {
    // Two million points on a line: cell = L / cbrt(80000), so 44 buckets along x and the query
    // searches shells of mostly empty buckets.
    std::vector<Vec3> pts(2'000'000);
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = {static_cast<double>(i), 0, 0};
    const PointGrid g = build_point_grid(pts);
    EXPECT_EQ(g.cx, 44u);
    EXPECT_EQ(g.cy, 1u);
    EXPECT_EQ(nearest_point(g, {1234567.4, 3, -2}), std::optional<std::uint32_t>(1234567));
}

TEST(PointGrid, TiesGoToTheFirstBucketVisitedThenTheLowerIndex) {
    // Equally far points in one bucket: the lower index wins, whichever comes first in space.
    for (const std::vector<Vec3>& pts :
         {std::vector<Vec3>{{0, 0, 0}, {4, 0, 0}}, std::vector<Vec3>{{4, 0, 0}, {0, 0, 0}}}) {
        const PointGrid g = build_point_grid(pts);
        ASSERT_EQ(g.cx * g.cy * g.cz, 1u);
        EXPECT_EQ(nearest_point(g, {2, 1, -1}), std::optional<std::uint32_t>(0));
    }

    // A 10 x 10 x 10 lattice over [0, 9]^3 (index x + 10 (y + 10 z)) gets 4 buckets per axis of
    // 9 / cbrt(40) = 2.63. From (5.5, 4, 4), the points x = 5 (index 445, bucket x 1) and x = 6
    // (index 446, bucket x 2, the query's own bucket) are equally far: the query's bucket is
    // searched first, so the higher index wins.
    std::vector<Vec3> lattice;
    for (int z = 0; z < 10; ++z) {
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 10; ++x) lattice.push_back({double(x), double(y), double(z)});
        }
    }
    const PointGrid g = build_point_grid(lattice);
    ASSERT_EQ(g.cx, 4u);
    EXPECT_NEAR(g.cell, 9.0 / std::cbrt(40.0), 1e-12);
    EXPECT_EQ(nearest_point(g, {5.5, 4, 4}), std::optional<std::uint32_t>(446));
    // From (5.5, 4, 6) the same pair plus nothing closer; x = 6 still in the query's bucket.
    EXPECT_EQ(nearest_point(g, {5.5, 4, 6}), std::optional<std::uint32_t>(646));
    // From (4.5, 4, 4) both x = 4 and x = 5 are in bucket 1 with the query: the lower index wins.
    EXPECT_EQ(nearest_point(g, {4.5, 4, 4}), std::optional<std::uint32_t>(444));
    // A query far outside starts at the nearest boundary bucket and still finds the nearest point.
    EXPECT_EQ(nearest_point(g, {-50, 100, 4.2}), std::optional<std::uint32_t>(490));
}

// The reference: the smallest distance, ties settled by (shell, z, y, x of the bucket, index).
std::optional<std::uint32_t> brute_force(const PointGrid& g, Vec3 q) {
    auto coord = [](double v, std::uint64_t c) -> std::int64_t {
        double f = std::floor(v);
        if (!(f > 0)) return 0;
        return std::min<std::int64_t>(static_cast<std::int64_t>(std::min(f, 1e18)), std::int64_t(c) - 1);
    };
    auto bucket = [&](Vec3 p) {
        return std::tuple{coord((p.x - g.min.x) * g.inv_cell, g.cx),
                          coord((p.y - g.min.y) * g.inv_cell, g.cy),
                          coord((p.z - g.min.z) * g.inv_cell, g.cz)};
    };
    const auto [qx, qy, qz] = bucket(q);
    std::optional<std::uint32_t> best;
    double best_d = std::numeric_limits<double>::infinity();
    std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::uint32_t> best_key{};
    for (std::uint32_t i = 0; i < g.points.size(); ++i) {
        const double d = length_squared(q - g.points[i]);
        const auto [x, y, z] = bucket(g.points[i]);
        const std::int64_t shell = std::max({std::abs(x - qx), std::abs(y - qy), std::abs(z - qz)});
        const auto key = std::tuple{shell, z, y, x, i};
        if (d < best_d || (d == best_d && key < best_key)) {
            best_d = d;
            best_key = key;
            best = i;
        }
    }
    return best;
}

TEST(PointGrid, MatchesBruteForceOnLatticesWithTies) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20; ++round) {
        // Integer lattice points (many repeated, many equidistant from integer queries).
        std::uniform_int_distribution<int> coord(-6, 6);
        std::uniform_int_distribution<int> count(1, 400);
        std::vector<Vec3> pts(count(rng));
        for (Vec3& p : pts)
            p = {double(coord(rng)), double(coord(rng)) * (round % 3 == 0 ? 0 : 1), double(coord(rng))};
        const PointGrid g = build_point_grid(pts);
        std::uniform_int_distribution<int> query(-20, 20);
        for (int k = 0; k < 200; ++k) {
            const Vec3 q{double(query(rng)), double(query(rng)), double(query(rng))};
            ASSERT_EQ(nearest_point(g, q), brute_force(g, q)) << "round " << round << " query " << k;
        }
    }
}

TEST(PointGrid, MatchesBruteForceOnASurface) {
    // Points on a sphere crowd their buckets; queries just off the surface, inside and far out.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<Vec3> pts(8000);
    for (Vec3& p : pts) {
        const Vec3 d{gauss(rng), gauss(rng), gauss(rng)};
        p = d * (1.0 / length(d));
    }
    const PointGrid g = build_point_grid(pts);
    std::uniform_real_distribution<double> radius(0.0, 1.2);
    for (int k = 0; k < 1000; ++k) {
        const Vec3 d{gauss(rng), gauss(rng), gauss(rng)};
        const Vec3 q = d * ((k % 10 == 0 ? 30.0 : radius(rng)) / length(d));
        ASSERT_EQ(nearest_point(g, q), brute_force(g, q)) << "query " << k;
    }
}

TEST(PointGrid, NaNCoordinatesAreNeverNearest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Vec3> pts = {{nan, 0, 0}, {5, 5, 5}, {0, nan, 1}};
    const PointGrid g = build_point_grid(pts);
    EXPECT_EQ(nearest_point(g, {0, 0, 0}), std::optional<std::uint32_t>(1));
    EXPECT_FALSE(nearest_point(g, {nan, 0, 0}).has_value());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Input: two triangles of the square [0, 2] x [0, 2] at z = 0 sharing the diagonal 0-2, a
// vertex no triangle uses (4) and corner attributes with a texture seam on vertex 0.
Mesh square() {
    return Mesh({{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {9, 9, 9}}, {{0, 1, 2}, {0, 2, 3}});
}
const std::vector<Vec3> kSquareCornerNormals = {{0, 0, 1}, {1, 0, 0}, {0, 0, 1},
                                                {0, 0, 1}, {0, 0, 1}, {0, 1, 0}};
const std::vector<Uv> kSquareCornerUvs = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f},
                                          {0.5f, 0.5f}, {0.8f, 0.8f}, {0.1f, 0.9f}};

// Proxy: a triangle and a second one sharing vertex 1, near input vertices 1, 3 and 4.
Mesh proxy_near_square() {
    return Mesh({{2.1, -0.1, 0.2}, {-0.2, 2.1, 0.1}, {8, 8, 8}}, {{0, 1, 2}, {2, 1, 0}});
}

TEST(VertexNormals, FromCornerNormalsAndFromGeometry) {
    const Mesh m = square();
    const std::vector<Vec3> from_corners = vertex_normals(m.positions(), m.indices(), kSquareCornerNormals);
    // Vertex 0: (0,0,1) + (0,0,1); vertex 1: (1,0,0); vertex 2: (0,0,2); vertex 3: (0,1,0).
    const double r = 1.0 / std::sqrt(2.0);
    EXPECT_EQ(from_corners[0], (Vec3{0, 0, 1}));
    EXPECT_EQ(from_corners[1], (Vec3{1, 0, 0}));
    EXPECT_EQ(from_corners[3], (Vec3{0, 1, 0}));
    EXPECT_EQ(from_corners[4], (Vec3{0, 1, 0}));  // unreferenced: the fallback
    // Fewer corner normals than corners: the missing ones add nothing.
    const std::vector<Vec3> partial = {{1, 0, 0}, {0, 0, 1}, {0, 1, 1}};
    const std::vector<Vec3> short_list = vertex_normals(m.positions(), m.indices(), partial);
    EXPECT_EQ(short_list[0], (Vec3{1, 0, 0}));
    EXPECT_NEAR(short_list[2].y, r, 1e-15);
    EXPECT_EQ(short_list[3], (Vec3{0, 1, 0}));

    // Geometric normals weigh triangles by area: a large triangle and a small tilted one.
    const Mesh tilted({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 3, 1}, {0, 1, 7}});
    const std::vector<Vec3> geo = vertex_normals(tilted.positions(), tilted.indices(), std::nullopt);
    // Vertex 0 sums (0,0,16) and (0,4,0): normalised (0, 4, 16) / |.|.
    const double len = std::sqrt(16.0 + 256.0);
    EXPECT_NEAR(geo[0].y, 4.0 / len, 1e-15);
    EXPECT_NEAR(geo[0].z, 16.0 / len, 1e-15);
    EXPECT_EQ(geo[2], (Vec3{0, 0, 1}));
    EXPECT_EQ(geo[3], (Vec3{0, 1, 0}));  // only in the tilted triangle, whose normal is +y
}

TEST(TransferAttributes, CornersTakeTheNearestInputVertex) {
    const Mesh input = square();
    const Mesh proxy = proxy_near_square();
    const TransferredAttributes a =
        transfer_attributes(input, kSquareCornerNormals, kSquareCornerUvs, proxy, true, true);
    ASSERT_TRUE(a.normals && a.uvs);
    ASSERT_EQ(a.normals->size(), 6u);
    ASSERT_EQ(a.uvs->size(), 6u);
    // Proxy vertex 0 -> input 1, proxy 1 -> input 3, proxy 2 -> input 4 (unreferenced: normal
    // (0, 1, 0), UV (0, 0)); both triangles' corners of one proxy vertex agree.
    const Vec3 expect_n[] = {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}};
    const Uv expect_uv[] = {{0.9f, 0.1f}, {0.1f, 0.9f}, {0.0f, 0.0f}};
    const std::uint32_t order[6] = {0, 1, 2, 2, 1, 0};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ((*a.normals)[i], expect_n[order[i]]) << i;
        EXPECT_EQ((*a.uvs)[i], expect_uv[order[i]]) << i;
    }
    // Vertex 0 is mentioned by corners 0 (UV 0.1) and 3 (UV 0.5): the first corner decides.
    const Mesh at_origin({{0.01, 0.01, 0}}, {{0, 0, 0}});
    const TransferredAttributes seam =
        transfer_attributes(input, std::nullopt, kSquareCornerUvs, at_origin, false, true);
    EXPECT_FALSE(seam.normals.has_value());
    EXPECT_EQ((*seam.uvs)[0], (Uv{0.1f, 0.1f}));
}

TEST(TransferAttributes, WhichAttributesComeOut) {
    const Mesh input = square();
    const Mesh proxy = proxy_near_square();
    const std::vector<Vec3> own = vertex_normals(proxy.positions(), proxy.indices(), std::nullopt);
    const std::vector<Vec3> own_corners = {own[0], own[1], own[2], own[2], own[1], own[0]};
    struct Case {
        bool normals, uvs, input_has_uvs;
        bool out_normals_own, out_normals_transferred, out_uvs;
    };
    const Case cases[] = {
        {false, false, true, true, false, false},  // nothing to transfer: own smooth normals
        {false, true, false, true, false, false},  // UVs asked for but the input has none
        {false, true, true, false, false, true},   // UVs only
        {true, false, true, false, true, false},   // the defaults: normals only
        {true, true, false, false, true, false},
    };
    for (const Case& c : cases) {
        const TransferredAttributes a = transfer_attributes(
            input, std::nullopt,
            c.input_has_uvs ? std::optional<std::span<const Uv>>(kSquareCornerUvs) : std::nullopt, proxy,
            c.normals, c.uvs);
        EXPECT_EQ(a.uvs.has_value(), c.out_uvs);
        EXPECT_EQ(a.normals.has_value(), c.out_normals_own || c.out_normals_transferred);
        if (c.out_normals_own) {
            EXPECT_EQ(*a.normals, own_corners);
        }
        if (c.out_normals_transferred) {
            // No corner normals in the input: its geometric normal (0, 0, 1) for input vertex 1.
            EXPECT_EQ((*a.normals)[0], (Vec3{0, 0, 1}));
            EXPECT_EQ((*a.normals)[2], (Vec3{0, 1, 0}));
        }
    }
}

TEST(TransferAttributes, EmptyInputGivesZeroAttributes) {
    const TransferredAttributes a =
        transfer_attributes(Mesh(), std::nullopt, std::vector<Uv>{}, proxy_near_square(), true, true);
    ASSERT_TRUE(a.normals && a.uvs);
    for (const Vec3& n : *a.normals) EXPECT_EQ(n, Vec3{});
    for (const Uv& uv : *a.uvs) EXPECT_EQ(uv, (Uv{0.0f, 0.0f}));
}

TEST(TransferAttributes, SameResultForAnyWorkerCount) {
    // A noisy sphere of 20 000 input vertices and a coarser proxy around it.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g(0.0, 1.0);
    auto sphere_points = [&](std::size_t n, double radius) {
        std::vector<Vec3> p(n);
        for (Vec3& v : p) {
            const Vec3 d{g(rng), g(rng), g(rng)};
            v = d * (radius / length(d));
        }
        return p;
    };
    std::vector<Vec3> in_pos = sphere_points(20000, 1.0);
    std::vector<Triangle> in_tri;
    std::vector<Uv> in_uv;
    for (std::uint32_t i = 0; i + 2 < in_pos.size(); i += 3) {
        in_tri.push_back({i, i + 1, i + 2});
        for (int c = 0; c < 3; ++c) in_uv.push_back({float(i % 97) / 97.0f, float(c) / 3.0f});
    }
    const Mesh input(std::move(in_pos), std::move(in_tri));
    std::vector<Vec3> px_pos = sphere_points(5000, 1.05);
    std::vector<Triangle> px_tri;
    for (std::uint32_t i = 0; i + 2 < px_pos.size(); ++i) px_tri.push_back({i, i + 1, i + 2});
    const Mesh proxy(std::move(px_pos), std::move(px_tri));

    auto run = [&] { return transfer_attributes(input, std::nullopt, in_uv, proxy, true, true); };
    const TransferredAttributes one = test::with_one_worker(run);
    const TransferredAttributes many = test::with_many_workers(run);
    EXPECT_EQ(*one.normals, *many.normals);
    EXPECT_EQ(*one.uvs, *many.uvs);
}

}  // namespace
}  // namespace corvane
