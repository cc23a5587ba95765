// The remesher: isotropic or curvature-adaptive remeshing of a proxy towards one target edge
// length, optionally pulling the vertices back onto a level set of the distance field after each
// iteration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"
#include "core/sdf/sparse_volume.hpp"

namespace corvane {

struct RemeshSettings {
    std::optional<double> target_edge;          // absent: the input's mean edge length
    std::optional<std::uint64_t> target_faces;  // at least 25 iterations and the face-count stop
    std::uint64_t iterations = 0;
    double relax_weight = 0.3;
    double min_factor = 0.25;  // adaptive only: edge factor where the surface is most curved
    double max_factor = 3.0;   // adaptive only: edge factor where it is flat
    bool adaptive = false;
};

// A level set of the distance field to project onto after every iteration.
struct LevelProjection {
    std::variant<const SparseVolume*, const DistanceVolume*> volume;
    double level;     // world units
    double max_move;  // largest move of one vertex per projection, world units
};

// Remeshes a copy of the mesh and returns the result (compacted, after cleanup). Without a
// projection (the voxel path, or project <= 0) the vertices stay where the local edits put them.
// Writes the remesher's log lines; runs on the calling thread apart from parallel inner loops.
Mesh remesh(std::span<const Vec3> positions, std::span<const Triangle> triangles,
            const RemeshSettings& settings, const std::optional<LevelProjection>& projection = std::nullopt);

}  // namespace corvane
