// remesh(): setup and the isotropic loop (split long edges, collapse short ones, flip, relax,
// project back onto the level set), the face-count settling after it, ending in cleanup.
#include "core/remesh/remesh.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/remesh/cleanup.hpp"
#include "core/remesh/flip_relax.hpp"
#include "core/remesh/loop_steps.hpp"
#include "core/remesh/passes.hpp"
#include "core/sdf/projection.hpp"

namespace corvane {

void remesh_projection_step(WorkMesh& mesh, const std::optional<LevelProjection>& projection) {
    if (!projection) return;
    // The projection moves every vertex on its own; a move that would turn a triangle over is not
    // taken, as in relaxation.
    std::vector<Vec3> moved = mesh.positions;
    std::visit(
        [&](const auto* volume) { project_to_level(moved, *volume, projection->level, 2, projection->max_move); },
        projection->volume);
    keep_unfolded(mesh, moved);
    mesh.positions = std::move(moved);
}

void log_remesh_iteration(std::uint64_t r, std::size_t splits, std::size_t collapses, std::size_t flips,
                          std::size_t before, std::size_t after) {
    log_line(fmt::format("    Iter {}: {} splits, {} collapses, {} flips, {} -> {} tris\n", r, splits,
                         collapses, flips, before, after));
}

void settle_face_count(WorkMesh& mesh, std::uint64_t target_faces, double edge, std::uint64_t next_r,
                       const RemeshIteration& iterate, const RemeshSettings& s,
                       const std::optional<LevelProjection>& projection) {
    constexpr double kRetargetAbove = 0.05;  // share off the target that corrects the edge length
    constexpr double kCountAbove = 0.01;     // share off the target that the count passes remove
    constexpr int kRounds = 4;
    constexpr int kRoundIterations = 8;
    if (target_faces == 0) return;
    const double wanted = static_cast<double>(target_faces);
    auto off = [wanted](std::size_t n) { return std::fabs(static_cast<double>(n) - wanted) / wanted; };

    std::size_t count = live_count(mesh);
    if (count == 0) return;  // nothing to scale
    std::uint64_t r = next_r;
    for (int round = 0;; ++round) {
        // Run at this length until the count levels off, crosses the target or reaches it: a
        // count still on its way (the collapses of one iteration are limited) says nothing yet
        // about where this length leads.
        const bool above = static_cast<double>(count) > wanted;
        for (int k = 0; k < kRoundIterations && off(count) > kCountAbove; ++k) {
            const std::size_t before = count;
            count = iterate(edge, r++);
            if ((static_cast<double>(count) > wanted) != above) break;
            if (std::fabs(static_cast<double>(count) - static_cast<double>(before)) <=
                0.02 * static_cast<double>(before)) {
                break;
            }
        }
        if (off(count) <= kRetargetAbove || round == kRounds) break;
        // The count goes with the inverse square of the edge length.
        const double ratio = std::clamp(static_cast<double>(count) / wanted, 1.0 / 16.0, 16.0);
        edge *= std::sqrt(ratio);
        log_line(fmt::format("    Retargeting: {} tris for {} faces, target_edge={:.4f}, {} iterations\n", count,
                             target_faces, edge, kRoundIterations));
    }
    if (off(count) <= kCountAbove) return;

    // Count passes: the few percent left, by the shortest or the longest edges.
    const std::size_t before = count;
    const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(target_faces, kMaxIndex));
    const std::size_t tolerance = std::max<std::size_t>(2, target / 200);
    std::size_t collapses = 0, splits = 0;
    TouchedSet touched;
    count_passes(mesh, touched, target, tolerance, 16, collapses, splits);
    const std::size_t flips = flip_edges(mesh);
    relax_tangential(mesh, s.relax_weight);
    remesh_projection_step(mesh, projection);
    log_line(fmt::format("    Face count: {} splits, {} collapses, {} flips, {} -> {} tris\n", splits, collapses,
                         flips, before, live_count(mesh)));
}

namespace {

// Removed triangles and unused vertices only cost scan time; compacting keeps the relative order
// of triangles and vertices, and every pass depends only on that order, so the result is the same
// as without it.
void compact_when_sparse(WorkMesh& mesh) {
    const std::size_t live = live_count(mesh);
    if (mesh.triangles.size() > live + live / 4 + 1024) compact(mesh);
}

Mesh isotropic_remesh(WorkMesh mesh, double target, const RemeshSettings& s,
                      const std::optional<LevelProjection>& projection) {
    const double high = (target * 4.0) / 3.0;
    const double low = (target * 4.0) / 5.0;
    const std::uint64_t iterations = s.target_faces && s.iterations < 26 ? 25 : s.iterations;
    log_line(fmt::format("    Remeshing: target_edge={:.4f}, high={:.4f}, low={:.4f}, {} iterations\n",
                         target, high, low, iterations));

    TouchedSet touched;
    struct Counts {
        std::size_t splits, collapses, flips, after;
    };
    auto iteration = [&](double edge, std::uint64_t r) {
        const double hi = (edge * 4.0) / 3.0, lo = (edge * 4.0) / 5.0;
        const EdgeThreshold split_above = [hi](std::uint32_t, std::uint32_t) { return hi; };
        const EdgeThreshold collapse_below = [lo](std::uint32_t, std::uint32_t) { return lo; };
        const std::size_t before = live_count(mesh);
        Counts c{};
        c.splits = split_phase(mesh, touched, split_above);
        c.collapses = collapse_pass(mesh, touched, collapse_below);
        compact_when_sparse(mesh);
        c.flips = flip_edges(mesh);
        relax_tangential(mesh, s.relax_weight);
        remesh_projection_step(mesh, projection);
        c.after = live_count(mesh);
        log_remesh_iteration(r, c.splits, c.collapses, c.flips, before, c.after);
        return c;
    };

    std::uint64_t r = 1;
    std::size_t steady = 0;  // iterations in a row that changed the count by at most 2 %
    for (; r <= iterations; ++r) {
        const std::size_t before = live_count(mesh);
        const Counts c = iteration(target, r);
        if (s.target_faces) {
            if (static_cast<double>(*s.target_faces) * 1.15 >= static_cast<double>(c.after)) break;
            // The count has levelled off above the target at this edge length: settling below
            // corrects the length instead of running out the iterations.
            const double change = std::fabs(static_cast<double>(c.after) - static_cast<double>(before));
            steady = change <= 0.02 * static_cast<double>(before) ? steady + 1 : 0;
            if (steady >= 2) break;
        }
        if (c.splits + c.collapses + c.flips == 0) break;
    }
    if (s.target_faces) {
        settle_face_count(
            mesh, *s.target_faces, target, std::min(r, iterations) + 1,
            [&](double edge, std::uint64_t k) { return iteration(edge, k).after; }, s, projection);
    }
    return cleanup_mesh(std::move(mesh));
}

}  // namespace

Mesh remesh(std::span<const Vec3> positions, std::span<const Triangle> triangles,
            const RemeshSettings& settings, const std::optional<LevelProjection>& projection) {
    WorkMesh mesh(positions, triangles);
    const double target = settings.target_edge ? *settings.target_edge : mean_edge_length(mesh);
    if (settings.adaptive) return adaptive_remesh(std::move(mesh), target, settings, projection);
    return isotropic_remesh(std::move(mesh), target, settings, projection);
}

}  // namespace corvane
