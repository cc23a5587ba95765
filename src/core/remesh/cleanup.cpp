// Remesh cleanup: degenerate, inverted and surplus non-manifold triangles.
#include "core/remesh/cleanup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "core/remesh/operations.hpp"

namespace corvane {
namespace {

// Rounds of repair collapses; each round rebuilds the maps and tries every bad triangle once.
constexpr int kRepairRounds = 8;

Vec3 face_normal(const WorkMesh& m, const Triangle& t) {
    const auto& p = m.positions;
    return cross(p[t[1]] - p[t[0]], p[t[2]] - p[t[0]]);
}

bool has_repeated_index(const Triangle& t) { return t[0] == t[1] || t[1] == t[2] || t[2] == t[0]; }

bool is_degenerate(const WorkMesh& m, const Triangle& t) {
    return has_repeated_index(t) || length_squared(face_normal(m, t)) < 1e-20;
}

// Per live triangle: degenerate, or facing against the summed normals at its corners.
std::vector<std::uint8_t> bad_triangles(const WorkMesh& mesh) {
    const std::size_t nt = mesh.triangles.size();
    std::vector<Vec3> normals(mesh.positions.size());
    CancelTicker ticker;
    for (std::size_t t = 0; t < nt; ++t) {
        ticker.tick();
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        const Vec3 n = face_normal(mesh, tri);
        for (std::uint32_t v : tri) normals[v] += n;
    }
    std::vector<std::uint8_t> bad(nt, 0);
    for (std::size_t t = 0; t < nt; ++t) {
        ticker.tick();
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        bad[t] = is_degenerate(mesh, tri) ||
                 dot(normals[tri[0]] + normals[tri[1]] + normals[tri[2]], face_normal(mesh, tri)) < 0.0;
    }
    return bad;
}

// Whether every edge of the triangle has exactly two live triangles.
bool has_manifold_edges(const WorkMesh& mesh, const EdgeMap& emap, const Triangle& tri) {
    for (int k = 0; k < 3; ++k) {
        if (live_count_of(mesh, emap.triangles_of(edge_pair(tri[k], tri[(k + 1) % 3]))) != 2) return false;
    }
    return true;
}

bool on_nonmanifold_edge(const WorkMesh& mesh, const EdgeMap& emap, const Triangle& tri) {
    for (int k = 0; k < 3; ++k) {
        if (live_count_of(mesh, emap.triangles_of(edge_pair(tri[k], tri[(k + 1) % 3]))) > 2) return true;
    }
    return false;
}

// Collapses an edge of each bad triangle that lies in a manifold neighbourhood: the shortest edge
// first, to its midpoint, then to either end, then the longer edges. The triangle goes with its
// neighbour across the edge and the surface stays closed; the collapse's own checks (link
// condition, no fold around it) keep the repair from making things worse. Returns the number of
// triangles repaired; the ones no collapse can take stay as they are.
std::size_t repair_bad_triangles(WorkMesh& mesh) {
    std::size_t repaired = 0;
    TouchedSet touched;
    std::vector<std::uint32_t> around;
    for (int round = 0; round < kRepairRounds; ++round) {
        const std::vector<std::uint8_t> bad = bad_triangles(mesh);
        if (std::find(bad.begin(), bad.end(), 1) == bad.end()) break;
        const VertexMap vmap = build_vertex_map(mesh);
        const EdgeMap emap = build_edge_map(mesh, vmap);
        touched.clear();
        std::size_t done = 0;
        CancelTicker ticker;
        for (std::size_t t = 0; t < bad.size(); ++t) {
            ticker.tick();
            if (!bad[t] || !mesh.is_live(t)) continue;
            const Triangle tri = mesh.triangles[t];
            if (has_repeated_index(tri) || !has_manifold_edges(mesh, emap, tri)) continue;
            if (touched.contains(tri[0]) || touched.contains(tri[1]) || touched.contains(tri[2])) continue;
            std::array<int, 3> order{0, 1, 2};
            auto edge_length = [&](int k) {
                return length(mesh.positions[tri[(k + 1) % 3]] - mesh.positions[tri[k]]);
            };
            std::stable_sort(order.begin(), order.end(),
                             [&](int x, int y) { return edge_length(x) < edge_length(y); });
            for (int k : order) {
                const EdgePair e = edge_pair(tri[k], tri[(k + 1) % 3]);
                const Vec3 pa = mesh.positions[e.a], pb = mesh.positions[e.b];
                around.clear();
                for (std::uint32_t x : {e.a, e.b}) {
                    for (std::uint32_t s : vmap.triangles_of(x)) {
                        if (!mesh.is_live(s)) continue;
                        const Triangle& tri_s = mesh.triangles[s];
                        around.insert(around.end(), tri_s.begin(), tri_s.end());
                    }
                }
                bool collapsed = false;
                for (const Vec3& to : {(pa + pb) * 0.5, pa, pb}) {
                    if (collapse_edge_to(mesh, e.a, e.b, to, emap, vmap)) {
                        collapsed = true;
                        break;
                    }
                }
                if (!collapsed) continue;
                // Every vertex whose triangles the collapse changed: the maps are stale there.
                for (std::uint32_t v : around) touched.insert(v);
                ++done;
                break;
            }
        }
        if (done == 0) break;
        repaired += done;
    }
    return repaired;
}

}  // namespace

Mesh cleanup_mesh(WorkMesh mesh) {
    const std::size_t nt = mesh.triangles.size();
    // Degenerate and inverted triangles on a non-manifold edge are extra layers: they go, and so do
    // triangles with a repeated index. Elsewhere removing one would open the surface, so those are
    // repaired further down. The serial passes over the triangles and edges check for a stop.
    CancelTicker ticker;
    for (std::size_t t = 0; t < nt; ++t) {
        ticker.tick();
        if (mesh.is_live(t) && has_repeated_index(mesh.triangles[t])) mesh.remove(t);
    }
    std::size_t bad = 0;
    {
        const std::vector<std::uint8_t> flagged = bad_triangles(mesh);
        const EdgeMap emap = build_edge_map(mesh);
        std::vector<std::uint8_t> drop(nt, 0);
        for (std::size_t t = 0; t < nt; ++t) {
            ticker.tick();
            drop[t] = flagged[t] && on_nonmanifold_edge(mesh, emap, mesh.triangles[t]);
        }
        for (std::size_t t = 0; t < nt; ++t) {
            if (!drop[t]) continue;
            bad += is_degenerate(mesh, mesh.triangles[t]) ? 0 : 1;  // degenerate ones are not counted
            mesh.remove(t);
        }
    }

    // Surplus triangles on non-manifold edges, edges in the map's fixed order.
    const EdgeMap emap = build_edge_map(mesh);
    for (std::size_t e = 0; e < emap.edge_count(); ++e) {
        ticker.tick();
        std::size_t seen = 0;
        for (std::uint32_t t : emap.triangles_of(e)) {
            if (!mesh.is_live(t)) continue;
            if (++seen > 2) {
                mesh.remove(t);
                ++bad;
            }
        }
    }
    if (bad > 0) log_line(fmt::format("    Cleanup: removed {} bad triangles\n", bad));

    const std::size_t repaired = repair_bad_triangles(mesh);
    if (repaired > 0) log_line(fmt::format("    Cleanup: collapsed {} bad triangles\n", repaired));

    compact(mesh);
    return Mesh(std::move(mesh.positions), std::move(mesh.triangles));
}

}  // namespace corvane
