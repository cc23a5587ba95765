// Tests for the 1-D distance transform and the far-field extension of the distance volume,
// including equivalence with the smallest rounded sum over all seeds.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/sdf/band.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/far_field.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The transform as plainly stated: at every x the smallest (x - q)^2 + f[q] over the finite
// samples, each sum rounded once.
std::vector<double> reference_dt(const std::vector<double>& f) {
    const std::size_t n = f.size();
    if (n == 1) return f;
    std::vector<double> out(n, kInf);
    for (std::size_t x = 0; x < n; ++x) {
        for (std::size_t q = 0; q < n; ++q) {
            if (!std::isfinite(f[q])) continue;
            const double t = static_cast<double>(x) - static_cast<double>(q);
            out[x] = std::min(out[x], t * t + f[q]);
        }
    }
    return out;
}

TEST(DistanceTransform1d, LowerEnvelopeExamples) {
    struct Case {
        std::vector<double> f, expected;
    };
    const std::vector<Case> cases = {
        {{0, kInf, kInf, kInf, kInf}, {0, 1, 4, 9, 16}},
        {{0, kInf, kInf, kInf, 0}, {0, 1, 4, 1, 0}},
        {{kInf, 3, kInf, 0.5}, {4, 3, 1.5, 0.5}},
        {{kInf, kInf, kInf}, {kInf, kInf, kInf}},
        {{-kInf, NAN, kInf}, {kInf, kInf, kInf}},  // nothing finite: all +infinity
        {{-kInf}, {-kInf}},                        // a single sample passes through
        // The second parabola meets the first at +infinity, the third pops it again.
        {{-1.7e308, 1.7e308, 0}, {-1.7e308, 1 - 1.7e308, 4 - 1.7e308}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(distance_transform_1d(c.f), c.expected);
    EXPECT_TRUE(std::isnan(distance_transform_1d(std::vector<double>{NAN})[0]));
}

TEST(DistanceTransform1d, SamplesNearTheF64LimitDoNotRunOffTheEnvelope) {
    // The second parabola meets the first at -infinity; it replaces the first one.
    std::vector<double> out = distance_transform_1d(std::vector<double>{1.7e308, -1.7e308, kInf});
    EXPECT_EQ(out, (std::vector<double>{1.0 - 1.7e308, -1.7e308, 1.0 - 1.7e308}));
}

TEST(DistanceTransform1d, GivesTheSmallestRoundedSumOnRandomLines) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 6000; ++trial) {
        std::vector<double> f(1 + rng() % 40);
        const double p_missing = unit(rng);
        // Whole and fractional heights, and squares of f32 distances as the volume seeds them,
        // which put breakpoints within rounding of whole positions.
        const int kind = static_cast<int>(rng() % 3);
        for (double& x : f) {
            const double d = static_cast<float>(unit(rng) * 3.0);
            x = unit(rng) < p_missing ? kInf
                : kind == 0           ? std::floor(unit(rng) * 50) * (unit(rng) < 0.5 ? 1 : 0.37)
                : kind == 1           ? d * d
                                      : d * d + 1e6 * std::floor(unit(rng) * 3);
        }
        std::vector<double> got = distance_transform_1d(f), want = reference_dt(f);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < f.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << trial;
        }
    }
}

DistanceVolume empty_volume(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, double cell) {
    DistanceVolume v;
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    v.cell = cell;
    v.band_cells = 2.0;
    v.half_diagonal = cell * 0.5 * std::sqrt(3.0);
    const std::uint64_t n = v.cell_count();
    v.values.assign(n, 7.0f);
    v.classes.assign(n, CellClass::Outside);
    v.band_distance.assign(n, std::numeric_limits<float>::infinity());
    v.nearest_triangle.assign(n, kNoTriangle);
    return v;
}

