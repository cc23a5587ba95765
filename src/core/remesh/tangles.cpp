// Collapses around the triangles that still cross, then restores the face count.
#include "core/remesh/tangles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/log.hpp"
#include "core/remesh/cleanup.hpp"
#include "core/remesh/flip_relax.hpp"
#include "core/remesh/loop_steps.hpp"
#include "core/remesh/operations.hpp"
#include "core/remesh/passes.hpp"

namespace corvane {

// Collapses the edges around the given triangles on a copy, then flips, relaxes and projects. With
// a face count, it then collapses outside the region or splits until the count is near the target,
// and returns the cleaned-up mesh.
Mesh collapse_around(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                     std::span<const std::uint32_t> around, std::size_t rings,
                     std::optional<std::uint64_t> target_faces, double relax_weight,
                     const std::optional<LevelProjection>& projection) {
    WorkMesh mesh(positions, triangles);
    const std::size_t before = live_count(mesh);

    // The region: the corners of the triangles, then `rings` rings of neighbours.
    std::vector<std::uint8_t> in(positions.size(), 0);
    // The vertices added in the latest ring; each expansion step grows the region only from these.
    std::vector<std::uint32_t> front;
    for (std::uint32_t t : around) {
        // Checked before indexing. A vertex shared by several listed triangles enters the front
        // once, because `in` is set on first sight.
        CORVANE_CHECK(t < triangles.size(), "tangle repair: triangle index out of range");
        for (std::uint32_t v : triangles[t]) {
            if (!in[v]) front.push_back(v);
            in[v] = 1;
        }
    }
    {
        const VertexMap vmap = build_vertex_map(mesh);
        std::vector<std::uint32_t> ring;
        // With rings = 0 the region is just the corners of the listed triangles.
        for (std::size_t r = 0; r < rings; ++r) {
            std::vector<std::uint32_t> next;
            for (std::uint32_t v : front) {
                one_ring(mesh, vmap, v, ring);
                for (std::uint32_t u : ring) {
                    if (!in[u]) next.push_back(u);
                    in[u] = 1;
                }
            }
            front = std::move(next);
        }
    }

    TouchedSet touched;
    std::size_t collapses = 0, splits = 0;
    const std::size_t old_vertices = mesh.positions.size();
    // Vertices appended later by splits (indices at or above old_vertices) count as inside, so the
    // count passes never collapse an edge touching them.
    auto in_region = [&](std::uint32_t v) { return v >= old_vertices || in[v]; };
    // Every edge inside the region is a candidate, the shortest first, collapsed to its midpoint
    // with the topology checks but without the fold test: the knot's triangles face every way
    // already, and each collapse takes two of them out.
    {
        const VertexMap vmap = build_vertex_map(mesh);
        const EdgeMap emap = build_edge_map(mesh, vmap);
        struct Candidate {
            double length;
            EdgePair edge;
        };
        std::vector<Candidate> candidates;
        for (std::size_t e = 0; e < emap.edge_count(); ++e) {
            const EdgePair p = emap.edge(e);
            if (in[p.a] && in[p.b]) candidates.push_back({length(mesh.positions[p.b] - mesh.positions[p.a]), p});
        }
        // Stable, so edges of equal length keep the edge map's order.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& x, const Candidate& y) { return x.length < y.length; });
        touched.clear();
        for (const Candidate& c : candidates) {
            const std::uint32_t a = c.edge.a, b = c.edge.b;
            // vmap and emap are snapshots from before any collapse. Skipping touched vertices
            // keeps each collapse away from triangles an earlier collapse in this loop has already
            // rewritten.
            if (touched.contains(a) || touched.contains(b)) continue;
            const Vec3 middle = (mesh.positions[a] + mesh.positions[b]) * 0.5;
            // The fold test is off here, so a collapse is refused only by the topology checks or
            // when the edge has not two live triangles.
            if (!collapse_edge_to(mesh, a, b, middle, emap, vmap, false)) continue;
            for (std::uint32_t x : {a, b}) {
                touched.insert(x);
                for (std::uint32_t t : vmap.triangles_of(x)) {
                    if (!mesh.is_live(t)) continue;
                    for (std::uint32_t v : mesh.triangles[t]) touched.insert(v);
                }
            }
            ++collapses;
        }
    }
    flip_edges(mesh);
    relax_tangential(mesh, relax_weight);
    remesh_projection_step(mesh, projection);
    if (target_faces) {
        // Back to the face count: collapses outside the region (the shortest edges there), splits of
        // the longest edges anywhere.
        const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(*target_faces, kMaxIndex));
        const std::size_t tolerance = std::max<std::size_t>(2, target / 200);
        for (int pass = 0; pass < 16; ++pass) {
            const std::size_t live = live_count(mesh);
            std::size_t edits = 0;
            if (live > target + tolerance) {
                std::vector<double> lengths;
                const EdgeMap emap = build_edge_map(mesh);
                for (std::size_t e = 0; e < emap.edge_count(); ++e) {
                    const EdgePair p = emap.edge(e);
                    // Only edges with both ends outside the region are ranked.
                    if (in_region(p.a) || in_region(p.b)) continue;
                    lengths.push_back(length(mesh.positions[p.b] - mesh.positions[p.a]));
                }
                // No edge lies outside the region, so no collapse can lower the count.
                if (lengths.empty()) break;
                // Example: live 1010, target 1000 (tolerance 5) gives (11)/2 - 1 = 4, the fifth
                // shortest length. Because live exceeds target by at least 3 here, the subtraction
                // cannot wrap.
                const std::size_t n = std::min(lengths.size() - 1, (live - target + 1) / 2 - 1);
                std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(n), lengths.end());
                // Raised by one step because collapse_pass takes only lengths strictly below the
                // threshold, so the n-th shortest edge itself qualifies.
                const double below = std::nextafter(lengths[n], HUGE_VAL);
                edits = collapse_pass(mesh, touched, [&](std::uint32_t a, std::uint32_t b) {
                    // A threshold of 0 excludes region edges, since no length is below 0.
                    return in_region(a) || in_region(b) ? 0.0 : below;
                });
                collapses += edits;
            } else if (live + tolerance < target) {
                std::size_t c = 0, sp = 0;
                // A single split pass of the longest edges anywhere, region included.
                count_passes(mesh, touched, target, tolerance, 1, c, sp);
                edits = c + sp;
                splits += sp;
                collapses += c;
            }
            // A pass that edits nothing ends the loop, and so do the 16 passes.
            if (edits == 0) break;
        }
        flip_edges(mesh);
        relax_tangential(mesh, relax_weight);
        remesh_projection_step(mesh, projection);
    }
    log_line(fmt::format("    Tangles: {} splits, {} collapses around {} triangles, {} -> {} tris\n", splits,
                         collapses, around.size(), before, live_count(mesh)));
    return cleanup_mesh(std::move(mesh));
}

}  // namespace corvane
