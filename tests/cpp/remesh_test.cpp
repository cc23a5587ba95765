// The remesh loops: log lines, stop rules, the face-count target, adaptive sizing and determinism.
#include "core/remesh/remesh.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/proxy.hpp"
#include "core/remesh/passes.hpp"
#include "remesh_support.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

using testing_support::closed_and_oriented;
using testing_support::octasphere;

// Pairs the remeshed mesh with everything remesh wrote to stderr, so a test can check both the
// geometry and the exact log lines.
struct RemeshRun {
    Mesh mesh;
    std::string log;
};

RemeshRun run_remesh(const Mesh& in, const RemeshSettings& s) {
    // Capture starts before the call and is read right after it, so the log holds only this run's
    // output.
    testing::internal::CaptureStderr();
    Mesh out = remesh(in.positions(), in.indices(), s);
    return {std::move(out), testing::internal::GetCapturedStderr()};
}

// Splits the log at each newline; text after the last newline is not returned, so "a\nb\n" gives
// {"a", "b"}.
std::vector<std::string> lines(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // i gets its value in the loop condition before the body uses it; start then moves just past
    // that newline.
    for (std::size_t i; (i = log.find('\n', start)) != std::string::npos; start = i + 1) {
        out.push_back(log.substr(start, i - start));
    }
    return out;
}

// Sums each triangle's three sides, so a shared edge is counted twice; on a closed mesh every edge
// is shared, which makes this the mean over distinct edges.
double mean_edge(const Mesh& m) {
    double sum = 0;
    for (const Triangle& t : m.indices()) {
        for (int k = 0; k < 3; ++k) sum += length(m.positions()[t[k]] - m.positions()[t[(k + 1) % 3]]);
    }
    return sum / (3.0 * static_cast<double>(m.face_count()));
}

TEST(Remesh, EmptyMeshLogsOneIdleIteration) {
    RemeshSettings s;
    s.iterations = 3;
    RemeshRun r = run_remesh(Mesh(), s);
    // With no triangles one iteration is still logged, with zero counts, and the loop then stops;
    // the default target edge 1.0 gives high = 4/3 and low = 4/5 of it.
    EXPECT_EQ(r.log,
              "    Remeshing: target_edge=1.0000, high=1.3333, low=0.8000, 3 iterations\n"
              "    Iter 1: 0 splits, 0 collapses, 0 flips, 0 -> 0 tris\n");
    EXPECT_EQ(r.mesh.vertex_count(), 0u);
    EXPECT_EQ(r.mesh.face_count(), 0u);
}

TEST(Remesh, StopsAfterAnIterationWithoutChanges) {
    // A regular tetrahedron: all edges at the target, no flip possible.
    const double c = 1.0 / std::sqrt(8.0);
    Mesh tet({{c, c, c}, {c, -c, -c}, {-c, c, -c}, {-c, -c, c}},
             {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}});
    RemeshSettings s;
    s.iterations = 10;
    RemeshRun r = run_remesh(tet, s);
    // The header plus one iteration line: the run stops after the first unchanged iteration,
    // although 10 were allowed.
    ASSERT_EQ(lines(r.log).size(), 2u) << r.log;
    EXPECT_EQ(lines(r.log)[1], "    Iter 1: 0 splits, 0 collapses, 0 flips, 4 -> 4 tris");
    EXPECT_TRUE(closed_and_oriented(r.mesh));
}

TEST(Remesh, ReachesTheTargetEdgeAndStaysClosed) {
    const Mesh sphere = octasphere(3);  // 512 triangles
    // One target below the sphere's edges and one above, so both refining and coarsening are
    // checked, each within 25% of its target.
    for (double target : {0.05, 0.4}) {
        RemeshSettings s;
        s.iterations = 6;
        s.target_edge = target;
        RemeshRun r = run_remesh(sphere, s);
        EXPECT_TRUE(closed_and_oriented(r.mesh)) << target;
        EXPECT_NEAR(mean_edge(r.mesh), target, 0.25 * target) << target;
        // rfind with position 0 returns 0 only when the line starts with the given prefix.
        EXPECT_EQ(lines(r.log)[0].rfind("    Remeshing: target_edge=", 0), 0u);
    }
}

TEST(Remesh, FaceTargetRunsAtLeast25IterationsAndStopsNearTheTarget) {
    const Mesh sphere = octasphere(2);
    RemeshSettings s;
    s.iterations = 3;
    s.target_faces = 3000;
    s.target_edge = 0.08;
    RemeshRun r = run_remesh(sphere, s);
    const auto l = lines(r.log);
    // Setting target_faces makes the header report 25 iterations although the settings ask for 3.
    EXPECT_NE(l[0].find(", 25 iterations"), std::string::npos) << l[0];
    // The loop ends at the first iteration with at most 1.15 * target live triangles.
    std::smatch m;
    std::size_t reached = 0, iters = 0;
    const std::regex iter(R"(    Iter (\d+): \d+ splits, \d+ collapses, \d+ flips, \d+ -> (\d+) tris)");
    for (const std::string& line : l) {
        if (std::regex_match(line, m, iter)) {
            ++iters;
            reached = std::stoul(m[2]);
            // Before the 25th iteration, the numbers in the log must count up from 1 without gaps.
            if (iters < 25 && std::stoul(m[1]) != iters) ADD_FAILURE() << line;
        }
    }
    // 1.15 * 3000 = 3450: either the last logged count is at or below that, or all 25 iterations
    // ran.
    EXPECT_TRUE(reached <= 3450 || iters == 25) << r.log;
    EXPECT_TRUE(closed_and_oriented(r.mesh));
}

