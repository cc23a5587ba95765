// Edge flips and tangential relaxation on the WorkMesh.
#include "core/remesh/flip_relax.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/cancel.hpp"
#include "core/detail/hash.hpp"
#include "core/detail/parallel.hpp"

namespace corvane {
namespace {

constexpr std::size_t kVertexGrain = 2048;

// The first corner of tri that is neither d nor e, or false when there is none.
bool opposite_corner(const Triangle& tri, std::uint32_t d, std::uint32_t e, std::uint32_t& out) {
    for (std::uint32_t c : tri) {
        if (c != d && c != e) {
            out = c;
            return true;
        }
    }
    return false;
}

// Whether an edge from v to a ring vertex has fewer than two live triangles. Every triangle of
// such an edge is in v's list, so counting the edge's occurrences there gives the same count as
// the edge map. In a triangle with three distinct corners each edge at v shows up once, as v's
// next or previous corner; triangles with a repeated index take the exact per-edge count.
bool on_boundary(const WorkMesh& mesh, const VertexMap& vmap, std::uint32_t v,
                 std::span<const std::uint32_t> ring, std::vector<std::uint32_t>& ends) {
    ends.clear();
    bool repeated = false;
    for (std::uint32_t t : vmap.triangles_of(v)) {
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[2] == tri[0]) {
            repeated = true;
            break;
        }
        const int k = tri[0] == v ? 0 : (tri[1] == v ? 1 : 2);
        ends.push_back(tri[(k + 1) % 3]);
        ends.push_back(tri[(k + 2) % 3]);
    }
    if (!repeated) {
        std::sort(ends.begin(), ends.end());
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const bool paired =
                (i > 0 && ends[i - 1] == ends[i]) || (i + 1 < ends.size() && ends[i + 1] == ends[i]);
            if (!paired) return true;
        }
        return false;
    }
    for (std::uint32_t u : ring) {
        const EdgePair want = edge_pair(v, u);
        std::size_t count = 0;
        std::uint32_t previous = ~std::uint32_t{0};
        for (std::uint32_t t : vmap.triangles_of(v)) {
            if (t == previous || !mesh.is_live(t)) continue;  // a repeated index lists t twice
            previous = t;
            const Triangle& tri = mesh.triangles[t];
            for (int k = 0; k < 3; ++k) count += edge_pair(tri[k], tri[(k + 1) % 3]) == want ? 1 : 0;
        }
        if (count < 2) return true;
    }
    return false;
}

Vec3 face_normal(std::span<const Vec3> p, const Triangle& t) {
    return cross(p[t[1]] - p[t[0]], p[t[2]] - p[t[0]]);
}

long deviation(std::size_t valence, long ideal) { return std::labs(static_cast<long>(valence) - ideal); }

}  // namespace

std::size_t flip_edges(WorkMesh& mesh) {
    const VertexMap vmap = build_vertex_map(mesh);
    const EdgeMap emap = build_edge_map(mesh, vmap);
    // Valences through the snapshot: a flip changes the live triangles of its four vertices only,
    // so only theirs are recomputed; all others keep the value computed up front.
    std::vector<std::uint32_t> valences(vmap.vertex_count());
    detail::parallel_ranges(valences.size(), kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        std::vector<std::uint32_t> r;
        for (std::size_t v = v0; v < v1; ++v) {
            one_ring(mesh, vmap, static_cast<std::uint32_t>(v), r);
            valences[v] = static_cast<std::uint32_t>(r.size());
        }
    });
    std::vector<std::uint32_t> live, ring;
    auto valence = [&](std::uint32_t v) -> std::size_t { return valences[v]; };
    std::size_t flips = 0;
    detail::FlatSet<std::uint64_t> made;  // lookups only
    CancelTicker ticker;
    for (std::size_t id = 0; id < emap.edge_count(); ++id) {
        ticker.tick();
        const EdgePair pair = emap.edge(id);
        const std::uint32_t d = pair.a, e = pair.b;
        live_triangles(mesh, emap.triangles_of(id), live);
        if (live.size() != 2) continue;
        const std::uint32_t t0 = live[0], t1 = live[1];
        std::uint32_t f, g;
        if (!opposite_corner(mesh.triangles[t0], d, e, f) || !opposite_corner(mesh.triangles[t1], d, e, g))
            continue;
        // The new edge must not exist yet: in the snapshot, or made by an earlier flip of this pass
        // (which the snapshot cannot show). Either would put it on a third and fourth triangle.
        const EdgePair fg = edge_pair(f, g);
        if (live_count_of(mesh, emap.triangles_of(fg)) > 0) continue;
        if (made.contains((std::uint64_t{fg.a} << 32) | fg.b)) continue;

        const std::size_t vd = valence(d), ve = valence(e), vf = valence(f), vg = valence(g);
        const long before = deviation(vd, 6) + deviation(ve, 6) + deviation(vf, 6) + deviation(vg, 6);
        const long after = deviation(vd, 7) + deviation(ve, 7) + deviation(vf, 5) + deviation(vg, 5);
        if (!(after < before)) continue;

        // The new triangles must face the way both old ones do: against t0's normal this also
        // fixes the winding (see the header); against t1's it keeps a flip across a sharp fold from
        // laying one new triangle over the other. A degenerate new triangle (zero dot) is refused.
        const auto& p = mesh.positions;
        const Vec3 n = face_normal(p, mesh.triangles[t0]), m = face_normal(p, mesh.triangles[t1]);
        const Vec3 n0 = cross(p[g] - p[f], p[d] - p[f]);
        const Vec3 n1 = cross(p[f] - p[g], p[e] - p[g]);
        if (!(dot(n0, n) > 0.0 && dot(n1, n) > 0.0 && dot(n0, m) > 0.0 && dot(n1, m) > 0.0)) continue;

        mesh.remove(t0);
        mesh.remove(t1);
        mesh.append({f, g, d});
        mesh.append({g, f, e});
        made.insert((std::uint64_t{fg.a} << 32) | fg.b);
        ++flips;
        for (std::uint32_t x : {d, e, f, g}) {
            one_ring(mesh, vmap, x, ring);
            valences[x] = static_cast<std::uint32_t>(ring.size());
        }
    }
    return flips;
}

