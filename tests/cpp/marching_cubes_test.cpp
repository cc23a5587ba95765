// Tests for marching cubes: the case tables, single-cube geometry and winding, closed output on
// random grids, and equality with a plain slab-and-merge extraction at any thread count.
#include "core/marching_cubes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/marching_cubes_tables.hpp"
#include "core/sdf/sparse_volume.hpp"
#include "marching_cubes_reference.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

using detail::kMcEdgeTable;
using detail::kMcTriangleTable;
using reference::kCorner;
using reference::kEdge;

// Silences the stage log for the tests that run many extractions.
class QuietLog {
public:
    QuietLog() : was_(is_silenced()) { set_silenced(true); }
    ~QuietLog() { set_silenced(was_); }

private:
    bool was_;
};

std::vector<int> row_edges(unsigned c) {
    std::vector<int> row;
    for (int t = 0; t < 16 && kMcTriangleTable[c][t] != -1; ++t) row.push_back(kMcTriangleTable[c][t]);
    return row;
}

TEST(MarchingCubesTables, MatchTheShippedJson) {
    std::ifstream in(std::string(CORVANE_TEST_DATA) + "/marching_cubes.json");
    ASSERT_TRUE(in.good());
    const nlohmann::json data = nlohmann::json::parse(in);
    ASSERT_EQ(data["edge_table"].size(), 256u);
    ASSERT_EQ(data["triangle_table"].size(), 256u);
    for (unsigned c = 0; c < 256; ++c) {
        EXPECT_EQ(kMcEdgeTable[c], data["edge_table"][c].get<int>()) << "case " << c;
        EXPECT_EQ(row_edges(c), data["triangle_table"][c].get<std::vector<int>>()) << "case " << c;
        // Rows are -1 terminated and padded.
        for (std::size_t t = row_edges(c).size(); t < 16; ++t) EXPECT_EQ(kMcTriangleTable[c][t], -1);
    }
}

TEST(MarchingCubesTables, FollowTheCornerRules) {
    const unsigned first_entries[8] = {0x000, 0x109, 0x203, 0x30A, 0x406, 0x50F, 0x605, 0x70C};
    for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(kMcEdgeTable[c], first_entries[c]);

    std::map<std::size_t, int> rows_by_triangles;
    std::size_t total = 0;
    for (unsigned c = 0; c < 256; ++c) {
        unsigned crossing = 0, used = 0;
        for (int e = 0; e < 12; ++e) {
            if (((c >> kEdge[e][0]) & 1u) != ((c >> kEdge[e][1]) & 1u)) crossing |= 1u << e;
        }
        EXPECT_EQ(kMcEdgeTable[c], crossing) << "case " << c;
        const std::vector<int> row = row_edges(c);
        ASSERT_EQ(row.size() % 3, 0u) << "case " << c;
        for (int e : row) used |= 1u << e;
        EXPECT_EQ(used, crossing) << "case " << c;
        ++rows_by_triangles[row.size() / 3];
        total += row.size() / 3;
    }
    EXPECT_EQ(rows_by_triangles,
              (std::map<std::size_t, int>{{0, 2}, {1, 16}, {2, 50}, {3, 80}, {4, 76}, {5, 32}}));
    EXPECT_EQ(total, 820u);

    const std::map<unsigned, std::vector<int>> quoted = {
        {0, {}},
        {1, {0, 8, 3}},
        {2, {0, 1, 9}},
        {3, {1, 8, 3, 9, 8, 1}},
        {7, {2, 8, 3, 2, 10, 8, 10, 9, 8}},
        {8, {3, 11, 2}},
        {11, {1, 11, 2, 1, 9, 11, 9, 8, 11}},
        {15, {9, 8, 10, 10, 8, 11}},
        {16, {4, 7, 8}},
        {19, {4, 1, 9, 4, 7, 1, 7, 3, 1}},
        {128, {7, 6, 11}},
        {240, {9, 10, 8, 10, 11, 8}},
        {250, {2, 3, 8, 2, 8, 10, 0, 1, 8, 1, 10, 8}},
        {251, {1, 10, 2}},
        {254, {0, 3, 8}},
        {255, {}},
    };
    for (const auto& [c, row] : quoted) EXPECT_EQ(row_edges(c), row) << "case " << c;
}