TEST(Remesh, AdaptiveRunsEveryIterationAndRefinesCurvedParts) {
    // A flattened sphere: the rim bends sharply, the faces are flat.
    Mesh lens = octasphere(3);
    // Scaling z by 0.2 turns the sphere into a lens with flat caps and a sharply bent rim.
    for (Vec3& p : lens.positions_mut()) p.z *= 0.2;
    RemeshSettings s;
    s.iterations = 4;
    s.adaptive = true;
    s.target_edge = 0.15;
    RemeshRun r = run_remesh(lens, s);
    const auto l = lines(r.log);
    EXPECT_EQ(l[0],
              "    Adaptive remeshing: base_target=0.1500, min_factor=0.25, max_factor=3.00, 4 iterations");
    std::size_t iters = 0;
    for (const std::string& line : l) iters += line.rfind("    Iter ", 0) == 0 ? 1 : 0;
    // Adaptive runs do not stop early here: all four iterations appear in the log.
    EXPECT_EQ(iters, 4u);
    EXPECT_TRUE(closed_and_oriented(r.mesh));
    // Edges along the rim end up shorter than edges across the flat faces.
    double rim = 0, flat = 0;
    std::size_t n_rim = 0, n_flat = 0;
    for (const Triangle& t : r.mesh.indices()) {
        for (int k = 0; k < 3; ++k) {
            Vec3 a = r.mesh.positions()[t[k]], b = r.mesh.positions()[t[(k + 1) % 3]];
            const double len = length(b - a);
            // Rim edges have both ends within 0.02 of the plane z = 0; flat edges have both ends
            // within 0.5 of the z axis, on the caps.
            if (std::abs(a.z) < 0.02 && std::abs(b.z) < 0.02) {
                rim += len;
                ++n_rim;
            } else if (std::hypot(a.x, a.y) < 0.5 && std::hypot(b.x, b.y) < 0.5) {
                flat += len;
                ++n_flat;
            }
        }
    }
    ASSERT_GT(n_rim, 0u);
    ASSERT_GT(n_flat, 0u);
    EXPECT_LT(rim / n_rim, flat / n_flat);
}

TEST(Remesh, SameResultWithOneWorkerAndAll) {
    const Mesh sphere = octasphere(4);
    RemeshSettings s;
    s.iterations = 4;
    s.target_edge = 0.05;
    // The same settings run under both worker helpers must give identical logs, positions and
    // indices, compared exactly.
    const RemeshRun all = test::with_many_workers([&] { return run_remesh(sphere, s); });
    const RemeshRun one = test::with_one_worker([&] { return run_remesh(sphere, s); });
    EXPECT_EQ(all.log, one.log);
    EXPECT_TRUE(std::equal(all.mesh.positions().begin(), all.mesh.positions().end(),
                           one.mesh.positions().begin(), one.mesh.positions().end()));
    EXPECT_TRUE(std::equal(all.mesh.indices().begin(), all.mesh.indices().end(), one.mesh.indices().begin(),
                           one.mesh.indices().end()));
}

TEST(RemeshSettingsFromProxy, BothPaths) {
    ProxySettings p;
    p.target_edge = 0.5;
    p.target_faces = 900;
    p.remesh = 7;
    p.adaptive_remesh = true;
    // The bool chooses the path: only true keeps target_faces, while both carry target_edge, the
    // iteration count from remesh and the fixed relax weight and factors.
    const RemeshSettings sdf = remesh_settings(p, true), voxel = remesh_settings(p, false);
    EXPECT_EQ(sdf.target_faces, std::optional<std::uint64_t>(900));
    EXPECT_FALSE(voxel.target_faces.has_value());
    for (const RemeshSettings& r : {sdf, voxel}) {
        EXPECT_EQ(r.target_edge, std::optional<double>(0.5));
        EXPECT_EQ(r.iterations, 7u);
        EXPECT_EQ(r.relax_weight, 0.3);
        EXPECT_EQ(r.min_factor, 0.25);
        EXPECT_EQ(r.max_factor, 3.0);
        EXPECT_TRUE(r.adaptive);
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Without a prepare step the split phase derives each pass's candidates from the previous pass;
// the result must equal rebuilding the candidate map from the mesh before every pass.
TEST(SplitPhase, CarriedCandidatesEqualAFreshMapPerPass) {
    Mesh sphere = testing_support::octasphere(3);
    // Uneven edges: squash one side so several passes are needed.
    for (Vec3& p : sphere.positions_mut()) p.x *= p.x > 0 ? 3.0 : 1.0;
    WorkMesh carried(sphere.positions(), sphere.indices()), fresh = carried;
    TouchedSet t1, t2;
    // The same threshold, 0.1, for every edge, whatever its endpoints.
    const EdgeThreshold high = [](std::uint32_t, std::uint32_t) { return 0.1; };
    const std::size_t n1 = split_phase(carried, t1, high);
    // Passing a prepare callback, even an empty one, makes the phase rebuild its candidates from
    // the mesh before each pass.
    const std::size_t n2 = split_phase(fresh, t2, high, [] {});
    // A nonzero split count keeps the comparisons below from passing on an unchanged mesh.
    EXPECT_GT(n1, 0u);
    EXPECT_EQ(n1, n2);
    // Equal positions, triangles and removed flags mean both paths also appended vertices and
    // triangles in the same order.
    EXPECT_EQ(carried.positions, fresh.positions);
    EXPECT_EQ(carried.triangles, fresh.triangles);
    EXPECT_EQ(carried.removed, fresh.removed);
}

}  // namespace
}  // namespace corvane
