// Sampling the distance field and moving points onto its level set or onto the offset surface
// of the input mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"
#include "core/sdf/sparse_volume.hpp"

namespace corvane {

// Trilinear interpolation of `values` over cell-centre samples; points outside the grid are
// evaluated at the nearest position on the boundary cube of samples.
double sample_field(const DistanceVolume& volume, Vec3 p);
double sample_field(const SparseVolume& volume, Vec3 p);
// Central differences with a half-cell step, divided by the cell edge.
Vec3 field_gradient(const DistanceVolume& volume, Vec3 p);
Vec3 field_gradient(const SparseVolume& volume, Vec3 p);

// Moves each point along the field gradient towards `level` (world units), at most
// `iterations` steps and never further than max_move from where it started.
void project_to_level(std::span<Vec3> positions, const DistanceVolume& volume, double level,
                      std::uint64_t iterations, double max_move);
void project_to_level(std::span<Vec3> positions, const SparseVolume& volume, double level,
                      std::uint64_t iterations, double max_move);

// Moves each proxy vertex onto the surface at offset_world from its closest input triangle
// (candidates: the nearest triangles recorded in the 27 cells around it), by at most
// max_displacement.
void project_to_offset_surface(std::span<Vec3> proxy_positions, const DistanceVolume& volume,
                               std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                               double offset_world, double max_displacement);
void project_to_offset_surface(std::span<Vec3> proxy_positions, const SparseVolume& volume,
                               std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                               double offset_world, double max_displacement);

// What cover_chord_error did: how many vertices it raised and the largest raise (world units).
struct ChordFit {
    std::size_t raised_vertices = 0;
    double largest_raise = 0.0;
};

// After project_to_offset_surface: the vertices sit at offset_world from the input, but a triangle
// between them can come closer, or cut into a convex part of the input (the chord error of a long
// edge over a curved surface is far more than a small standoff). Probes on each triangle (spaced
// about half a cell, their side told by the triangle's normal) find where the interior is closer
// than half of offset_world; only triangles whose corners' directions (from the projection) say
// that their chord error can be that large are probed. The corners of such a triangle move further from the input by the
// largest deficit found, in up to three rounds, each vertex by at most max_raise in all. A vertex
// behind the input (its closest input point in front of it along its normal) is moved through it.
ChordFit cover_chord_error(std::span<Vec3> proxy_positions, std::span<const Triangle> proxy_triangles,
                           const DistanceVolume& volume, std::span<const Vec3> input_positions,
                           std::span<const Triangle> input_triangles, std::span<const Vec3> directions,
                           double offset_world, double max_raise);
// project_to_offset_surface that also writes, per vertex, the unit direction from its closest input
// point when it was placed exactly at the offset (zero when it was not moved or its move clamped).
void project_to_offset_surface(std::span<Vec3> proxy_positions, const DistanceVolume& volume,
                               std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                               double offset_world, double max_displacement, std::span<Vec3> directions);
ChordFit cover_chord_error(std::span<Vec3> proxy_positions, std::span<const Triangle> proxy_triangles,
                           const SparseVolume& volume, std::span<const Vec3> input_positions,
                           std::span<const Triangle> input_triangles, std::span<const Vec3> directions,
                           double offset_world, double max_raise);
// project_to_offset_surface that also writes, per vertex, the unit direction from its closest input
// point when it was placed exactly at the offset (zero when it was not moved or its move clamped).
void project_to_offset_surface(std::span<Vec3> proxy_positions, const SparseVolume& volume,
                               std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                               double offset_world, double max_displacement, std::span<Vec3> directions);

}  // namespace corvane
