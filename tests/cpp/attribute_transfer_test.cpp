// Nearest-vertex queries: grid sizing, the search order that settles ties, queries outside the
// points' box, and agreement with a brute-force search on lattices full of ties.
#include "core/attribute_transfer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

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

TEST(PointGrid, NaNCoordinatesAreNeverNearest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Vec3> pts = {{nan, 0, 0}, {5, 5, 5}, {0, nan, 1}};
    const PointGrid g = build_point_grid(pts);
    EXPECT_EQ(nearest_point(g, {0, 0, 0}), std::optional<std::uint32_t>(1));
    EXPECT_FALSE(nearest_point(g, {nan, 0, 0}).has_value());
}

}  // namespace
}  // namespace corvane
