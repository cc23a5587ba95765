// The proxy atlas: exact overlap tests, and the figures (no overlap, no flip, density spread,
// coverage, gutters) on a sphere, a box and a surface whose projection folds over itself.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "appearance_support.hpp"
#include "core/appearance/atlas.hpp"

namespace corvane {
namespace {

using testing_support::grid_box;
using testing_support::octasphere;
using P2 = std::array<double, 2>;

// A shared edge, a shared corner or a touch along part of an edge is not overlap; only interiors
// that share area count. The last case moves one corner 2^-40 below the diagonal x + y = 1,
// leaving a sliver that only an exact test detects.
TEST(UvOverlap, ExactCases) {
    const P2 a[3] = {P2{0, 0}, P2{1, 0}, P2{0, 1}};
    const struct {
        const char* what;
        std::array<P2, 3> b;
        bool overlap;
    } cases[] = {
        {"same triangle", {P2{0, 0}, P2{1, 0}, P2{0, 1}}, true},
        {"shares the long edge", {P2{1, 0}, P2{1, 1}, P2{0, 1}}, false},
        {"shares a corner", {P2{1, 0}, P2{2, 0}, P2{1, 1}}, false},
        {"inside", {P2{0.1, 0.1}, P2{0.3, 0.1}, P2{0.1, 0.3}}, true},
        {"apart", {P2{2, 2}, P2{3, 2}, P2{2, 3}}, false},
        {"touches part of an edge", {P2{0.2, 0}, P2{0.6, -1}, P2{0.8, 0}}, false},
        {"crosses an edge", {P2{0.2, 0.1}, P2{0.6, -1}, P2{0.8, 0.1}}, true},
        {"a hair across the diagonal", {P2{0.5, 0.5 - 0x1p-40}, P2{1, 1}, P2{0, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is checked in both argument orders, so the overlap test must be symmetric.
        EXPECT_EQ(uv_triangles_overlap(a, c.b.data()), c.overlap);
        EXPECT_EQ(uv_triangles_overlap(c.b.data(), a), c.overlap);
    }
}

// A sound atlas has three corner UVs per face, all inside the unit square. It also has no
// overlapping pairs and no flipped or degenerate triangles, a density spread of at most 1.5,
// coverage of at least 0.6 and gutters of at least two texels.
void expect_sound_atlas(const Mesh& mesh, const Atlas& atlas) {
    ASSERT_EQ(atlas.corner_uvs.size(), 3 * mesh.face_count());
    for (const Uv& uv : atlas.corner_uvs) {
        ASSERT_TRUE(uv[0] >= 0.0f && uv[0] <= 1.0f && uv[1] >= 0.0f && uv[1] <= 1.0f);
    }
    const AtlasFigures fig = measure_atlas(mesh.positions(), mesh.indices(), atlas);
    std::printf("charts %u, overlaps %zu, flipped %zu, density spread %.3f, coverage %.3f, gap %lld\n",
                atlas.chart_count, fig.overlapping_pairs, fig.flipped, fig.density_spread, fig.coverage,
                static_cast<long long>(fig.min_gap_texels));
    EXPECT_EQ(fig.overlapping_pairs, 0u);
    EXPECT_EQ(fig.flipped, 0u);
    EXPECT_EQ(fig.degenerate, 0u);
    EXPECT_LE(fig.density_spread, 1.5);
    EXPECT_GE(fig.coverage, 0.6);
    EXPECT_GE(fig.min_gap_texels, 2);
}

TEST(Atlas, SphereAndBoxFigures) {
    const Mesh sphere = octasphere(5);
    const Mesh box = grid_box(12);
    AtlasSettings settings;
    settings.size = 1024;
    expect_sound_atlas(sphere, build_atlas(sphere.positions(), sphere.indices(), settings));
    // The box is laid out at two sizes, so its six charts must not depend on the texture size.
    for (const std::uint32_t size : {512u, 1024u}) {
        SCOPED_TRACE(size);
        settings.size = size;
        const Atlas box_atlas = build_atlas(box.positions(), box.indices(), settings);
        expect_sound_atlas(box, box_atlas);
        EXPECT_EQ(box_atlas.chart_count, 6u);  // a box flattens face by face
    }
}

// A ramp that winds twice around the z axis: every normal is within a few degrees of +z, so it
// forms one cone, but its projection along z covers itself. The atlas must cut it apart.
Mesh double_ramp() {
    std::vector<Vec3> p;
    std::vector<Triangle> t;
    // 96 steps over 4π make two full turns, and each step adds an inner (r = 1) and an outer (r =
    // 2) vertex, 97 pairs in all. Height rises 0.05 per radian, about 0.63 over the ramp, and the
    // inner edge slopes by about 3 degrees.
    const int steps = 96;
    for (int i = 0; i <= steps; ++i) {
        const double a = 4.0 * M_PI * i / steps;
        for (const double r : {1.0, 2.0}) p.push_back({r * std::cos(a), r * std::sin(a), 0.05 * a});
    }
    for (std::uint32_t i = 0; i < steps; ++i) {
        // Vertices 2i and 2i + 1 are the inner and outer points of step i, so a, b, d, c bound one
        // band quad, which is split into two triangles. That gives 192 triangles in all.
        const std::uint32_t a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
        t.push_back({a, b, d});
        t.push_back({a, d, c});
    }
    return Mesh(std::move(p), std::move(t));
}

TEST(Atlas, FoldedProjectionIsSplit) {
    const Mesh ramp = double_ramp();
    AtlasSettings settings;
    settings.size = 512;
    const Atlas atlas = build_atlas(ramp.positions(), ramp.indices(), settings);
    // A single chart would lay the two turns on top of each other, so at least two charts are
    // required.
    EXPECT_GE(atlas.chart_count, 2u);
    const AtlasFigures fig = measure_atlas(ramp.positions(), ramp.indices(), atlas);
    EXPECT_EQ(fig.overlapping_pairs, 0u);
    EXPECT_EQ(fig.flipped, 0u);
    EXPECT_GE(fig.min_gap_texels, 2);
}

TEST(Atlas, SameOnOneAndFourWorkers) {
    const Mesh sphere = octasphere(4);
    Atlas one, four;
    tbb::task_arena(1).execute([&] { one = build_atlas(sphere.positions(), sphere.indices()); });
    tbb::task_arena(4).execute([&] { four = build_atlas(sphere.positions(), sphere.indices()); });
    ASSERT_EQ(one.corner_uvs.size(), four.corner_uvs.size());
    // memcmp compares the UVs bit for bit, so the layout must come out identical however the work
    // is split, not merely agree within a tolerance.
    EXPECT_EQ(0, std::memcmp(one.corner_uvs.data(), four.corner_uvs.data(), one.corner_uvs.size() * sizeof(Uv)));
    EXPECT_EQ(one.face_chart, four.face_chart);
}

TEST(Atlas, EmptyMesh) {
    // Empty positions and indices give zero charts and no UVs instead of failing.
    const Atlas atlas = build_atlas({}, {});
    EXPECT_EQ(atlas.chart_count, 0u);
    EXPECT_TRUE(atlas.corner_uvs.empty());
}

}  // namespace
}  // namespace corvane
