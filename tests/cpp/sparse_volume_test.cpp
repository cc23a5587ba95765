// The sparse volume against the dense reference: cell records, far-field values, and whole
// proxies bit for bit on the sample meshes.
#include "core/sdf/sparse_volume.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/lod.hpp"
#include "core/log.hpp"
#include "core/proxy.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/far_field.hpp"
#include "io/mesh_io.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

struct QuietLog {
    QuietLog() { set_silenced(true); }
    ~QuietLog() { set_silenced(false); }
};

const Mesh& sample(const std::string& name) {
    static std::map<std::string, Mesh> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        auto loaded = io::load_mesh(std::string(CORVANE_TEST_DATA) + "/" + name, false);
        if (!loaded) throw std::runtime_error("cannot read " + name);
        it = cache.emplace(name, std::move(loaded->mesh)).first;
    }
    return it->second;
}

// Two boxes, one inside the other's gap and one open box: sealing, peeling and an enclosed
// cavity in a grid small enough to cross brick borders everywhere.
Mesh nested_boxes() {
    std::vector<Vec3> p;
    std::vector<Triangle> t;
    auto box = [&](Vec3 lo, Vec3 hi, bool open) {
        const std::uint32_t b = static_cast<std::uint32_t>(p.size());
        for (int c = 0; c < 8; ++c)
            p.push_back({c & 1 ? hi.x : lo.x, c & 2 ? hi.y : lo.y, c & 4 ? hi.z : lo.z});
        const std::uint32_t f[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                       {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        for (int q = open ? 1 : 0; q < 6; ++q) {
            t.push_back({b + f[q][0], b + f[q][1], b + f[q][2]});
            t.push_back({b + f[q][0], b + f[q][2], b + f[q][3]});
        }
    };
    box({0, 0, 0}, {1, 1, 1}, false);
    box({0.3, 0.3, 0.3}, {0.7, 0.7, 0.7}, false);
    box({1.3, 0.1, 0.2}, {1.9, 0.8, 0.6}, true);
    return Mesh(std::move(p), std::move(t));
}

// Same bits, with NaN equal to NaN.
bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Every cell of the sparse volume reads like the dense one: classes and nearest triangles
// everywhere, field values everywhere before the far field and, after it, everywhere within
// `reach` (world units) of the level; beyond it a value may instead read as a bound at least
// `reach` out that the dense value lies beyond.
void expect_same_volume(const DistanceVolume& d, const SparseVolume& s, const std::string& what,
                        double reach = std::numeric_limits<double>::infinity()) {
    ASSERT_EQ(d.nx, s.nx) << what;
    ASSERT_EQ(d.ny, s.ny) << what;
    ASSERT_EQ(d.nz, s.nz) << what;
    ASSERT_EQ(d.origin.x, s.origin.x) << what;
    ASSERT_EQ(d.cell, s.cell) << what;
    const float bound = static_cast<float>(reach), hd = static_cast<float>(d.half_diagonal);
    std::uint64_t mismatches = 0;
    for (std::uint64_t k = 0; k < d.nz; ++k)
        for (std::uint64_t j = 0; j < d.ny; ++j)
            for (std::uint64_t i = 0; i < d.nx; ++i) {
                const std::uint64_t c = d.index(i, j, k);
                bool ok = d.classes[c] == s.cell_class(i, j, k) &&
                          d.nearest_triangle[c] == s.nearest_triangle(i, j, k) &&
                          same(d.band_distance[c], s.band_distance(i, j, k));
                const float dv = d.values[c], sv = s.value(i, j, k);
                if (!same(dv, sv)) {
                    ok = ok && s.far_field_done &&
                         (d.classes[c] == CellClass::Outside  ? sv >= bound && dv >= sv
                          : d.classes[c] == CellClass::Inside ? sv <= (hd + hd) - bound && dv <= sv
                                                              : false);
                }
                if (!ok && ++mismatches <= 3) {
                    ADD_FAILURE() << what << ": cell " << i << "," << j << "," << k << " class "
                                  << int(d.classes[c]) << "/" << int(s.cell_class(i, j, k)) << " value "
                                  << d.values[c] << "/" << s.value(i, j, k) << " triangle "
                                  << d.nearest_triangle[c] << "/" << s.nearest_triangle(i, j, k);
                }
            }
    EXPECT_EQ(mismatches, 0u) << what;
}

TEST(SparseVolume, ReadsLikeTheDenseVolume) {
    QuietLog quiet;
    // With `exact` the grid holds the level and the far field measures exact distances near it, as
    // the proxy driver has it above a level of one cell.
    struct Case {
        std::string mesh;
        std::uint64_t res, close;
        double band, level_cells;
        bool exact = false;
    };
    const Case cases[] = {{"", 24, 1, 2.0, 1.0},
                          {"", 37, 0, 2.0, 1.0},
                          {"", 40, 3, 2.6, 2.0},
                          {"", 30, 12, 4.0, 9.0},
                          {"spider.obj", 64, 1, 2.0, 1.0},
                          {"holes.obj", 64, 2, 3.1, 2.5},
                          {"fandisk.obj", 96, 1, 4.0, 12.0},
                          // Reach longer than the grid: every row and slice in every window.
                          {"", 24, 1, 2.0, 40.0},
                          {"", 30, 1, 4.0, 16.0, true},
                          {"holes.obj", 48, 1, 2.6, 2.0, true},
                          {"fandisk.obj", 64, 1, 4.0, 12.0, true}};
    const Mesh boxes = nested_boxes();
    for (const Case& c : cases) {
        const Mesh& m = c.mesh.empty() ? boxes : sample(c.mesh);
        const std::string what = fmt::format("{} res {} close {} level {}{}", c.mesh.empty() ? "boxes" : c.mesh,
                                             c.res, c.close, c.level_cells, c.exact ? " exact" : "");
        const double level = c.exact ? c.level_cells : 0.0;
        const InputSurface surface = c.exact ? InputSurface{m.positions(), m.indices()} : InputSurface{};
        const DistanceVolume d = build_distance_volume(m.positions(), m.indices(), c.res, c.band, c.close, level);
        DistanceVolume extended = d;
        extend_far_field(extended, c.level_cells * d.cell, surface);
        for (const double margin : {kExtractionFarMargin, kProjectionFarMargin}) {
            SparseVolume s = build_sparse_volume(m.positions(), m.indices(), c.res, c.band, c.close, level);
            expect_same_volume(d, s, what);
            extend_far_field(s, c.level_cells * s.cell, margin, surface);
            EXPECT_TRUE(s.far_field_done) << what;
            const double reach = c.exact ? std::max(margin, kExactFarMargin) : margin;
            expect_same_volume(extended, s, fmt::format("{} far field, margin {}", what, margin),
                               far_field_reach_cells(s, c.level_cells * s.cell, reach) * s.cell);
        }
    }
}

// A closed case (open quads for walls) holding a stack of plates that leave a gap at alternate
// ends: from the one hole in its lid the exterior winds down a corridor about a cell high, back and
// forth across every brick of the case, to the bottom.
Mesh serpentine_case(double length, double width, int plates) {
    std::vector<Vec3> p;
    std::vector<Triangle> t;
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        const std::uint32_t f = static_cast<std::uint32_t>(p.size());
        p.insert(p.end(), {a, b, c, d});
        t.push_back({f, f + 1, f + 2});
        t.push_back({f, f + 2, f + 3});
    };
    auto plate = [&](double x0, double x1, double z) {
        quad({x0, 0, z}, {x1, 0, z}, {x1, width, z}, {x0, width, z});
    };
    const double step = 3.0, height = step * (plates + 1);
    for (int k = 1; k <= plates; ++k) {
        if (k % 2 == 1) {
            plate(0, length - step, step * k);
        } else {
            plate(step, length, step * k);
        }
    }
    plate(0, length, 0);
    plate(0, length - 2 * step, height);  // the lid, with its hole above the first gap
    for (const double y : {0.0, width}) quad({0, y, 0}, {length, y, 0}, {length, y, height}, {0, y, height});
    for (const double x : {0.0, length}) quad({x, 0, 0}, {x, width, 0}, {x, width, height}, {x, 0, height});
    return Mesh(std::move(p), std::move(t));
}

TEST(SparseVolume, FloodWindsThroughANarrowCorridor) {
    QuietLog quiet;
    const double length = 60.5, width = 6.5;
    const int plates = 15;
    const Mesh m = serpentine_case(length, width, plates);
    // One cell per unit along the case's length.
    const std::uint64_t res = 61;
    for (const std::uint64_t close : {0, 1}) {
        const std::string what = fmt::format("serpentine close {}", close);
        DistanceVolume d = build_distance_volume(m.positions(), m.indices(), res, 2.0, close);
        auto build = [&] { return build_sparse_volume(m.positions(), m.indices(), res, 2.0, close); };
        const SparseVolume all = test::with_many_workers(build);
        expect_same_volume(d, all, what);
        const SparseVolume one = test::with_one_worker(build);
        expect_same_volume(d, one, what + ", 1 worker");
        // The corridor's far end, between the bottom and the lowest plate, is reached only along it;
        // sealing fills the corridor.
        auto cell = [&](double x, double a) { return static_cast<std::uint64_t>((x - a) / d.cell); };
        const CellClass deep = d.classes[d.index(cell(length / 2, d.origin.x), cell(width / 2, d.origin.y),
                                                 cell(1.5, d.origin.z))];
        if (close == 0) {
            EXPECT_EQ(deep, CellClass::Outside) << what;
        } else {
            EXPECT_NE(deep, CellClass::Outside) << what;
        }
    }
}

// Grids much longer along one axis than the others: the far field's windows then cover whole
// lines along the short axes, and along a long z axis its slices wrap around their ring and the
// rows it keeps stop covering every slice.
TEST(SparseVolume, FarFieldOnLongThinGrids) {
    QuietLog quiet;
    auto box = [](Vec3 hi) {
        std::vector<Vec3> p;
        for (int c = 0; c < 8; ++c) p.push_back({c & 1 ? hi.x : 0.0, c & 2 ? hi.y : 0.0, c & 4 ? hi.z : 0.0});
        std::vector<Triangle> t;
        const std::uint32_t f[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                       {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        for (const auto& q : f) {
            t.push_back({q[0], q[1], q[2]});
            t.push_back({q[0], q[2], q[3]});
        }
        return Mesh(std::move(p), std::move(t));
    };
    struct Case {
        Vec3 size;
        std::uint64_t res;
        double level_cells;
    };
    const Case cases[] = {{{1e-4, 1.5e-4, 1.0}, 20000, 2.0},  // a needle along z
                          {{1.0, 0.7, 0.01}, 300, 3.0},         // a plate
                          {{1.0, 0.02, 0.03}, 400, 1.5}};       // a rod along x
    for (const Case& c : cases) {
        const Mesh m = box(c.size);
        const std::string what = fmt::format("box {}x{}x{} res {}", c.size.x, c.size.y, c.size.z, c.res);
        DistanceVolume d = build_distance_volume(m.positions(), m.indices(), c.res, 2.6, 1);
        SparseVolume s = build_sparse_volume(m.positions(), m.indices(), c.res, 2.6, 1);
        extend_far_field(d, c.level_cells * d.cell);
        extend_far_field(s, c.level_cells * s.cell);
        expect_same_volume(d, s, what + " far field", far_field_reach_cells(s, c.level_cells * s.cell) * s.cell);
    }
}

TEST(SparseVolume, EmptyInputAndNoSeeds) {
    QuietLog quiet;
    const std::vector<Vec3> points = {{0, 0, 0}, {1, 1, 1}};
    DistanceVolume d = build_distance_volume(points, {}, 16, 2.0, 1);
    SparseVolume s = build_sparse_volume(points, {}, 16, 2.0, 1);
    EXPECT_EQ(s.bricks.size(), 0u);
    expect_same_volume(d, s, "no triangles");
    extend_far_field(d, d.cell);
    extend_far_field(s, s.cell);
    expect_same_volume(d, s, "no triangles, far field");
    EXPECT_EQ(s.value(3, 3, 3), std::numeric_limits<float>::infinity());
}

TEST(SparseVolume, VolumeBeyondMemoryIsACleanBadAlloc) {
    QuietLog quiet;
    const Mesh boxes = nested_boxes();
    // A margin of 2^40 cells: the brick table alone would not fit.
    EXPECT_THROW(build_sparse_volume(boxes.positions(), boxes.indices(), 8, 2.0, std::uint64_t{1} << 40),
                 std::bad_alloc);
}

void expect_same_mesh(const Mesh& a, const Mesh& b, const std::string& what) {
    ASSERT_EQ(a.vertex_count(), b.vertex_count()) << what;
    ASSERT_EQ(a.face_count(), b.face_count()) << what;
    EXPECT_EQ(0, std::memcmp(a.positions().data(), b.positions().data(), a.positions().size_bytes())) << what;
    EXPECT_EQ(0, std::memcmp(a.indices().data(), b.indices().data(), a.indices().size_bytes())) << what;
}

struct ProxyCase {
    const char* mesh;
    std::uint64_t res;
    std::vector<std::string> variants;
};

// Builds each case's proxy on both layouts and expects the same arrays.
void expect_same_proxies(const std::vector<ProxyCase>& cases) {
    QuietLog quiet;
    const std::map<std::string, void (*)(ProxySettings&)> variants = {
        {"defaults", [](ProxySettings&) {}},
        {"smooth=0 project=0",
         [](ProxySettings& s) {
             s.smooth = 0;
             s.project = 0;
         }},
        {"remesh=2", [](ProxySettings& s) { s.remesh = 2; }},
        {"offset=6 close=2",
         [](ProxySettings& s) {
             s.offset = 6;
             s.close = 2;
         }},
        // Far from the input with only extraction reading the field.
        {"offset=5 project=0", [](ProxySettings& s) {
             s.offset = 5;
             s.project = 0;
         }}};
    for (const ProxyCase& c : cases) {
        const Mesh& m = sample(c.mesh);
        for (const std::string& name : c.variants) {
            ProxySettings s;
            s.voxel_res = c.res;
            variants.at(name)(s);
            const std::string what = fmt::format("{} res {} {}", c.mesh, c.res, name);
            const Mesh dense = build_proxy(m.positions(), m.indices(), s, nullptr, VolumeLayout::Dense);
            const Mesh sparse = build_proxy(m.positions(), m.indices(), s, nullptr, VolumeLayout::Sparse);
            EXPECT_GT(sparse.face_count(), 0u) << what;
            expect_same_mesh(dense, sparse, what);
        }
    }
}

const std::vector<std::string> kAllVariants = {"defaults", "smooth=0 project=0", "remesh=2",
                                               "offset=6 close=2", "offset=5 project=0"};

TEST(SparseVolume, ProxiesMatchTheDenseVolumeAtRes64) {
    std::vector<ProxyCase> cases;
    for (const char* mesh : {"messy_sample.obj", "spider.obj", "holes.obj", "fandisk.obj", "armadillo.obj",
                             "2CylinderEngine.glb"}) {
        cases.push_back({mesh, 64, kAllVariants});
    }
    expect_same_proxies(cases);
}

TEST(SparseVolume, ProxiesMatchTheDenseVolumeAtRes128) {
    std::vector<ProxyCase> cases;
    for (const char* mesh : {"messy_sample.obj", "spider.obj", "holes.obj", "fandisk.obj", "armadillo.obj"}) {
        cases.push_back({mesh, 128, {"defaults", "smooth=0 project=0"}});
    }
    cases.push_back({"2CylinderEngine.glb", 128, {"remesh=2", "offset=6 close=2"}});
    expect_same_proxies(cases);
}

TEST(SparseVolume, ProxiesMatchTheDenseVolumeAtRes256) {
    expect_same_proxies({{"armadillo.obj", 256, {"defaults"}},
                         {"2CylinderEngine.glb", 256, {"smooth=0 project=0"}},
                         {"spider.obj", 256, {"remesh=2"}}});
}

TEST(SparseVolume, LodChainMatchesDenseLevels) {
    QuietLog quiet;
    const Mesh& m = sample("fandisk.obj");
    LodOptions o;
    o.levels = 3;
    const std::vector<Mesh> chain = build_lod_chain(m, o);
    ASSERT_EQ(chain.size(), 3u);
    std::size_t previous = m.face_count();
    for (std::uint64_t level = 1; level < 3; ++level) {
        Mesh dense = build_proxy(m.positions(), m.indices(), lod_level_settings(o, level), nullptr,
                                 VolumeLayout::Dense);
        // A level as heavy as the one before it is built again with a face target.
        if (dense.face_count() >= previous) {
            const auto lighter = lod_lighter_settings(m, o, level, previous);
            ASSERT_TRUE(lighter.has_value());
            dense = build_proxy(m.positions(), m.indices(), *lighter, nullptr, VolumeLayout::Dense);
        }
        previous = dense.face_count();
        expect_same_mesh(dense, chain[level], fmt::format("level {}", level));
    }
}

TEST(SparseVolume, OneWorkerGivesTheSameProxy) {
    QuietLog quiet;
    const Mesh& m = sample("armadillo.obj");
    ProxySettings s;
    s.voxel_res = 96;
    s.remesh = 1;
    auto build = [&] { return build_proxy(m.positions(), m.indices(), s); };
    const Mesh all = test::with_many_workers(build);
    const Mesh one = test::with_one_worker(build);
    expect_same_mesh(all, one, "1 worker");
}

}  // namespace
}  // namespace corvane
