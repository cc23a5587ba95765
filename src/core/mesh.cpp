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

std::optional<MeshError> find_invalid_index(std::span<const Triangle> triangles, std::uint64_t vertex_count) {
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        for (std::uint32_t v : triangles[f]) {
            if (v >= vertex_count) return MeshError::invalid_index(v, f, vertex_count);
        }
    }
    return std::nullopt;
}

const Vec3& checked_position(std::span<const Vec3> positions, std::uint32_t index) {
    if (index >= positions.size()) {
        raise_fault(fmt::format("vertex index {} out of range (vertex count: {})", index, positions.size()));
    }
    return positions[index];
}

}  // namespace corvane
