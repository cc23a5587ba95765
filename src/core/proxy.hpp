// The proxy pipeline driver: input mesh and resolved settings in, proxy mesh out.
#pragma once

#include <span>

#include "core/mesh.hpp"
#include "core/settings.hpp"

namespace corvane {

// Runs the signed-distance path (or the voxel path when settings.use_sdf is false) and returns the
// proxy. No error results; internal faults (an out-of-range index) throw InternalFault.
Mesh build_proxy(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                 const ProxySettings& settings);

}  // namespace corvane
