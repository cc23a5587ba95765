// Mesh error messages and the checked position read.
#include "core/mesh.hpp"

#include <fmt/format.h>

#include "core/fault.hpp"

namespace corvane {

std::string message(const MeshError& e) {
    switch (e.kind) {
        case MeshErrorKind::NonManifoldEdge:
            return fmt::format("non-manifold edge between vertices {} and {} (shared by >2 faces)", e.a, e.b);
        case MeshErrorKind::NonManifoldVertex:
            return fmt::format("non-manifold vertex {} (bowtie topology)", e.a);
        case MeshErrorKind::EmptyMesh:
            return "empty mesh: no vertices or faces provided";
        case MeshErrorKind::InvalidIndex:
            return fmt::format("invalid index {} in face {} (vertex count: {})", e.a, e.face, e.vertex_count);
    }
    return {};
}

Result<Mesh, MeshError> copy_checked(const Mesh& mesh) {
    const std::uint64_t n = mesh.vertex_count();
    std::span<const Triangle> src = mesh.indices();
    std::vector<Triangle> triangles(src.size());
    for (std::size_t f = 0; f < src.size(); ++f) {
        const Triangle t = src[f];
        // One branch per face keeps the copy at memory speed; the slow path finds the corner.
        if ((t[0] >= n) | (t[1] >= n) | (t[2] >= n)) {
            for (std::uint32_t v : t) {
                if (v >= n) return unexpected(MeshError::invalid_index(v, f, n));
            }
        }
        triangles[f] = t;
    }
    std::vector<Vec3> positions(mesh.positions().begin(), mesh.positions().end());
    return Mesh(std::move(positions), std::move(triangles));
}

const Vec3& checked_position(std::span<const Vec3> positions, std::uint32_t index) {
    if (index >= positions.size()) {
        raise_fault(fmt::format("vertex index {} out of range (vertex count: {})", index, positions.size()));
    }
    return positions[index];
}

}  // namespace corvane