void relax_tangential(WorkMesh& mesh, double w) {
    const VertexMap vmap = build_vertex_map(mesh);
    const std::size_t nv = mesh.positions.size();
    const auto& p = mesh.positions;
    std::vector<Vec3> moved(p);
    // Each vertex reads only the old positions and writes only its own entry, so the vertices can
    // be processed in parallel with the same result as in ascending order.
    detail::parallel_ranges(nv, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        std::vector<std::uint32_t> ring, ends;
        for (std::size_t vi = v0; vi < v1; ++vi) {
            const auto v = static_cast<std::uint32_t>(vi);
            one_ring(mesh, vmap, v, ring);
            if (ring.empty()) continue;
            if (on_boundary(mesh, vmap, v, ring, ends)) continue;
            // Vertex normal: the sum of the unnormalised face normals of its live triangles.
            Vec3 normal;
            for (std::uint32_t t : vmap.triangles_of(v)) {
                if (!mesh.is_live(t)) continue;
                normal += face_normal(p, mesh.triangles[t]);
            }
            const double len = length(normal);
            if (len > 1e-12) normal = {normal.x / len, normal.y / len, normal.z / len};
            Vec3 sum;
            for (std::uint32_t u : ring) sum += p[u];
            const double count = static_cast<double>(ring.size());
            const Vec3 centroid{sum.x / count, sum.y / count, sum.z / count};
            const Vec3 h = w * (centroid - p[v]);
            moved[v] = p[v] + h - normal * dot(normal, h);
        }
    });
    keep_unfolded(mesh, moved);
    mesh.positions = std::move(moved);
}

std::size_t keep_unfolded(const WorkMesh& mesh, std::vector<Vec3>& moved) {
    const auto& p = mesh.positions;
    const std::size_t nt = mesh.triangles.size();
    std::vector<std::uint8_t> folds(nt, 0);
    std::size_t kept = 0;
    // Putting a vertex back can fold a triangle that another of its vertices still moves; the
    // rounds end at the latest when every vertex is back, where nothing has turned.
    for (;;) {
        detail::parallel_ranges(nt, 4 * kVertexGrain, [&](std::size_t t0, std::size_t t1) {
            for (std::size_t t = t0; t < t1; ++t) {
                folds[t] = 0;
                if (!mesh.is_live(t)) continue;
                const Triangle& tri = mesh.triangles[t];
                if (moved[tri[0]] == p[tri[0]] && moved[tri[1]] == p[tri[1]] && moved[tri[2]] == p[tri[2]])
                    continue;
                folds[t] = dot(face_normal(moved, tri), face_normal(p, tri)) > 0.0 ? 0 : 1;
            }
        });
        std::size_t back = 0;
        for (std::size_t t = 0; t < nt; ++t) {
            if (!folds[t]) continue;
            for (std::uint32_t v : mesh.triangles[t]) {
                if (moved[v] == p[v]) continue;
                moved[v] = p[v];
                ++back;
            }
        }
        if (back == 0) return kept;
        kept += back;
    }
}

}  // namespace corvane
