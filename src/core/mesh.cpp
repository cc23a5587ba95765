// Mesh error messages and the checked position read.
#include "core/mesh.hpp"

#include <fmt/format.h>

#include "core/cancel.hpp"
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

namespace {

// The InvalidIndex error of face f, whose triangle t has an index not below n.
MeshError invalid_corner(const Triangle& t, std::size_t f, std::uint64_t n) {
    for (std::uint32_t v : t) {
        if (v >= n) return MeshError::invalid_index(v, f, n);
    }
    return MeshError::invalid_index(t[2], f, n);
}

}  // namespace

std::optional<MeshError> find_invalid_index(const Mesh& mesh) {
    const std::uint64_t n = mesh.vertex_count();
    std::span<const Triangle> src = mesh.indices();
    CancelTicker ticker;
    for (std::size_t f = 0; f < src.size(); ++f) {
        ticker.tick();
        const Triangle t = src[f];
        if ((t[0] >= n) | (t[1] >= n) | (t[2] >= n)) return invalid_corner(t, f, n);
    }
    return std::nullopt;
}

Result<Mesh, MeshError> copy_checked(const Mesh& mesh) {
    const std::uint64_t n = mesh.vertex_count();
    std::span<const Triangle> src = mesh.indices();
    std::vector<Triangle> triangles(src.size());
    CancelTicker ticker;  // millions of faces: a run's stop is seen within a thousand
    for (std::size_t f = 0; f < src.size(); ++f) {
        ticker.tick();
        const Triangle t = src[f];
        // One branch per face keeps the copy at memory speed; the slow path finds the corner.
        if ((t[0] >= n) | (t[1] >= n) | (t[2] >= n)) return unexpected(invalid_corner(t, f, n));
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
