// LOD chain: resolutions per level, level settings, and the level loop.
#include "core/lod.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/proxy.hpp"

namespace corvane {
namespace {

// Level n is the base shifted right by n - 1 and raised to at least 8: for base 100, level 4 is
// 100 >> 3 = 12, and for base 20, level 3 is 20 >> 2 = 5, which becomes 8.
TEST(LodResolution, HalvesPerLevelDownToEight) {
    struct Case {
        std::uint64_t base;
        std::vector<std::uint64_t> levels;  // resolutions of levels 1, 2, ...
    };
    for (const Case& c : {Case{100, {100, 50, 25, 12}}, Case{20, {20, 10, 8}}, Case{0, {8, 8, 8}},
                          Case{128, {128, 64, 32}}}) {
        for (std::size_t i = 0; i < c.levels.size(); ++i)
            EXPECT_EQ(lod_resolution(c.base, i + 1), c.levels[i]);
    }
    // Shifts of 64 bits or more leave nothing: level 65 and later stay at 8.
    const std::uint64_t top = ~std::uint64_t{0};
    // Level 64 shifts by 63 bits and leaves 1, which the floor raises to 8.
    EXPECT_EQ(lod_resolution(top, 64), 8u);
    EXPECT_EQ(lod_resolution(top, 65), 8u);
    EXPECT_EQ(lod_resolution(top, 1000), 8u);
}

TEST(LodLevelSettings, FixedFieldsAndOptions) {
    LodOptions o;
    o.base_res = 96;
    o.smooth = 2;
    o.remesh = 0;
    o.offset = 0.5;
    o.close = 3;
    o.project = 1.5;
    // Level 2 takes voxel_res from lod_resolution(96, 2) = 48; offset, close, smooth, remesh and
    // project come from the options, and the other checked fields take fixed values.
    const ProxySettings s = lod_level_settings(o, 2);
    EXPECT_EQ(s.voxel_res, 48u);
    EXPECT_FALSE(s.target_edge || s.target_faces);
    EXPECT_EQ(s.offset, 0.5);
    EXPECT_EQ(s.close, 3u);
    EXPECT_EQ(s.smooth, 2u);
    EXPECT_EQ(s.smooth_lambda, 0.5);
    EXPECT_EQ(s.remesh, 0u);
    EXPECT_EQ(s.bilateral_sigma_n, 0.3);
    EXPECT_EQ(s.project, 1.5);
    EXPECT_FALSE(s.adaptive_remesh || s.bilateral);
    EXPECT_TRUE(s.use_sdf);
}

TEST(BuildLodChain, LevelsComeFromTheInputThroughTheRunner) {
    Mesh octa({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}},
              {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
    LodOptions o;
    o.levels = 3;
    o.base_res = 24;
    o.remesh = 2;
    // Silence is lifted before the assertions, so an ASSERT that returns early cannot leave the
    // log silenced for later tests.
    set_silenced(true);
    int runs = 0;
    // The runner is handed each proxy level's work and must call it; runs == 2 shows that level 0
    // never goes through it.
    std::vector<Mesh> chain = build_lod_chain(octa, o, [&](const std::function<void()>& level) {
        ++runs;
        level();
    });
    // chain[i] is built with lod_level_settings(o, i), so chain[2] must equal this direct build at
    // resolution 24 >> 1 = 12.
    const Mesh direct = build_proxy(octa.positions(), octa.indices(), lod_level_settings(o, 2));
    set_silenced(false);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(runs, 2);
    // Level 0 is the input mesh itself, not a rebuilt proxy.
    EXPECT_TRUE(std::equal(chain[0].indices().begin(), chain[0].indices().end(), octa.indices().begin(),
                           octa.indices().end()));
    EXPECT_TRUE(std::equal(chain[2].positions().begin(), chain[2].positions().end(),
                           direct.positions().begin(), direct.positions().end()));
    EXPECT_GE(chain[1].face_count(), chain[2].face_count());
    o.levels = 0;
    // With zero levels the chain is empty and does not even hold the input; this call uses the
    // overload without a runner.
    EXPECT_TRUE(build_lod_chain(octa, o).empty());
}

}  // namespace
}  // namespace corvane
