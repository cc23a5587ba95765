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

}  // namespace corvane