DistanceVolume make_volume(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, float fill) {
    DistanceVolume v;
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    v.origin = {-1.0, 2.0, 0.5};
    v.cell = 0.25;
    v.values.assign(nx * ny * nz, fill);
    return v;
}

// A 2x2x2 volume whose corner values are given in corner order.
DistanceVolume single_cube(const std::array<float, 8>& corner_values) {
    DistanceVolume v = make_volume(2, 2, 2, 0.0f);
    for (int c = 0; c < 8; ++c)
        v.values[v.index(kCorner[c][0], kCorner[c][1], kCorner[c][2])] = corner_values[c];
    return v;
}

Vec3 sample_position(const DistanceVolume& v, int corner) {
    return v.origin +
           v.cell * Vec3{kCorner[corner][0] + 0.5, kCorner[corner][1] + 0.5, kCorner[corner][2] + 0.5};
}

// Distance of a vertex from corner 0's sample, in cells.
double cells_from_corner0(const DistanceVolume& v, Vec3 p) {
    return length(p - sample_position(v, 0)) / v.cell;
}

TEST(MarchingCubes, SingleCornerBelowGivesOneOutwardTriangle) {
    const DistanceVolume v = single_cube({-1, 1, 1, 1, 1, 1, 1, 1});
    const Mesh m = marching_cubes_volume(v, 0.0);
    ASSERT_EQ(m.vertex_count(), 3u);
    ASSERT_EQ(m.face_count(), 1u);
    // Vertices appear in edge order 0, 3, 8 (each at its edge midpoint); the triangle is (e0, e3, e8).
    const int edges[3] = {0, 3, 8};
    for (int n = 0; n < 3; ++n) {
        const Vec3 a = sample_position(v, kEdge[edges[n]][0]), b = sample_position(v, kEdge[edges[n]][1]);
        EXPECT_EQ(m.positions()[n], 0.5 * (a + b)) << "edge " << edges[n];
    }
    EXPECT_EQ(m.indices()[0], (Triangle{0, 1, 2}));
    const Vec3 p0 = m.positions()[0], p1 = m.positions()[1], p2 = m.positions()[2];
    const Vec3 normal = cross(p1 - p0, p2 - p0);
    EXPECT_GT(dot(normal, p0 - sample_position(v, 0)), 0.0);
}

TEST(MarchingCubes, VoxelSingleSolidCornerUsesEdgeMidpoints) {
    VoxelGrid g;
    g.nx = g.ny = g.nz = 2;
    g.origin = {1.0, -2.0, 3.0};
    g.voxel = 0.5;
    g.occupancy.assign(8, CellClass::Outside);
    g.occupancy[0] = CellClass::Surface;
    const Mesh m = marching_cubes_voxels(g);
    ASSERT_EQ(m.face_count(), 1u);
    const std::vector<Vec3> expected = {{1.25, -2.0, 3.0}, {1.0, -1.75, 3.0}, {1.0, -2.0, 3.25}};
    EXPECT_EQ(std::vector<Vec3>(m.positions().begin(), m.positions().end()), expected);
    EXPECT_EQ(m.indices()[0], (Triangle{0, 1, 2}));
    // Unknown and Outside corners are not solid; Inside is.
    for (CellClass c : {CellClass::Unknown, CellClass::Outside, CellClass::Inside}) {
        g.occupancy[0] = c;
        EXPECT_EQ(marching_cubes_voxels(g).face_count(), c == CellClass::Inside ? 1u : 0u);
    }
}

