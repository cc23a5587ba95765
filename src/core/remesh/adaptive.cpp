// The adaptive remesh loop: per-edge thresholds from a curvature sizing field that is recomputed
// before every split pass and before the collapse pass.
#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "core/detail/parallel.hpp"

#include "core/log.hpp"
#include "core/remesh/cleanup.hpp"
#include "core/remesh/flip_relax.hpp"
#include "core/remesh/loop_steps.hpp"
#include "core/remesh/passes.hpp"
#include "core/remesh/sizing.hpp"
#include "core/sdf/projection.hpp"

namespace corvane {
namespace {

// Where the surface wraps a part thinner than about a cell and a quarter (a sheet, a thin leg), its
// two sides lie a few cells apart, and the long edges of flat ground (max_factor times a base length
// of a few cells, as a face target gives) would let their chords cross: there the factor is raised
// so that edges stay within two cells. A vertex is on such a part when the field one cell deeper
// than the input below it (along the vertex normal, past the level) is not clearly inside.
void keep_thin_parts_fine(SizingField& sizing, const WorkMesh& mesh, const std::optional<LevelProjection>& projection,
                          double base, double min_factor, double max_factor) {
    if (!projection || !(max_factor > min_factor) || !(base > 0.0)) return;
    const auto& p = mesh.positions;
    std::visit(
        [&](const auto* volume) {
            const double cell = volume->cell;
            // The factor whose edge target is two cells; none needed when even flat ground stays within.
            const double thin = (max_factor - 2.0 * cell / base) / (max_factor - min_factor);
            if (!(thin > 0.0)) return;
            std::vector<Vec3> normal(p.size());
            for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
                if (!mesh.is_live(t)) continue;
                const Triangle& tri = mesh.triangles[t];
                const Vec3 n = cross(p[tri[1]] - p[tri[0]], p[tri[2]] - p[tri[0]]);
                for (std::uint32_t v : tri) normal[v] += n;
            }
            detail::parallel_ranges(p.size(), 1024, [&](std::size_t b, std::size_t e) {
                for (std::size_t v = b; v < e; ++v) {
                    if (!(sizing[v] < thin)) continue;
                    const double l = length(normal[v]);
                    if (!(l > 0.0)) continue;
                    const Vec3 below = p[v] - normal[v] * ((projection->level + cell) / l);
                    if (sample_field(*volume, below) > -0.25 * cell) sizing[v] = std::min(thin, 1.0);
                }
            });
        },
        projection->volume);
}

}  // namespace

Mesh adaptive_remesh(WorkMesh mesh, double base_target, const RemeshSettings& s,
                     const std::optional<LevelProjection>& projection) {
    log_line(
        fmt::format("    Adaptive remeshing: base_target={:.4f}, min_factor={:.2f}, max_factor={:.2f}, {} "
                    "iterations\n",
                    base_target, s.min_factor, s.max_factor, s.iterations));
    SizingField sizing;
    double base = base_target;
    auto target = [&](std::uint32_t a, std::uint32_t b) {
        return edge_target(sizing[a], sizing[b], base, s.min_factor, s.max_factor);
    };
    const EdgeThreshold split_above = [&](std::uint32_t a, std::uint32_t b) {
        return (target(a, b) * 4.0) / 3.0;
    };
    const EdgeThreshold collapse_below = [&](std::uint32_t a, std::uint32_t b) {
        return (target(a, b) * 4.0) / 5.0;
    };

    TouchedSet touched;
    auto iteration = [&](double edge, std::uint64_t r) {
        base = edge;
        const std::size_t before = live_count(mesh);
        const std::size_t splits =
            split_phase(mesh, touched, split_above, [&] {
                sizing = compute_sizing(mesh);
                keep_thin_parts_fine(sizing, mesh, projection, base, s.min_factor, s.max_factor);
            });
        sizing = compute_sizing(mesh);
        keep_thin_parts_fine(sizing, mesh, projection, base, s.min_factor, s.max_factor);
        const std::size_t collapses = collapse_pass(mesh, touched, collapse_below);
        sizing = {};
        const std::size_t flips = flip_edges(mesh);
        relax_tangential(mesh, s.relax_weight);
        remesh_projection_step(mesh, projection);
        if (r % 2 == 0) compact(mesh);
        const std::size_t after = live_count(mesh);
        log_remesh_iteration(r, splits, collapses, flips, before, after);
        return after;
    };
    for (std::uint64_t r = 1; r <= s.iterations; ++r) iteration(base_target, r);
    // The loop itself ignores the face count; a wanted count is reached after it by scaling the
    // base length, all per-edge targets with it.
    if (s.target_faces) settle_face_count(mesh, *s.target_faces, base_target, s.iterations + 1, iteration, s, projection);
    return cleanup_mesh(std::move(mesh));
}

}  // namespace corvane
