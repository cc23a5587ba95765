// Tests for the closest point on a triangle and the narrow-band pass, including its equivalence
// with the plain per-triangle box scan and its independence of the worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/sdf/band.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/far_field.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

// Each case puts a point in one of the seven regions around the triangle ABC in the z = 0 plane;
// for example (1, 1, 2) projects to (1, 1), past the line x + y = 1, so its nearest point is the
// midpoint (0.5, 0.5, 0) of BC.
TEST(ClosestPointOnTriangle, ReturnsTheNearestPointOfEachVoronoiRegion) {
    const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    struct Case {
        Vec3 p, expected;
    };
    const std::vector<Case> cases = {
        {{-1, -1, 0.5}, a},               // beyond corner A
        {{2, -0.5, 1}, b},                // beyond corner B
        {{-0.5, 2, -1}, c},               // beyond corner C
        {{0.5, -1, 1}, {0.5, 0, 0}},      // beside edge AB
        {{-1, 0.25, 0}, {0, 0.25, 0}},    // beside edge AC
        {{1, 1, 2}, {0.5, 0.5, 0}},       // beside edge BC
        {{0.25, 0.25, 3}, {0.25, 0.25, 0}},  // above the interior
    };
    for (const Case& k : cases) {
        Vec3 q = closest_point_on_triangle(k.p, a, b, c);
        // The comparison has no tolerance, so every expected point has coordinates such as 0.25
        // and 0.5 that a double holds exactly; the message names the query point of a failing
        // case.
        EXPECT_EQ(q, k.expected) << k.p.x << "," << k.p.y << "," << k.p.z;
    }
}

// Grid of n^3 unit cells whose cell (0, 0, 0) has its centre at the world origin.
ProxyGrid centred_grid(std::uint64_t n) {
    // With origin -0.5 and cell 1, cell i spans [i - 0.5, i + 0.5], so cell 0's centre is exactly
    // (0, 0, 0) and distances to it can be predicted exactly.
    ProxyGrid g;
    g.nx = g.ny = g.nz = n;
    g.origin = {-0.5, -0.5, -0.5};
    g.cell = 1.0;
    return g;
}

// Per-cell output of the narrow band: one word and one class per cell, both indexed x-fastest like
// the grid.
struct Band {
    std::vector<std::uint64_t> words;
    std::vector<CellClass> classes;
};

Band run_band(std::span<const Vec3> positions, std::span<const Triangle> triangles, const ProxyGrid& g,
              double band_world) {
    // Both arrays must be sized to the grid and preset to empty and Unknown before the pass, which
    // only lowers words and only sets Surface.
    Band out{std::vector<std::uint64_t>(g.cell_count(), kEmptyBandWord),
             std::vector<CellClass>(g.cell_count(), CellClass::Unknown)};
    // The surface threshold is half a cell's diagonal, the farthest a point of the cell lies from
    // its centre; for cell 1 it is sqrt(3) / 2, about 0.866.
    compute_narrow_band(positions, triangles, g, band_world, g.cell * 0.5 * std::sqrt(3.0), out.words, out.classes);
    return out;
}

TEST(NarrowBand, HalfDiagonalMarksSurfaceAndBandWorldIsInclusive) {
    // The cases straddle the two thresholds: exactly hd is Surface, the next double above it is
    // only in the band, exactly bw is still in the band, and the next double above bw is outside
    // it.
    const double hd = 0.5 * std::sqrt(3.0), bw = 2.0;
    // The triangle's nearest point to the centre of cell 0 is its corner A = (0, 0, z0).
    struct Case {
        double z0;
        bool has_distance;
        bool surface;
    };
    const std::vector<Case> cases = {{hd, true, true},
                                     {std::nextafter(hd, 2.0), true, false},
                                     {bw, true, false},
                                     {std::nextafter(bw, 3.0), false, false}};
    for (const Case& k : cases) {
        // The triangle lies in the plane y = 0, above z0; the centre of cell 0 is the origin, so
        // its distance is exactly z0.
        std::vector<Vec3> positions = {{0, 0, k.z0}, {0, 0, k.z0 + 1}, {1, 0, k.z0 + 1}};
        std::vector<Triangle> triangles = {{0, 1, 2}};
        Band band = run_band(positions, triangles, centred_grid(4), bw);
        SCOPED_TRACE(k.z0);
        if (k.has_distance) {
            // The expected word holds the distance's float bits in the high 32 bits and triangle
            // index 0 in the low 32 bits.
            EXPECT_EQ(band.words[0], (std::uint64_t{std::bit_cast<std::uint32_t>(static_cast<float>(k.z0))} << 32));
        } else {
            EXPECT_EQ(band.words[0], kEmptyBandWord);
        }
        EXPECT_EQ(band.classes[0], k.surface ? CellClass::Surface : CellClass::Unknown);
    }
}