TEST(MarchingCubes, ValueAtTheLevelIsNotBelowIt) {
    // 0.7f lies below 0.7 as a double but equals it once the level is taken to f32.
    EXPECT_EQ(marching_cubes_volume(single_cube({0.7f, 1, 1, 1, 1, 1, 1, 1}), 0.7).face_count(), 0u);
    EXPECT_EQ(marching_cubes_volume(make_volume(3, 3, 3, 0.0f), 0.0).face_count(), 0u);
    EXPECT_EQ(marching_cubes_volume(single_cube({std::nextafter(0.7f, 0.0f), 1, 1, 1, 1, 1, 1, 1}), 0.7)
                  .face_count(),
              1u);
}

TEST(MarchingCubes, InterpolationIsClampedAndFlatEdgesUseTheMidpoint) {
    struct Case {
        float below, above;
        double t;
    };
    const Case cases[] = {
        {-1.0f, 3.0f, 0.25},  // plain interpolation
        {-1e-6f, 1000.0f,
         0.01},  // on edges 0 and 8 t near 0 is raised; on edge 3 (run 3 -> 0) t near 1 is lowered
        {-1000.0f, 1e-6f, 0.99},
        {-1e-11f, 0.0f, 0.5},  // |delta| <= 1e-10: midpoint
    };
    for (const Case& c : cases) {
        const DistanceVolume v =
            single_cube({c.below, c.above, c.above, c.above, c.above, c.above, c.above, c.above});
        const Mesh m = marching_cubes_volume(v, 0.0);
        ASSERT_EQ(m.vertex_count(), 3u) << c.below << " " << c.above;
        for (const Vec3& p : m.positions()) EXPECT_NEAR(cells_from_corner0(v, p), c.t, 1e-12);
    }
}

TEST(MarchingCubes, GridsOneCellThickAreEmptyWithoutAStage) {
    ASSERT_FALSE(is_silenced());
    const std::array<std::array<std::uint64_t, 3>, 4> shapes = {{{1, 4, 4}, {4, 1, 4}, {4, 4, 1}, {0, 0, 0}}};
    for (const auto& s : shapes) {
        DistanceVolume v = make_volume(s[0], s[1], s[2], -1.0f);
        VoxelGrid g;
        g.nx = s[0];
        g.ny = s[1];
        g.nz = s[2];
        g.occupancy.assign(s[0] * s[1] * s[2], CellClass::Inside);
        testing::internal::CaptureStderr();
        const Mesh a = marching_cubes_volume(v, 0.0);
        const Mesh b = marching_cubes_voxels(g);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(a.vertex_count() + a.face_count() + b.vertex_count() + b.face_count(), 0u);
    }
    testing::internal::CaptureStderr();
    (void)marching_cubes_volume(make_volume(2, 2, 2, 1.0f), 0.0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("  marching cubes: starting (0 items)\n", 0), 0u) << log;
    EXPECT_NE(log.find("marching cubes", 10), std::string::npos) << "no closing line: " << log;
}

