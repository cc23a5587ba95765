// Quality presets, option resolution and face-count targeting.
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/fault.hpp"

namespace corvane {
namespace {

// A unit cube of 12 triangles: area 6, extent 1.
Mesh unit_cube() {
    std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    std::vector<Triangle> t{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                            {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    return Mesh(std::move(p), std::move(t));
}

// Each case seeds voxel_res 32, smooth 0 and remesh 9 so that the preset visibly overwrites all
// three, while offset 0.7 must pass through untouched and no target edge appears without
// target_faces.
TEST(Presets, CaseInsensitiveAndReplaceTheirThreeFields) {
    struct Case {
        const char* name;
        std::uint64_t voxel_res, smooth, remesh;
    };
    for (const Case& c : {Case{"fast", 64, 3, 0}, Case{"BALANCED", 128, 5, 3}, Case{"balanced", 128, 5, 3},
                          Case{"High", 256, 5, 5}}) {
        ProxyOptions o;
        o.quality = c.name;
        o.voxel_res = 32;
        o.smooth = 0;
        o.remesh = 9;
        o.offset = 0.7;
        // An empty mesh is enough here because no face target is set, so the mesh is never
        // measured.
        auto s = resolve_settings(Mesh(), o);
        ASSERT_TRUE(s.has_value()) << c.name;
        EXPECT_EQ(s->voxel_res, c.voxel_res) << c.name;
        EXPECT_EQ(s->smooth, c.smooth) << c.name;
        EXPECT_EQ(s->remesh, c.remesh) << c.name;
        EXPECT_EQ(s->offset, 0.7);
        EXPECT_FALSE(s->target_edge.has_value());
    }
}

TEST(Presets, UnknownNamesAreReportedLowerCasedAndUntrimmed) {
    // Only the letters are lower-cased: the trailing space in "fast " survives and makes the name
    // fail, and the bytes after HIGH come back unchanged.
    for (auto [given, shown] : {std::pair{"Ultra", "ultra"}, std::pair{"fast ", "fast "},
                                std::pair{"", ""}, std::pair{"HIGH\xC3\x89", "high\xC3\x89"}}) {
        ProxyOptions o;
        o.quality = given;
        auto s = resolve_settings(Mesh(), o);
        ASSERT_FALSE(s.has_value()) << given;
        EXPECT_EQ(message(s.error()), std::string("unknown quality preset ") + shown + "; expected fast/balanced/high");
    }
}

// Index 5 in a one-position mesh makes any read of the triangles fault, so returning an error
// instead of throwing proves the preset check runs first.
TEST(Presets, BadNameFailsBeforeTheMeshIsRead) {
    // Targeting would fault on this index; the preset error comes first.
    Mesh bad({{0, 0, 0}}, {{0, 5, 0}});
    ProxyOptions o;
    o.quality = "ultra";
    o.target_faces = 100;
    EXPECT_FALSE(resolve_settings(bad, o).has_value());
    // With no preset named, resolution goes on to targeting and hits the bad index.
    o.quality.reset();
    EXPECT_THROW((void)resolve_settings(bad, o), InternalFault);
}

TEST(Targeting, UnitCubeExample) {
    Mesh cube = unit_cube();
    ResolutionTarget t = target_resolution(cube.positions(), cube.indices(), 1000);
    // The cube's area 6 is spread over 1000 equilateral triangles of area sqrt(3)/4 times e
    // squared, so e = sqrt(4 * 6 / (1000 * sqrt 3)).
    EXPECT_NEAR(t.edge_length, std::sqrt(24.0 / (1000.0 * std::sqrt(3.0))), 1e-15);
    EXPECT_NEAR(t.edge_length, 0.1177, 1e-4);
    EXPECT_EQ(t.resolution, 32u);  // ceil(2 / 0.1177) = 17, raised to 32

    ProxyOptions o;
    o.target_faces = 1000;
    auto s = resolve_settings(cube, o);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->voxel_res, 32u);
    // No preset was given, yet remesh comes out as 3, the floor that targeting applies.
    EXPECT_EQ(s->remesh, 3u);
    EXPECT_EQ(s->target_edge, t.edge_length);
    EXPECT_EQ(s->target_faces, 1000u);
}

TEST(Targeting, CountsAndClamps) {
    Mesh cube = unit_cube();
    // Counts below 16 are estimated as 16 but stored as given.
    ProxyOptions o;
    // 10 is below the estimate's floor of 16.
    o.target_faces = 10;
    auto s = resolve_settings(cube, o);
    EXPECT_EQ(*s->target_edge, target_resolution(cube.positions(), cube.indices(), 16).edge_length);
    EXPECT_EQ(s->target_faces, 10u);

    // Above 2^32 - 1 the estimate uses 2^32 - 1; the tiny edge drives the resolution to 512.
    o.target_faces = 1ull << 40;
    s = resolve_settings(cube, o);
    EXPECT_EQ(s->voxel_res, 512u);
    EXPECT_EQ(*s->target_edge, target_resolution(cube.positions(), cube.indices(), 4294967295u).edge_length);
    EXPECT_EQ(s->target_faces, 1ull << 40);

    // An empty mesh gives the lower clamp and the smallest edge.
    ResolutionTarget e = target_resolution({}, {}, 100);
    EXPECT_EQ(e.resolution, 32u);
    EXPECT_EQ(e.edge_length, 1e-12);
}

TEST(Targeting, OverridesPresetResolutionAndRaisesRemesh) {
    ProxyOptions o;
    o.quality = "fast";
    o.target_faces = 1000;
    auto s = resolve_settings(unit_cube(), o);
    // Targeting replaces the fast preset's resolution of 64 with 32, keeps its smooth of 3 and
    // lifts its remesh from 0 to 3.
    EXPECT_EQ(s->voxel_res, 32u);
    EXPECT_EQ(s->smooth, 3u);
    EXPECT_EQ(s->remesh, 3u);

    o.quality = "high";  // remesh 5 stays above the floor of 3
    s = resolve_settings(unit_cube(), o);
    EXPECT_EQ(s->remesh, 5u);

    ProxyOptions plain;
    // Without a preset or a face target, even a resolution of 0 is passed through unchanged.
    plain.voxel_res = 0;
    s = resolve_settings(unit_cube(), plain);
    EXPECT_EQ(s->voxel_res, 0u);
    EXPECT_FALSE(s->target_faces.has_value());
}

}  // namespace
}  // namespace corvane
