// Inspection of a triangle mesh: its topology (edges, manifoldness, components), degenerate and
// self-intersecting triangles, volume and bounds, and, against a reference mesh, containment of
// the reference's surface and the one-sided distances between the two surfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/mesh.hpp"

namespace corvane {

// Surface points sampled on each mesh for the reference comparison.
inline constexpr std::uint64_t kInspectSamples = 100000;

struct MeshInspection {
    std::uint64_t vertices = 0;
    std::uint64_t faces = 0;
    bool closed = false;                     // no edge is used by exactly one triangle
    bool edge_manifold = false;              // no edge is used by more than two triangles
    bool oriented = false;                   // every edge used once in each direction
    std::uint64_t boundary_edges = 0;        // edges of exactly one triangle
    std::uint64_t nonmanifold_edges = 0;     // edges of three or more triangles
    std::uint64_t nonmanifold_vertices = 0;  // used vertices whose triangles do not form one fan
    std::uint64_t components = 0;            // groups of used vertices connected by edges
    std::int64_t euler = 0;                  // used vertices - edges + faces
    std::uint64_t degenerate_triangles = 0;  // a repeated index or zero area
    std::uint64_t self_intersections = 0;    // intersecting triangle pairs
    double volume = 0.0;                     // signed, positive for outward-wound closed meshes
    Vec3 lo, hi;                             // bounds of all vertices (zero when there are none)
};

struct DistanceSummary {
    double mean = 0.0, p99 = 0.0, max = 0.0;
};

struct ReferenceComparison {
    std::uint64_t samples = 0;
    double inside = 0.0;             // share of the reference's surface samples inside the mesh
    DistanceSummary to_reference;    // from the mesh's surface samples to the reference surface
    DistanceSummary from_reference;  // from the reference's surface samples to the mesh surface
};

// Indices must be below the vertex count (the caller checks them). Triangles with a repeated index
// take no part in edges, fans or components. Parallel and deterministic. A caller that has just
// searched the same triangles for intersections (the proxy pipeline does as its last step) passes
// the count it found as `known_self_intersections`, and the search, the dearest part, is skipped.
MeshInspection inspect_mesh(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                            std::optional<std::uint64_t> known_self_intersections = std::nullopt);

// Samples `samples` area-weighted points on each surface from a fixed seed; a point is inside the
// mesh when a ray from it crosses the mesh an odd number of times. Distances in world units; a
// mesh without area gives zero samples and zero figures.
ReferenceComparison compare_to_reference(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                         std::span<const Vec3> reference_positions,
                                         std::span<const Triangle> reference_triangles,
                                         std::uint64_t samples = kInspectSamples);

}  // namespace corvane