// Every undirected edge is used by exactly two triangles, once in each direction, and no triangle
// repeats a vertex. Returns the enclosed signed volume.
double expect_closed_and_oriented(const Mesh& m) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    double volume = 0.0;
    for (const Triangle& t : m.indices()) {
        EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[2] != t[0]);
        for (int c = 0; c < 3; ++c) ++directed[{t[c], t[(c + 1) % 3]}];
        const Vec3 a = m.positions()[t[0]], b = m.positions()[t[1]], c = m.positions()[t[2]];
        volume += dot(a, cross(b, c)) / 6.0;
    }
    for (const auto& [edge, n] : directed) {
        EXPECT_EQ(n, 1) << edge.first << "->" << edge.second;
        auto back = directed.find({edge.second, edge.first});
        EXPECT_TRUE(back != directed.end() && back->second == 1) << edge.first << "->" << edge.second;
    }
    std::vector<Vec3> sorted(m.positions().begin(), m.positions().end());
    std::sort(sorted.begin(), sorted.end(),
              [](Vec3 a, Vec3 b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate vertex";
    return volume;
}

bool on_border(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t nx, std::uint64_t ny,
               std::uint64_t nz) {
    return x == 0 || y == 0 || z == 0 || x + 1 == nx || y + 1 == ny || z + 1 == nz;
}

// Random fields: border samples above the level (so the surface closes), interior values drawn
// from a mix of exact ties with the level, near-ties and ordinary values.
DistanceVolume random_volume(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, std::mt19937& rng,
                             bool closed_border = true) {
    DistanceVolume v = make_volume(nx, ny, nz, 1.0f);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 5);
    for (std::uint64_t z = 0; z < nz; ++z)
        for (std::uint64_t y = 0; y < ny; ++y)
            for (std::uint64_t x = 0; x < nx; ++x) {
                if (closed_border && on_border(x, y, z, nx, ny, nz)) continue;
                const int p = pick(rng);
                float value = uniform(rng);
                if (p == 0) value = 0.25f;  // the level exactly
                if (p == 1) value = 0.25f + 1e-12f * uniform(rng);
                v.values[v.index(x, y, z)] = value;
            }
    return v;
}

VoxelGrid random_voxels(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, std::mt19937& rng) {
    VoxelGrid g;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    g.origin = {0.5, -0.25, 2.0};
    g.voxel = 0.125;
    g.occupancy.assign(nx * ny * nz, CellClass::Outside);
    std::uniform_int_distribution<int> cls(0, 3);
    for (std::uint64_t z = 1; z + 1 < nz; ++z)
        for (std::uint64_t y = 1; y + 1 < ny; ++y)
            for (std::uint64_t x = 1; x + 1 < nx; ++x)
                g.occupancy[x + nx * (y + ny * z)] = CellClass(cls(rng));
    return g;
}

const std::array<std::array<std::uint64_t, 3>, 6> kShapes = {
    {{2, 2, 2}, {3, 3, 3}, {4, 7, 5}, {9, 4, 6}, {12, 11, 13}, {17, 6, 21}}};

TEST(MarchingCubes, RandomGridsGiveClosedOutwardSurfaces) {
    QuietLog quiet;
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4; ++round) {
        for (const auto& s : kShapes) {
            SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << "x" << s[2] << " round " << round);
            const Mesh a = marching_cubes_volume(random_volume(s[0], s[1], s[2], rng), 0.25);
            if (a.face_count() > 0) {
                EXPECT_GT(expect_closed_and_oriented(a), 0.0);
            }
            const VoxelGrid g = random_voxels(s[0], s[1], s[2], rng);
            const Mesh b = marching_cubes_voxels(g);
            if (b.face_count() > 0) {
                EXPECT_GT(expect_closed_and_oriented(b), 0.0);
            }
            // Voxel vertices sit on grid-edge midpoints: exactly one coordinate is a half.
            for (const Vec3& p : b.positions()) {
                int halves = 0;
                for (int c = 0; c < 3; ++c) {
                    const double q = (p[c] - g.origin[c]) / g.voxel;
                    EXPECT_TRUE(q == std::floor(q) || q - std::floor(q) == 0.5);
                    halves += q != std::floor(q);
                }
                EXPECT_EQ(halves, 1);
            }
        }
    }
}

void expect_same_mesh(const Mesh& got, const Mesh& want) {
    ASSERT_EQ(got.vertex_count(), want.vertex_count());
    ASSERT_EQ(got.face_count(), want.face_count());
    for (std::size_t v = 0; v < got.vertex_count(); ++v) {
        // Bitwise equality, not a tolerance: the merge must reproduce the first-appearance positions.
        ASSERT_EQ(got.positions()[v], want.positions()[v]) << "vertex " << v;
    }
    for (std::size_t t = 0; t < got.face_count(); ++t)
        ASSERT_EQ(got.indices()[t], want.indices()[t]) << "face " << t;
}

