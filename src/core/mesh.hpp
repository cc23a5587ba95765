// The mesh value that flows through the whole system: shared vertex positions (f64) and
// triangles (three u32 indices), plus MeshError, the vocabulary of mesh-construction errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/vec3.hpp"

namespace corvane {

using Triangle = std::array<std::uint32_t, 3>;

// A plain triangle soup with shared vertices. Not validated: every stage trusts that indices are
// below the vertex count, and reads positions through checked_position() where an index comes
// from the input.
class Mesh {
public:
    Mesh() = default;
    Mesh(std::vector<Vec3> positions, std::vector<Triangle> indices)
        : positions_(std::move(positions)), indices_(std::move(indices)) {}

    std::uint64_t vertex_count() const { return positions_.size(); }
    std::uint64_t face_count() const { return indices_.size(); }

    std::span<const Vec3> positions() const { return positions_; }
    std::span<const Triangle> indices() const { return indices_; }
    std::vector<Vec3>& positions_mut() { return positions_; }
    std::vector<Triangle>& indices_mut() { return indices_; }

private:
    std::vector<Vec3> positions_;
    std::vector<Triangle> indices_;
};

enum class MeshErrorKind : std::uint8_t { NonManifoldEdge, NonManifoldVertex, EmptyMesh, InvalidIndex };

struct MeshError {
    MeshErrorKind kind;
    std::uint32_t a = 0;  // first vertex / offending index
    std::uint32_t b = 0;  // second vertex of a non-manifold edge
    std::uint64_t face = 0;
    std::uint64_t vertex_count = 0;

    static MeshError non_manifold_edge(std::uint32_t u, std::uint32_t v) {
        return {MeshErrorKind::NonManifoldEdge, u, v};
    }
    static MeshError non_manifold_vertex(std::uint32_t v) { return {MeshErrorKind::NonManifoldVertex, v}; }
    static MeshError empty_mesh() { return {MeshErrorKind::EmptyMesh}; }
    static MeshError invalid_index(std::uint32_t index, std::uint64_t face, std::uint64_t count) {
        return {MeshErrorKind::InvalidIndex, index, 0, face, count};
    }
};

std::string message(const MeshError& e);

// The first index (in face order) that is not below the vertex count, as an InvalidIndex error.
std::optional<MeshError> find_invalid_index(const Mesh& mesh);

// A copy of the mesh, made in one pass that also checks every index against the vertex count;
// the first offending index (in face order) fails it with InvalidIndex.
Result<Mesh, MeshError> copy_checked(const Mesh& mesh);

// Reads positions[index], raising an InternalFault when the index is out of range.
const Vec3& checked_position(std::span<const Vec3> positions, std::uint32_t index);

}  // namespace corvane