TEST(ExtendFarField, PropagatesASingleSeedAndRunsOnce) {
    const double cell = 0.5;
    DistanceVolume v = empty_volume(8, 5, 4, cell);
    v.band_distance[v.index(1, 2, 1)] = static_cast<float>(0.5 * cell);
    v.classes[v.index(1, 2, 1)] = CellClass::Surface;
    v.classes[v.index(0, 0, 0)] = CellClass::Inside;
    extend_far_field(v, cell);
    EXPECT_TRUE(v.far_field_done);
    const float expected = static_cast<float>(std::sqrt(9.25)) * static_cast<float>(cell);
    EXPECT_EQ(v.values[v.index(4, 2, 1)], expected);  // three cells along x
    EXPECT_EQ(v.values[v.index(1, 2, 1)], static_cast<float>(0.5) * static_cast<float>(cell));
    const float hd = static_cast<float>(v.half_diagonal);
    const float corner = static_cast<float>(std::sqrt(1 + 4 + 1 + 0.25)) * static_cast<float>(cell);
    EXPECT_EQ(v.values[0], (hd + hd) - corner);
    // A second call leaves the values alone.
    v.values[0] = 123.0f;
    extend_far_field(v, cell);
    EXPECT_EQ(v.values[0], 123.0f);
}

TEST(ExtendFarField, SkipsWhenTheBandReachesBeyondTheIsoLevelAndKeepsUnseededCellsInfinite) {
    DistanceVolume v = empty_volume(4, 4, 4, 1.0);
    v.band_cells = 3.0;
    extend_far_field(v, 1.5);  // 3 cells > 1.5 + 1
    EXPECT_FALSE(v.far_field_done);
    EXPECT_EQ(v.values[0], 7.0f);
    v.classes[1] = CellClass::Inside;
    v.classes[2] = CellClass::Surface;
    extend_far_field(v, 2.0);
    EXPECT_TRUE(v.far_field_done);
    EXPECT_EQ(v.values[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(v.values[1], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(v.values[2], static_cast<float>(v.half_diagonal));
}

// The far field as plainly stated: every cell takes the smallest sum over all seeds of the
// seed's squared distance and the squared steps along x, y and z, added in that order and rounded
// after each step as the three passes do; then the new values.
std::vector<float> reference_far_field(const DistanceVolume& v) {
    struct Seed {
        std::int64_t i, j, k;
        double f;
    };
    std::vector<Seed> seeds;
    for (std::uint64_t k = 0; k < v.nz; ++k)
        for (std::uint64_t j = 0; j < v.ny; ++j)
            for (std::uint64_t i = 0; i < v.nx; ++i) {
                const float d = v.band_distance[v.index(i, j, k)];
                if (!std::isfinite(d)) continue;
                const double t = d * (1.0 / v.cell);
                seeds.push_back({std::int64_t(i), std::int64_t(j), std::int64_t(k), t * t});
            }
    const float hd = static_cast<float>(v.half_diagonal);
    std::vector<float> out(v.cell_count());
    for (std::uint64_t k = 0; k < v.nz; ++k)
        for (std::uint64_t j = 0; j < v.ny; ++j)
            for (std::uint64_t i = 0; i < v.nx; ++i) {
                double g = kInf;
                for (const Seed& s : seeds) {
                    const double dx = double(std::int64_t(i) - s.i), dy = double(std::int64_t(j) - s.j),
                                 dz = double(std::int64_t(k) - s.k);
                    const double x = dx * dx + s.f;
                    const double y = dy * dy + x;
                    g = std::min(g, dz * dz + y);
                }
                const std::uint64_t c = v.index(i, j, k);
                const float h = static_cast<float>(std::sqrt(std::max(g, 0.0))) * static_cast<float>(v.cell);
                out[c] = v.classes[c] == CellClass::Surface  ? std::min(h, hd)
                         : v.classes[c] == CellClass::Inside ? (hd + hd) - h
                                                             : h;
            }
    return out;
}

TEST(ExtendFarField, GivesEveryCellTheSmallestRoundedSumOverAllSeeds) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Case {
        std::array<std::uint64_t, 3> size;
        double seeds;  // share of cells with a band distance
    };
    // Sparse seeds leave whole rows, and slices after the y pass, without any finite value.
    const std::vector<Case> cases = {{{1, 1, 1}, 0.5},     {{1, 6, 3}, 0.03},     {{37, 5, 9}, 0.03},
                                     {{40, 33, 17}, 0.03}, {{23, 19, 29}, 0.001}, {{9, 1, 40}, 0.02},
                                     {{1, 30, 11}, 0.01},  {{35, 21, 1}, 0.005}};
    for (const Case& test : cases) {
        const auto& size = test.size;
        DistanceVolume v = empty_volume(size[0], size[1], size[2], 0.3);
        for (std::uint64_t c = 0; c < v.cell_count(); ++c) {
            if (unit(rng) < test.seeds) v.band_distance[c] = static_cast<float>(0.6 * unit(rng));
            v.classes[c] = static_cast<CellClass>(rng() % 4);
        }
        std::vector<float> want = reference_far_field(v);
        extend_far_field(v, 0.6);
        for (std::size_t c = 0; c < want.size(); ++c) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(v.values[c]), std::bit_cast<std::uint32_t>(want[c]))
                << size[0] << "x" << size[1] << "x" << size[2] << " cell " << c;
        }
    }
}