TEST(NarrowBand, EqualDistancesRecordTheLowerTriangleIndex) {
    // Triangles 0 and 2 are the same; triangle 1 lies at the far end of the grid.
    for (double size : {0.2, 3.0}) {  // small (searched by bucket) and large (scanned) triangles
        // Triangle 1 sits near (9, 9, 9), more than band_world from most cells near (2, 2, 2), so
        // the tie between triangles 0 and 2 decides those cells.
        std::vector<Vec3> positions = {{2, 2, 2}, {2 + size, 2, 2}, {2, 2 + size, 2.1}, {9, 9, 9}, {9.1, 9, 9},
                                       {9, 9.1, 9}};
        std::vector<Triangle> triangles = {{0, 1, 2}, {3, 4, 5}, {0, 1, 2}};
        Band band = run_band(positions, triangles, centred_grid(12), 2.0);
        std::uint64_t near = 0;
        for (std::uint64_t c = 0; c < band.words.size(); ++c) {
            // The low 32 bits of a word carry the triangle index.
            std::uint32_t t = static_cast<std::uint32_t>(band.words[c]);
            // Triangle 2 repeats triangle 0 exactly, so it can only appear if the tie went the
            // wrong way.
            ASSERT_NE(t, 2u);
            near += t == 0;
        }
        // Requiring many cells won by triangle 0 makes sure the tie was actually met rather than
        // the check passing on an empty band.
        EXPECT_GT(near, 20u);
    }
}

// The narrow band as plainly stated: every cell of each triangle's box grown by band_world.
Band reference_band(std::span<const Vec3> positions, std::span<const Triangle> triangles, const ProxyGrid& g,
                    double bw) {
    // The same surface threshold that run_band passes.
    const double hd = g.cell * 0.5 * std::sqrt(3.0);
    Band out{std::vector<std::uint64_t>(g.cell_count(), kEmptyBandWord),
             std::vector<CellClass>(g.cell_count(), CellClass::Unknown)};
    // Maps a coordinate in cell units to a cell index: floor, NaN taken as 0, a clamp to ±9e18 so
    // the cast to int64 stays in range, then a clamp into [0, n - 1].
    auto to_cell = [](double v, std::uint64_t n) {
        double f = std::floor(v);
        std::int64_t i = std::isnan(f) ? 0 : static_cast<std::int64_t>(std::clamp(f, -9e18, 9e18));
        return std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(n) - 1);
    };
    const std::uint64_t n[3] = {g.nx, g.ny, g.nz};
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        const Vec3 a = positions[triangles[t][0]], b = positions[triangles[t][1]], c = positions[triangles[t][2]];
        std::int64_t lo[3], hi[3];
        for (std::size_t ax = 0; ax < 3; ++ax) {
            // Grows the triangle's bounds by bw and converts them to cells; for example, with
            // origin -0.5, cell 1 and bw 2, a minimum x of 0.3 gives (0.3 - 2 + 0.5) = -1.2, floor
            // -2, clamped to 0.
            lo[ax] = to_cell((std::min({a[ax], b[ax], c[ax]}) - bw - g.origin[ax]) / g.cell, n[ax]);
            hi[ax] = to_cell((std::max({a[ax], b[ax], c[ax]}) + bw - g.origin[ax]) / g.cell, n[ax]);
        }
        // The clamped box only limits which cells are visited; the exact distance below still
        // decides each cell, so clamping to the grid's edge cannot add a wrong cell.
        for (std::int64_t k = lo[2]; k <= hi[2]; ++k)
            for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
                for (std::int64_t i = lo[0]; i <= hi[0]; ++i) {
                    const Vec3 p = g.origin + Vec3{(static_cast<double>(i) + 0.5) * g.cell,
                                                   (static_cast<double>(j) + 0.5) * g.cell,
                                                   (static_cast<double>(k) + 0.5) * g.cell};
                    const double d = length(p - closest_point_on_triangle(p, a, b, c));
                    // Same x-fastest layout as the fast pass: i + nx * (j + ny * k).
                    const std::uint64_t cell = static_cast<std::uint64_t>(i) +
                                               g.nx * (static_cast<std::uint64_t>(j) + g.ny * static_cast<std::uint64_t>(k));
                    // Written as !(d > bw) so that a distance equal to band_world is kept,
                    // matching the inclusive test above.
                    if (!(d > bw)) {
                        // Distances are rounded to float before packing; since non-negative floats
                        // order like their bit patterns, the packed word orders by distance first
                        // and then by the lower triangle index.
                        const std::uint64_t w =
                            (std::uint64_t{std::bit_cast<std::uint32_t>(static_cast<float>(d))} << 32) | t;
                        // Taking the minimum across all triangles gives the nearest one, and on
                        // equal float distances the lower index, whatever the visiting order.
                        out.words[cell] = std::min(out.words[cell], w);
                    }
                    // The surface class does not depend on band_world, only on the cell's half
                    // diagonal.
                    if (d <= hd) out.classes[cell] = CellClass::Surface;
                }
    }
    return out;
}

