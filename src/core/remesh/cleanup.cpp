// Remesh cleanup: degenerate, inverted and surplus non-manifold triangles.
#include "core/remesh/cleanup.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace corvane {
namespace {

Vec3 face_normal(const WorkMesh& m, const Triangle& t) {
    const auto& p = m.positions;
    return cross(p[t[1]] - p[t[0]], p[t[2]] - p[t[0]]);
}

}  // namespace

Mesh cleanup_mesh(WorkMesh mesh) {
    const std::size_t nt = mesh.triangles.size();
    for (std::size_t t = 0; t < nt; ++t) {
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[2] == tri[0] ||
            length_squared(face_normal(mesh, tri)) < 1e-20) {
            mesh.remove(t);
        }
    }

    std::vector<Vec3> normals(mesh.positions.size());
    for (std::size_t t = 0; t < nt; ++t) {
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        const Vec3 n = face_normal(mesh, tri);
        for (std::uint32_t v : tri) normals[v] += n;
    }
    std::size_t bad = 0;
    for (std::size_t t = 0; t < nt; ++t) {
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        if (dot(normals[tri[0]] + normals[tri[1]] + normals[tri[2]], face_normal(mesh, tri)) < 0.0) {
            mesh.remove(t);
            ++bad;
        }
    }
    normals = {};

    // Surplus triangles on non-manifold edges, edges in the map's fixed order.
    const EdgeMap emap = build_edge_map(mesh);
    for (std::size_t e = 0; e < emap.edge_count(); ++e) {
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

    compact(mesh);
    return Mesh(std::move(mesh.positions), std::move(mesh.triangles));
}

}  // namespace corvane
