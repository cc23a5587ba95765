// Tests for sign classification with gap sealing and for the clamped field values, including
// equivalence with the plain double-buffered passes and queue flood fill.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "core/sdf/distance_volume.hpp"
#include "core/sdf/sign.hpp"

namespace corvane {
namespace {

// Axis-aligned unit cube [0, 1]^3 as quads of two triangles each; the face at z = 1 gets a
// square hole of side `hole` around its centre (0 = closed).
void unit_box(double hole, std::vector<Vec3>& positions, std::vector<Triangle>& triangles) {
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        std::uint32_t base = static_cast<std::uint32_t>(positions.size());
        positions.insert(positions.end(), {a, b, c, d});
        triangles.push_back({base, base + 1, base + 2});
        triangles.push_back({base, base + 2, base + 3});
    };
    quad({0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0});
    quad({0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1});
    quad({1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1});
    quad({0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1});
    quad({0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1});
    const double lo = 0.5 - hole / 2, hi = 0.5 + hole / 2;
    quad({0, 0, 1}, {1, 0, 1}, {1, lo, 1}, {0, lo, 1});
    quad({0, hi, 1}, {1, hi, 1}, {1, 1, 1}, {0, 1, 1});
    quad({0, lo, 1}, {lo, lo, 1}, {lo, hi, 1}, {0, hi, 1});
    quad({hi, lo, 1}, {1, lo, 1}, {1, hi, 1}, {hi, hi, 1});
}

CellClass centre_class(const DistanceVolume& v) { return v.classes[v.index(v.nx / 2, v.ny / 2, v.nz / 2)]; }

TEST(SignClassification, SealsAGapOfAboutTwoCellsOnlyWhenCloseIsOne) {
    // 20 cells across the box: the hole is 4 cells wide, of which the two in the middle are
    // farther than half a diagonal from its rim.
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    unit_box(0.2, positions, triangles);
    DistanceVolume sealed = build_distance_volume(positions, triangles, 20, 2.0, 1);
    EXPECT_EQ(centre_class(sealed), CellClass::Inside);
    DistanceVolume leaking = build_distance_volume(positions, triangles, 20, 2.0, 0);
    EXPECT_EQ(centre_class(leaking), CellClass::Outside);
    for (CellClass c : leaking.classes) ASSERT_NE(c, CellClass::Inside);
    // A hole of 8 cells leaves a gap far wider than 2 * close.
    positions.clear();
    triangles.clear();
    unit_box(0.4, positions, triangles);
    EXPECT_EQ(centre_class(build_distance_volume(positions, triangles, 20, 2.0, 1)), CellClass::Outside);
}

TEST(SignClassification, ClosedBoxKeepsTheInnerSealingLayerAsSurface) {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    unit_box(0.0, positions, triangles);
    // Band 2 with close 0 and band 1 with close 1 give the same margin, so the same grid; the
    // band width does not change classes.
    DistanceVolume open = build_distance_volume(positions, triangles, 20, 2.0, 0);
    DistanceVolume sealed = build_distance_volume(positions, triangles, 20, 1.0, 1);
    ASSERT_EQ(open.origin, sealed.origin);
    EXPECT_EQ(centre_class(open), CellClass::Inside);
    EXPECT_EQ(centre_class(sealed), CellClass::Inside);
    std::uint64_t inner_layer = 0;
    for (std::uint64_t c = 0; c < open.cell_count(); ++c) {
        // Cells near the input are Surface either way; the sealing layer outside the input
        // touches the exterior and goes back, the one inside stays Surface where close = 0
        // says Inside.
        if (open.classes[c] == CellClass::Surface) {
            ASSERT_EQ(sealed.classes[c], CellClass::Surface);
        } else if (open.classes[c] == CellClass::Outside) {
            ASSERT_NE(sealed.classes[c], CellClass::Inside);
        } else if (sealed.classes[c] != open.classes[c]) {
            ASSERT_EQ(open.classes[c], CellClass::Inside);
            ASSERT_EQ(sealed.classes[c], CellClass::Surface);
            ASSERT_LE(sealed.values[c], static_cast<float>(sealed.half_diagonal));
            ++inner_layer;
        }
    }
    EXPECT_GT(inner_layer, 0u);
}

// The classification as plainly stated: double-buffered cell passes and a FIFO flood fill.
void reference_classify(DistanceVolume& v, std::uint64_t close) {
    const std::int64_t nx = static_cast<std::int64_t>(v.nx), ny = static_cast<std::int64_t>(v.ny),
                       nz = static_cast<std::int64_t>(v.nz);
    auto at = [&](const std::vector<CellClass>& a, std::int64_t x, std::int64_t y, std::int64_t z) {
        return a[static_cast<std::size_t>(x + nx * (y + ny * z))];
    };
    auto neighbour_is = [&](const std::vector<CellClass>& a, std::int64_t x, std::int64_t y, std::int64_t z,
                            CellClass want) {
        const std::array<std::array<std::int64_t, 3>, 6> steps = {
            {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
        for (const auto& s : steps) {
            std::int64_t a0 = x + s[0], a1 = y + s[1], a2 = z + s[2];
            if (a0 < 0 || a1 < 0 || a2 < 0 || a0 >= nx || a1 >= ny || a2 >= nz) continue;
            if (at(a, a0, a1, a2) == want) return true;
        }
        return false;
    };
    for (std::uint64_t r = 0; r < close; ++r) {
        std::vector<CellClass> next = v.classes;
        for (std::int64_t z = 0; z < nz; ++z)
            for (std::int64_t y = 0; y < ny; ++y)
                for (std::int64_t x = 0; x < nx; ++x)
                    if (at(v.classes, x, y, z) == CellClass::Unknown &&
                        neighbour_is(v.classes, x, y, z, CellClass::Surface))
                        next[static_cast<std::size_t>(x + nx * (y + ny * z))] = CellClass::Surface;
        v.classes = next;
    }
    std::deque<std::array<std::int32_t, 3>> queue;
    if (v.classes[0] == CellClass::Unknown) {
        v.classes[0] = CellClass::Outside;
        queue.push_back({0, 0, 0});
    }
    while (!queue.empty()) {
        auto [x, y, z] = queue.front();
        queue.pop_front();
        const std::array<std::array<std::int32_t, 3>, 6> steps = {
            {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z}, {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}}};
        for (const auto& s : steps) {
            if (s[0] < 0 || s[1] < 0 || s[2] < 0 || s[0] >= nx || s[1] >= ny || s[2] >= nz) continue;
            CellClass& c = v.classes[static_cast<std::size_t>(s[0] + nx * (s[1] + ny * s[2]))];
            if (c != CellClass::Unknown) continue;
            c = CellClass::Outside;
            queue.push_back(s);
        }
    }
    for (CellClass& c : v.classes)
        if (c == CellClass::Unknown) c = CellClass::Inside;
    const float hd = static_cast<float>(v.half_diagonal);
    for (std::uint64_t r = 0; r < close; ++r) {
        std::vector<CellClass> next = v.classes;
        for (std::int64_t z = 0; z < nz; ++z)
            for (std::int64_t y = 0; y < ny; ++y)
                for (std::int64_t x = 0; x < nx; ++x) {
                    std::size_t c = static_cast<std::size_t>(x + nx * (y + ny * z));
                    if (v.classes[c] != CellClass::Surface && v.classes[c] != CellClass::Inside) continue;
                    if (v.band_distance[c] <= hd) continue;
                    if (neighbour_is(v.classes, x, y, z, CellClass::Outside)) next[c] = CellClass::Outside;
                }
        v.classes = next;
    }
}

TEST(SignClassification, MatchesThePlainPassesAndQueueFillOnRandomGrids) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Grids deeper than 8 slices are filled in several slabs that pass the fill on to each other.
    const std::vector<std::array<std::uint64_t, 3>> sizes = {
        {1, 1, 1}, {1, 9, 4}, {13, 1, 7}, {17, 11, 9}, {30, 23, 19}, {12, 9, 70}, {2, 3, 41}};
    for (const auto& size : sizes) {
        for (double density : {0.05, 0.2, 0.45}) {
            DistanceVolume v;
            v.nx = size[0];
            v.ny = size[1];
            v.nz = size[2];
            v.half_diagonal = 0.5 * std::sqrt(3.0);
            const std::uint64_t cells = v.cell_count();
            v.classes.assign(cells, CellClass::Unknown);
            v.band_distance.assign(cells, std::numeric_limits<float>::infinity());
            for (std::uint64_t c = 0; c < cells; ++c) {
                if (unit(rng) < density) v.classes[c] = CellClass::Surface;
                if (unit(rng) < 0.5) v.band_distance[c] = static_cast<float>(2.0 * unit(rng));
            }
            for (std::uint64_t close : {0, 1, 2, 3}) {
                DistanceVolume fast = v, plain = v;
                classify_cells(fast, close);
                reference_classify(plain, close);
                ASSERT_EQ(fast.classes, plain.classes) << size[0] << "x" << size[1] << "x" << size[2]
                                                       << " density " << density << " close " << close;
            }
        }
    }
}

// A channel that snakes up and down through every slab boundary of a deep grid is filled with
// the same cells as the queue fill, in a bounded number of parallel rounds (one per boundary
// crossing would make an adversarial maze run for hours).
TEST(SignClassification, ExteriorFillOfASerpentineChannelIsBounded) {
    const std::uint64_t nx = 8, ny = 8, nz = 300;
    DistanceVolume v;
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    v.half_diagonal = 0.5 * std::sqrt(3.0);
    v.classes.assign(v.cell_count(), CellClass::Surface);
    v.band_distance.assign(v.cell_count(), std::numeric_limits<float>::infinity());
    // 16 vertical columns at even (x, y) in boustrophedon order, joined alternately at the top
    // and the bottom; one enclosed pocket besides.
    for (std::uint64_t c = 0; c < 16; ++c) {
        const std::uint64_t row = c / 4, x = 2 * (row % 2 == 0 ? c % 4 : 3 - c % 4), y = 2 * row;
        for (std::uint64_t k = 0; k < nz; ++k) v.classes[v.index(x, y, k)] = CellClass::Unknown;
        if (c == 15) break;
        const std::uint64_t z = c % 2 == 0 ? nz - 1 : 0;
        if (c % 4 == 3) {
            v.classes[v.index(x, y + 1, z)] = CellClass::Unknown;
        } else {
            v.classes[v.index(row % 2 == 0 ? x + 1 : x - 1, y, z)] = CellClass::Unknown;
        }
    }
    v.classes[v.index(nx - 1, ny - 1, nz / 2)] = CellClass::Unknown;

    DistanceVolume plain = v;
    reference_classify(plain, 0);
    // Unbounded, this maze takes 436 rounds.
    EXPECT_LE(fill_exterior(v.classes, nx, ny, nz), 5u);
    for (CellClass& c : v.classes) {
        if (c == CellClass::Unknown) c = CellClass::Inside;
    }
    EXPECT_EQ(v.classes, plain.classes);
    EXPECT_EQ(v.classes[v.index(0, 6, 0)], CellClass::Outside);  // the far end of the snake
    EXPECT_EQ(v.classes[v.index(nx - 1, ny - 1, nz / 2)], CellClass::Inside);
}

TEST(FieldValues, ClampToTheBandAndMirrorInsideAboutHalfTheDiagonal) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        CellClass cls;
        float d;
        float value;
    };
    // cell 1: hd = 0.8660254 (as f32), bw = 2.
    const float hd = static_cast<float>(0.5 * std::sqrt(3.0));
    const std::vector<Case> cases = {
        {CellClass::Outside, 0.5f, 0.5f},
        {CellClass::Outside, 2.0f, 2.0f},
        {CellClass::Outside, inf, 2.0f},
        {CellClass::Unknown, 1.25f, 1.25f},
        {CellClass::Surface, 0.25f, 0.25f},
        {CellClass::Surface, 1.5f, hd},
        {CellClass::Surface, inf, hd},
        {CellClass::Inside, 1.5f, (hd + hd) - 1.5f},
        {CellClass::Inside, inf, (hd + hd) - 2.0f},
    };
    DistanceVolume v;
    v.nx = cases.size();
    v.ny = v.nz = 1;
    v.cell = 1.0;
    v.half_diagonal = 0.5 * std::sqrt(3.0);
    for (const Case& k : cases) {
        v.classes.push_back(k.cls);
        v.band_distance.push_back(k.d);
    }
    compute_field_values(v, 2.0);
    for (std::size_t c = 0; c < cases.size(); ++c) EXPECT_EQ(v.values[c], cases[c].value) << c;
    EXPECT_LT(v.values.back(), 0.0f);  // enclosed and beyond the band: negative
}

}  // namespace
}  // namespace corvane
