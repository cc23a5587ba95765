// Edge split and edge collapse on the WorkMesh.
#include "core/remesh/operations.hpp"

#include <algorithm>
#include <vector>

namespace corvane {
namespace {

bool runs_from_to(const Triangle& t, std::uint32_t a, std::uint32_t b) {
    return (t[0] == a && t[1] == b) || (t[1] == a && t[2] == b) || (t[2] == a && t[0] == b);
}

Vec3 face_normal(Vec3 q1, Vec3 q2, Vec3 q3) { return cross(q2 - q1, q3 - q1); }

}  // namespace

void split_edge(WorkMesh& mesh, std::uint32_t a, std::uint32_t b, const EdgeMap& emap) {
    CORVANE_CHECK(mesh.positions.size() < kMaxIndex, "remesh: more vertices than 32-bit indices can number");
    const auto m = static_cast<std::uint32_t>(mesh.positions.size());
    mesh.positions.push_back((mesh.positions[a] + mesh.positions[b]) * 0.5);
    // The list is a snapshot; appending below does not touch it, so it can be walked in place.
    for (std::uint32_t t : emap.triangles_of(edge_pair(a, b))) {
        if (!mesh.is_live(t)) continue;
        const Triangle tri = mesh.triangles[t];
        mesh.remove(t);
        const bool forward = runs_from_to(tri, a, b);
        const std::uint32_t c = forward ? a : b, d = forward ? b : a;
        std::uint32_t o = tri[2];
        if (tri[0] != a && tri[0] != b) {
            o = tri[0];
        } else if (tri[1] != a && tri[1] != b) {
            o = tri[1];
        }
        mesh.append({c, m, o});
        mesh.append({m, d, o});
    }
}

bool collapse_edge(WorkMesh& mesh, std::uint32_t a, std::uint32_t b, const EdgeMap& emap,
                   const VertexMap& vmap) {
    return collapse_edge_to(mesh, a, b, (mesh.positions[a] + mesh.positions[b]) * 0.5, emap, vmap);
}

bool collapse_edge_to(WorkMesh& mesh, std::uint32_t a, std::uint32_t b, Vec3 w, const EdgeMap& emap,
                      const VertexMap& vmap, bool fold_test) {
    const auto edge_tris = emap.triangles_of(edge_pair(a, b));
    if (live_count_of(mesh, edge_tris) != 2) return false;

    // Link condition: exactly the two opposite vertices in common.
    thread_local std::vector<std::uint32_t> ring_a, ring_b;
    one_ring(mesh, vmap, a, ring_a);
    one_ring(mesh, vmap, b, ring_b);
    std::size_t common = 0;
    for (std::uint32_t u : ring_a)
        common += std::find(ring_b.begin(), ring_b.end(), u) != ring_b.end() ? 1 : 0;
    if (common != 2) return false;
    // The merged vertex keeps at least three neighbours. An opposite vertex loses one neighbour and
    // one triangle: closed around by three triangles, it would be left with two lying on each other.
    if (ring_a.size() + ring_b.size() - common - 2 < 3) return false;
    for (std::uint32_t u : ring_a) {
        if (u == b || std::find(ring_b.begin(), ring_b.end(), u) == ring_b.end()) continue;
        thread_local std::vector<std::uint32_t> ring_u;
        one_ring(mesh, vmap, u, ring_u);
        if (ring_u.size() <= 3 && live_count_of(mesh, vmap.triangles_of(u)) >= ring_u.size()) return false;
    }

    auto on_edge = [&](std::uint32_t t) {
        return std::find(edge_tris.begin(), edge_tris.end(), t) != edge_tris.end();
    };
    // Fold test: every surrounding triangle keeps a normal within 90 degrees of its old one; one
    // that would turn over or become degenerate (a zero dot product) refuses the collapse.
    for (std::uint32_t x : {a, b}) {
        if (!fold_test) break;
        for (std::uint32_t t : vmap.triangles_of(x)) {
            if (!mesh.is_live(t) || on_edge(t)) continue;
            const Triangle& tri = mesh.triangles[t];
            Vec3 q[3], moved[3];
            for (int k = 0; k < 3; ++k) {
                q[k] = mesh.positions[tri[k]];
                moved[k] = (tri[k] == a || tri[k] == b) ? w : q[k];
            }
            if (!(dot(face_normal(moved[0], moved[1], moved[2]), face_normal(q[0], q[1], q[2])) > 0.0))
                return false;
        }
    }

    mesh.positions[a] = w;
    for (std::uint32_t t : edge_tris) mesh.remove(t);
    for (std::uint32_t t : vmap.triangles_of(b)) {
        if (!mesh.is_live(t)) continue;
        Triangle& tri = mesh.triangles[t];
        for (std::uint32_t& v : tri) {
            if (v == b) v = a;
        }
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[2] == tri[0]) mesh.remove(t);
    }
    return true;
}

}  // namespace corvane
