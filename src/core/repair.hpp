// Pinhole repair: closes short boundary loops with fans of new triangles.
#pragma once

#include <cstddef>
#include <vector>

#include "core/mesh.hpp"

namespace corvane {

inline constexpr std::size_t kMaxPinholeLoop = 8;

// Seals every closed boundary chain of 3 to max_loop vertices with a fan whose winding matches
// the surrounding surface. A chain through one vertex twice is sealed as the simple loops it is
// made of. No new triangle has a repeated index and no edge ends up on more than two triangles:
// when every fan would reuse an existing edge as a diagonal, another triangulation is taken, and
// a loop that no triangulation closes without one stays open. Only appends triangles; returns the
// number of loops sealed.
std::size_t seal_pinholes(std::vector<Triangle>& triangles, std::size_t max_loop);

}  // namespace corvane