// Random soup: tiny triangles scattered near a sphere (the bucketed search), large ones, slivers,
// collinear and repeated corners, and corners on the grid's edge.
void random_soup(std::mt19937_64& rng, const ProxyGrid& g, std::vector<Vec3>& positions,
                 std::vector<Triangle>& triangles) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Random points are drawn from the grid shrunk by two cells on every side.
    const Vec3 lo = g.origin + Vec3{2, 2, 2} * g.cell;
    const Vec3 size = Vec3{static_cast<double>(g.nx - 4), static_cast<double>(g.ny - 4),
                           static_cast<double>(g.nz - 4)} * g.cell;
    auto random_point = [&] { return lo + Vec3{unit(rng) * size.x, unit(rng) * size.y, unit(rng) * size.z}; };
    auto add = [&](Vec3 a, Vec3 b, Vec3 c) {
        // Each triangle gets three fresh vertices, so indices never share vertices between
        // triangles.
        std::uint32_t base = static_cast<std::uint32_t>(positions.size());
        positions.insert(positions.end(), {a, b, c});
        triangles.push_back({base, base + 1, base + 2});
    };
    const Vec3 centre = lo + size * 0.5;
    const double radius = 0.3 * std::min({size.x, size.y, size.z});
    for (int t = 0; t < 400; ++t) {
        Vec3 dir{unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5};
        // dir is scaled to length radius, with 1e-9 guarding a zero-length direction.
        Vec3 c0 = centre + dir * (radius / std::max(length(dir), 1e-9));
        // Side lengths run from 0.02 to 0.32 of a cell, so these 400 triangles are all smaller
        // than a cell.
        double s = g.cell * (0.02 + 0.3 * unit(rng));
        add(c0, c0 + Vec3{s * unit(rng), s * unit(rng), s * unit(rng)}, c0 + Vec3{s * unit(rng), -s * unit(rng), s});
    }
    for (int t = 0; t < 15; ++t) add(random_point(), random_point(), random_point());
    // Each pass adds four degenerate triangles: collinear, with a repeated corner, a single point,
    // and a needle 1e-9 of a cell wide.
    for (int t = 0; t < 10; ++t) {
        Vec3 a = random_point(), b = random_point();
        add(a, b, a + (b - a) * 0.5);                                  // collinear
        add(a, a, b);                                                  // repeated corner
        add(a, a, a);                                                  // a point
        add(a, a + Vec3{g.cell * 1e-9, 0, 0}, a + Vec3{0, g.cell * 0.3, 0});  // needle
    }
    // A small triangle at the grid's low corner, half a cell from the nearest cell centres on each
    // axis.
    add(g.origin, g.origin + Vec3{g.cell * 0.2, 0, 0}, g.origin + Vec3{0, g.cell * 0.2, 0});
}