TEST(MarchingCubes, MatchesPlainSlabMergeOnRandomGrids) {
    QuietLog quiet;
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        for (const auto& s : kShapes) {
            SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << "x" << s[2] << " round " << round);
            const DistanceVolume v = random_volume(s[0], s[1], s[2], rng);
            expect_same_mesh(marching_cubes_volume(v, 0.25), reference::volume(v, 0.25));
            // Solid touching the grid border leaves the surface open there; both must still agree.
            const DistanceVolume open = random_volume(s[0], s[1], s[2], rng, false);
            expect_same_mesh(marching_cubes_volume(open, 0.25), reference::volume(open, 0.25));
            const VoxelGrid g = random_voxels(s[0], s[1], s[2], rng);
            expect_same_mesh(marching_cubes_voxels(g), reference::voxels(g));
        }
    }
}

// Signed distance to a torus around the z axis, sampled at cell centres.
DistanceVolume torus_volume(std::uint64_t n) {
    DistanceVolume v = make_volume(n, n + 3, n + 5, 0.0f);
    v.origin = {-1.5, -1.6, -1.7};
    v.cell = 3.0 / static_cast<double>(n);
    for (std::uint64_t z = 0; z < v.nz; ++z)
        for (std::uint64_t y = 0; y < v.ny; ++y)
            for (std::uint64_t x = 0; x < v.nx; ++x) {
                const Vec3 p = v.origin + v.cell * Vec3{x + 0.5, y + 0.5, z + 0.5};
                const double ring = std::hypot(p.x, p.y) - 1.0;
                v.values[v.index(x, y, z)] = static_cast<float>(std::hypot(ring, p.z) - 0.4);
            }
    return v;
}

TEST(MarchingCubes, OutputDoesNotDependOnThreadCount) {
    QuietLog quiet;
    const DistanceVolume v = torus_volume(48);
    const Mesh parallel = test::with_many_workers([&] { return marching_cubes_volume(v, 0.01); });
    const Mesh serial = test::with_one_worker([&] { return marching_cubes_volume(v, 0.01); });
    ASSERT_GT(parallel.face_count(), 1000u);
    expect_same_mesh(parallel, serial);
    expect_same_mesh(parallel, reference::volume(v, 0.01));
    EXPECT_GT(expect_closed_and_oriented(parallel), 0.0);
}

// The sparse layout of a dense volume: bricks whose cells all hold `inside` or all `outside`
// become uniform, every other brick is stored.
SparseVolume sparse_copy(const DistanceVolume& d, float inside, float outside) {
    SparseVolume s;
    static_cast<VolumeFrame&>(s) = static_cast<const VolumeFrame&>(d);
    s.bx = (d.nx + kBrickEdge - 1) / kBrickEdge;
    s.by = (d.ny + kBrickEdge - 1) / kBrickEdge;
    s.bz = (d.nz + kBrickEdge - 1) / kBrickEdge;
    s.uniform_value[static_cast<std::size_t>(CellClass::Inside)] = inside;
    s.uniform_value[static_cast<std::size_t>(CellClass::Outside)] = outside;
    s.slots.assign(s.brick_count(), kUniformBrick);
    s.uniform.assign(s.brick_count(), CellClass::Outside);
    for (std::uint64_t b = 0; b < s.brick_count(); ++b) {
        const std::uint64_t x0 = kBrickEdge * (b % s.bx), y0 = kBrickEdge * (b / s.bx % s.by),
                            z0 = kBrickEdge * (b / s.bx / s.by);
        auto each_cell = [&](auto&& f) {
            for (std::uint64_t z = z0; z < std::min(z0 + kBrickEdge, d.nz); ++z)
                for (std::uint64_t y = y0; y < std::min(y0 + kBrickEdge, d.ny); ++y)
                    for (std::uint64_t x = x0; x < std::min(x0 + kBrickEdge, d.nx); ++x) f(x, y, z);
        };
        bool all_in = true, all_out = true;
        each_cell([&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
            const float v = d.values[d.index(x, y, z)];
            all_in = all_in && v == inside;
            all_out = all_out && v == outside;
        });
        if (all_in || all_out) {
            s.uniform[b] = all_in ? CellClass::Inside : CellClass::Outside;
            continue;
        }
        s.slots[b] = s.bricks.grow(1);
        // Cells past the grid's end hold values that would cross the level, which must not show.
        std::fill(std::begin(s.bricks[s.slots[b]].values), std::end(s.bricks[s.slots[b]].values), -7.0f);
        each_cell([&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
            s.bricks[s.slots[b]].values[SparseVolume::local(x, y, z)] = d.values[d.index(x, y, z)];
        });
    }
    return s;
}

