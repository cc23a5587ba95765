// The pipeline driver: derived quantities, silence, and degenerate input.
#include "core/proxy.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

TEST(ProxyQuantities, FromOffset) {
    struct Case {
        double offset, offset_cells, level_cells, band;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Negative and NaN offsets both give 0 offset cells, 1 level cell and a band of 2. Positive
    // offsets give offset cells equal to the offset and level cells of at least 1. The band is 2
    // for offsets 0.1 and 2, 2.6 for 2, 3.1 for 2.5, and 4 for both 3.4 and 10.
    for (const Case& c : {Case{0.1, 0.1, 1.0, 2.0}, Case{2.5, 2.5, 2.5, 3.1}, Case{10, 10, 10, 4.0},
                          Case{-3, 0, 1, 2.0}, Case{nan, 0, 1, 2.0}, Case{3.4, 3.4, 3.4, 4.0}, Case{2, 2, 2, 2.6}}) {
        ProxySettings s;
        s.offset = c.offset;
        ProxyQuantities q = proxy_quantities(s);
        EXPECT_EQ(q.offset_cells, c.offset_cells) << c.offset;
        EXPECT_EQ(q.level_cells, c.level_cells) << c.offset;
        // Values such as 3.1 and 2.6 are not exact in binary, so the band is compared within a
        // tiny tolerance, while the cell counts must match exactly.
        EXPECT_NEAR(q.band, c.band, 1e-15) << c.offset;
    }
}

// A closed octahedron with six unit-axis vertices and eight faces, small enough for quick full
// pipeline runs.
Mesh octahedron() {
    return Mesh({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}},
                {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
}

// Silences logging for one scope and turns it back on when the scope ends, even if an ASSERT
// leaves the test early. Later tests such as VoxelPath rely on logging being on.
struct QuietLogGuard {
    QuietLogGuard() { set_silenced(true); }
    ~QuietLogGuard() { set_silenced(false); }
};

TEST(BuildProxy, SilencedRunWritesNothingAndGivesTheSameMesh) {
    Mesh in = octahedron();
    ProxySettings s;
    s.voxel_res = 24;
    // The unsilenced run is captured first so its stderr can be compared with the silenced run's
    // stderr for the same input and settings.
    testing::internal::CaptureStderr();
    Mesh loud = build_proxy(in.positions(), in.indices(), s);
    std::string loud_log = testing::internal::GetCapturedStderr();

    set_silenced(true);
    testing::internal::CaptureStderr();
    Mesh quiet = build_proxy(in.positions(), in.indices(), s);
    std::string quiet_log = testing::internal::GetCapturedStderr();
    // Logging is turned back on by hand because this test does not use the guard.
    set_silenced(false);

    EXPECT_FALSE(loud_log.empty());
    EXPECT_EQ(quiet_log, "");
    ASSERT_GT(loud.face_count(), 0u);
    // The four-iterator form of std::equal also fails when the lengths differ, so vertex or face
    // counts cannot hide a mismatch.
    EXPECT_TRUE(std::equal(loud.positions().begin(), loud.positions().end(), quiet.positions().begin(),
                           quiet.positions().end()));
    EXPECT_TRUE(std::equal(loud.indices().begin(), loud.indices().end(), quiet.indices().begin(),
                           quiet.indices().end()));
}

// With triangles empty, the pipeline still ends by logging its summary line, here with zero
// counts.
TEST(BuildProxy, NoTrianglesGivesAnEmptyProxy) {
    std::vector<Vec3> p{{0, 0, 0}, {1, 1, 1}};
    testing::internal::CaptureStderr();
    Mesh out = build_proxy(p, {}, ProxySettings{});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.vertex_count(), 0u);
    EXPECT_EQ(out.face_count(), 0u);
    EXPECT_TRUE(log.ends_with("  proxy: 0 vertices, 0 faces\n")) << log;
}

TEST(DilationCount, RoundsHalvesAwayFromZeroAndTakesNegativesAsZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Halves round away from zero: 0.5 gives 1 and 2.5 gives 3. Negatives and NaN give 0. Values
    // beyond the range, such as 1e30 and infinity, saturate at the largest uint64.
    const std::pair<double, std::uint64_t> cases[] = {{0.1, 0}, {0.5, 1}, {1.4, 1},    {2.5, 3},  {-0.5, 0},
                                                      {-3, 0},  {nan, 0}, {1e30, max}, {inf, max}};
    for (const auto& [offset, count] : cases) EXPECT_EQ(dilation_count(offset), count) << offset;
}

// The box [0, 4]^3 as twelve triangles.
Mesh box4() {
    return Mesh({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {4, 4, 0}, {0, 0, 4}, {4, 0, 4}, {0, 4, 4}, {4, 4, 4}},
                {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                 {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}});
}

// The names of the stages a log opens, in order, and its last line.
std::vector<std::string> stage_names(const std::string& log, std::string& last_line) {
    // Only complete lines ending in a newline are examined, so a trailing partial line is never
    // recorded as last_line.
    std::vector<std::string> names;
    std::size_t at = 0;
    const std::string open = ": starting (";
    while (true) {
        const std::size_t end = log.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = log.substr(at, end - at);
        const std::size_t colon = line.find(open);
        // A stage line is indented by two spaces, contains ": starting (" and has no carriage
        // return. For example, "  voxelize: starting (...)" yields "voxelize".
        if (line.starts_with("  ") && colon != std::string::npos && line.find('\r') == std::string::npos) {
            names.push_back(line.substr(2, colon - 2));
        }
        last_line = line;
        at = end + 1;
    }
    return names;
}

TEST(VoxelPath, StagesFollowTheOffsetAndProject) {
    // The stage list is read from stderr, so logging must not have been left silenced by an
    // earlier test.
    ASSERT_FALSE(is_silenced());
    struct Case {
        double offset, project;
        std::uint64_t res;
        std::vector<std::string> stages;
    };
    auto with = [](std::vector<std::string> tail) {
        std::vector<std::string> all = {"voxelize", "flood-fill exterior"};
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // The voxel size is 4 divided by res. At res 64 it is 0.0625, so 2 voxels is 0.1250 world. At
    // res 16 it is 0.25, so project 1.005 gives 0.25125, printed as 0.2512. Offset -3 with project
    // 0 has neither a dilate stage nor a shrink-fit stage.
    const Case cases[] = {
        // The default offset rounds to no dilation; 4 / 80 = 0.05 world per voxel.
        {0.1, 2, 80, with({"marching cubes", "Taubin smooth", "shrink-fit (2.00 voxels = 0.1000 world)"})},
        {2.5, 2, 64,
         with({"dilate (\u00d73)", "marching cubes", "Taubin smooth", "shrink-fit (2.00 voxels = 0.1250 world)"})},
        {-3, 0, 64, with({"marching cubes", "Taubin smooth"})},
        {0.5, 1.005, 16,
         with({"dilate (\u00d71)", "marching cubes", "Taubin smooth", "shrink-fit (1.00 voxels = 0.2512 world)"})},
    };
    for (const Case& c : cases) {
        ProxySettings s;
        s.use_sdf = false;
        s.offset = c.offset;
        s.project = c.project;
        s.voxel_res = c.res;
        const Mesh in = box4();
        testing::internal::CaptureStderr();
        const Mesh out = build_proxy(in.positions(), in.indices(), s);
        std::string last;
        EXPECT_EQ(stage_names(testing::internal::GetCapturedStderr(), last), c.stages) << c.offset;
        // The last complete log line must be the summary, and its counts must agree with the
        // returned mesh.
        EXPECT_EQ(last, fmt::format("  proxy: {} vertices, {} faces", out.vertex_count(), out.face_count()));
        EXPECT_GT(out.face_count(), 0u);
    }
}

// Every undirected edge is used by exactly two triangles, once in each direction.
void expect_closed(const Mesh& m) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    for (const Triangle& t : m.indices()) {
        for (int c = 0; c < 3; ++c) ++directed[{t[c], t[(c + 1) % 3]}];
    }
    // Each directed edge is used exactly once and its reverse is present. Together these mean
    // every undirected edge has exactly two faces with opposite windings.
    for (const auto& [edge, uses] : directed) {
        ASSERT_EQ(uses, 1) << edge.first << "-" << edge.second;
        ASSERT_EQ(directed.count({edge.second, edge.first}), 1u) << edge.first << "-" << edge.second;
    }
}

TEST(VoxelPath, DilatedSolidStaysClosedAndSitsHalfAVoxelOutsideItsLastLayer) {
    QuietLogGuard quiet;
    // Unsmoothed and unfitted, the proxy shows the grid: vertices on grid-edge midpoints, and the
    // box grown by `count` voxels plus half a voxel to the midpoints outside its last solid layer.
    // The grid's margin grows with the count; with a fixed margin of two cells the solid would
    // reach the grid's border and the proxy would stay open there.
    for (double offset : {0.1, 1.0, 2.5, 6.0}) {
        SCOPED_TRACE(offset);
        ProxySettings s;
        s.use_sdf = false;
        s.offset = offset;
        s.smooth = 0;
        s.project = 0;
        s.voxel_res = 16;
        const Mesh in = box4();
        const Mesh out = build_proxy(in.positions(), in.indices(), s);
        expect_closed(out);
        const double voxel = 0.25;
        // For example, offset 2.5 gives a count of 3, so reach = 3.5 × 0.25 = 0.875 and the bounds
        // are -0.875 and 4.875.
        const double reach = (static_cast<double>(dilation_count(offset)) + 0.5) * voxel;
        Vec3 lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        for (const Vec3& p : out.positions()) {
            int halves = 0;
            for (std::size_t a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
                // The voxel size 0.25 is a power of two, so dividing by it is exact. That allows
                // an exact test for integer or half-integer positions in voxel units.
                const double q = p[a] / voxel;
                halves += q != std::floor(q);
                EXPECT_TRUE(q == std::floor(q) || q - std::floor(q) == 0.5) << p[a];
            }
            // A vertex on a grid-edge midpoint has exactly one coordinate halfway between grid
            // planes and two coordinates on grid planes.
            EXPECT_EQ(halves, 1);
        }
        // Multiples of 0.25 are exact, so the extent is compared with plain equality.
        EXPECT_EQ(lo, (Vec3{-reach, -reach, -reach}));
        EXPECT_EQ(hi, (Vec3{4 + reach, 4 + reach, 4 + reach}));
    }
}

// Two overlapping parts of different shapes, so that every stage has uneven work.
Mesh two_parts() {
    const Mesh a = octahedron(), b = box4();
    std::vector<Vec3> p(a.positions().begin(), a.positions().end());
    std::vector<Triangle> t(a.indices().begin(), a.indices().end());
    // The box [0, 4]^3 is scaled to [0, 1.6]^3 and shifted so that it overlaps the octahedron.
    for (const Vec3& v : b.positions()) p.push_back(v * 0.4 + Vec3{0.3, -0.5, 0.2});
    // The box's indices are shifted past the octahedron's six vertices.
    for (const Triangle& f : b.indices()) t.push_back({f[0] + 6, f[1] + 6, f[2] + 6});
    return Mesh(std::move(p), std::move(t));
}

TEST(VoxelPath, CloseIsIgnoredAndOneWorkerGivesTheSameMesh) {
    QuietLogGuard quiet;
    const Mesh in = two_parts();
    // With use_sdf false, the close setting is expected to have no effect. Run(7) must therefore
    // match run(1), just as one worker must match many.
    auto run = [&](std::uint64_t close) {
        ProxySettings s;
        s.use_sdf = false;
        s.offset = 1.2;
        s.voxel_res = 40;
        s.close = close;
        return build_proxy(in.positions(), in.indices(), s);
    };
    // with_many_workers passes the lambda's Mesh back out, so each run's result can be compared
    // afterwards.
    const Mesh all = test::with_many_workers([&] { return run(1); });
    ASSERT_GT(all.face_count(), 100u);
    const Mesh one = test::with_one_worker([&] { return run(1); });
    const Mesh other_close = run(7);
    for (const Mesh* m : {&std::as_const(one), &other_close}) {
        EXPECT_TRUE(std::equal(all.positions().begin(), all.positions().end(), m->positions().begin(),
                               m->positions().end()));
        EXPECT_TRUE(std::equal(all.indices().begin(), all.indices().end(), m->indices().begin(),
                               m->indices().end()));
    }
}

}  // namespace
}  // namespace corvane