// Beyond the band the transform's value falls short of the true distance (by up to a factor of
// sqrt(2)). Handed the input surface, the far field holds near the level exactly the word a plain
// search over every triangle gives, and elsewhere values on the true distance's side of the level:
// an octahedron and a tilted triangle apart from it, at levels inside and far beyond the band.
TEST(ExtendFarField, GivenTheSurfaceHoldsExactDistancesNearTheLevel) {
    std::vector<Vec3> p = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
                           {1.6, 0.2, 0.1}, {1.9, 0.9, 0.7}, {1.5, 0.8, 1.2}};
    std::vector<Triangle> t;
    for (const std::uint32_t x : {0u, 1u})
        for (const std::uint32_t y : {2u, 3u})
            for (const std::uint32_t z : {4u, 5u}) t.push_back({x, y, z});
    t.push_back({6, 7, 8});
    for (const double level : {2.5, 9.0}) {
        const double band = std::max(std::min(0.6 + level, 4.0), 2.0);
        DistanceVolume v = build_distance_volume(p, t, 24, band, 1, level);
        // The margin holds the level with cells to spare.
        EXPECT_EQ(v.origin.x, -1.0 - static_cast<double>(1 + std::ceil(level + 1) + 2) * v.cell);
        extend_far_field(v, level * v.cell, InputSurface{p, t});
        std::uint64_t exact = 0;
        for (std::uint64_t k = 0; k < v.nz; ++k)
            for (std::uint64_t j = 0; j < v.ny; ++j)
                for (std::uint64_t i = 0; i < v.nx; ++i) {
                    const std::uint64_t c = v.index(i, j, k);
                    if (v.classes[c] != CellClass::Outside) continue;
                    const Vec3 centre = v.origin + Vec3{static_cast<double>(i) + 0.5, static_cast<double>(j) + 0.5,
                                                        static_cast<double>(k) + 0.5} * v.cell;
                    std::uint64_t word = kEmptyBandWord;
                    for (std::uint32_t n = 0; n < t.size(); ++n) {
                        const double d =
                            length(centre - closest_point_on_triangle(centre, p[t[n][0]], p[t[n][1]], p[t[n][2]]));
                        word = std::min(word, (std::uint64_t{std::bit_cast<std::uint32_t>(static_cast<float>(d))} << 32) | n);
                    }
                    const float distance = std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32));
                    const double cells = static_cast<double>(distance) / v.cell;
                    if (std::fabs(cells - level) <= kExactLevelReach) {
                        ++exact;
                        ASSERT_EQ(v.values[c], distance) << "cell " << i << "," << j << "," << k << " level " << level;
                        ASSERT_EQ(v.nearest_triangle[c], static_cast<std::uint32_t>(word)) << "level " << level;
                    } else {
                        ASSERT_EQ(v.values[c] < level * v.cell, cells < level)
                            << "cell " << i << "," << j << "," << k << " level " << level;
                    }
                }
        EXPECT_GT(exact, 1000u) << "level " << level;
    }
}

}  // namespace
}  // namespace corvane