// The sparse volume packs its states a brick at a time and skips uniform bricks: it must give
// the dense volume's mesh bit for bit, with crossings between two uniform bricks, on the faces of
// partial bricks at the grid's end, at samples exactly on the level and at NaN and infinite
// samples, for any worker count.
TEST(MarchingCubes, SparseLayoutGivesTheDenseMesh) {
    QuietLog quiet;
    std::mt19937 rng(99);
    const float inside = -2.0f, outside = 3.0f;
    const std::array<std::array<std::uint64_t, 3>, 4> shapes = {
        {{13, 21, 19}, {17, 9, 42}, {40, 24, 33}, {8, 16, 24}}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape[0] << "x" << shape[1] << "x" << shape[2]);
        DistanceVolume d = make_volume(shape[0], shape[1], shape[2], outside);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::uniform_int_distribution<int> pick(0, 9);
        for (std::uint64_t z = 0; z < d.nz; ++z)
            for (std::uint64_t y = 0; y < d.ny; ++y)
                for (std::uint64_t x = 0; x < d.nx; ++x) {
                    float& v = d.values[d.index(x, y, z)];
                    // A solid block of whole bricks whose faces meet uniform outside bricks.
                    if (x >= 8 && x < 16 && y >= 8 && y < 16 && z >= 8 && z < 24) v = inside;
                    // Scattered noise in the first brick layer and the grid's last cells.
                    if (z < 8 || x + 3 >= d.nx || y + 2 >= d.ny || z + 4 >= d.nz) {
                        const int p = pick(rng);
                        if (p < 4) v = uniform(rng);
                        if (p == 4) v = 0.25f;  // the level exactly
                        if (p == 5) v = std::numeric_limits<float>::quiet_NaN();
                        if (p == 6) v = -std::numeric_limits<float>::infinity();
                    }
                }
        const SparseVolume s = sparse_copy(d, inside, outside);
        ASSERT_GT(s.bricks.size(), 0u);
        const Mesh want = marching_cubes_volume(d, 0.25);
        ASSERT_GT(want.face_count(), 0u);
        expect_same_mesh(test::with_many_workers([&] { return marching_cubes_volume(s, 0.25); }), want);
        expect_same_mesh(test::with_one_worker([&] { return marching_cubes_volume(s, 0.25); }), want);
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// On a flat grid the per-task slice tables outweigh the rest of the volume; the memory checks
// must see them (the issue: extent (1, 1, 0) at voxel_res 8192 was killed instead of failing).
TEST(MarchingCubesMemory, ScratchCountsTheSliceTablesOfEveryConcurrentTask) {
    const std::uint64_t face = 8202ull * 8202ull;
    const std::uint64_t scratch = marching_cubes_scratch_bytes(8202, 8202, 11);
    EXPECT_GE(scratch, 8 * face);
    EXPECT_LE(scratch, 8 * face * 10 + face * 11);  // ten slabs: at most ten tasks
    EXPECT_EQ(marching_cubes_scratch_bytes(1, 8202, 8202), 0u);
    // A cube grid's tables stay small beside its volume.
    EXPECT_LT(marching_cubes_scratch_bytes(1024, 1024, 1024), 1024ull * 1024 * 1024);
}

}  // namespace
}  // namespace corvane
