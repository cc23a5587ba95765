// Pinhole repair: closes short boundary loops with fans of new triangles.
#pragma once

#include <cstddef>
#include <vector>

#include "core/mesh.hpp"

namespace corvane {

inline constexpr std::size_t kMaxPinholeLoop = 8;

// Seals every closed boundary chain of 3 to max_loop vertices with a fan whose winding matches
// the surrounding surface. Only appends triangles; returns the number of loops sealed.
std::size_t seal_pinholes(std::vector<Triangle>& triangles, std::size_t max_loop);

}  // namespace corvane