TEST(NarrowBand, MatchesThePlainBoxScanOnRandomSoups) {
    // Each seed changes the grid's shape, origin and cell size as well as the soup.
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        std::mt19937_64 rng(seed);
        ProxyGrid g;
        g.nx = 14 + seed;
        g.ny = 12 + 2 * seed;
        g.nz = 11;
        // A z origin of 1e3 puts coordinates far from zero, so rounding in the coordinates is
        // large next to the cell size.
        g.origin = {-0.37 * static_cast<double>(seed), 0.11, 1e3};
        g.cell = 0.1 + 0.05 * static_cast<double>(seed);
        std::vector<Vec3> positions;
        std::vector<Triangle> triangles;
        random_soup(rng, g, positions, triangles);
        for (double band : {1.0, 2.0, 3.3}) {
            const double bw = g.cell * band;
            Band fast = run_band(positions, triangles, g, bw);
            Band plain = reference_band(positions, triangles, g, bw);
            // Words and classes must match bit for bit, including the float distance and the
            // tie-breaking index.
            ASSERT_EQ(fast.words, plain.words) << "seed " << seed << " band " << band;
            ASSERT_EQ(fast.classes, plain.classes) << "seed " << seed << " band " << band;
        }
    }
}

// Closed bumpy sphere tessellated by n x 2n quads (so its triangles are about 3 * radius / n
// across), turned by a random rotation unless `aligned`. Each ring of vertices turns by `shear`
// quads more than the one above it, which makes the triangles obtuse.
void bumpy_sphere(std::mt19937_64& rng, Vec3 centre, double radius, int n, bool aligned,
                  std::vector<Vec3>& positions, std::vector<Triangle>& triangles, double shear = 0.0) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // The identity frame is used when aligned; otherwise a random orthonormal frame is built.
    Vec3 u{1, 0, 0}, v{0, 1, 0}, w{0, 0, 1};
    if (!aligned) {
        u = Vec3{unit(rng), unit(rng), unit(rng)};
        u = u * (1.0 / length(u));
        v = cross(u, Vec3{unit(rng), unit(rng), unit(rng)});
        v = v * (1.0 / length(v));
        // u and v are orthonormal, so their cross product is already of unit length.
        w = cross(u, v);
    }
    const double pi = std::acos(-1.0);
    const std::uint32_t base = static_cast<std::uint32_t>(positions.size());
    const int around = 2 * n;
    // n + 1 rings of 2n vertices; rings 0 and n sit at the poles, where sin(theta) = 0 and all 2n
    // vertices coincide.
    for (int i = 0; i <= n; ++i) {
        const double theta = pi * i / n;
        for (int j = 0; j < around; ++j) {
            // The shear offsets ring i by shear * i quads, turning each ring against the one above
            // it.
            const double phi = 2.0 * pi * (j + shear * i) / around;
            // The radius varies by up to 15% with sin(3 theta) cos(4 phi), which gives the bumps.
            const double r = radius * (1.0 + 0.15 * std::sin(3.0 * theta) * std::cos(4.0 * phi));
            const Vec3 d = u * (std::sin(theta) * std::cos(phi)) + v * (std::sin(theta) * std::sin(phi)) +
                           w * std::cos(theta);
            positions.push_back(centre + d * r);
        }
    }
    // j wraps modulo 2n, so the last quad of each ring joins its first vertex.
    auto at = [&](int i, int j) { return base + static_cast<std::uint32_t>(i * around + (j % around)); };
    // Two triangles per quad give 4n^2 triangles; n = 90 gives 32400.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < around; ++j) {
            triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
}

// A square sheet whose corners all lie on cell centres of the grid (cell centres then lie exactly
// on its plane, on its edges and on its corners), normal along `axis`, followed by a copy of
// itself: every distance to the copy ties with the original, whose lower index must win.
void centre_sheet(const ProxyGrid& g, std::size_t axis, std::uint64_t step, std::vector<Vec3>& positions,
                  std::vector<Triangle>& triangles) {
    const std::uint64_t n = 4;  // quads per side
    auto centre = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) {
        return g.origin + Vec3{(static_cast<double>(i) + 0.5) * g.cell,
                               (static_cast<double>(j) + 0.5) * g.cell,
                               (static_cast<double>(k) + 0.5) * g.cell};
    };
    const std::uint32_t base = static_cast<std::uint32_t>(positions.size());
    // The sheet starts at cell 3 and lies at cell 5 + axis along its normal; with step 5 its
    // corners reach cell 3 + 4 * 5 = 23, inside the 29 x 27 x 26 grid used below.
    const std::uint64_t first = 3, level = 5 + axis;
    for (std::uint64_t a = 0; a <= n; ++a) {
        for (std::uint64_t b = 0; b <= n; ++b) {
            // Vertices sit step cells apart, so every vertex is a cell centre.
            const std::uint64_t p = first + a * step, q = first + b * step;
            positions.push_back(axis == 0   ? centre(level, p, q)
                                : axis == 1 ? centre(p, level, q)
                                            : centre(p, q, level));
        }
    }
    std::vector<Triangle> sheet;
    auto at = [&](std::uint64_t a, std::uint64_t b) {
        // Vertex (a, b) is stored at a * (n + 1) + b, matching the fill order above.
        return base + static_cast<std::uint32_t>(a * (n + 1) + b);
    };
    for (std::uint64_t a = 0; a < n; ++a) {
        for (std::uint64_t b = 0; b < n; ++b) {
            sheet.push_back({at(a, b), at(a + 1, b), at(a + 1, b + 1)});
            sheet.push_back({at(a, b), at(a + 1, b + 1), at(a, b + 1)});
        }
    }
    // The sheet's 32 triangles are appended twice, so each copy's index is 32 higher than its
    // original.
    triangles.insert(triangles.end(), sheet.begin(), sheet.end());
    triangles.insert(triangles.end(), sheet.begin(), sheet.end());
}

