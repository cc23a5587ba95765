// The triangle tree's nearest-triangle words against a plain search over every triangle.
#include "core/sdf/triangle_tree.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fault.hpp"
#include "core/sdf/band.hpp"

namespace corvane {
namespace {

// The smallest band word over every triangle with a distance, as the tree promises it.
std::uint64_t plain_nearest(Vec3 p, const std::vector<Vec3>& v, const std::vector<Triangle>& t) {
    std::uint64_t best = kEmptyBandWord;
    for (std::uint32_t n = 0; n < t.size(); ++n) {
        const double d = length(p - closest_point_on_triangle(p, v[t[n][0]], v[t[n][1]], v[t[n][2]]));
        if (std::isnan(d)) continue;
        const std::uint64_t word = (std::uint64_t{std::bit_cast<std::uint32_t>(saturating_f32(d))} << 32) | n;
        best = std::min(best, word);
    }
    return best;
}

// A sphere of 8 * 4^levels triangles about `centre`: an octahedron split `levels` times.
void sphere(Vec3 centre, double radius, int levels, std::vector<Vec3>& v, std::vector<Triangle>& t) {
    const std::uint32_t base = static_cast<std::uint32_t>(v.size());
    std::vector<Vec3> unit = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    std::vector<Triangle> faces;
    for (const std::uint32_t x : {0u, 1u})
        for (const std::uint32_t y : {2u, 3u})
            for (const std::uint32_t z : {4u, 5u}) faces.push_back({x, y, z});
    for (int l = 0; l < levels; ++l) {
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> middle;
        auto mid = [&](std::uint32_t a, std::uint32_t b) {
            const auto key = std::minmax(a, b);
            auto [it, added] = middle.emplace(key, static_cast<std::uint32_t>(unit.size()));
            if (added) {
                const Vec3 m = unit[a] + unit[b];
                unit.push_back(m * (1.0 / length(m)));
            }
            return it->second;
        };
        std::vector<Triangle> finer;
        for (const Triangle& f : faces) {
            const std::uint32_t ab = mid(f[0], f[1]), bc = mid(f[1], f[2]), ca = mid(f[2], f[0]);
            finer.insert(finer.end(), {{f[0], ab, ca}, {ab, f[1], bc}, {ca, bc, f[2]}, {ab, bc, ca}});
        }
        faces = std::move(finer);
    }
    for (const Vec3& u : unit) v.push_back(centre + u * radius);
    for (const Triangle& f : faces) t.push_back({base + f[0], base + f[1], base + f[2]});
}

// Inputs with many near ties (fine spheres, queried from afar and from their centre, where every
// triangle is nearly as near), exact ties (a flat grid, where a shared corner is the nearest
// point of several triangles, and repeated triangles), triangles without an area, corners that are
// not finite, and coordinates far from the origin; each queried with no hint, the right one, a
// far one, one out of range and one without a distance. The words are the plain search's.
TEST(TriangleTree, GivesThePlainSearchWordWhateverTheHint) {
    struct Case {
        std::string name;
        double cell;
        std::vector<Vec3> v;
        std::vector<Triangle> t;
        std::vector<Vec3> points;
    };
    std::vector<Case> cases;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto direction = [&] {
        Vec3 d{unit(rng), unit(rng), unit(rng)};
        while (length(d) < 0.1) d = {unit(rng), unit(rng), unit(rng)};
        return d * (1.0 / length(d));
    };
    for (const Vec3 centre : {Vec3{0.3, -0.2, 0.1}, Vec3{1.0e6, -2.0e6, 3.0e5}}) {
        Case c{centre.x == 0.3 ? "sphere" : "sphere far from the origin", 0.25, {}, {}, {}};
        sphere(centre, 10.0, 5, c.v, c.t);
        c.points.push_back(centre);
        for (int n = 0; n < 400; ++n) {
            const double cells = -20.0 + 40.0 * (unit(rng) + 1.0) / 2.0;
            c.points.push_back(centre + direction() * (10.0 + cells * c.cell));
        }
        cases.push_back(std::move(c));
    }
    {
        Case c{"flat grid, tilted patch, repeats and degenerates", 1.0, {}, {}, {}};
        constexpr std::uint32_t kSide = 40;
        for (std::uint32_t j = 0; j <= kSide; ++j)
            for (std::uint32_t i = 0; i <= kSide; ++i) c.v.push_back({0.25 * i, 0.25 * j, 0.0});
        for (std::uint32_t j = 0; j < kSide; ++j)
            for (std::uint32_t i = 0; i < kSide; ++i) {
                const std::uint32_t a = j * (kSide + 1) + i;
                c.t.push_back({a, a + 1, a + kSide + 2});
                c.t.push_back({a, a + kSide + 2, a + kSide + 1});
            }
        for (std::uint32_t n = 0; n < 200; ++n) c.t.push_back(c.t[(n * 37) % c.t.size()]);  // repeats
        const std::uint32_t tilted = static_cast<std::uint32_t>(c.v.size());
        for (std::uint32_t n = 0; n < 30; ++n) {
            const Vec3 o{2.0 + 0.1 * n, 4.0, 3.0 + 0.05 * n};
            c.v.insert(c.v.end(), {o, o + Vec3{0.1, 0.02, 0.07}, o + Vec3{0.0, 0.11, -0.03}});
            c.t.push_back({tilted + 3 * n, tilted + 3 * n + 1, tilted + 3 * n + 2});
        }
        const std::uint32_t odd = static_cast<std::uint32_t>(c.v.size());
        const double nan = std::numeric_limits<double>::quiet_NaN(),
                     inf = std::numeric_limits<double>::infinity();
        c.v.insert(c.v.end(), {{5, 5, 1}, {6, 6, 1}, {7, 7, 1}, {nan, 1, 1}, {2, inf, 2}});
        c.t.push_back({odd, odd + 1, odd + 2});      // on a line
        c.t.push_back({odd + 1, odd + 1, odd + 1});  // a point
        c.t.push_back({odd, odd + 3, odd + 1});      // a corner that is not a number
        c.t.push_back({odd + 4, odd, odd + 2});      // an infinite corner
        for (std::uint32_t j = 0; j <= kSide; j += 4)
            for (std::uint32_t i = 0; i <= kSide; i += 3) {
                for (const double h : {0.0, 0.3, 2.0, 7.5}) c.points.push_back({0.25 * i, 0.25 * j, h});
            }
        for (int n = 0; n < 300; ++n)
            c.points.push_back({5.0 + 8.0 * unit(rng), 5.0 + 8.0 * unit(rng), 6.0 * unit(rng)});
        cases.push_back(std::move(c));
    }

    for (const Case& c : cases) {
        const TriangleTree tree(c.v, c.t, c.cell);
        const std::uint32_t none_hint =
            c.name.starts_with("flat") ? static_cast<std::uint32_t>(c.t.size() - 2) : kNoTriangle;
        for (std::size_t n = 0; n < c.points.size(); ++n) {
            const Vec3 p = c.points[n];
            const std::uint64_t want = plain_nearest(p, c.v, c.t);
            ASSERT_NE(want, kEmptyBandWord) << c.name;
            const std::uint32_t hints[] = {kNoTriangle, static_cast<std::uint32_t>(want),
                                           static_cast<std::uint32_t>((n * 7919) % c.t.size()),
                                           static_cast<std::uint32_t>(c.t.size() + 3), none_hint};
            for (const std::uint32_t hint : hints) {
                ASSERT_EQ(tree.nearest(p, hint), want) << c.name << ", point " << n << ", hint " << hint;
            }
        }
    }
}

TEST(TriangleTree, WithoutATriangleWithADistanceGivesTheEmptyWord) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Vec3> v = {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}};
    const std::vector<Triangle> one = {{0, 1, 2}};
    EXPECT_EQ(TriangleTree(v, one, 0.5).nearest({0, 0, 1}, 0), kEmptyBandWord);
    EXPECT_EQ(TriangleTree(v, {}, 0.5).nearest({0, 0, 1}), kEmptyBandWord);
    const std::vector<Triangle> outside = {{0, 1, 3}};
    EXPECT_THROW(TriangleTree(v, outside, 0.5), InternalFault);
}

}  // namespace
}  // namespace corvane
