// Smoothing of a triangle mesh's vertex positions in place: Taubin's two-step filter and a
// bilateral (normal-weighted) umbrella filter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/mesh.hpp"

namespace corvane {

// Per vertex, the distinct vertices sharing a triangle edge with it, in order of first meeting.
std::vector<std::vector<std::uint32_t>> neighbour_lists(std::size_t vertex_count,
                                                        std::span<const Triangle> triangles);

// Logs the stage "Taubin smooth" with item total = iterations.
void taubin_smooth(std::span<Vec3> positions, std::span<const Triangle> triangles, std::uint64_t iterations,
                   double lambda);
// Logs the stage "bilateral smooth" with item total = iterations.
void bilateral_smooth(std::span<Vec3> positions, std::span<const Triangle> triangles, std::uint64_t iterations,
                      double sigma_n);

}  // namespace corvane
