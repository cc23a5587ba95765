// The pipeline driver: derived quantities, silence, and degenerate input.
#include "core/proxy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace corvane {
namespace {

TEST(ProxyQuantities, FromOffset) {
    struct Case {
        double offset, offset_cells, level_cells, band;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{0.1, 0.1, 1.0, 2.0}, Case{2.5, 2.5, 2.5, 3.1}, Case{10, 10, 10, 4.0},
                          Case{-3, 0, 1, 2.0}, Case{nan, 0, 1, 2.0}, Case{3.4, 3.4, 3.4, 4.0}, Case{2, 2, 2, 2.6}}) {
        ProxySettings s;
        s.offset = c.offset;
        ProxyQuantities q = proxy_quantities(s);
        EXPECT_EQ(q.offset_cells, c.offset_cells) << c.offset;
        EXPECT_EQ(q.level_cells, c.level_cells) << c.offset;
        EXPECT_NEAR(q.band, c.band, 1e-15) << c.offset;
    }
}

Mesh octahedron() {
    return Mesh({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}},
                {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
}

TEST(BuildProxy, SilencedRunWritesNothingAndGivesTheSameMesh) {
    Mesh in = octahedron();
    ProxySettings s;
    s.voxel_res = 24;
    testing::internal::CaptureStderr();
    Mesh loud = build_proxy(in.positions(), in.indices(), s);
    std::string loud_log = testing::internal::GetCapturedStderr();

    set_silenced(true);
    testing::internal::CaptureStderr();
    Mesh quiet = build_proxy(in.positions(), in.indices(), s);
    std::string quiet_log = testing::internal::GetCapturedStderr();
    set_silenced(false);

    EXPECT_FALSE(loud_log.empty());
    EXPECT_EQ(quiet_log, "");
    ASSERT_GT(loud.face_count(), 0u);
    EXPECT_TRUE(std::equal(loud.positions().begin(), loud.positions().end(), quiet.positions().begin(),
                           quiet.positions().end()));
    EXPECT_TRUE(std::equal(loud.indices().begin(), loud.indices().end(), quiet.indices().begin(),
                           quiet.indices().end()));
}

TEST(BuildProxy, NoTrianglesGivesAnEmptyProxy) {
    std::vector<Vec3> p{{0, 0, 0}, {1, 1, 1}};
    testing::internal::CaptureStderr();
    Mesh out = build_proxy(p, {}, ProxySettings{});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.vertex_count(), 0u);
    EXPECT_EQ(out.face_count(), 0u);
    EXPECT_TRUE(log.ends_with("  proxy: 0 vertices, 0 faces\n")) << log;
}

}  // namespace
}  // namespace corvane