// Surfaces in every size regime, where many triangles compete for each cell and most exact tests
// are skipped on a lower bound: the result must still be the plain box scan's, bit for bit, on
// the whole grid and block by block.
TEST(NarrowBand, SkippedCellsNeverChangeTheResult) {
    struct Case {
        const char* name;
        int sphere_n;        // quads across the sphere (0: none)
        std::size_t subset;  // keep every subset-th sphere triangle (sparse small triangles)
        bool aligned;
        std::uint64_t sheet_step;  // sheet quads in cells (0: no sheets)
    };
    // With radius 9.3 cells, n = 90, 34 and 9 give triangles of about 0.31, 0.82 and 3.1 cells
    // across.
    const std::vector<Case> cases = {
        {"tiny triangles, searched", 90, 1, false, 0},
        {"tiny triangles, too few to search", 90, 97, false, 0},
        {"triangles of about a cell", 34, 1, false, 0},
        {"triangles of a few cells", 9, 1, false, 0},
        {"axis-aligned sphere and sheets on cell centres", 20, 1, true, 1},
        {"large sheets on cell centres", 0, 1, true, 5},
    };
    std::mt19937_64 rng(7);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ProxyGrid g;
        g.nx = 29;
        g.ny = 27;
        g.nz = 26;
        // An origin that is not a multiple of the cell, and large along y, so rounding differs
        // from cell to cell.
        g.origin = {-3.25, 1e3 + 0.125, 17.0};
        g.cell = 0.37;
        std::vector<Vec3> positions;
        std::vector<Triangle> triangles;
        if (k.sphere_n > 0) {
            const Vec3 mid = g.origin + Vec3{14.2, 13.1, 12.6} * g.cell;
            std::vector<Triangle> sphere;
            bumpy_sphere(rng, mid, 9.3 * g.cell, k.sphere_n, k.aligned, positions, sphere);
            // A subset of 97 keeps only every 97th triangle, leaving sparse small triangles.
            for (std::size_t t = 0; t < sphere.size(); t += k.subset) triangles.push_back(sphere[t]);
        }
        if (k.sheet_step > 0) {
            for (std::size_t axis = 0; axis < 3; ++axis)
                centre_sheet(g, axis, k.sheet_step, positions, triangles);
        }
        for (double band : {1.0, 2.0, 4.0}) {
            SCOPED_TRACE(band);
            const double bw = g.cell * band;
            const Band plain = reference_band(positions, triangles, g, bw);
            // The reference is built first, and every block below is compared with it.
            const Band fast = run_band(positions, triangles, g, bw);
            ASSERT_EQ(fast.words, plain.words);
            ASSERT_EQ(fast.classes, plain.classes);
            // Blocks of 11^3 cells with a halo, as the sparse volume computes them, scanned by the
            // workers and by the calling thread alone, the latter stopping short of the edges
            // where a neighbour is sure to be nearer.
            const std::vector<std::array<float, 3>> clips = edge_clips(positions, triangles, g, bw);
            // Checked only for band 2 on the spheres with n of 34 or more, whose triangles are at
            // most about a cell across.
            if (band == 2.0 && k.sphere_n >= 34 && k.subset == 1) {
                // Most edges of the finer spheres are clipped, so the comparison tests something.
                const std::size_t clipped = static_cast<std::size_t>(
                    std::count_if(clips.begin(), clips.end(),
                                  [](const std::array<float, 3>& c) { return std::isfinite(c[0]); }));
                EXPECT_GT(clipped, triangles.size() / 2);
            }
            // Clips are passed only to the single-thread scan; the worker scan gets an empty span.
            for (const BandScan scan : {BandScan::Workers, BandScan::OneThread}) {
                const std::uint64_t edge = 11;
                // Blocks start every 11 cells, and the last ones are smaller: 29 - 22 = 7, 27 - 22
                // = 5 and 26 - 22 = 4 cells.
                for (std::uint64_t bz = 0; bz < g.nz; bz += edge) {
                    for (std::uint64_t by = 0; by < g.ny; by += edge) {
                        for (std::uint64_t bx = 0; bx < g.nx; bx += edge) {
                            // The block keeps the full grid's origin and cell; its position is
                            // passed separately as the cell offset {bx, by, bz}.
                            ProxyGrid block = g;
                            block.nx = std::min(edge, g.nx - bx);
                            block.ny = std::min(edge, g.ny - by);
                            block.nz = std::min(edge, g.nz - bz);
                            std::vector<std::uint64_t> words(block.cell_count(), kEmptyBandWord);
                            std::vector<CellClass> classes(block.cell_count(), CellClass::Unknown);
                            compute_narrow_band_block(positions, triangles, block, {bx, by, bz}, 3, bw,
                                                      g.cell * 0.5 * std::sqrt(3.0), words, classes, scan,
                                                      scan == BandScan::OneThread
                                                          ? std::span<const std::array<float, 3>>(clips)
                                                          : std::span<const std::array<float, 3>>());
                            for (std::uint64_t z = 0; z < block.nz; ++z) {
                                for (std::uint64_t y = 0; y < block.ny; ++y) {
                                    for (std::uint64_t x = 0; x < block.nx; ++x) {
                                        // Maps a block cell to its cell in the full grid so that
                                        // each block is checked against the whole-grid reference.
                                        const std::uint64_t local = x + block.nx * (y + block.ny * z);
                                        const std::uint64_t global =
                                            (bx + x) + g.nx * ((by + y) + g.ny * (bz + z));
                                        ASSERT_EQ(words[local], plain.words[global])
                                            << bx + x << "," << by + y << "," << bz + z;
                                        ASSERT_EQ(classes[local], plain.classes[global]);
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Past an edge's clip, every point within band_world of the triangle is nearer to another
// triangle by more than the rounding the clips allow for: checked point by point around closed
// surfaces of acute and of obtuse triangles, whose ridges make neighbours tie.
TEST(NarrowBand, EdgeClipsOnlyCutWhereANeighbourIsNearer) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const double shear : {0.0, 0.45}) {
        for (const int n : {24, 40}) {
            SCOPED_TRACE(testing::Message() << "shear " << shear << " n " << n);
            std::vector<Vec3> positions;
            std::vector<Triangle> triangles;
            bumpy_sphere(rng, {0, 0, 0}, 1.0, n, false, positions, triangles, shear);
            // A one-cell grid is enough here, since edge_clips only reads it for the cell size; n
            // = 24 gives cells of 0.125 and a band of 0.25.
            ProxyGrid g = centred_grid(1);
            g.cell = 3.0 / n;
            const double bw = 2.0 * g.cell;
            // Each triangle has one clip per edge, where edge e runs from corner e to corner e +
            // 1.
            const std::vector<std::array<float, 3>> clips = edge_clips(positions, triangles, g, bw);
            auto corner = [&](std::size_t t, std::size_t k) { return positions[triangles[t][k % 3]]; };
            std::size_t clipped = 0, clipped_at_obtuse = 0;
            for (std::size_t t = 0; t < triangles.size(); ++t) {
                for (std::size_t e = 0; e < 3; ++e) {
                    if (!std::isfinite(clips[t][e])) continue;
                    ++clipped;
                    const Vec3 a = corner(t, e), b = corner(t, e + 1), c = corner(t, e + 2);
                    // The edge's triangle is obtuse at one of the edge's ends when the dot product
                    // there is negative.
                    clipped_at_obtuse += dot(b - a, c - a) < 0.0 || dot(a - b, c - b) < 0.0;
                }
            }
            EXPECT_GT(clipped, triangles.size() / 2) << clipped_at_obtuse;
            if (shear > 0.0) {
                // Shear makes obtuse triangles, so at least an eighth as many clipped edges as
                // triangles must sit at an obtuse corner.
                EXPECT_GT(clipped_at_obtuse, triangles.size() / 8) << clipped;
            }

            // The margin grows with the square of the step; for n = 24, step = 0.00625 and gap =
            // 0.5 * 3.90625e-5 / 0.5, about 3.9e-5.
            const double step = 0.05 * g.cell, gap = 0.5 * step * step / (2.0 * bw);
            std::vector<double> d(triangles.size());
            std::size_t checked = 0;
            for (int sample = 0; sample < 3000; ++sample) {
                Vec3 p{unit(rng), unit(rng), unit(rng)};
                // Sample points lie at radii from 0.75 to 1.25, around the unit sphere's surface
                // and its bumps.
                p = p * ((0.75 + 0.5 * (unit(rng) + 1.0) / 2.0) / length(p));
                // Distances to every triangle are computed once per sample and reused for each
                // clipped edge below.
                for (std::size_t t = 0; t < triangles.size(); ++t) {
                    d[t] = length(p - closest_point_on_triangle(p, corner(t, 0), corner(t, 1), corner(t, 2)));
                }
                for (std::size_t t = 0; t < triangles.size(); ++t) {
                    // Only triangles whose band reaches the point matter.
                    if (!(d[t] <= bw)) continue;
                    const Vec3 normal = cross(corner(t, 1) - corner(t, 0), corner(t, 2) - corner(t, 0));
                    for (std::size_t e = 0; e < 3; ++e) {
                        if (!std::isfinite(clips[t][e])) continue;
                        const Vec3 a = corner(t, e), b = corner(t, e + 1), c = corner(t, e + 2);
                        // Perpendicular to the edge within the triangle's plane, then turned away
                        // from the opposite corner so that it points out of the triangle.
                        Vec3 outward = cross(b - a, normal);
                        outward = outward * (1.0 / length(outward));
                        if (dot(outward, c - a) > 0.0) outward = outward * -1.0;
                        // Only points past the clip, measured along the outward direction from the
                        // edge, are checked.
                        if (!(dot(p - a, outward) > clips[t][e])) continue;
                        ++checked;
                        double nearest = std::numeric_limits<double>::infinity();
                        for (std::size_t u = 0; u < triangles.size(); ++u) {
                            if (u != t) nearest = std::min(nearest, d[u]);
                        }
                        // Some other triangle must beat this one by more than gap, so cutting the
                        // scan there cannot change the result.
                        ASSERT_LT(nearest, d[t] - gap) << "triangle " << t << " edge " << e;
                    }
                }
            }
            // Guards against the samples missing the clipped regions, which would leave the test
            // checking nothing.
            EXPECT_GT(checked, 1000u);
        }
    }
}

TEST(NarrowBand, VolumeIsTheSameWithOneWorkerOrAll) {
    std::mt19937_64 rng(42);
    ProxyGrid g;
    g.nx = 40;
    g.ny = 36;
    g.nz = 30;
    g.cell = 0.05;
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    // Eight soups on the same grid add 8 * 456 = 3648 triangles, many of them overlapping.
    for (int r = 0; r < 8; ++r) random_soup(rng, g, positions, triangles);
    auto build = [&] {
        // The far-field extension is included, so its output is compared as well as the band's.
        DistanceVolume v = build_distance_volume(positions, triangles, 48, 2.6, 1);
        extend_far_field(v, 2.0 * v.cell);
        return v;
    };
    // The same build runs under one worker and under many, and must give identical volumes.
    const DistanceVolume single = test::with_one_worker(build);
    const DistanceVolume all = test::with_many_workers(build);
    EXPECT_EQ(single.band_distance, all.band_distance);
    EXPECT_EQ(single.nearest_triangle, all.nearest_triangle);
    EXPECT_EQ(single.classes, all.classes);
    ASSERT_EQ(single.values.size(), all.values.size());
    for (std::size_t c = 0; c < all.values.size(); ++c) {
        // Values are compared as bit patterns, so NaNs compare equal and +0 differs from -0.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(single.values[c]), std::bit_cast<std::uint32_t>(all.values[c]));
    }
}

}  // namespace
}  // namespace corvane
