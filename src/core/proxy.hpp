// The proxy pipeline driver: input mesh and resolved settings in, proxy mesh out.
#pragma once

#include <cstddef>
#include <span>

#include "core/mesh.hpp"
#include "core/remesh/remesh.hpp"
#include "core/settings.hpp"

namespace corvane {

// Quantities the signed-distance path derives from the settings, in cells.
struct ProxyQuantities {
    double offset_cells;  // max(offset, 0), NaN as 0: the final projection's offset
    double level_cells;   // max(offset_cells, 1): the extraction level
    double band;          // narrow-band half-width, between 2 and 4
};
ProxyQuantities proxy_quantities(const ProxySettings& settings);

// Layers by which the voxel path dilates its solid: the offset rounded to the nearest integer
// (halves away from zero), negatives and NaN as 0, saturating.
std::uint64_t dilation_count(double offset);
// What the driver hands the remesher on either path (sdf_path false: no face-count target).
RemeshSettings remesh_settings(const ProxySettings& settings, bool sdf_path);

// How the signed-distance path stores its volume: sparse bricks (the default), or one dense
// array per cell record, kept as the reference the sparse volume is checked against.
enum class VolumeLayout { Sparse, Dense };

// Runs the signed-distance path (or the voxel path when settings.use_sdf is false) and returns the
// proxy. No error results; internal faults (an out-of-range index) throw InternalFault. Where
// `self_intersections` is given it receives the intersecting triangle pairs the proxy has left:
// the last step searches the whole proxy for them anyway (to untangle it).
Mesh build_proxy(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                 const ProxySettings& settings, std::size_t* self_intersections = nullptr,
                 VolumeLayout layout = VolumeLayout::Sparse);

}  // namespace corvane
